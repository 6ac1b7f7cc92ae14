/**
 * \brief  Discovery of the module image and module access by index.
 *
 * The image tool appends the module data behind the loader and describes it
 * in image_info. At entry init_modules_infos() checks that the header, the
 * records, their strings and the payloads all lie inside the module data,
 * then turns every relative offset into an absolute address, so that the
 * rest of the loader only ever sees direct addressing. reserve() later
 * records the module-info area and the payloads as used memory.
 */
#include <primeload/boot_modules.h>
#include <primeload/libc_support.h>
#include <primeload/memory.h>
#include <primeload/platform_base.h>

#include <stdio.h>
#include <string.h>
#include <sys/types.h>

char const *const Boot_modules::Mod_reg = ".Module";

Mod_header *mod_header;
Mod_info *module_infos;
kx_uint64_t modinfo_max_payload_addr;

namespace {

char const Modinfo_reg[] = ".modinfo";

/// Where an address field of the header or a record points to: the field
/// itself in direct addressing, otherwise base + field.
inline kx_uint64_t resolve(bool direct, kx_uint64_t base, kx_uint64_t field)
{ return direct ? field : base + field; }

/// The module data's bounds: [lo, hi). Every check below is overflow-safe.
struct Module_data
{
  kx_uint64_t lo, hi;

  bool holds(kx_uint64_t addr, kx_uint64_t size) const
  { return addr >= lo && addr <= hi && size <= hi - addr; }

  /// A NUL-terminated string that starts and ends inside; the scan for the
  /// NUL never reads past hi.
  bool holds_string(kx_uint64_t addr) const
  {
    if (addr < lo || addr >= hi)
      return false;
    size_t room = static_cast<size_t>(hi - addr);
    return strnlen(kx_ptr<char const>(static_cast<kx_umword_t>(addr)), room) < room;
  }
};

[[noreturn]] void bad_string(Module_data const &md, char const *who, unsigned idx,
                             char const *field, kx_uint64_t addr)
{
  if (who)
    panic("Bad module image: %s field '%s': string at 0x%llx not inside the "
          "module data [0x%llx, 0x%llx)", who, field,
          static_cast<unsigned long long>(addr),
          static_cast<unsigned long long>(md.lo),
          static_cast<unsigned long long>(md.hi));
  panic("Bad module image: record %u field '%s': string at 0x%llx not inside "
        "the module data [0x%llx, 0x%llx)", idx, field,
        static_cast<unsigned long long>(addr),
        static_cast<unsigned long long>(md.lo),
        static_cast<unsigned long long>(md.hi));
}

/// Everything init_modules_infos() is about to read or rewrite must lie in
/// the module data: the header, the record array, every string with its NUL
/// and every payload. Runs before anything is changed.
void check_module_data(Image_info const *info, kx_umword_t image_start,
                       kx_uint64_t image_end)
{
  // Addresses beyond the machine word cannot be reached, and the module
  // data never begins below the image, whatever the record says.
  Module_data md { info->module_data_start > image_start ? info->module_data_start
                                                         : kx_uint64_t{image_start},
                   image_end < (1ULL << 32) ? image_end : (1ULL << 32) };

  kx_uint64_t h = image_start + info->module_header;
  if (!md.holds(h, sizeof(Mod_header)))
    panic("Bad module image: image info field 'module_header': header at "
          "0x%llx not inside the module data [0x%llx, 0x%llx)",
          static_cast<unsigned long long>(h),
          static_cast<unsigned long long>(md.lo),
          static_cast<unsigned long long>(md.hi));

  Mod_header const *hdr = kx_ptr<Mod_header const>(static_cast<kx_umword_t>(h));
  bool hdr_direct = hdr->flags & Mod_header_flag_direct_addressing;
  kx_uint64_t recs = resolve(hdr_direct, h, hdr->mods);
  unsigned n = hdr->num_mods;
  if (n > Max_image_modules)
    panic("Bad module image: header field 'num_mods': %u modules, the loader takes "
          "at most %u (its boot information record has %u entries, one is the "
          "device tree)", n, static_cast<unsigned>(Max_image_modules),
          static_cast<unsigned>(Mbi_max_entries));
  if (!md.holds(recs, kx_uint64_t(n) * sizeof(Mod_info)))
    panic("Bad module image: header field 'num_mods': %u records at 0x%llx "
          "not inside the module data [0x%llx, 0x%llx)", n,
          static_cast<unsigned long long>(recs),
          static_cast<unsigned long long>(md.lo),
          static_cast<unsigned long long>(md.hi));

  // Header and records are rewritten in place, the header first: records
  // on top of it would be rewritten from changed fields (and the count of
  // records with them).
  if (n && recs < h + sizeof(Mod_header) && h < recs + kx_uint64_t(n) * sizeof(Mod_info))
    panic("Bad module image: %u records at 0x%llx overlap the module header at 0x%llx",
          n, static_cast<unsigned long long>(recs), static_cast<unsigned long long>(h));

  kx_uint64_t cmdline = resolve(hdr_direct, h, hdr->mbi_cmdline);
  if (!md.holds_string(cmdline))
    bad_string(md, "header", 0, "mbi_cmdline", cmdline);

  for (unsigned i = 0; i < n; ++i)
    {
      kx_uint64_t r = recs + kx_uint64_t(i) * sizeof(Mod_info);
      Mod_info const *m = kx_ptr<Mod_info const>(static_cast<kx_umword_t>(r));
      bool direct = m->flags & Mod_info_flag_direct_addressing;

      struct { char const *field; kx_uint64_t value; } const strings[] =
        {
          { "name", m->name },
          { "cmdline", m->cmdline },
          { "md5sum_compr", m->md5sum_compr },
          { "md5sum_uncompr", m->md5sum_uncompr },
        };
      for (auto const &s : strings)
        {
          kx_uint64_t a = resolve(direct, r, s.value);
          if (!md.holds_string(a))
            bad_string(md, nullptr, i, s.field, a);
        }

      char const *name
        = kx_ptr<char const>(static_cast<kx_umword_t>(resolve(direct, r, m->name)));
      kx_uint64_t start = resolve(direct, r, m->start);
      if (!md.holds(start, m->size))
        panic("Bad module image: record %u ('%s') fields 'start'/'size': "
              "payload [0x%llx, 0x%llx) not inside the module data "
              "[0x%llx, 0x%llx)", i, name,
              static_cast<unsigned long long>(start),
              static_cast<unsigned long long>(start + m->size),
              static_cast<unsigned long long>(md.lo),
              static_cast<unsigned long long>(md.hi));
      if (start & Kx_page_mask)
        panic("Bad module image: record %u ('%s') field 'start': payload at "
              "0x%llx not on a 4 KiB boundary", i, name,
              static_cast<unsigned long long>(start));
    }
}

}

void init_modules_infos(Image_info *info, kx_umword_t image_start,
                        kx_uint64_t image_end)
{
  // The record as the tool wrote it describes the image at its link
  // address; move it to where the image runs.
  kx_uint64_t off = kx_uint64_t(image_start) - info->start_of_binary;
  info->start_of_binary = image_start;
  info->end_of_binary += off;
  info->module_data_start += off;
  if (info->bin_addr_end_bin)
    info->bin_addr_end_bin += off;

  if (!info->version || !info->end_of_binary || !info->module_data_start
      || !info->module_header)
    panic("primeload ELF file post-processing did not run");

  check_module_data(info, image_start, image_end);

  mod_header = kx_ptr<Mod_header>(image_start + static_cast<kx_umword_t>(info->module_header));
  kx_assert(((unsigned long)mod_header & 7ul) == 0);

  kx_umword_t h = kx_addr(mod_header);
  bool hdr_direct = mod_header->flags & Mod_header_flag_direct_addressing;
  module_infos = kx_ptr<Mod_info>(static_cast<kx_umword_t>(
                   resolve(hdr_direct, h, mod_header->mods)));
  kx_assert(((unsigned long)module_infos & 7ul) == 0);

  if (!hdr_direct)
    {
      mod_header->mbi_cmdline = static_cast<kx_umword_t>(h + mod_header->mbi_cmdline);
      mod_header->mods = static_cast<kx_umword_t>(h + mod_header->mods);
      mod_header->flags |= Mod_header_flag_direct_addressing;
    }

  for (Mod_info *m = module_infos; m != mod_end_iter(); ++m)
    {
      if (m->flags & Mod_info_flag_direct_addressing)
        continue;
      kx_uint64_t self = kx_addr(m);
      m->start += self;
      m->name += self;
      m->cmdline += self;
      m->md5sum_compr += self;
      m->md5sum_uncompr += self;
      m->flags |= Mod_info_flag_direct_addressing;
    }

  max_payload_addr_str(kx_ptr<char const>(static_cast<kx_umword_t>(mod_header->mbi_cmdline)));
  for (Mod_info const *m = module_infos; m != mod_end_iter(); ++m)
    {
      max_payload_addr_str(kx_ptr<char const>(static_cast<kx_umword_t>(m->name)));
      max_payload_addr_str(kx_ptr<char const>(static_cast<kx_umword_t>(m->cmdline)));
      max_payload_addr_str(kx_ptr<char const>(static_cast<kx_umword_t>(m->md5sum_compr)));
      max_payload_addr_str(kx_ptr<char const>(static_cast<kx_umword_t>(m->md5sum_uncompr)));
    }
}

kx_uint64_t image_data_end(kx_umword_t link_start, kx_uint64_t image_end)
{
  if (!image_end)
    return 0;

  Image_trailer t {};
  bool const room = image_end >= kx_uint64_t{link_start} + sizeof(t)
                    && image_end <= (1ULL << 32);
  if (room)
    memcpy(&t, kx_ptr<void const>(static_cast<kx_umword_t>(image_end - sizeof(t))),
           sizeof(t));
  if (!room || memcmp(t.magic, PRIMELOAD_IMAGE_TRAILER_MAGIC, sizeof(t.magic)) != 0
      || t.start != link_start || kx_uint64_t{t.start} + t.size != image_end)
    panic("Image truncated: no image trailer below its end address 0x%08llx; the "
          "image is shorter than the image tool made it (or was changed after it)",
          static_cast<unsigned long long>(image_end));
  return image_end - sizeof(t);
}

char const *module_image_cmdline()
{
  Mod_header const *h = mod_header;
  return (h->flags & Mod_header_flag_direct_addressing)
    ? kx_ptr<char const>(static_cast<kx_umword_t>(h->mbi_cmdline))
    : reinterpret_cast<char const *>(h) + h->mbi_cmdline;
}

Mod_info *mod_end_iter()
{ return module_infos + mod_header->num_mods; }

void max_payload_addr_str(char const *s)
{
  kx_uint64_t end = kx_uint64_t(kx_addr(s)) + strlen(s) + 1;
  if (end > modinfo_max_payload_addr)
    modinfo_max_payload_addr = end;
}

void Boot_modules_image_mode::reserve()
{
  // The module-info area: header, records and the whole string area, up to
  // one past the NUL of its highest string. The payloads follow on their
  // own pages and are recorded one by one. The image need not put the
  // strings behind the header: the area reaches at least over the header
  // and the records.
  kx_umword_t h = kx_addr(mod_header);
  kx_uint64_t end = modinfo_max_payload_addr;
  if (end < kx_uint64_t{h} + sizeof(Mod_header))
    end = kx_uint64_t{h} + sizeof(Mod_header);
  if (end < kx_addr(mod_end_iter()))
    end = kx_addr(mod_end_iter());
  regions.add(Region::start_size(h, static_cast<kx_umword_t>(end - h),
                                 Modinfo_reg, Region::Boot, 0));

  Mod_info *const first = module_infos;
  for (Mod_info *m = first; m != mod_end_iter(); ++m)
    {
      ssize_t i = m - first;
      if (m->size == 0)
        panic("Module %zd '%s' empty, modules must not have zero size.", i,
              kx_ptr<char const>(static_cast<kx_umword_t>(m->name)));

      m->start = Platform_base::platform->to_phys(static_cast<kx_umword_t>(m->start));
      regions.add(mod_region(static_cast<unsigned>(i), static_cast<kx_umword_t>(m->start),
                             m->size, Region::Boot));
    }
}

Boot_modules::Module
Boot_modules_image_mode::module(unsigned index, bool) const
{
  Mod_info const &m = module_infos[index];
  Module r;
  r.start = kx_ptr<char const>(static_cast<kx_umword_t>(m.start));
  r.end = kx_ptr<char const>(static_cast<kx_umword_t>(m.start + m.size));
  r.cmdline = kx_ptr<char const>(static_cast<kx_umword_t>(m.name));
  return r;
}

unsigned Boot_modules_image_mode::num_modules() const
{ return mod_header->num_mods; }

int Boot_modules_image_mode::base_mod_idx(int mod_info_mod_type)
{
  kx_uint64_t want = static_cast<kx_uint64_t>(static_cast<kx_int64_t>(mod_info_mod_type));
  for (Mod_info const *m = module_infos; m != mod_end_iter(); ++m)
    if ((m->flags & Mod_info_flag_mod_mask) == want)
      return static_cast<int>(m - module_infos);
  return -1;
}

void print_module_name(char const *name, char const *alt_name)
{
  if (name)
    print_short_name(name);
  else
    printf("%s", alt_name);
}
