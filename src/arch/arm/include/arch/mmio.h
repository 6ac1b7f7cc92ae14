/**
 * \brief  Device register accesses on the target: one volatile access each.
 *
 * The host build has a header of the same name that can hand the accesses
 * to a device model instead.
 */
#pragma once

#include <primeload/types.h>

namespace Mmio {

template <typename T> inline T read(kx_umword_t addr)
{ return *kx_ptr<volatile T>(addr); }

template <typename T> inline void write(kx_umword_t addr, T value)
{ *kx_ptr<volatile T>(addr) = value; }

}
