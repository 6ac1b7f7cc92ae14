/**
 * \brief  Simulated RAM at real physical addresses, for host tests.
 *
 * The loader core uses machine-word physical addresses as pointers. On the
 * host, SimRam maps anonymous memory at exactly those addresses, so the real
 * core code runs unchanged. Addresses must stay below 0x7fff8000 (the low
 * application range of AddressSanitizer on x86-64), e.g. 0x40000000 + 256 MiB.
 */
#pragma once

#include <sys/mman.h>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>

class SimRam
{
public:
  SimRam(uint32_t base, uint32_t size, uint8_t fill = 0)
  : _base(base), _size(size)
  {
    void *p = mmap(reinterpret_cast<void *>(static_cast<uintptr_t>(base)), size,
                   PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (p != reinterpret_cast<void *>(static_cast<uintptr_t>(base))) {
      fprintf(stderr, "SimRam: cannot map %#x+%#x\n", base, size);
      abort();
    }
    if (fill)
      memset(p, fill, size);
  }

  ~SimRam() { munmap(ptr(), _size); }

  SimRam(SimRam const &) = delete;
  SimRam &operator=(SimRam const &) = delete;

  uint32_t base() const { return _base; }
  uint32_t size() const { return _size; }
  uint32_t end() const { return _base + _size - 1; }   ///< inclusive
  template <typename T = uint8_t> T *ptr(uint32_t addr) const
  { return reinterpret_cast<T *>(static_cast<uintptr_t>(addr)); }
  uint8_t *ptr() const { return ptr(_base); }

private:
  uint32_t _base, _size;
};
