/**
 * \brief  RAM, reserved memory and the CPU release address from the tree.
 */
#include <primeload/dt.h>
#include <primeload/memory.h>
#include <primeload/region.h>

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

}

void Dt::setup_memory() const
{
  Region_list *ram_list = mem_manager->ram;
  Region_list *used = mem_manager->regions;

  // RAM: every enabled node of device_type "memory" (7 bytes with the NUL).
  nodes_by_prop_value("device_type", "memory", 7, [&](Node const &n)
    {
      if (!n.is_enabled())
        return;

      n.for_each_reg([&](kx_uint64_t addr, kx_uint64_t size)
        {
          Region r;
          if (!reg_region(n, addr, size, Name_ram, Region::Ram, &r))
            return;

          // Ranges that several memory nodes repeat are entered once.
          for (Region const &e : *ram_list)
            if (e.overlaps(r) && e.type() == r.type())
              return;

          ram_list->add(r, false);
        });
    });

  // Firmware-reserved memory. Children without "reg" (pools described by a
  // size only) add nothing; "status" is not looked at.
  Node resv = node_by_path("/reserved-memory");
  if (resv.is_valid())
    resv.for_each_subnode([&](Node const &c)
      {
        char const *name = c.get_name(Name_reserved);
        c.for_each_reg([&](kx_uint64_t addr, kx_uint64_t size)
          {
            Region r;
            if (reg_region(c, addr, size, name, Region::Arch, &r))
              used->add(r, false);
          });
      });

  add_dtb_region();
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
