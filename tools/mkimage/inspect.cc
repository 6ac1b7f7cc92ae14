/**
 * \brief  Listing the modules of an image, raw or ELF, with the same checks
 *         the loader applies at entry (bounds, alignment) plus the digests.
 */
#include "mkimage.h"

#include <primeload/module_check.h>
#include <primeload/module_image.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ostream>

namespace mkimage {

namespace {

// Builds one address-indexed copy of an image, from ELF segments or from the raw file, then checks
// it and prints its module table. inspect() fills a View, locates the information record, and from
// there follows header, records and strings, with range checks ahead of the reads because the
// addresses come from the image itself. Input that cannot be read as an image throws Error;
// inconsistencies found later go to err, turn the return value into 1 and let the listing go on as
// far as the addresses allow. Image text is escaped before it is printed.
std::string fmt(char const *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(char const *f, ...)
{
  // vsnprintf stores at most 511 characters plus the NUL here; longer text is cut, not overrun.
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof(buf), f, ap);
  va_end(ap);
  return buf;
}

/// The image as memory from base on.
struct View
{
  // Index 0 of mem corresponds to address base, so an address becomes an index by subtracting
  // base.
  Bytes mem;
  std::uint64_t base = 0;

  std::uint64_t end() const { return base + mem.size(); }

  // Subtracting from end() after addr is known to be in range avoids the wrap that addr + size
  // could suffer with a huge size. A zero size at exactly end() passes.
  bool has(std::uint64_t addr, std::uint64_t size) const
  { return addr >= base && addr <= end() && size <= end() - addr; }

  // Does no range check: the caller must have established the range with has() or an equivalent
  // test. The memcpy allows addresses that are not aligned for T.
  template <typename T> T get(std::uint64_t addr) const
  {
    T v;
    std::memcpy(&v, mem.data() + (addr - base), sizeof(T));
    return v;
  }

  /// A NUL-terminated string inside the image, or nullopt.
  std::optional<std::string> str(std::uint64_t addr) const
  {
    if (addr < base || addr >= end())
      return std::nullopt;
    char const *p = reinterpret_cast<char const *>(mem.data() + (addr - base));
    std::size_t room = end() - addr;
    std::size_t len = strnlen(p, room);
    // strnlen returning the full room means no NUL was found before the image ends, so the text is
    // refused rather than read past the buffer.
    if (len == room)
      return std::nullopt;
    return std::string(p, len);
  }
};

std::optional<std::size_t> find_magic(Bytes const &b)
{
  // An array initialised from the literal includes its terminating NUL, so the search requires
  // that byte in the image as well.
  static char const magic[] = PRIMELOAD_IMAGE_INFO_MAGIC;
  // Tries offsets that are multiples of 4, so a record at any other offset is not found. A buffer
  // shorter than the magic skips the loop and gives nullopt.
  for (std::size_t o = 0; o + sizeof(magic) <= b.size(); o += 4)
    if (std::memcmp(b.data() + o, magic, sizeof(magic)) == 0)
      return o;
  return std::nullopt;
}

char const *kind_of(std::uint64_t flags)
{
  // Bits outside the mask, such as the direct addressing flag tested elsewhere, do not affect the
  // kind.
  switch (flags & Mod_info_flag_mod_mask)
    {
    case Mod_info_flag_mod_kernel:   return "kernel";
    case Mod_info_flag_mod_pivot0:   return "pivot0";
    case Mod_info_flag_mod_roottask: return "roottask";
    case Mod_info_flag_mod_unspec:   return "module";
    }
  return "kind?";
}

/// Text from the image as it may reach a terminal: control characters,
/// bytes above 0x7e, the backslash and the double quote escaped (\x1b, \\, \").
std::string escaped(std::string const &s)
{
  std::string r;
  // The unsigned type matters: byte 0xe9 as a signed char would be negative, fail the c > 0x7e
  // test for the wrong reason and print sign-extended. Here it becomes \xe9.
  for (unsigned char c : s)
    if (c == '\\' || c == '"')
      r += '\\', r += char(c);
    else if (c < 0x20 || c > 0x7e)
      r += fmt("\\x%02x", c);
    else
      r += char(c);
  return r;
}

// The placeholder has no quotes around it, so it can be told from an image string that happens to
// hold the same words.
std::string quoted(std::optional<std::string> const &s)
{ return s ? "\"" + escaped(*s) + "\"" : std::string("<bad string>"); }

/// Empty if the 32 bytes at addr are the magic, else what stands there.
std::string magic_problem(View const &v, std::uint64_t addr, char const *magic)
{
  // Both addr and magic must have 32 readable bytes. The callers have checked that the whole
  // record lies inside the view before they get here. The explicit length keeps embedded NULs in
  // the copy, and they show up as \x00 in the message.
  std::string found(reinterpret_cast<char const *>(v.mem.data() + (addr - v.base)), 32);
  if (std::memcmp(found.data(), magic, 32) == 0)
    return {};
  return "magic \"" + escaped(found) + "\" where \"" + escaped(std::string(magic, 32))
         + "\" belongs";
}

/// The loader's verdict in its own words, with where it stops.
std::string loader_verdict(Module_image_verdict const &lv)
{
  typedef Module_image_verdict V;
  auto range = [](V::Range const &r) {
    std::string s = fmt("%s [0x%llx, 0x%llx]", r.name, (unsigned long long)r.begin,
                        (unsigned long long)r.end);
    // A negative record number means the range belongs to no module record, and the suffix is left
    // off.
    return r.record >= 0 ? s + fmt(" (record %d)", r.record) : s;
  };
  switch (lv.stage)
    {
    case V::Sound:
      break;
    case V::Entry:
      return std::string("the loader stops at entry: ") + lv.text;
    case V::Assertion:
      return std::string("the loader stops at entry: Assertion `") + lv.text + "' failed.";
    case V::Reserve:
      // A named added region means two regions collided and both can be shown; without a name
      // there is just the text to report.
      if (lv.added.name)
        return "the loader stops recording the module data: new region " + range(lv.added)
               + " overlaps with " + range(lv.used) + ": " + lv.text;
      return std::string("the loader stops recording the module data: ") + lv.text;
    case V::Programs:
      return std::string("the loader stops: ") + lv.text;
    }
  // Reached for Sound: an empty string stands for no complaint.
  return {};
}

}

int inspect(std::string const &path, std::ostream &out, std::ostream &err)
{
  Bytes file = read_file(path);
  View v;
  std::uint64_t info_addr;
  char const *format;

  if (file.size() >= 4 && std::memcmp(file.data(), "\177ELF", 4) == 0)
    {
      format = "ELF image";
      // The file's bytes are moved into the parser here; from this point they are read through
      // f.bytes.
      Elf_file f = parse_elf(path, std::move(file));
      // The view holds the segments' file bytes (what an image is made of);
      // zero-filled memory behind them holds nothing to inspect. Segments
      // spread far wider than the file are no image of ours.
      std::uint64_t lo = ~0ULL, hi = 0;
      // Finds the lowest and highest address with file bytes. Segments of 0x800 bytes at 0x1000000
      // and 0x100 bytes at 0x1002000 give lo 0x1000000 and hi 0x1002100, so a view of 0x2100 bytes
      // with zeros from offset 0x800 to 0x2000.
      for (auto const &s : f.loads)
        {
          lo = std::min<std::uint64_t>(lo, s.vaddr);
          hi = std::max<std::uint64_t>(hi, std::uint64_t(s.vaddr) + s.filesz);
        }
      if (f.loads.empty() || hi <= lo)
        throw Error(path + ": no loadable bytes in this ELF image");
      // Must come before the assign below, which allocates hi - lo bytes: addresses in a small
      // damaged file could otherwise demand a huge buffer. Gaps may add up to 16 MiB beyond the
      // file size.
      if (hi - lo > f.bytes.size() + (16u << 20))
        throw Error(path + fmt(": loadable segments spread over 0x%llx bytes, far more than"
                               " the file's 0x%zx", (unsigned long long)(hi - lo), f.bytes.size()));
      v.base = lo;
      v.mem.assign(hi - lo, 0);
      for (auto const &s : f.loads)
        std::memcpy(v.mem.data() + (s.vaddr - lo), f.bytes.data() + s.offset, s.filesz);
      // The symbol is preferred; the search for the magic serves images whose symbol table does
      // not have it.
      auto sym = f.symbols.find("image_info");
      if (sym != f.symbols.end())
        info_addr = sym->second;
      else if (auto o = find_magic(v.mem))
        info_addr = v.base + *o;
      else
        throw Error(path + ": not a primeload image (no image information record)");
    }
  else
    {
      format = "raw image";
      auto o = find_magic(file);
      // The search guarantees room for the magic alone, so the rest of the record is checked
      // before it is copied out.
      if (!o || *o + sizeof(Image_info) > file.size())
        throw Error(path + ": not a primeload image (no image information record)");
      Image_info ii;
      std::memcpy(&ii, file.data() + *o, sizeof(ii));
      // The second test catches what the first misses when the sum wraps: a start of
      // 0xfffffffffffff000 plus 0x2000 bytes gives 0x1000, which looks small.
      if (ii.start_of_binary + file.size() > (1ULL << 32) || ii.start_of_binary > (1ULL << 32))
        throw Error(path + fmt(": image_info gives an impossible start address 0x%llx",
                               (unsigned long long)ii.start_of_binary));
      // A raw file carries no load address of its own, so the record's word is taken. The start
      // address comparison further down can therefore fail just for ELF images.
      v.base = ii.start_of_binary;
      v.mem = std::move(file);
      info_addr = v.base + *o;
    }

  // Needed for an address taken from the ELF symbol, which may lie outside the segments' file
  // bytes.
  if (!v.has(info_addr, sizeof(Image_info)))
    throw Error(path + ": image_info lies outside the image");
  Image_info const ii = v.get<Image_info>(info_addr);
  if (!ii.version || !ii.end_of_binary || !ii.module_data_start || !ii.module_header)
    throw Error(path + ": image_info is not filled in (a loader without modules?)");

  int status = 0;
  // Reports and carries on, so one run can show several faults; the status stays 1 once set.
  auto problem = [&](std::string const &what) {
    err << path << ": " << what << "\n";
    status = 1;
  };

  // The loader does not look at the magics; the tool checks them all.
  std::vector<std::string> bad_magics;
  // Failures are also remembered by name for the summary line that closes the listing.
  auto check_magic = [&](std::string const &what, std::uint64_t addr, char const *magic) {
    std::string p = magic_problem(v, addr, magic);
    if (p.empty())
      return;
    problem(what + ": " + p);
    bad_magics.push_back(what);
  };
  check_magic("image_info", info_addr, PRIMELOAD_IMAGE_INFO_MAGIC);

  if (ii.start_of_binary != v.base)
    problem(fmt("image_info says the image starts at 0x%llx, it is loaded at 0x%llx",
                (unsigned long long)ii.start_of_binary, (unsigned long long)v.base));

  // Image end: the header's end word and the end slot must both name it.
  std::uint64_t const end = v.end();
  if (v.mem.size() >= Image_header_size)
    {
      std::uint32_t w = get32(v.mem, Image_header_end_offset);
      if (w != end)
        problem(fmt("image header end word 0x%x, but the image ends at 0x%llx", w,
                    (unsigned long long)end));
    }
  if (ii.bin_addr_end_bin)
    {
      if (!v.has(ii.bin_addr_end_bin, 8))
        problem("image end slot lies outside the image");
      else
        {
          // The slot is two 32-bit words, the high one first: words 0x0 and 0x1400000 give
          // 0x1400000.
          std::uint64_t slot = std::uint64_t(v.get<std::uint32_t>(ii.bin_addr_end_bin)) << 32
                               | v.get<std::uint32_t>(ii.bin_addr_end_bin + 4);
          if (slot != end)
            problem(fmt("image end slot holds 0x%llx, but the image ends at 0x%llx",
                        (unsigned long long)slot, (unsigned long long)end));
        }
    }

  // The image trailer right below the end: without it the image was cut.
  // Then the loader's checks of the module data, on the data up to the
  // trailer (all of the image without one).
  Module_image_verdict lv;
  bool const trailer_ok = check_image_trailer(v.mem.data(), static_cast<kx_umword_t>(v.base),
                                              end, &lv);
  if (!trailer_ok)
    problem(loader_verdict(lv));
  Image_info moved = ii;
  // Shifts the record's absolute addresses to where the view lies, so that a wrong start address,
  // already reported, does not make the checks below fail as well. A start of 0x1000000 in an
  // image at 0x1200000 adds 0x200000. A base below the recorded start works too, since unsigned
  // arithmetic wraps back. module_header is an offset from the base and needs no shift.
  std::uint64_t const off = v.base - ii.start_of_binary;
  moved.start_of_binary = v.base;
  moved.end_of_binary += off;
  moved.module_data_start += off;
  if (!check_module_image(&moved, static_cast<kx_umword_t>(v.base),
                          trailer_ok ? end - sizeof(Image_trailer) : end, v.mem.data(), true, &lv)
      && trailer_ok)
    problem(loader_verdict(lv));   // (a cut image stops the loader before)

  // Never below the image, whatever the record says.
  std::uint64_t const lo = std::max<std::uint64_t>(ii.module_data_start, v.base);
  // Same overflow-free form as View::has, but with the module data start as lower bound, so
  // references into the loader's own bytes are refused.
  auto inside = [&](std::uint64_t a, std::uint64_t size) {
    return a >= lo && a <= end && size <= end - a;
  };
  auto string_at = [&](std::uint64_t a) -> std::optional<std::string> {
    return a >= lo ? v.str(a) : std::nullopt;
  };

  std::uint64_t const h = v.base + ii.module_header;
  // Without a readable header there is nothing to list; the status gathered so far is returned.
  if (!inside(h, sizeof(Mod_header)))
    return status;
  Mod_header const hdr = v.get<Mod_header>(h);
  check_magic("module header", h, PRIMELOAD_MOD_HEADER_MAGIC);
  bool const hdr_direct = hdr.flags & Mod_header_flag_direct_addressing;
  // With direct addressing the fields hold absolute addresses, otherwise distances from the header
  // itself.
  std::uint64_t const recs = hdr_direct ? hdr.mods : h + hdr.mods;
  auto const cmdline = string_at(hdr_direct ? hdr.mbi_cmdline : h + hdr.mbi_cmdline);

  out << path << ": " << format << ", " << hdr.num_mods << " module"
      << (hdr.num_mods == 1 ? "" : "s") << "\n";
  // What the attribute block tells about the loader, where there is one.
  if (ii.attrs)
    {
      std::uint64_t const a = v.base + ii.attrs;
      // A null block makes each attribute lookup below yield nullopt, so the board, build id and
      // entry code lines are left out.
      void const *block = v.has(a, sizeof(Image_attrs)) ? v.mem.data() + (a - v.base) : nullptr;
      auto attr = [&](char const *key) -> std::optional<std::string> {
        char const *val = block ? image_attr(block, end - a, key) : nullptr;
        return val ? std::optional<std::string>(val) : std::nullopt;
      };
      if (!block || std::memcmp(block, PRIMELOAD_ATTRS_MAGIC, 4) != 0)
        problem(fmt("image_info names an attribute block at 0x%llx, there is none",
                    (unsigned long long)a));
      if (auto b = attr(PRIMELOAD_ATTR_BOARD))
        out << "board: " << escaped(*b) << "\n";
      if (auto id = attr(PRIMELOAD_ATTR_BUILD_ID))
        out << "build id: " << escaped(*id) << "\n";
      auto s = attr(PRIMELOAD_ATTR_CPU_BOOTUP_START), e = attr(PRIMELOAD_ATTR_CPU_BOOTUP_END);
      auto w = attr(PRIMELOAD_ATTR_CPU_WAIT_LOOP);
      if (s && e && w)
        out << "  entry code   CPU start-up code " << escaped(*s) << "-" << escaped(*e)
            << ", wait loop at " << escaped(*w) << " (offsets in the image)\n";
    }
  out << fmt("  loader       0x%08llx-0x%08llx\n", (unsigned long long)v.base,
             (unsigned long long)ii.end_of_binary - 1);
  out << fmt("  module data  0x%08llx-0x%08llx, header at 0x%08llx\n", (unsigned long long)lo,
             (unsigned long long)end - 1, (unsigned long long)h);
  out << "  cmdline      " << quoted(cmdline) << "\n";
  // Covers the whole record array at once, which is what lets the loop read each record without
  // its own check. The count is widened to 64 bits before the multiplication.
  if (!inside(recs, std::uint64_t(hdr.num_mods) * sizeof(Mod_info)))
    return status;

  out << "  idx kind     address     size        md5                              name / command line\n";
  for (std::uint32_t i = 0; i < hdr.num_mods; ++i)
    {
      std::uint64_t const r = recs + std::uint64_t(i) * sizeof(Mod_info);
      Mod_info const m = v.get<Mod_info>(r);
      bool const direct = m.flags & Mod_info_flag_direct_addressing;
      // Relative fields count from their own record, not from the header or the array: 0x40 in a
      // record at 0x1002000 means 0x1002040.
      auto at = [&](std::uint64_t field) { return direct ? field : r + field; };

      auto name = string_at(at(m.name));
      auto cl = string_at(at(m.cmdline));
      auto md5 = string_at(at(m.md5sum_compr));
      auto md5u = string_at(at(m.md5sum_uncompr));
      std::uint64_t const start = at(m.start);

      out << fmt("  %3u %-8s 0x%08llx  0x%08x  %-32s %s %s\n", i, kind_of(m.flags),
                 (unsigned long long)start, m.size, md5 ? escaped(*md5).c_str() : "<bad string>",
                 quoted(name).c_str(), quoted(cl).c_str());

      std::string const rec = fmt("record %u", i);
      check_magic(rec, r, PRIMELOAD_MOD_INFO_MAGIC);
      // The digest is compared just when the payload lies within the module data and the recorded
      // digest is a readable string.
      if (inside(start, m.size) && md5)
        {
          Bytes payload(v.mem.begin() + (start - v.base), v.mem.begin() + (start - v.base + m.size));
          std::string actual = md5_hex(payload);
          if (actual != *md5)
            problem(rec + ": payload digest " + actual + " does not match the record");
        }
    }

  // The kernel's place: the boot information record lists the program
  // records in image order, and what stands first is taken as the kernel.
  if (lv.first_program >= 0 && lv.stage != Module_image_verdict::Entry
      && lv.stage != Module_image_verdict::Programs)
    {
      Mod_info const m = v.get<Mod_info>(recs + std::uint64_t(lv.first_program) * sizeof(Mod_info));
      if ((m.flags & Mod_info_flag_mod_mask) != Mod_info_flag_mod_kernel)
        err << path << fmt(": warning: the first program record, record %d, is the %s, not the "
                           "kernel: the loader lists it first in the boot information record, "
                           "where the kernel belongs (and the kernel's command line is the first "
                           "entry's)\n", lv.first_program, kind_of(m.flags));
    }

  std::string magics;
  for (auto const &w : bad_magics)
    magics += (magics.empty() ? "" : ", ") + w;
  out << "  magics       "
      << (magics.empty() ? fmt("image_info, module header and %u record%s as expected", hdr.num_mods,
                               hdr.num_mods == 1 ? "" : "s")
                         : "wrong in " + magics)
      << "\n";
  return status;
}

}
