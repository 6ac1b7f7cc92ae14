/**
 * \brief  The RAM list, the used-regions list and the free-RAM search.
 *
 * Free memory is never stored: a search walks the RAM entries and asks the
 * used-regions list for a gap inside each one. A gap never spans two RAM
 * entries, even when they touch.
 */

#include <primeload/memory.h>

#include <stdio.h>

static Region __ram[Ram_list_entries];
static Region __regs[Used_list_entries];

Region_list ram;
Region_list regions;
kx_uint64_t mem_end = ~0ULL;

// Constant-initialised: valid before any code runs.
static Memory _mem_manager = { &ram, &regions };
Memory *mem_manager = &_mem_manager;

void
setup_region_lists(kx_uint64_t ram_max_size, kx_uint64_t ram_limit)
{
  regions.init(__regs, Used_list_entries, "regions");
  ram.init(__ram, Ram_list_entries, "RAM", ram_max_size, ram_limit);
  mem_end = ram_limit;
}

namespace {

enum : kx_umword_t { Min_search_addr = 8 };

/// The part of RAM entry r that a search from min to max_addr may use.
Region search_area(Region const &r, kx_umword_t min, kx_umword_t max_addr)
{
  kx_uint64_t b = r.begin() > min ? r.begin() : kx_uint64_t{min};
  kx_uint64_t e = r.end() < max_addr ? r.end() : kx_uint64_t{max_addr};
  return Region(b, e, "ram for modules", Region::No_mem);
}

/// Entry r lies wholly outside the window [min, max_addr).
bool outside(Region const &r, kx_umword_t min, kx_umword_t max_addr)
{
  return min >= r.end() || r.begin() >= max_addr;
}

}

kx_umword_t
Memory::find_free_ram(kx_umword_t size, kx_umword_t min_addr,
                      kx_umword_t max_addr, unsigned align) const
{
  kx_umword_t min = min_addr < Min_search_addr ? Min_search_addr : min_addr;

  for (Region const *r = ram->begin(); r < ram->end(); ++r)
    {
      if (outside(*r, min, max_addr))
        continue;

      kx_uint64_t a = regions->find_free(search_area(*r, min, max_addr), size, align);
      if (a)
        return static_cast<kx_umword_t>(a);
    }
  return 0;
}

kx_umword_t
Memory::find_free_ram_rev(kx_umword_t size, kx_umword_t min_addr,
                          kx_umword_t max_addr, unsigned align) const
{
  kx_umword_t min = min_addr < Min_search_addr ? Min_search_addr : min_addr;

  for (Region const *r = ram->end(); r > ram->begin();)
    {
      --r;
      if (outside(*r, min, max_addr))
        continue;

      kx_uint64_t a = regions->find_free_rev(search_area(*r, min, max_addr), size, align);
      if (a)
        return static_cast<kx_umword_t>(a);
    }
  return 0;
}

void
dump_ram_map(bool show_total)
{
  kx_uint64_t total = 0;
  for (Region const *r = ram.begin(); r < ram.end(); ++r)
    {
      printf("  RAM: %016llx - %016llx: %lldkB\n",
             static_cast<unsigned long long>(r->begin()),
             static_cast<unsigned long long>(r->end()),
             static_cast<long long>(r->size() / 1024));
      total += r->size();
    }
  if (show_total)
    printf("  Total RAM: %lldMB\n", static_cast<long long>(total >> 20));
}
