/**
 * \brief  Device register accesses on the target: one volatile access each.
 *
 * The host build has a header of the same name that can hand the accesses
 * to a device model instead.
 */
#pragma once

#include <primeload/types.h>

/// Every register block of the loader is plain memory-mapped I/O (the
/// platforms construct nothing else), so drivers may reach it without a
/// virtual call (kx/io_register_block.h).
#define KX_REGISTER_BLOCKS_MMIO_ONLY 1

namespace Mmio {

template <typename T> inline T read(kx_umword_t addr)
{ return *kx_ptr<volatile T>(addr); }

template <typename T> inline void write(kx_umword_t addr, T value)
{ *kx_ptr<volatile T>(addr) = value; }

}
