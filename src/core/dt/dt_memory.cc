/**
 * \brief  RAM, reserved memory and the CPU release address from the tree.
 */
#include <primeload/dt.h>
#include <primeload/memory.h>
#include <primeload/region.h>

#include <stdio.h>
#include <string.h>

namespace {

char const Name_ram[]        = ".ram";
char const Name_reserved[]   = ".reserved";
char const Name_dtb[]        = ".dtb";
char const Name_memreserve[] = ".memreserve";

/**
 * The region [addr, addr + size - 1] of a "reg" entry of node n, or false
 * (with the node's warning) when the entry describes no memory.
 *
 * Sizes of 4 GiB and more are kept whole: the region is built from its two
 * 64-bit bounds, so every byte stays accounted for and the list's own limits
 * decide what is used (the RAM list clips at its address limit).
 */
bool reg_region(Dt::Node const &n, kx_uint64_t addr, kx_uint64_t size,
                char const *name, Region::Type type, Region *r)
{
  if (size == 0)
    {
      // Placeholders such as reg = <0 0> on real boards.
      n.warn("Ignoring 'reg' entry at %llx of size 0.\n",
             static_cast<unsigned long long>(addr));
      return false;
    }

  kx_uint64_t end = addr + (size - 1);
  if (end < addr)
    {
      n.warn("Ignoring 'reg' entry %llx+%llx beyond the end of the address space.\n",
             static_cast<unsigned long long>(addr),
             static_cast<unsigned long long>(size));
      return false;
    }

  *r = Region(addr, end, name, type, 0);
  return true;
}

/**
 * cb(addr, size) for every "reg" entry that translates of node n, unless
 * its "status" disables it, as Dt::Node::for_each_reg() does; but a "reg"
 * that is there and is not a whole number of (address, size) entries is
 * said, since it gives no memory at all. (Bad cell counts are warned about
 * where they are read.) "status" and "reg" come in one pass over the
 * node's properties.
 */
template <typename CB>
void for_each_memory_reg(Dt::Node const &n, Dt::Lineage const &ancestors, CB &&cb)
{
  static char const *const names[2] = { "status", "reg" };
  void const *data[2];
  int len[2];
  n.get_props(names, 2, data, len);
  if (!n.is_enabled(data[0], len[0]))
    return;

  Dt::Node const parent = n.parent_node(ancestors);
  Dt::Lineage const above = ancestors.is_known() ? ancestors.up() : Dt::Lineage();
  Dt::Reg_array_prop regs;
  if (!n.get_reg_array(parent, data[1], len[1], &regs))
    {
      if (regs.is_present())
        {
          // The cell counts were read to get this far.
          kx_uint32_t ac = 0, sc = 0;
          parent.get_addr_size_cells(&ac, &sc);
          n.warn("Ignoring 'reg' of %d bytes: not a whole number of entries of %u "
                 "address and %u size cells.\n", len[1], static_cast<unsigned>(ac),
                 static_cast<unsigned>(sc));
        }
      return;
    }

  for (unsigned i = 0; i < regs.elements(); ++i)
    {
      kx_uint64_t addr, size;
      if (n.get_reg_val(parent, above, regs, i, &addr, &size))
        cb(addr, size);
    }
}

}

template <typename CB>
void Dt::for_each_memory_node(CB &&cb) const
{
  if (_memory_whole && _lineages_owner == this)
    {
      for (unsigned i = 0; i < _memory_count; ++i)
        cb(Node(_fdt, _memory[i].off),
           Lineage(_lineages + _memory[i].lineage_at, _memory[i].depth));
      return;
    }

  // More memory nodes or longer lineages than the record keeps, or the
  // record belongs to a tree opened since: a walk of its own.
  walk_nodes([&](Node const &n, Lineage const &ancestors, bool memory)
    {
      if (memory && !ancestors.is_too_deep())
        cb(n, ancestors);
    });
}

void Dt::setup_memory() const
{
  Region_list *ram_list = mem_manager->ram;
  Region_list *used = mem_manager->regions;

  // RAM: every enabled node of device_type "memory" (7 bytes with the NUL),
  // in tree order, with its ancestors for the "reg" translation, as the
  // walk of init() recorded them.
  auto memory_node = [&](Node const &n, Lineage const &ancestors)
    {
      for_each_memory_reg(n, ancestors, [&](kx_uint64_t addr, kx_uint64_t size)
        {
          Region r;
          if (!reg_region(n, addr, size, Name_ram, Region::Ram, &r))
            return;

          // A range that meets one already entered (several memory nodes
          // may repeat the same RAM) is entered once: the first one stays.
          for (Region const &e : *ram_list)
            if (e.overlaps(r) && e.type() == r.type())
              {
                n.warn("Skipping RAM [%llx, %llx]: it overlaps RAM [%llx, %llx] "
                       "already recorded.\n",
                       static_cast<unsigned long long>(r.begin()),
                       static_cast<unsigned long long>(r.end()),
                       static_cast<unsigned long long>(e.begin()),
                       static_cast<unsigned long long>(e.end()));
                return;
              }

          ram_list->add(r, false);
        });
    };
  for_each_memory_node(memory_node);

  // Memory nodes below the ancestors a walk keeps are not translated: one
  // warning, on the first of them.
  if (_too_deep >= 0)
    Node(_fdt, _too_deep).warn("Skipping this memory node and any other below %u levels "
                               "of nodes.\n", static_cast<unsigned>(Walk_depth));

  // Firmware-reserved memory. Children without "reg" (pools described by a
  // size only) add nothing, nor do disabled ones (firmware leaves them in
  // the tree with placeholder "reg" values): they are skipped quietly.
  int const resv_off = _known[Known_reserved_memory];
  Node resv(_fdt, resv_off);
  int const resv_lineage[2] = { 0, resv_off };
  Lineage const resv_children(resv_lineage, 2);
  if (resv.is_valid())
    resv.for_each_subnode([&](Node const &c)
      {
        char const *name = c.get_name(Name_reserved);
        for_each_memory_reg(c, resv_children, [&](kx_uint64_t addr, kx_uint64_t size)
          {
            Region r;
            if (reg_region(c, addr, size, name, Region::Arch, &r))
              used->add(r, false);
          });
      });

  add_dtb_region();
}

kx_umword_t Dt::move_into_ram()
{
  if (!have_fdt())
    return 0;

  Region_list *ram_list = mem_manager->ram;
  Region_list *used = mem_manager->regions;
  kx_umword_t const src = kx_addr(_fdt);
  kx_umword_t const size = fdt_size();
  Region const blob = Region::start_size(src, size, Name_dtb, Region::Root, 0);
  if (ram_list->contains(blob))
    return 0;

  // Its region goes first, so that the search may reuse what the blob
  // occupies of RAM.
  Region *r = used->contains(blob);
  if (r && r->name() == Name_dtb)
    used->remove(r);

  kx_umword_t const dst = mem_manager->find_free_ram_rev(size, 0, ~0U, 12);
  if (!dst)
    panic("The device tree [%08lx, %08lx] lies outside RAM, and no free RAM of "
          "%lu bytes takes it", static_cast<unsigned long>(src),
          static_cast<unsigned long>(src + size - 1), static_cast<unsigned long>(size));

  printf("  Moving the device tree [%08lx, %08lx] into RAM at %08lx\n",
         static_cast<unsigned long>(src), static_cast<unsigned long>(src + size - 1),
         static_cast<unsigned long>(dst));
  memmove(kx_ptr<void>(dst), _fdt, size);
  _fdt = kx_ptr<void const>(dst);
  used->add(Region::start_size(dst, size, Name_dtb, Region::Root, 0), false);
  return dst;
}

void Dt::add_dtb_region() const
{
  if (!have_fdt())
    return;

  Region_list *used = mem_manager->regions;
  used->add(Region::start_size(_fdt, fdt_size(), Name_dtb, Region::Root, 0), false);

  // The blob's memory reservation block. Its entries may cover what is
  // already recorded (boot firmware often reserves the blob itself or
  // repeats a "/reserved-memory" child), so they go in with overlaps
  // allowed, each as its own entry.
  int num = fdt_num_mem_rsv(_fdt);
  if (num < 0)
    {
      warn("Cannot read the memory reservation block: %s (%d)\n",
           fdt_strerror(num), num);
      return;
    }

  for (int i = 0; i < num; ++i)
    {
      uint64_t addr, size;
      if (fdt_get_mem_rsv(_fdt, i, &addr, &size) < 0)
        break;

      kx_uint64_t end = addr + (size - 1);
      if (size == 0 || end < addr)
        {
          warn("Ignoring memory reservation %llx+%llx.\n",
               static_cast<unsigned long long>(addr),
               static_cast<unsigned long long>(size));
          continue;
        }

      used->add(Region(addr, end, Name_memreserve, Region::Arch, 0), true);
    }
}

kx_uint64_t Dt::cpu_release_addr() const
{
  kx_uint64_t const none = ~0ULL;

  Node cpus = node_by_path("/cpus");
  if (!cpus.is_valid())
    return none;

  kx_uint64_t found = none;
  cpus.for_each_subnode([&](Node const &c)
    {
      if (!c.check_device_type("cpu"))
        return Continue;   // not a CPU, e.g. the topology node

      // The first CPU that does not use the spin table ends the walk.
      if (!c.stringlist_search("enable-method", "spin-table"))
        return Break;

      // One or two cells; any other length counts as absent (an empty
      // property would otherwise read as address 0).
      kx_uint64_t addr = none;
      int bytes = 0;
      char const *p = c.get_prop<char>("cpu-release-addr", &bytes);
      if (p)
        {
          if (bytes == 4 || bytes == 8)
            addr = read_value<kx_uint64_t>(reinterpret_cast<fdt32_t const *>(p),
                                           static_cast<unsigned>(bytes) / 4);
          else
            c.warn("Ignoring 'cpu-release-addr' of %d bytes.\n", bytes);
        }

      if (found == none)
        found = addr;
      else if (addr != found)
        c.warn("Sorry: Target uses core-specific CPU release addresses, "
               "but only one currently supported.\n");
      return Continue;
    });

  return found;
}
