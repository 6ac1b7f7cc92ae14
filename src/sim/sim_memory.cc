/*
 * Maps the simulated address space once and keeps its host address in both space and
 * kx_phys_window, which map() and unmap() change together.
 */
#include "sim_memory.h"

#include <primeload/types.h>

#include <sys/mman.h>

namespace {

constexpr uint64_t Space = (1ULL << 32) + 0x1000;   // and a guard page
void *space;

}

bool Sim_memory::map()
{
  // A repeated call keeps the existing mapping and its contents.
  if (space)
    return true;
  void *p = mmap(nullptr, Space, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED)
    return false;
  space = p;
  kx_phys_window = reinterpret_cast<uintptr_t>(p);
  return true;
}

void Sim_memory::unmap()
{
  if (!space)
    return;
  munmap(space, Space);
  space = nullptr;
  kx_phys_window = 0;
}

uint8_t *Sim_memory::at(uint32_t a)
{ return kx_ptr<uint8_t>(a); }
