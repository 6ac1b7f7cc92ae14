/**
 * \brief  Building the image: the loader flattened, the module data behind
 *         it, image_info and the two end-address words filled in.
 */
#include "mkimage.h"

#include <primeload/module_check.h>
#include <primeload/module_image.h>

#include <md5.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace mkimage {

namespace {

// Lays out the bootable image and fills it in. find_loader_layout checks the loader and yields its
// key addresses; build_image then gives every header, record, string and payload an address before
// it allocates the image once and copies everything to its place. Addresses are 64-bit during
// planning, so overflow shows before anything is cut to 32 bits. The loader's segments have to be
// copied first, because image_info and the end words are patched into their bytes afterwards.
std::string hex(std::uint64_t v)
{
  char b[24];
  std::snprintf(b, sizeof(b), "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

/// File offset of [addr, addr + size) if it lies in the file-backed part of
/// one loadable segment.
std::optional<std::size_t> file_offset(Elf_file const &f, std::uint32_t addr, std::uint32_t size)
{
  // Measured against filesz, so an address in zero-filled memory is not found. With a segment at
  // 0x80000000 and file offset 0x1000, address 0x80000024 gives 0x1024.
  for (auto const &s : f.loads)
    if (addr >= s.vaddr && std::uint64_t(addr) + size <= std::uint64_t(s.vaddr) + s.filesz)
      return s.offset + (addr - s.vaddr);
  return std::nullopt;
}

std::uint32_t need_symbol(Elf_file const &f, char const *name)
{
  auto it = f.symbols.find(name);
  // A loader stripped of its symbols fails here; only image_info has a fallback.
  if (it == f.symbols.end())
    throw Error(f.path + ": loader ELF has no symbol '" + name + "'");
  return it->second;
}

/// image_info by the magic, when the symbol table does not name it.
std::uint32_t search_image_info(Elf_file const &f)
{
  static char const magic[] = PRIMELOAD_IMAGE_INFO_MAGIC;
  std::vector<std::uint32_t> found;
  for (auto const &s : f.loads)
    for (std::uint32_t o = 0; o + sizeof(magic) <= s.filesz; o += 4)
      if (std::memcmp(f.bytes.data() + s.offset + o, magic, sizeof(magic)) == 0)
        found.push_back(s.vaddr + o);
  if (found.empty())
    throw Error(f.path + ": loader ELF without image_info (no symbol 'image_info' and no "
                "\"" PRIMELOAD_IMAGE_INFO_MAGIC "\" in its data)");
  // Patching the wrong copy would leave the real record unfilled, so several matches are refused
  // rather than the first one taken.
  if (found.size() > 1)
    throw Error(f.path + ": the image_info magic appears " + std::to_string(found.size())
                + " times and there is no symbol 'image_info'");
  return found.front();
}

}

Loader_layout find_loader_layout(Elf_file const &f)
{
  Loader_layout l;
  l.start = need_symbol(f, "_start");
  l.end = need_symbol(f, "_end");
  l.end_slot = need_symbol(f, "crt_end_bin");
  auto ii = f.symbols.find("image_info");
  l.image_info = ii != f.symbols.end() ? ii->second : search_image_info(f);

  if (l.end <= l.start)
    throw Error(f.path + ": _end (" + hex(l.end) + ") is not above _start (" + hex(l.start) + ")");
  if (align_up(l.end, 0x1000) >= (1ULL << 32))
    throw Error(f.path + ": _end (" + hex(l.end) + ") leaves no room for module data");
  for (auto const &s : f.loads)
    if (s.paddr != s.vaddr)
      throw Error(f.path + ": segment at " + hex(s.vaddr) + " has the physical address "
                  + hex(s.paddr) + " (the loader must run where it is linked)");
  for (auto const &s : f.loads)
    if (s.vaddr < l.start || std::uint64_t(s.vaddr) + s.memsz > l.end)
      throw Error(f.path + ": segment [" + hex(s.vaddr) + ", " + hex(std::uint64_t(s.vaddr) + s.memsz)
                  + ") lies outside [_start, _end) = [" + hex(l.start) + ", " + hex(l.end) + ")");

  auto hdr = file_offset(f, l.start, Image_header_size);
  if (!hdr || get32(f.bytes, *hdr + Image_header_magic_offset) != Image_header_magic)
    throw Error(f.path + ": no image header at _start (magic 0x016f2818 at offset 0x24)");

  auto info = file_offset(f, l.image_info, sizeof(Image_info));
  if (!info)
    throw Error(f.path + ": image_info at " + hex(l.image_info)
                + " is not in the initialised data of the loader");
  if (std::memcmp(f.bytes.data() + *info, PRIMELOAD_IMAGE_INFO_MAGIC,
                  sizeof(PRIMELOAD_IMAGE_INFO_MAGIC)) != 0)
    throw Error(f.path + ": image_info at " + hex(l.image_info) + " does not hold its magic");

  if (!file_offset(f, l.end_slot, 8))
    throw Error(f.path + ": crt_end_bin at " + hex(l.end_slot)
                + " is not in the initialised part of the loader");

  // The board, a NUL-terminated name of letters, digits, '-' and '_'.
  auto board = f.unloaded.find(".primeload_board");
  if (board == f.unloaded.end())
    throw Error(f.path + ": loader ELF names no board (no section .primeload_board)");
  Bytes const &b = board->second;
  l.board.assign(b.begin(), std::find(b.begin(), b.end(), 0));
  if (l.board.empty() || l.board.size() + 1 > b.size() || l.board.size() > 64
      || l.board.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") != std::string::npos)
    throw Error(f.path + ": section .primeload_board holds no board name");

  l.cpu_bootup_start = need_symbol(f, "cpu_bootup_code_start");
  l.cpu_bootup_end = need_symbol(f, "cpu_bootup_code_end");
  l.cpu_wait_loop = need_symbol(f, "cpu_wait_loop");
  if (!(l.start <= l.cpu_bootup_start && l.cpu_bootup_start < l.cpu_bootup_end
        && l.cpu_bootup_end <= l.end && l.cpu_bootup_start <= l.cpu_wait_loop
        && l.cpu_wait_loop + 8 <= l.cpu_bootup_end
        && file_offset(f, l.cpu_bootup_start, l.cpu_bootup_end - l.cpu_bootup_start)))
    throw Error(f.path + ": the CPU start-up code [" + hex(l.cpu_bootup_start) + ", "
                + hex(l.cpu_bootup_end) + ") with its wait loop at " + hex(l.cpu_wait_loop)
                + " is not in the loader's code");

  auto modaddr = f.unloaded.find(".primeload_module_address");
  if (modaddr != f.unloaded.end() && modaddr->second.size() >= 4)
    l.module_address = get32(modaddr->second, 0);

  // The build id: the loadable bytes as linked, before the tool fills in
  // anything.
  MD5_CTX ctx;
  MD5Init(&ctx);
  for (auto const &s : f.loads)
    MD5Update(&ctx, f.bytes.data() + s.offset, s.filesz);
  char id[MD5_DIGEST_STRING_LENGTH];
  MD5End(&ctx, id);
  l.build_id = id;
  return l;
}

namespace {

/**
 * Where the payloads begin. The loader moves the modules into one packed
 * block, in the order of their addresses, at the lowest free place at or
 * above its module address; the payloads lie packed in that order already,
 * so where they lie at that place, the move finds each where it belongs and
 * copies nothing. That place is the module address, or above what the
 * loader holds there before the move: its own image, the module-info area,
 * the programs' memory. Payloads go there when they are worth the zeros in
 * front of them: a raw image carries the gap, and its entry code moves it
 * with the image at about four times the cost a byte of a module move (so
 * only for payloads of four times the gap or more); otherwise, and when the
 * loader's command line names another module address, on the next page.
 */
std::uint64_t payload_place(Loader_layout const &l, std::string const &cmdline,
                            std::vector<Module> const &mods, std::uint64_t hdr,
                            std::uint64_t head_end)
{
  std::uint64_t const packed = align_up(head_end, 0x1000);
  if (!l.module_address || cmdline.find("-modaddr") != std::string::npos)
    return packed;

  std::uint64_t size = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> used
    { { l.start, l.end }, { hdr, head_end } };
  for (auto const &m : mods)
    {
      size += align_up(m.data.size(), 0x1000);
      used.insert(used.end(), m.targets.begin(), m.targets.end());
    }
  // A program in the loader's way is moved elsewhere by the loader, one
  // in another's too: then nothing can be foreseen.
  for (std::size_t i = 0; i < used.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (used[i].first < used[j].second && used[j].first < used[i].second)
        return packed;

  std::uint64_t at = align_up(*l.module_address, 0x1000);
  for (bool moved = true; moved;)
    {
      moved = false;
      for (auto const &u : used)
        if (at < u.second && u.first < at + size)
          at = align_up(u.second, 0x1000), moved = true;
    }
  if (at < packed || size < 4 * (at - packed))
    return packed;
  return at;
}

}

Bytes Content::bytes(std::uint64_t offset, std::size_t n) const
{
  Bytes out(n, 0);
  for (auto const &p : pieces)
    {
      std::uint64_t lo = std::max(offset, p.offset), hi = std::min(offset + n, p.offset + p.size);
      if (lo < hi)
        std::memcpy(out.data() + (lo - offset), p.data + (lo - p.offset), hi - lo);
    }
  return out;
}

Image build_image(Elf_file const &loader, std::string const &cmdline,
                  std::vector<Module> const &mods)
{
  Loader_layout const l = find_loader_layout(loader);

  // The attribute block, as "key=value" texts.
  std::string attrs;
  auto attr = [&](char const *key, std::string const &value) {
    attrs += key;
    attrs += '=';
    attrs += value;
    attrs += '\0';
  };
  attr(PRIMELOAD_ATTR_BOARD, l.board);
  attr(PRIMELOAD_ATTR_BUILD_ID, l.build_id);
  attr(PRIMELOAD_ATTR_CPU_BOOTUP_START, hex(l.cpu_bootup_start - l.start));
  attr(PRIMELOAD_ATTR_CPU_BOOTUP_END, hex(l.cpu_bootup_end - l.start));
  attr(PRIMELOAD_ATTR_CPU_WAIT_LOOP, hex(l.cpu_wait_loop - l.start));
  std::uint64_t const attrs_size = align_up(sizeof(Image_attrs) + attrs.size() + 1, 8);

  // Addresses of everything in the module data, at the link address.
  std::uint64_t const mds = align_up(l.end, 0x1000);
  std::uint64_t const hdr = mds + attrs_size;
  std::uint64_t const recs = hdr + sizeof(Mod_header);
  static_assert(sizeof(Mod_header) % 8 == 0, "records follow the header 8-byte aligned");

  struct Placed_string { std::uint64_t addr; std::string const *text; };
  std::vector<Placed_string> strings;
  std::uint64_t cursor = recs + mods.size() * sizeof(Mod_info);
  auto place = [&](std::string const &s) {
    strings.push_back({ cursor, &s });
    cursor += s.size() + 1;
    return strings.back().addr;
  };

  struct Placed_module
  {
    std::uint64_t rec, name, cmdline, md5_compr, md5_uncompr, payload;
  };
  std::uint64_t const cmdline_addr = place(cmdline);
  std::vector<Placed_module> placed;
  for (std::size_t i = 0; i < mods.size(); ++i)
    {
      Placed_module p;
      p.rec = recs + i * sizeof(Mod_info);
      p.name = place(mods[i].name);
      p.cmdline = place(mods[i].cmdline);
      // Stored uncompressed: both digests are the same text.
      p.md5_compr = place(mods[i].md5);
      p.md5_uncompr = place(mods[i].md5);
      placed.push_back(p);
    }
  std::uint64_t const head_end = cursor;
  cursor = payload_place(l, cmdline, mods, hdr, head_end);
  for (std::size_t i = 0; i < mods.size(); ++i)
    {
      cursor = align_up(cursor, 0x1000);
      placed[i].payload = cursor;
      cursor += mods[i].data.size();
    }
  // The image trailer ends the image, 8-byte aligned.
  std::uint64_t const trailer = align_up(cursor, 8);
  std::uint64_t const end = trailer + sizeof(Image_trailer);
  if (end >= (1ULL << 32))
    throw Error("image too large: it would end at " + hex(end) + ", beyond the 32-bit address space");

  Image img;
  img.base = l.start;
  img.entry = l.start;
  img.elf_flags = loader.flags;
  img.board = l.board;
  img.head.assign(head_end - l.start, 0);
  auto at = [&](std::uint64_t addr) { return img.head.data() + (addr - l.start); };

  for (auto const &s : loader.loads)
    std::memcpy(at(s.vaddr), loader.bytes.data() + s.offset, s.filesz);

  Image_attrs a;
  std::memcpy(a.magic, PRIMELOAD_ATTRS_MAGIC, sizeof(a.magic));
  a.size = static_cast<std::uint32_t>(attrs_size);
  std::memcpy(at(mds), &a, sizeof(a));
  std::memcpy(at(mds) + sizeof(a), attrs.data(), attrs.size());

  Mod_header h {};
  std::memcpy(h.magic, PRIMELOAD_MOD_HEADER_MAGIC, sizeof(h.magic));
  h.num_mods = static_cast<std::uint32_t>(mods.size());
  h.flags = Mod_header_flag_relative_addressing;
  h.mbi_cmdline = cmdline_addr - hdr;
  h.mods = recs - hdr;
  std::memcpy(at(hdr), &h, sizeof(h));

  for (std::size_t i = 0; i < mods.size(); ++i)
    {
      Placed_module const &p = placed[i];
      Mod_info r {};
      std::memcpy(r.magic, PRIMELOAD_MOD_INFO_MAGIC, sizeof(r.magic));
      r.flags = kind_flags(mods[i].kind) | Mod_info_flag_relative_addressing;
      r.start = p.payload - p.rec;
      r.size = static_cast<std::uint32_t>(mods[i].data.size());
      r.size_uncompressed = r.size;
      r.name = p.name - p.rec;
      r.cmdline = p.cmdline - p.rec;
      r.md5sum_compr = p.md5_compr - p.rec;
      r.md5sum_uncompr = p.md5_uncompr - p.rec;
      r.attrs = 0;
      std::memcpy(at(p.rec), &r, sizeof(r));
    }
  for (auto const &s : strings)
    std::memcpy(at(s.addr), s.text->c_str(), s.text->size() + 1);

  Image_info info;
  std::memcpy(&info, at(l.image_info), sizeof(info));
  info.crc32 = 0;
  info.version = Image_info_version;
  info.flags = Image_info_flag_arch_arm | Image_info_flag_arch_width_32bit;
  info.start_of_binary = l.start;
  info.end_of_binary = l.end;
  info.module_data_start = mds;
  info.bin_addr_end_bin = l.end_slot;
  info.module_header = hdr - l.start;
  info.attrs = mds - l.start;
  std::memcpy(at(l.image_info), &info, sizeof(info));

  Image_trailer t;
  std::memcpy(t.magic, PRIMELOAD_IMAGE_TRAILER_MAGIC, sizeof(t.magic));
  t.start = l.start;
  t.size = static_cast<std::uint32_t>(end - l.start);
  img.trailer.resize(sizeof(t));
  std::memcpy(img.trailer.data(), &t, sizeof(t));

  // The image end slot (upper half first) and the image header's end word.
  put32(img.head, l.end_slot - l.start, 0);
  put32(img.head, l.end_slot - l.start + 4, static_cast<std::uint32_t>(end));
  put32(img.head, Image_header_end_offset, static_cast<std::uint32_t>(end));

  // What the loader will say of it: nothing, and the kernel first. (The
  // checks read only the head: records and strings, no payload byte.)
  Module_image_verdict v;
  if (!check_module_image(&info, l.start, trailer, img.head.data(), true, &v))
    throw Error("the image would not boot: the loader would stop with: " + std::string(v.text));
  if (v.first_program < 0 || (mods[v.first_program].kind != Kind::Kernel))
    throw Error("the image would not boot: its first program record is not the kernel");

  img.content.size = end - l.start;
  img.content.add(0, img.head.data(), img.head.size());
  for (std::size_t i = 0; i < mods.size(); ++i)
    img.content.add(placed[i].payload - l.start, mods[i].data.data(), mods[i].data.size());
  img.content.add(trailer - l.start, img.trailer.data(), img.trailer.size());
  return img;
}

}
