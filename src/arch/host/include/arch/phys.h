/**
 * \brief  Physical addresses and pointers on the host.
 *
 * The 32-bit physical address space of the simulated machine lies in one
 * window of host memory that starts at kx_phys_window: physical address a
 * is the host byte kx_phys_window + a. The window is 0 unless a program
 * moves it (host tests that map simulated RAM at the real addresses keep
 * it at 0; the dry run maps 4 GiB wherever mmap puts them, so that page 0
 * and addresses that AddressSanitizer keeps for itself work too).
 *
 * kx_addr() of a pointer outside the window gives an address that means
 * nothing: code that hands a pointer to a device (fw_cfg's DMA records on
 * the stack) must run on a stack inside the window.
 */
#pragma once

#include <stdint.h>

extern uintptr_t kx_phys_window;

/// A machine-word physical address as a pointer into the window.
template <typename T = void>
inline T *kx_ptr(uint32_t addr)
{ return reinterpret_cast<T *>(kx_phys_window + addr); }

/// A pointer into the window as a machine-word physical address.
inline uint32_t kx_addr(const volatile void *p)
{ return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) - kx_phys_window); }
