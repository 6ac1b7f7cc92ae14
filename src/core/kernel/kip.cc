/**
 * \brief  The kernel info page: finding it, its feature strings, and the
 *         final filling just before the kernel starts.
 */
#include <primeload/exec.h>
#include <primeload/kip.h>
#include <primeload/libc_support.h>
#include <primeload/mbi.h>
#include <primeload/memory.h>
#include <primeload/option_lookup.h>
#include <primeload/platform_base.h>
#include <primeload/region.h>

#include <stdio.h>
#include <string.h>

using Kx::Kip::Mem_desc;

namespace {

enum : kx_umword_t { Page_size = 0x1000, Kib_mask = 0x3ff };
enum : kx_uint64_t { Four_gib = 0x100000000ULL };

char const Utest_prefix[] = "utest_opts=";
enum : unsigned { Utest_prefix_len = sizeof(Utest_prefix) - 1 };
char const Utest_option[] = "-utest_opts=";

/// The string after s in the version-string area.
char const *next_string(char const *s) { return s + strlen(s) + 1; }

/// The first feature string: the one after the banner.
char *first_feature(kx_kernel_info_t *kip)
{
  char *banner = kx_kip_version_strings(kip);
  return banner + strlen(banner) + 1;
}

/// KIP address found through the kernel's program header of type 16, or 0.
kx_umword_t kip_from_elf(Boot_modules::Module const &kernel, kx_umword_t offset)
{
  kx_umword_t kip;
  return exec_find_hdr(kernel, Sectype_kind_kip, offset, &kip) ? kip : 0;
}

/// The KIP in one Kernel region: the first page boundary inside it where a
/// whole KIP starting with the magic lies inside the region; 0 if none.
kx_umword_t search_kip(Region const &r)
{
  kx_uint64_t p = kx_page_round_up(r.begin());
  kx_uint64_t bound = r.end() < Four_gib ? r.end() : 0xffffefffULL;
  for (; p < bound; p += Page_size)
    {
      // A magic so close to the region's end that the page's fixed fields
      // would run past it is no KIP of this kernel.
      if (p + sizeof(kx_kernel_info_t) - 1 > r.end())
        break;
      if (*kx_ptr<kx_uint32_t const>(static_cast<kx_umword_t>(p)) == KX_KIP_MAGIC)
        return static_cast<kx_umword_t>(p);
    }
  return 0;
}

enum Desc_result { No_desc, Desc, Beyond_32bit };

/// The descriptor of a RAM entry: whole KiB units only.
Desc_result ram_desc(Region const &r, Mem_desc *d)
{
  if (r.begin() >= Four_gib)
    return Beyond_32bit;
  kx_uint64_t end = r.end() < Four_gib ? r.end() : Four_gib - 1;
  kx_uint64_t b = (r.begin() + Kib_mask) & ~kx_uint64_t(Kib_mask);
  kx_uint64_t e = (end + 1) & ~kx_uint64_t(Kib_mask);
  if (e <= b)
    return No_desc;   // not one whole aligned KiB in it
  *d = Mem_desc(static_cast<kx_uint32_t>(b), static_cast<kx_uint32_t>(e - 1),
                Mem_desc::Conventional);
  return Desc;
}

/// The descriptor of a used region, covering its partial KiB units.
Desc_result used_desc(Region const &r, Mem_desc *d)
{
  Mem_desc::Mem_type t;
  kx_uint32_t sub = 0;
  switch (r.type())
    {
    case Region::No_mem:
    case Region::Boot:
    case Region::Ram:
      return No_desc;
    case Region::Kernel: t = Mem_desc::Reserved; break;
    case Region::Pivot0: t = Mem_desc::Dedicated; break;
    case Region::Root:   t = Mem_desc::Bootloader; sub = r.sub_type(); break;
    case Region::Arch:   t = Mem_desc::Arch; sub = r.sub_type(); break;
    case Region::Info:   t = Mem_desc::Info; sub = r.sub_type(); break;
    default:             t = Mem_desc::Reserved; break;
    }

  if (r.begin() >= Four_gib)
    return Beyond_32bit;
  kx_uint64_t end = r.end() < Four_gib ? r.end() : Four_gib - 1;
  *d = Mem_desc(static_cast<kx_uint32_t>(r.begin()), static_cast<kx_uint32_t>(end), t, sub);
  return Desc;
}

/// Write the descriptors of one list from md on; returns the next slot.
/// The kernel addresses 32 bits: an entry that starts at or above 4 GiB is
/// left out with a warning, one that reaches past it is described up to
/// the last 32-bit address.
char *write_descs(char *md, Region_list const &list, Desc_result (*desc)(Region const &, Mem_desc *))
{
  for (Region const &r : list)
    {
      Mem_desc d;
      switch (desc(r, &d))
        {
        case Desc:
          // The array's place is the kernel's choice: no alignment assumed.
          memcpy(md, &d, sizeof(d));
          md += sizeof(d);
          break;
        case Beyond_32bit:
          printf("WARNING: %s entry [%llx, %llx] lies above 4 GiB, not passed to the kernel\n",
                 list.name() ? list.name() : "?",
                 static_cast<unsigned long long>(r.begin()),
                 static_cast<unsigned long long>(r.end()));
          break;
        case No_desc:
          break;
        }
    }
  return md;
}

unsigned count_descs(Region_list const &list, Desc_result (*desc)(Region const &, Mem_desc *))
{
  unsigned count = 0;
  Mem_desc d;
  for (Region const &r : list)
    count += desc(r, &d) == Desc;
  return count;
}

}

bool kernel_regions_contain(Region_list const &list, kx_umword_t addr, kx_umword_t size)
{
  kx_uint64_t last = kx_uint64_t(addr) + size - 1;
  for (Region const &r : list)
    if (r.type() == Region::Kernel && r.begin() <= addr && last <= r.end())
      return true;
  return false;
}

kx_kernel_info_t *find_kip(Boot_modules::Module const &kernel, kx_umword_t offset)
{
  puts("  find kernel info page...");

  if (kx_umword_t kip = kip_from_elf(kernel, offset))
    {
      printf("  found kernel info page (via ELF) at %lx\n", static_cast<unsigned long>(kip));
      // The header names a linked address: check that the kernel really has
      // its KIP there before anything is written into it.
      if (!kernel_regions_contain(regions, kip, sizeof(kx_kernel_info_t)))
        panic("kernel info page at %lx is not inside the kernel's loaded segments",
              static_cast<unsigned long>(kip));
      if (kip & (alignof(kx_kernel_info_t) - 1))
        panic("kernel info page at %lx is not %u-byte aligned",
              static_cast<unsigned long>(kip), static_cast<unsigned>(alignof(kx_kernel_info_t)));
      kx_uint32_t magic = *kx_ptr<kx_uint32_t const>(kip);
      if (magic != KX_KIP_MAGIC)
        panic("kernel info page at %lx has magic %08lx, not %08lx",
              static_cast<unsigned long>(kip), static_cast<unsigned long>(magic),
              static_cast<unsigned long>(KX_KIP_MAGIC));
      return kx_ptr<kx_kernel_info_t>(kip);
    }

  bool searched = false;
  for (Region const &r : regions)
    {
      if (r.type() != Region::Kernel)
        continue;
      searched = true;
      if (kx_umword_t kip = search_kip(r))
        {
          printf("  found kernel info page at %lx\n", static_cast<unsigned long>(kip));
          return kx_ptr<kx_kernel_info_t>(kip);
        }
    }

  // An old kernel is a likely cause only where there was a kernel to search.
  if (!searched)
    panic("could not find kernel info page: the kernel has no loaded segments");
  panic("could not find kernel info page, maybe your kernel is too old");
}

bool kx_kip_kernel_has_feature(kx_kernel_info_t const *kip, char const *name)
{
  char const *s = kx_kip_version_strings(kip);
  for (s = next_string(s); *s; s = next_string(s))
    if (!strcmp(s, name))
      return true;
  return false;
}

void search_and_setup_utest_feature(kx_kernel_info_t *kip, char const *kernel_cmdline)
{
  char const *opt = check_arg(kernel_cmdline, Utest_option);
  if (!opt)
    return;

  char const *value = opt + strlen(Utest_option);
  size_t const len = word_len(value);

  for (char *s = first_feature(kip); *s; s += strlen(s) + 1)
    {
      if (strncmp(s, Utest_prefix, Utest_prefix_len))
        continue;

      size_t room = strlen(s) - Utest_prefix_len;
      size_t n = len;
      if (room < len)
        {
          printf("Warning: %s argument too long for feature placeholder. Truncated to fit.\n",
                 Utest_option);
          n = room;
        }
      // No terminator: the placeholder keeps its length, and every later
      // string its place.
      memcpy(s + Utest_prefix_len, value, n);
    }
}

void init_kip(kx_kernel_info_t *kxi, boot_info_t const &bi, kxutil_kxmod_info const *mbi,
              Region_list const &ram, Region_list const &regions)
{
  if (kx_kip_version(kxi) != KX_KIP_VERSION_CORVAX)
    panic("cannot load kernels other than Corvax");

  char *md = reinterpret_cast<char *>(kxi) + Kx::Kip::mem_desc_offset(kxi);
  kx_assert((unsigned long)md - (unsigned long)kxi >= sizeof(*kxi));

  // Count first: nothing is written when the descriptors do not fit the
  // kernel's slots or would leave its loaded segments.
  unsigned count = count_descs(ram, ram_desc) + count_descs(regions, used_desc);
  unsigned slots = Kx::Kip::mem_desc_slots(kxi);
  if (count > slots)
    panic("kernel info page has %u memory descriptor slots, %u needed", slots, count);
  if (count && !kernel_regions_contain(regions, kx_addr(md), count * sizeof(Mem_desc)))
    panic("memory descriptors at %lx (%u of them) are not inside the kernel's loaded segments",
          static_cast<unsigned long>(kx_addr(md)), count);

  md = write_descs(md, ram, ram_desc);
  write_descs(md, regions, used_desc);

  kxi->user_ptr = kx_addr(mbi);

  kxi->pivot0_eip = bi.pivot0_start;
  printf("  Pivot0 config    ip:%08lx sp:%08lx\n",
         static_cast<unsigned long>(kxi->pivot0_eip), static_cast<unsigned long>(kxi->pivot0_esp));

  kxi->root_eip = bi.roottask_start;
  printf("  Roottask config  ip:%08lx sp:%08lx\n",
         static_cast<unsigned long>(kxi->root_eip), static_cast<unsigned long>(kxi->root_esp));

  // The board's name for the kernel (empty without a platform).
  Platform_base const *plat = Platform_base::platform;
  strncpy(kxi->platform_info.name, plat ? plat->facts().kip_name : "",
          sizeof(kxi->platform_info.name) - 1);
  kxi->platform_info.name[sizeof(kxi->platform_info.name) - 1] = 0;
}
