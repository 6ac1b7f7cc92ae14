/**
 * \brief  Reading and writing the 32-bit ARM ELF files of the image tool.
 */
#include "mkimage.h"

#include <primeload/elf.h>

#include <elf.h>
#include <cstring>

// Reads 32-bit ELF files into their loadable segments, symbols and unloaded loader sections, and
// wraps a finished image in a new one-segment ELF file. Parsing runs the shared check first, then
// its own bounds checks, and refuses a file by throwing an Error that names its path. Headers are
// copied directly between file bytes and the ELF structures with no byte swapping, which is why
// the host must be little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the image tool reads and writes little-endian records in place");

namespace mkimage {

namespace {

std::string elf_problem(std::uint8_t const *data, std::size_t size)
{
  Elf_verdict v;
  if (elf_check(reinterpret_cast<char const *>(data), size, &v))
    return {};
  return v.text;
}

}

// Returns an empty string when the check accepts the file, otherwise the reason it was refused.
std::string elf_problem(Bytes const &b)
{ return elf_problem(b.data(), b.size()); }

// Gives each non-empty loadable segment as a half-open physical range. The end is computed in 64
// bits, so 0xfffff000 plus 0x1000 gives 0x100000000 instead of wrapping to 0. Bounds are not
// tested here: the caller must pass a file whose header and program headers lie within it.
std::vector<std::pair<std::uint64_t, std::uint64_t>> elf_targets(Bytes const &b)
{
  std::vector<std::pair<std::uint64_t, std::uint64_t>> r;
  Elf32_Ehdr eh;
  std::memcpy(&eh, b.data(), sizeof(eh));
  for (unsigned i = 0; i < eh.e_phnum; ++i)
    {
      Elf32_Phdr ph;
      std::memcpy(&ph, b.data() + eh.e_phoff + i * sizeof(ph), sizeof(ph));
      if (ph.p_type == PT_LOAD && ph.p_memsz)
        r.push_back({ ph.p_paddr, std::uint64_t(ph.p_paddr) + ph.p_memsz });
    }
  return r;
}

namespace {

// Comparing with the remainder avoids an addition that could wrap. With 100 bytes, offset 90 and
// size 20 fail because only 10 remain.
bool fits(Held_bytes const &b, std::uint64_t off, std::uint64_t size)
{ return off <= b.size() && size <= b.size() - off; }

[[noreturn]] void refuse(std::string const &path, std::string const &why)
{ throw Error(path + ": " + why); }

}

// Bad program headers throw, but sections and symbols are optional: damaged ones are skipped,
// leaving those fields without them.
Elf_file parse_elf(std::string const &path, Held_bytes bytes)
{
  std::string why = elf_problem(bytes.data(), bytes.size());
  if (!why.empty())
    refuse(path, why);

  Elf_file f;
  f.path = path;
  Elf32_Ehdr eh;
  std::memcpy(&eh, bytes.data(), sizeof(eh));
  if (eh.e_type != ET_EXEC)
    refuse(path, "not an executable ELF file (type " + std::to_string(eh.e_type) + ")");
  f.entry = eh.e_entry;
  f.flags = eh.e_flags;

  // The entry size must match exactly because the loop below steps by the structure's own size.
  if (eh.e_phnum == 0 || eh.e_phentsize != sizeof(Elf32_Phdr)
      || !fits(bytes, eh.e_phoff, std::uint64_t(eh.e_phnum) * sizeof(Elf32_Phdr)))
    refuse(path, "bad or missing program headers");
  for (unsigned i = 0; i < eh.e_phnum; ++i)
    {
      Elf32_Phdr ph;
      std::memcpy(&ph, bytes.data() + eh.e_phoff + i * sizeof(ph), sizeof(ph));
      if (ph.p_type != PT_LOAD || ph.p_memsz == 0)
        continue;
      // A segment may end exactly at 4 GiB, but not beyond it.
      if (ph.p_filesz > ph.p_memsz || !fits(bytes, ph.p_offset, ph.p_filesz)
          || std::uint64_t(ph.p_vaddr) + ph.p_memsz > (1ULL << 32))
        refuse(path, "program header " + std::to_string(i) + " lies outside the file "
                     "or the 32-bit address space");
      f.loads.push_back({ ph.p_type, ph.p_offset, ph.p_vaddr, ph.p_paddr,
                          ph.p_filesz, ph.p_memsz, ph.p_flags });
    }
  if (f.loads.empty())
    refuse(path, "no loadable segment");

  // Symbols, if there is a symbol table, and the loader's own sections
  // that are not loaded.
  if (eh.e_shnum && eh.e_shentsize == sizeof(Elf32_Shdr)
      && fits(bytes, eh.e_shoff, std::uint64_t(eh.e_shnum) * sizeof(Elf32_Shdr)))
    {
      auto shdr = [&](unsigned i) {
        Elf32_Shdr sh;
        std::memcpy(&sh, bytes.data() + eh.e_shoff + i * sizeof(sh), sizeof(sh));
        return sh;
      };
      if (eh.e_shstrndx < eh.e_shnum)
        {
          Elf32_Shdr const names = shdr(eh.e_shstrndx);
          for (unsigned i = 0; names.sh_type == SHT_STRTAB && i < eh.e_shnum; ++i)
            {
              Elf32_Shdr sh = shdr(i);
              if (sh.sh_type != SHT_PROGBITS || (sh.sh_flags & SHF_ALLOC)
                  || sh.sh_name >= names.sh_size || !fits(bytes, names.sh_offset, names.sh_size)
                  || !fits(bytes, sh.sh_offset, sh.sh_size))
                continue;
              char const *n = reinterpret_cast<char const *>(bytes.data() + names.sh_offset + sh.sh_name);
              // The length is capped at the end of the name table, so an unterminated last name
              // cannot read past it.
              std::string name(n, strnlen(n, names.sh_size - sh.sh_name));
              if (name.rfind(".primeload", 0) == 0)
                f.unloaded[name] = Bytes(bytes.begin() + sh.sh_offset,
                                         bytes.begin() + sh.sh_offset + sh.sh_size);
            }
        }
      for (unsigned i = 0; i < eh.e_shnum; ++i)
        {
          Elf32_Shdr sh = shdr(i);
          if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh.e_shnum
              || !fits(bytes, sh.sh_offset, sh.sh_size))
            continue;
          Elf32_Shdr str = shdr(sh.sh_link);
          if (!fits(bytes, str.sh_offset, str.sh_size))
            continue;
          // Each name's first global symbol, else its first local one.
          std::unordered_map<std::string, std::uint32_t> table;
          table.reserve(sh.sh_size / sizeof(Elf32_Sym));
          // Globals go first and try_emplace keeps the first entry, so a global foo at 0x20 beats
          // an earlier local foo at 0x10. Weak symbols count as global here.
          for (bool globals : { true, false })
            for (std::uint32_t o = 0; o + sizeof(Elf32_Sym) <= sh.sh_size; o += sizeof(Elf32_Sym))
              {
                Elf32_Sym s;
                std::memcpy(&s, bytes.data() + sh.sh_offset + o, sizeof(s));
                if (s.st_name == 0 || s.st_name >= str.sh_size || s.st_shndx == SHN_UNDEF
                    || (ELF32_ST_BIND(s.st_info) != STB_LOCAL) != globals)
                  continue;
                char const *n = reinterpret_cast<char const *>(bytes.data() + str.sh_offset + s.st_name);
                std::size_t len = strnlen(n, str.sh_size - s.st_name);
                // No terminator was found before the string table ended, so the name is incomplete
                // and is dropped.
                if (len == str.sh_size - s.st_name)
                  continue;
                table.try_emplace(std::string(n, len), s.st_value);
              }
          // Across several symbol tables the later one wins, unlike within a single table.
          if (f.symbols.empty())
            f.symbols = std::move(table);
          else
            for (auto const &e : table)
              f.symbols[e.first] = e.second;
        }
    }

  // Moved last, since everything above still reads from these bytes.
  f.bytes = std::move(bytes);
  return f;
}

Content make_elf(Image const &img, Bytes &header)
{
  // The data sits at the same offset within its page as base, as loaders
  // that map page-wise want.
  std::uint32_t const Data_offset = 0x1000 + (img.base & 0xfff);

  // Covers everything before the data; the zeros pad the gap after the two headers.
  header.assign(Data_offset, 0);
  Elf32_Ehdr eh {};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS32;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_ARM;
  eh.e_version = EV_CURRENT;
  eh.e_entry = img.entry;
  eh.e_phoff = sizeof(Elf32_Ehdr);
  eh.e_flags = img.elf_flags;
  eh.e_ehsize = sizeof(Elf32_Ehdr);
  eh.e_phentsize = sizeof(Elf32_Phdr);
  eh.e_phnum = 1;
  eh.e_shentsize = sizeof(Elf32_Shdr);

  Elf32_Phdr ph {};
  ph.p_type = PT_LOAD;
  // For base 0x80008200 this is 0x1200: both leave 0x200 within a 0x1000 page, matching p_align.
  ph.p_offset = Data_offset;
  ph.p_vaddr = img.base;
  ph.p_paddr = img.base;
  ph.p_filesz = static_cast<std::uint32_t>(img.content.size);
  // Equal sizes mean the segment has no zero-filled tail.
  ph.p_memsz = ph.p_filesz;
  ph.p_flags = PF_R | PF_W | PF_X;
  ph.p_align = 0x1000;

  std::memcpy(header.data(), &eh, sizeof(eh));
  std::memcpy(header.data() + sizeof(eh), &ph, sizeof(ph));

  Content c;
  c.size = Data_offset + img.content.size;
  c.add(0, header.data(), header.size());
  // Piece offsets count from the image start, so each moves up by the header's length.
  for (auto const &p : img.content.pieces)
    c.add(Data_offset + p.offset, p.data, p.size);
  return c;
}

}
