/**
 * \brief  The checks of the module image, for the loader and the image tool.
 *
 * Everything init_modules_infos() is about to read or rewrite must lie in
 * the module data: the header, the record array, every string with its NUL
 * and every payload. Each string is scanned once, its length giving both
 * the bounds check and the end of the string area.
 */
#include <primeload/module_check.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

inline kx_uint64_t resolve(bool direct, kx_uint64_t base, kx_uint64_t field)
{ return module_field_addr(direct, base, field); }

typedef unsigned long long ull;

/// The string fields of a record, in the order they are checked.
char const *const record_string_names[] = { "name", "cmdline", "md5sum_compr", "md5sum_uncompr" };

class Checker
{
public:
  Checker(kx_umword_t start, unsigned char const *image, kx_uint64_t lo, kx_uint64_t hi,
          Module_image_verdict *v)
  : _start(start), _image(image), _lo(lo), _hi(hi), _v(v)
  {}

  bool holds(kx_uint64_t addr, kx_uint64_t size) const
  { return addr >= _lo && addr <= _hi && size <= _hi - addr; }

  template <typename T> T const *at(kx_uint64_t addr) const
  { return reinterpret_cast<T const *>(_image + (addr - _start)); }

  /// A NUL-terminated string that starts and ends inside; the scan for the
  /// NUL never reads past hi. Raises the string area's end.
  bool string(kx_uint64_t addr)
  {
    if (addr < _lo || addr >= _hi)
      return false;
    size_t room = static_cast<size_t>(_hi - addr);
    size_t len = strnlen(at<char>(addr), room);
    if (len == room)
      return false;
    if (addr + len + 1 > _v->strings_end)
      _v->strings_end = addr + len + 1;
    return true;
  }

  bool fail(Module_image_verdict::Stage stage, char const *fmt, ...)
    __attribute__((format(printf, 3, 4)))
  {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(_v->text, sizeof(_v->text), fmt, ap);
    va_end(ap);
    _v->stage = stage;
    return false;
  }

  bool bad_string(char const *who, unsigned idx, char const *field, kx_uint64_t addr)
  {
    if (who)
      return fail(Module_image_verdict::Entry,
                  "Bad module image: %s field '%s': string at 0x%llx not inside the "
                  "module data [0x%llx, 0x%llx)", who, field, ull(addr), ull(_lo), ull(_hi));
    return fail(Module_image_verdict::Entry,
                "Bad module image: record %u field '%s': string at 0x%llx not inside "
                "the module data [0x%llx, 0x%llx)", idx, field, ull(addr), ull(_lo), ull(_hi));
  }

  kx_uint64_t lo() const { return _lo; }
  kx_uint64_t hi() const { return _hi; }

private:
  kx_umword_t _start;
  unsigned char const *_image;
  kx_uint64_t _lo, _hi;
  Module_image_verdict *_v;
};

}

bool check_module_image(Image_info const *info, kx_umword_t image_start,
                        kx_uint64_t image_end, unsigned char const *image, bool whole,
                        Module_image_verdict *v)
{
  typedef Module_image_verdict V;
  v->stage = V::Sound;
  v->text[0] = '\0';
  v->strings_end = 0;
  v->first_program = -1;
  v->added = v->used = V::Range { 0, 0, nullptr, -1 };

  // Addresses beyond the machine word cannot be reached, and the module
  // data never begins below the image, whatever the record says.
  Checker c(image_start, image,
            info->module_data_start > image_start ? info->module_data_start
                                                  : kx_uint64_t{image_start},
            image_end < (1ULL << 32) ? image_end : (1ULL << 32), v);

  if (!info->version || !info->end_of_binary || !info->module_data_start
      || !info->module_header)
    return c.fail(V::Entry, "primeload ELF file post-processing did not run");

  kx_uint64_t h = image_start + info->module_header;
  if (!c.holds(h, sizeof(Mod_header)))
    return c.fail(V::Entry, "Bad module image: image info field 'module_header': header at "
                  "0x%llx not inside the module data [0x%llx, 0x%llx)",
                  ull(h), ull(c.lo()), ull(c.hi()));

  Mod_header const *hdr = c.at<Mod_header>(h);
  bool hdr_direct = hdr->flags & Mod_header_flag_direct_addressing;
  kx_uint64_t recs = resolve(hdr_direct, h, hdr->mods);
  unsigned n = hdr->num_mods;
  if (n > Max_image_modules)
    return c.fail(V::Entry, "Bad module image: header field 'num_mods': %u modules, the "
                  "loader takes at most %u (its boot information record has %u entries, "
                  "one is the device tree)", n, static_cast<unsigned>(Max_image_modules),
                  static_cast<unsigned>(Mbi_max_entries));
  if (!c.holds(recs, kx_uint64_t(n) * sizeof(Mod_info)))
    return c.fail(V::Entry, "Bad module image: header field 'num_mods': %u records at 0x%llx "
                  "not inside the module data [0x%llx, 0x%llx)", n, ull(recs),
                  ull(c.lo()), ull(c.hi()));

  // Header and records are rewritten in place, the header first: records
  // on top of it would be rewritten from changed fields (and the count of
  // records with them).
  if (n && recs < h + sizeof(Mod_header) && h < recs + kx_uint64_t(n) * sizeof(Mod_info))
    return c.fail(V::Entry, "Bad module image: %u records at 0x%llx overlap the module "
                  "header at 0x%llx", n, ull(recs), ull(h));

  kx_uint64_t cmdline = resolve(hdr_direct, h, hdr->mbi_cmdline);
  if (!c.string(cmdline))
    return c.bad_string("header", 0, "mbi_cmdline", cmdline);

  for (unsigned i = 0; i < n; ++i)
    {
      kx_uint64_t r = recs + kx_uint64_t(i) * sizeof(Mod_info);
      Mod_info const *m = c.at<Mod_info>(r);
      bool direct = m->flags & Mod_info_flag_direct_addressing;

      kx_uint64_t const strings[] = { m->name, m->cmdline, m->md5sum_compr, m->md5sum_uncompr };
      static_assert(sizeof(strings) / sizeof(strings[0])
                    == sizeof(record_string_names) / sizeof(record_string_names[0]),
                    "a name for every string field");
      for (unsigned k = 0; k < sizeof(strings) / sizeof(strings[0]); ++k)
        {
          kx_uint64_t a = resolve(direct, r, strings[k]);
          if (!c.string(a))
            return c.bad_string(nullptr, i, record_string_names[k], a);
        }

      char const *name = c.at<char>(resolve(direct, r, m->name));
      kx_uint64_t start = resolve(direct, r, m->start);
      if (!c.holds(start, m->size))
        return c.fail(V::Entry, "Bad module image: record %u ('%s') fields 'start'/'size': "
                      "payload [0x%llx, 0x%llx) not inside the module data "
                      "[0x%llx, 0x%llx)", i, name, ull(start), ull(start + m->size),
                      ull(c.lo()), ull(c.hi()));
      if (start & Kx_page_mask)
        return c.fail(V::Entry, "Bad module image: record %u ('%s') field 'start': payload at "
                      "0x%llx not on a 4 KiB boundary", i, name, ull(start));

      kx_uint64_t kind = m->flags & Mod_info_flag_mod_mask;
      if (v->first_program < 0 && kind >= Mod_info_flag_mod_kernel
          && kind <= Mod_info_flag_mod_roottask)
        v->first_program = static_cast<int>(i);
    }
  if (!whole)
    return true;

  if (h & 7)
    return c.fail(V::Assertion, "((unsigned long)mod_header & 7ul) == 0");
  if (recs & 7)
    return c.fail(V::Assertion, "((unsigned long)module_infos & 7ul) == 0");

  // What reserve() records, in its order, against the loader's own image
  // and each other: the module-info area, then each payload.
  kx_uint64_t info_end = v->strings_end;
  if (info_end < h + sizeof(Mod_header))
    info_end = h + sizeof(Mod_header);
  if (info_end < recs + kx_uint64_t(n) * sizeof(Mod_info))
    info_end = recs + kx_uint64_t(n) * sizeof(Mod_info);
  V::Range const loader { image_start, info->end_of_binary - 1, ".primeload", -1 };
  V::Range const modinfo { h, info_end - 1, ".modinfo", -1 };
  auto overlap = [&](V::Range const &a, V::Range const &b) {
    if (a.begin > b.end || b.begin > a.end)
      return false;
    v->added = a;
    v->used = b;
    c.fail(V::Reserve, "region overlap");
    return true;
  };
  if (overlap(modinfo, loader))
    return false;
  for (unsigned i = 0; i < n; ++i)
    {
      kx_uint64_t r = recs + kx_uint64_t(i) * sizeof(Mod_info);
      Mod_info const *m = c.at<Mod_info>(r);
      bool direct = m->flags & Mod_info_flag_direct_addressing;
      if (m->size == 0)
        return c.fail(V::Reserve, "Module %u '%s' empty, modules must not have zero size.", i,
                      c.at<char>(resolve(direct, r, m->name)));
      kx_uint64_t start = resolve(direct, r, m->start);
      V::Range const payload { start, start + m->size - 1, ".Module", static_cast<int>(i) };
      if (overlap(payload, loader) || overlap(payload, modinfo))
        return false;
      for (unsigned j = 0; j < i; ++j)
        {
          kx_uint64_t rj = recs + kx_uint64_t(j) * sizeof(Mod_info);
          Mod_info const *mj = c.at<Mod_info>(rj);
          kx_uint64_t sj = resolve(mj->flags & Mod_info_flag_direct_addressing, rj, mj->start);
          if (overlap(payload, V::Range { sj, sj + mj->size - 1, ".Module", static_cast<int>(j) }))
            return false;
        }
    }

  // The kernel by its kind, as the boot sequence looks for it.
  for (unsigned i = 0; i < n; ++i)
    if ((c.at<Mod_info>(recs + kx_uint64_t(i) * sizeof(Mod_info))->flags
         & Mod_info_flag_mod_mask) == Mod_info_flag_mod_kernel)
      return true;
  return c.fail(V::Programs, "No kernel module available");
}

bool check_image_trailer(unsigned char const *image, kx_umword_t link_start,
                         kx_uint64_t image_end, Module_image_verdict *v)
{
  v->stage = Module_image_verdict::Sound;
  v->text[0] = '\0';
  Image_trailer t {};
  bool const room = image_end >= kx_uint64_t{link_start} + sizeof(t)
                    && image_end <= (1ULL << 32);
  if (room)
    memcpy(&t, image + (image_end - sizeof(t) - link_start), sizeof(t));
  if (room && memcmp(t.magic, PRIMELOAD_IMAGE_TRAILER_MAGIC, sizeof(t.magic)) == 0
      && t.start == link_start && kx_uint64_t{t.start} + t.size == image_end)
    return true;
  snprintf(v->text, sizeof(v->text), "Image truncated: no image trailer below its end "
           "address 0x%08llx; the image is shorter than the image tool made it (or was "
           "changed after it)", ull(image_end));
  v->stage = Module_image_verdict::Entry;
  return false;
}
