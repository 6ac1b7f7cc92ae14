/**
 * \brief  Relocation of the module payloads into one packed block.
 *
 * All payloads move into the lowest free block at or above the module
 * address, one after the other on 4 KiB boundaries, in the order of their
 * current addresses. There is no staging buffer, so the order of the moves
 * keeps every payload from being overwritten before it has moved:
 *
 *  - a module whose target lies at or above its current start (it moves up
 *    or stays) can only write over payloads above it; these modules go
 *    first, from the highest down, after every higher one has moved;
 *  - a module whose target lies below its current start can only write over
 *    payloads below it, which by then have all moved; these go second, from
 *    the lowest up.
 *
 * Each module is put in its group by its own target, not by its place in the
 * sorted order, and a move writes the whole target page range (payload, then
 * zeros to the page end). This holds for payloads that share pages too.
 */

#include <primeload/module_move.h>
#include <primeload/block_ops.h>
#include <primeload/libc_support.h>
#include <primeload/memory.h>
#include <primeload/platform_base.h>

#include <stdio.h>
#include <string.h>

kx_uint16_t mod_sorter[Max_mods];
kx_uint16_t *mod_sorter_end = mod_sorter;
kx_umword_t mod_sort_start[Max_mods];

namespace {


/// Module regions get this subtype once all modules have moved.
enum : kx_int16_t { Moved_mod_subtype = 7 };

/// While move_modules() runs, the moved payloads' regions wait for its end
/// and then join the list lowest first, each behind the one before: added
/// as the payloads move up (the highest first), each would go in front of
/// all moved so far, and the list would shift their entries every time.
/// (Their targets are disjoint by construction; each move still checks
/// its target against every other region.)
bool regions_wait;

kx_umword_t
rounded_size(Boot_modules::Module const &m)
{ return kx_page_round_up(kx_addr(m.end) - kx_addr(m.start)); }

}

void
mod_insert_sorted(unsigned v, Mbi_mod_cmp const &cmp)
{
  // Cannot fire in the boot as built: the module data's check admits at
  // most Max_image_modules (127) records, fewer than the sorter holds.
  if (mod_sorter_end == mod_sorter + Max_mods)
    panic("too much modules for module sorter\n  module %u does not fit, the sorter holds %u",
          v + 1, static_cast<unsigned>(Max_mods));

  kx_uint16_t *pos = mod_sorter_end;
  while (pos > mod_sorter && cmp(v, *(pos - 1)))
    --pos;

  memmove(pos + 1, pos, (mod_sorter_end - pos) * sizeof(*pos));
  *pos = static_cast<kx_uint16_t>(v);
  ++mod_sorter_end;
}

void
mod_sort(Boot_modules const &mods)
{
  unsigned count = mods.num_modules();
  mod_sorter_end = mod_sorter;
  Mbi_mod_cmp cmp{mod_sort_start};
  for (unsigned i = 0; i < count; ++i)
    {
      // One more than the sorter holds stops the boot before it is read.
      if (i < Max_mods)
        mod_sort_start[i] = kx_addr(mods.module(i).start);
      mod_insert_sorted(i, cmp);
    }
}

kx_umword_t
calc_modules_size(Boot_modules const &mods)
{
  kx_umword_t sum = 0;
  for (unsigned i = 0; i < mods.num_modules(); ++i)
    sum += rounded_size(mods.module(i));
  return sum;
}

Region
Boot_modules::mod_region(unsigned index, kx_uint64_t start, kx_umword_t size,
                         Region::Type type)
{
  return Region::start_size(start, size, Mod_reg, type,
                            static_cast<kx_int16_t>(index));
}

Region *
find_region_overlap(Region const &n)
{
  // The list is ordered by begin: only the entries from the first that
  // reaches n's begin up to the last that begins within n can overlap it.
  for (Region *r = regions.first_reaching(n.begin());
       r < regions.end() && r->begin() <= n.end(); ++r)
    {
      if (!r->overlaps(n))
        continue;
      if (r->name() == Boot_modules::Mod_reg)
        continue;
      // Cannot fire in the boot as built: no step records a Boot_temporary
      // region; the exception is kept for a board whose firmware data does.
      if (r->type() == Region::Boot && r->sub_type() == Region::Boot_temporary)
        continue;
      return r;
    }
  return nullptr;
}

void
Boot_modules::merge_mod_regions()
{
  for (Region *r = regions.begin(); r < regions.end(); ++r)
    if (r->name() == Mod_reg)
      r->sub_type(Moved_mod_subtype);

  regions.optimize();
}

void
Boot_modules::_move_module(unsigned i, kx_uint64_t dest, kx_uint64_t src,
                           kx_umword_t size)
{
  Platform_base *plat = Platform_base::platform;
  // The move owns the whole target pages: payload, then zeros.
  kx_uint64_t page_end = kx_page_round_up(dest + size);
  char *d = kx_ptr<char>(plat->to_virt(dest));

  if (dest != src)
    {
      char const *s = kx_ptr<char const>(plat->to_virt(src));

      printf("  moving module %02d { %lx-%lx } -> { %lx-%lx } [%ld]\n",
             static_cast<int>(i), static_cast<unsigned long>(src),
             static_cast<unsigned long>(src + size - 1),
             static_cast<unsigned long>(dest),
             static_cast<unsigned long>(dest + size - 1),
             static_cast<long>(size));

      Region target(dest, page_end - 1);
      if (!ram.contains(target))
        panic("Panic: Would move outside of RAM");

      if (Region const *r = regions.find(target))
        {
          console_fatal();
          printf("ERROR: module target [%p-%p) overlaps\n",
                 kx_ptr(static_cast<kx_umword_t>(dest)),
                 kx_ptr(static_cast<kx_umword_t>(page_end - 1)));
          r->vprint();
          regions.dump();
          panic("cannot move module");
        }

      block_copy(d, s, size);
    }

  // Also for a module that stays: the rest of its page may still hold bytes
  // of a neighbour that has moved away.
  block_clear(d + size, static_cast<kx_umword_t>(page_end - dest - size));

  if (!regions_wait)
    regions.add(Region::start_size(dest, size, Mod_reg, Region::Root, 0));
}

void
Boot_modules::move_modules(kx_umword_t modaddr)
{
  unsigned count = num_modules();

  // The payloads' old places count as free from here on: the block may
  // overlap them.
  regions.remove_if([](Region const &r) { return r.name() == Mod_reg; });

  printf("  Moving up to %d modules behind %lx\n", static_cast<int>(count),
         static_cast<unsigned long>(modaddr));

  kx_umword_t req = calc_modules_size(*this);
  if (!req)
    return;   // no payloads: no block to find

  kx_umword_t to = mem_manager->find_free_ram(req, modaddr, ~0U, Kx_page_shift);
  if (!to)
    {
      console_fatal();
      printf("fatal: could not find free RAM region for modules\n"
             "       need %lx bytes above %lx\n",
             static_cast<unsigned long>(req), static_cast<unsigned long>(modaddr));
      ram.dump();
      regions.dump();
      kx_exit(5);
    }

  mod_sort(*this);
  regions_wait = true;

  // Modules that move up or stay, the highest first. The k-th module in
  // sorted order goes to 'to' plus the rounded sizes of those before it.
  kx_umword_t cursor = to + req;
  for (kx_uint16_t *k = mod_sorter_end; k-- > mod_sorter;)
    {
      Module m = module(*k);
      kx_umword_t target = cursor - rounded_size(m);
      if (target >= kx_addr(m.start))
        move_module(*k, target);
      cursor = target;
    }

  // Modules that move down, the lowest first. Those moved above now start
  // at their targets and are passed over.
  cursor = to;
  for (kx_uint16_t *k = mod_sorter; k < mod_sorter_end; ++k)
    {
      Module m = module(*k);
      if (cursor < kx_addr(m.start))
        move_module(*k, cursor);
      cursor += rounded_size(m);
    }

  regions_wait = false;
  for (kx_uint16_t const *k = mod_sorter; k < mod_sorter_end; ++k)
    {
      Module m = module(*k);
      regions.add(Region::start_size(kx_addr(m.start), static_cast<kx_umword_t>(m.end - m.start),
                                     Mod_reg, Region::Root, 0));
    }
  merge_mod_regions();
}

void
Boot_modules_image_mode::move_module(unsigned index, kx_umword_t dest)
{
  Mod_info *m = aligned_module_infos() + index;
  _move_module(index, dest, m->start, m->size);
  m->start = dest;
}
