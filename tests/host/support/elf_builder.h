/**
 * \brief  Small 32-bit ARM ELF files, built in the test.
 *
 *   Elf_builder b;
 *   b.entry(0x41000040).load(0x41000000, 0x2000, bytes(0x100, 1), PF_R | PF_X);
 *   std::vector<uint8_t> f = b.build();
 *
 * The layout is: ELF header, program headers right behind it, then the file
 * bytes of each segment, each on an 8-byte boundary (or at the offset the
 * segment asks for). The host's <elf.h> gives the record layouts, so the
 * loader's own definitions are checked against an independent source.
 * After build() the headers can be edited in place (ehdr(), phdr()) to make
 * a broken file.
 */
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <primeload/boot_modules.h>

/// The ELF header of a little-endian 32-bit ARM executable whose phnum
/// program headers follow the header directly; no section headers.
inline Elf32_Ehdr arm_exec_ehdr(uint32_t entry, size_t phnum)
{
  Elf32_Ehdr eh{};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS32;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_ARM;
  eh.e_version = EV_CURRENT;
  eh.e_entry = entry;
  eh.e_phoff = sizeof(Elf32_Ehdr);
  eh.e_ehsize = sizeof(Elf32_Ehdr);
  eh.e_phentsize = sizeof(Elf32_Phdr);
  eh.e_phnum = static_cast<Elf32_Half>(phnum);
  return eh;
}

class Elf_builder
{
public:
  struct Segment
  {
    Elf32_Phdr ph;
    std::vector<uint8_t> bytes;   ///< the file bytes; p_filesz is their count
    bool fixed_offset;            ///< keep ph.p_offset as given
  };

  Elf_builder &entry(uint32_t e) { _entry = e; return *this; }

  /// Any program header. vaddr defaults to paddr + 0x10000000, so that a
  /// mix-up of the two shows.
  Elf_builder &segment(uint32_t type, uint32_t paddr, uint32_t memsz,
                       std::vector<uint8_t> bytes = {}, uint32_t flags = PF_R,
                       uint32_t align = 0x1000)
  {
    Segment s{};
    s.ph.p_type = type;
    s.ph.p_paddr = paddr;
    s.ph.p_vaddr = paddr + 0x10000000;
    s.ph.p_memsz = memsz;
    s.ph.p_filesz = static_cast<uint32_t>(bytes.size());
    s.ph.p_flags = flags;
    s.ph.p_align = align;
    s.bytes = std::move(bytes);
    _segs.push_back(std::move(s));
    return *this;
  }

  Elf_builder &load(uint32_t paddr, uint32_t memsz, std::vector<uint8_t> bytes = {},
                    uint32_t flags = PF_R | PF_W | PF_X, uint32_t align = 0x1000)
  { return segment(PT_LOAD, paddr, memsz, std::move(bytes), flags, align); }

  /// The file bytes of the last segment go to file offset ofs.
  Elf_builder &at_offset(uint32_t ofs)
  {
    _segs.back().ph.p_offset = ofs;
    _segs.back().fixed_offset = true;
    return *this;
  }

  std::vector<uint8_t> build() const
  {
    size_t phoff = sizeof(Elf32_Ehdr);
    size_t end = phoff + _segs.size() * sizeof(Elf32_Phdr);
    std::vector<Elf32_Phdr> phs;
    for (Segment const &s : _segs)
      {
        Elf32_Phdr ph = s.ph;
        if (!s.fixed_offset)
          {
            end = (end + 7) & ~size_t{7};
            ph.p_offset = static_cast<uint32_t>(end);
          }
        if (ph.p_offset + s.bytes.size() > end)
          end = ph.p_offset + s.bytes.size();
        phs.push_back(ph);
      }

    std::vector<uint8_t> f(end);
    Elf32_Ehdr eh = arm_exec_ehdr(_entry, _segs.size());
    memcpy(f.data(), &eh, sizeof(eh));
    for (size_t i = 0; i < phs.size(); ++i)
      {
        memcpy(f.data() + phoff + i * sizeof(Elf32_Phdr), &phs[i], sizeof(Elf32_Phdr));
        if (!_segs[i].bytes.empty())
          memcpy(f.data() + phs[i].p_offset, _segs[i].bytes.data(), _segs[i].bytes.size());
      }
    return f;
  }

  static Elf32_Ehdr *ehdr(std::vector<uint8_t> &f)
  { return reinterpret_cast<Elf32_Ehdr *>(f.data()); }

  static Elf32_Phdr *phdr(std::vector<uint8_t> &f, unsigned i)
  { return reinterpret_cast<Elf32_Phdr *>(f.data() + ehdr(f)->e_phoff) + i; }

  /// The module view of a file that lies at p (size bytes).
  static Boot_modules::Module module(void const *p, size_t size, char const *name)
  {
    char const *b = static_cast<char const *>(p);
    return Boot_modules::Module{b, b + size, name};
  }

  /// The module view of f where it lies in host memory.
  static Boot_modules::Module module(std::vector<uint8_t> const &f, char const *name)
  { return module(f.data(), f.size(), name); }

  /// Copy f to the simulated-RAM address addr and return its module view.
  static Boot_modules::Module place(std::vector<uint8_t> const &f, uint32_t addr,
                                    char const *name)
  {
    void *p = reinterpret_cast<void *>(static_cast<uintptr_t>(addr));
    memcpy(p, f.data(), f.size());
    return module(p, f.size(), name);
  }

private:
  uint32_t _entry = 0;
  std::vector<Segment> _segs;
};

/// n non-zero bytes that repeat only every 251 bytes; seed shifts them.
inline std::vector<uint8_t> pattern_bytes(size_t n, uint8_t seed)
{
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(1 + (seed + i) % 251);
  return v;
}

/// A static executable from Debian's armhf packages (busybox-static), which
/// scripts/setup.sh unpacks into third_party/; tests skip when it is missing.
inline std::string debian_static_program_path()
{ return PRIMELOAD_THIRD_PARTY_DIR "/busybox-armhf/bin/busybox"; }
