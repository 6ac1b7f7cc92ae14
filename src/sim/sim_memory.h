/**
 * \brief  The simulated machine's whole physical address space.
 *
 * One anonymous mapping of 4 GiB (and a guard page), wherever the host's
 * mmap puts it; the core's physical-address window (arch/phys.h) is moved
 * to it. Nothing is allocated up front: the host kernel supplies a page of
 * zeros the first time a page is touched, so a run costs the memory it
 * writes, not the size of the simulated RAM. Page 0 and addresses that
 * AddressSanitizer keeps for itself in the host's own address space are
 * ordinary simulated addresses here.
 */
#pragma once

#include <cstdint>

namespace Sim_memory {

/// Map the space and point the window at it. False (errno set) if the host
/// refuses the mapping.
bool map();

/// The window back to 0 and the space unmapped.
void unmap();

/// Physical address a as a host pointer (map() done).
uint8_t *at(uint32_t a);

}
