/**
 * \brief  A platform for host tests that records the segment-load hook.
 *
 * Everything else keeps the inert defaults of Platform_base (identity
 * address translation). Installed as the current platform for the lifetime
 * of the object.
 */
#pragma once

#include "inert_platform.h"

#include <string>
#include <vector>

class Recording_platform : public Inert_platform
{
public:
  struct Load
  {
    kx_umword_t addr, file_size, mem_size;
    char const *name;

    bool operator == (Load const &o) const
    {
      return addr == o.addr && file_size == o.file_size && mem_size == o.mem_size
             && name == o.name;
    }
  };

  std::vector<Load> loads;

  Recording_platform() { _prev = platform; platform = this; }
  ~Recording_platform() override { platform = _prev; }

  void module_load_hook(kx_umword_t addr, kx_umword_t file_size,
                        kx_umword_t mem_size, char const *name) override
  { loads.push_back(Load{addr, file_size, mem_size, name}); }

private:
  Platform_base *_prev;
};
