/**
 * \brief  Small 32-bit ARM ELF executables with a symbol table, for the
 *         image tool's tests.
 *
 *   Symbol_elf e;
 *   e.segment(0x41000000, text, 0x800, PF_R | PF_X).symbol("_start", 0x41000000);
 *   std::vector<uint8_t> f = e.build();
 *
 * Layout: ELF header, program headers, segment bytes (each on a 16-byte
 * boundary), then .symtab, .strtab, .shstrtab, the sections that are not
 * loaded (section()) and the section headers.
 * Virtual and physical addresses are the same. After build() the caller may
 * patch bytes (e_ident, e_machine) to make a foreign or broken file.
 */
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "elf_builder.h"

class Symbol_elf
{
public:
  Symbol_elf &segment(uint32_t vaddr, std::vector<uint8_t> bytes, uint32_t memsz,
                      uint32_t flags = PF_R | PF_W | PF_X)
  {
    _segs.push_back({ vaddr, std::move(bytes), memsz, flags });
    return *this;
  }

  Symbol_elf &symbol(std::string name, uint32_t value, bool global = true)
  {
    _syms.push_back({ std::move(name), value, global });
    return *this;
  }

  Symbol_elf &entry(uint32_t e) { _entry = e; return *this; }

  /// A section that is not loaded (no address), of type PROGBITS.
  Symbol_elf &section(std::string name, std::vector<uint8_t> bytes)
  {
    _secs.push_back({ std::move(name), std::move(bytes) });
    return *this;
  }

  std::vector<uint8_t> build() const
  {
    std::vector<uint8_t> out(sizeof(Elf32_Ehdr) + _segs.size() * sizeof(Elf32_Phdr));
    auto align = [&](size_t a) { out.resize((out.size() + a - 1) & ~(a - 1)); };
    auto append = [&](void const *p, size_t n) {
      size_t at = out.size();
      out.resize(at + n);
      if (n)
        memcpy(out.data() + at, p, n);
      return at;
    };

    std::vector<Elf32_Phdr> phs;
    for (auto const &s : _segs)
      {
        align(16);
        Elf32_Phdr ph {};
        ph.p_type = PT_LOAD;
        ph.p_offset = static_cast<uint32_t>(append(s.bytes.data(), s.bytes.size()));
        ph.p_vaddr = ph.p_paddr = s.vaddr;
        ph.p_filesz = static_cast<uint32_t>(s.bytes.size());
        ph.p_memsz = s.memsz;
        ph.p_flags = s.flags;
        ph.p_align = 4;
        phs.push_back(ph);
      }

    // Locals first, as the format wants. Every symbol is defined (section
    // index 1); the image tool only reads names and values.
    std::string strtab(1, '\0');
    std::vector<Elf32_Sym> syms(1);
    unsigned first_global = 1;
    for (int pass = 0; pass < 2; ++pass)
      for (auto const &s : _syms)
        {
          if (s.global != (pass == 1))
            continue;
          Elf32_Sym e {};
          e.st_name = static_cast<uint32_t>(strtab.size());
          strtab += s.name;
          strtab += '\0';
          e.st_value = s.value;
          e.st_info = ELF32_ST_INFO(s.global ? STB_GLOBAL : STB_LOCAL, STT_NOTYPE);
          e.st_shndx = 1;
          syms.push_back(e);
          if (!s.global)
            first_global = static_cast<unsigned>(syms.size());
        }
    std::string shstr = std::string("\0.symtab\0.strtab\0.shstrtab\0", 27);
    std::vector<uint32_t> sec_names;
    for (auto const &x : _secs)
      {
        sec_names.push_back(static_cast<uint32_t>(shstr.size()));
        shstr += x.name;
        shstr += '\0';
      }

    align(4);
    size_t sym_off = append(syms.data(), syms.size() * sizeof(Elf32_Sym));
    size_t str_off = append(strtab.data(), strtab.size());
    size_t shs_off = append(shstr.data(), shstr.size());
    std::vector<Elf32_Shdr> sh(4 + _secs.size());
    for (size_t i = 0; i < _secs.size(); ++i)
      {
        Elf32_Shdr &x = sh[4 + i];
        x.sh_name = sec_names[i];
        x.sh_type = SHT_PROGBITS;
        x.sh_offset = static_cast<uint32_t>(append(_secs[i].bytes.data(), _secs[i].bytes.size()));
        x.sh_size = static_cast<uint32_t>(_secs[i].bytes.size());
        x.sh_addralign = 1;
      }
    align(4);

    sh[1].sh_name = 1;  sh[1].sh_type = SHT_SYMTAB; sh[1].sh_offset = uint32_t(sym_off);
    sh[1].sh_size = uint32_t(syms.size() * sizeof(Elf32_Sym)); sh[1].sh_link = 2;
    sh[1].sh_info = first_global; sh[1].sh_entsize = sizeof(Elf32_Sym); sh[1].sh_addralign = 4;
    sh[2].sh_name = 9;  sh[2].sh_type = SHT_STRTAB; sh[2].sh_offset = uint32_t(str_off);
    sh[2].sh_size = uint32_t(strtab.size()); sh[2].sh_addralign = 1;
    sh[3].sh_name = 17; sh[3].sh_type = SHT_STRTAB; sh[3].sh_offset = uint32_t(shs_off);
    sh[3].sh_size = uint32_t(shstr.size()); sh[3].sh_addralign = 1;
    size_t shoff = append(sh.data(), sh.size() * sizeof(Elf32_Shdr));

    Elf32_Ehdr eh = arm_exec_ehdr(_entry, phs.size());
    eh.e_shoff = static_cast<uint32_t>(shoff);
    eh.e_flags = EF_ARM_EABI_VER5 | 0x400;   // hard-float
    eh.e_shentsize = sizeof(Elf32_Shdr);
    eh.e_shnum = static_cast<uint16_t>(sh.size());
    eh.e_shstrndx = 3;
    memcpy(out.data(), &eh, sizeof(eh));
    if (!phs.empty())
      memcpy(out.data() + sizeof(eh), phs.data(), phs.size() * sizeof(Elf32_Phdr));
    return out;
  }

private:
  struct Seg { uint32_t vaddr; std::vector<uint8_t> bytes; uint32_t memsz, flags; };
  struct Sym { std::string name; uint32_t value; bool global; };
  struct Sec { std::string name; std::vector<uint8_t> bytes; };
  std::vector<Seg> _segs;
  std::vector<Sec> _secs;
  std::vector<Sym> _syms;
  uint32_t _entry = 0;
};
