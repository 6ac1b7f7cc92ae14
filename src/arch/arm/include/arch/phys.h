/**
 * \brief  Physical addresses and pointers on the target.
 *
 * The loader runs with the MMU off: a physical address is the pointer. The
 * core turns one into the other only through kx_ptr() and kx_addr(), so
 * that the host build can put its simulated RAM wherever the host likes.
 */
#pragma once

#include <stdint.h>

/// A machine-word physical address as a pointer.
template <typename T = void>
inline T *kx_ptr(uint32_t addr)
{ return reinterpret_cast<T *>(static_cast<uintptr_t>(addr)); }

/// A pointer as a machine-word physical address.
inline uint32_t kx_addr(const volatile void *p)
{ return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
