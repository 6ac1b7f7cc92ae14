/**
 * \brief  Discovery of the module image and module access by index.
 *
 * The image tool appends the module data behind the loader and describes it
 * in image_info. At entry init_modules_infos() checks that the header, the
 * records, their strings and the payloads all lie inside the module data
 * (check_module_image(), which the image tool shares), then turns every
 * relative offset into an absolute address, so that the
 * rest of the loader only ever sees direct addressing. reserve() later
 * records the module-info area and the payloads as used memory.
 */
#include <primeload/boot_modules.h>
#include <primeload/libc_support.h>
#include <primeload/memory.h>
#include <primeload/module_check.h>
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

inline kx_uint64_t resolve(bool direct, kx_uint64_t base, kx_uint64_t field)
{ return module_field_addr(direct, base, field); }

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

  // Everything below reads and rewrites only what the check found inside
  // the module data; the check measures the string area on its way.
  Module_image_verdict v;
  if (!check_module_image(info, image_start, image_end,
                          kx_ptr<unsigned char const>(image_start), false, &v))
    panic("%s", v.text);

  mod_header = kx_ptr<Mod_header>(image_start + static_cast<kx_umword_t>(info->module_header));
  kx_assert(((unsigned long)mod_header & 7ul) == 0);

  kx_umword_t h = kx_addr(mod_header);
  bool hdr_direct = mod_header->flags & Mod_header_flag_direct_addressing;
  module_infos = kx_ptr<Mod_info>(static_cast<kx_umword_t>(
                   resolve(hdr_direct, h, mod_header->mods)));
  kx_assert(((unsigned long)module_infos & 7ul) == 0);

  if (!hdr_direct)
    {
      Mod_header *hdr = aligned_mod_header();
      hdr->mbi_cmdline = static_cast<kx_umword_t>(h + hdr->mbi_cmdline);
      hdr->mods = static_cast<kx_umword_t>(h + hdr->mods);
      hdr->flags |= Mod_header_flag_direct_addressing;
    }

  for (Mod_info *m = aligned_module_infos(), *e = mod_end_iter(); m != e; ++m)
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

  // What max_payload_addr_str() of the header's command line and of each
  // record's four strings gives, from the lengths the check measured.
  if (v.strings_end > modinfo_max_payload_addr)
    modinfo_max_payload_addr = v.strings_end;
}

kx_uint64_t image_data_end(kx_umword_t link_start, kx_uint64_t image_end)
{
  if (!image_end)
    return 0;

  Module_image_verdict v;
  if (!check_image_trailer(kx_ptr<unsigned char const>(link_start), link_start, image_end, &v))
    panic("%s", v.text);
  return image_end - sizeof(Image_trailer);
}

char const *module_image_cmdline()
{
  Mod_header const *h = mod_header;
  return (h->flags & Mod_header_flag_direct_addressing)
    ? kx_ptr<char const>(static_cast<kx_umword_t>(h->mbi_cmdline))
    : reinterpret_cast<char const *>(h) + h->mbi_cmdline;
}

Mod_info *mod_end_iter()
{ return aligned_module_infos() + aligned_mod_header()->num_mods; }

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
  kx_umword_t h = kx_addr(aligned_mod_header());
  kx_uint64_t end = modinfo_max_payload_addr;
  if (end < kx_uint64_t{h} + sizeof(Mod_header))
    end = kx_uint64_t{h} + sizeof(Mod_header);
  if (end < kx_addr(mod_end_iter()))
    end = kx_addr(mod_end_iter());
  regions.add(Region::start_size(h, static_cast<kx_umword_t>(end - h),
                                 Modinfo_reg, Region::Boot, 0));

  Mod_info *const first = aligned_module_infos();
  for (Mod_info *m = first, *e = mod_end_iter(); m != e; ++m)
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
  Mod_info const &m = aligned_module_infos()[index];
  Module r;
  r.start = kx_ptr<char const>(static_cast<kx_umword_t>(m.start));
  r.end = kx_ptr<char const>(static_cast<kx_umword_t>(m.start + m.size));
  r.cmdline = kx_ptr<char const>(static_cast<kx_umword_t>(m.name));
  return r;
}

unsigned Boot_modules_image_mode::num_modules() const
{ return aligned_mod_header()->num_mods; }

int Boot_modules_image_mode::base_mod_idx(int mod_info_mod_type)
{
  kx_uint64_t want = static_cast<kx_uint64_t>(static_cast<kx_int64_t>(mod_info_mod_type));
  Mod_info const *const first = aligned_module_infos();
  for (Mod_info const *m = first, *e = mod_end_iter(); m != e; ++m)
    if ((m->flags & Mod_info_flag_mod_mask) == want)
      return static_cast<int>(m - first);
  return -1;
}

int module_name(char const *name, char const *alt_name, char const **start)
{
  if (name)
    return short_name(name, start);
  *start = alt_name;
  return static_cast<int>(strlen(alt_name));
}

void print_module_name(char const *name, char const *alt_name)
{
  char const *s;
  int const len = module_name(name, alt_name, &s);
  printf("%.*s", len, s);
}
