/**
 * \brief  Where the loader itself lies: its link-time symbols.
 *
 * The host build has a header of the same name whose bounds a program sets
 * (the dry run places a real image in simulated memory).
 */
#pragma once

#include <primeload/types.h>

extern "C" char _start[];
extern "C" char _end[];
extern "C" char const cpu_bootup_code_start[];
extern "C" char const cpu_bootup_code_end[];
extern "C" kx_uint32_t const crt_load_address;

namespace Loader_image {

/// [start(), end()): code, data, uninitialised data and the entry stack.
inline kx_umword_t start() { return kx_addr(_start); }
inline kx_umword_t end() { return kx_addr(_end); }

/// [cpu_boot_start(), cpu_boot_end()): the CPU start-up code of the entry
/// code, in which secondary CPUs wait.
inline kx_umword_t cpu_boot_start() { return kx_addr(cpu_bootup_code_start); }
inline kx_umword_t cpu_boot_end() { return kx_addr(cpu_bootup_code_end); }

/// Where the image was entered: start() unless the entry code moved it
/// there from another address.
inline kx_umword_t load_address() { return crt_load_address ? crt_load_address : start(); }

/// The vector bases as they were at entry (vectors.S).
extern "C" void arm_restore_entry_vectors();

/// Call the code at entry, with no arguments, with the vector bases as the
/// loader found them at entry.
inline void call(kx_umword_t entry)
{
  arm_restore_entry_vectors();
  typedef void (*Entry)();
  reinterpret_cast<Entry>(static_cast<uintptr_t>(entry))();
}

}
