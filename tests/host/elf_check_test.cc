/**
 * \brief  The ELF check that the loader and the image tool share: the
 *         verdict on each kind of broken program, and the entry address a
 *         good one is started at.
 *
 * The files are small images built here, each in a heap buffer of exactly
 * its size, so that AddressSanitizer reports any read beyond the file. A
 * static executable from Debian's armhf packages (fetched by the set-up
 * script) is checked as a real input.
 */
#include <primeload/elf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "elf_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using B = Elf_builder;

// The builder puts virtual addresses 0x10000000 above physical ones, so Virt is 0x50200000 and an
// entry of Virt + 0x40 has to come out as Phys + 0x40.
enum : uint32_t { Phys = 0x40200000, Virt = Phys + 0x10000000 };  // the builder's vaddr

/// One segment of 0x2000 bytes at Phys (0x100 of them in the file), entry
/// 0x40 into it.
Elf_builder one_load()
{
  Elf_builder b;
  b.entry(Phys + 0x40).load(Phys, 0x2000, pattern_bytes(0x100, 1));
  return b;
}

// Takes the file by value so that the buffer can be trimmed without touching the caller's copy.
// That buffer is gone on return, so nothing the tests read from the verdict may point into it.
Elf_verdict check(Bytes f)
{
  // A vector can own more memory than its size, for example after being resized down, and a read
  // into that spare part could go unreported.
  f.shrink_to_fit();
  Elf_verdict v;
  // No test expects this value, so an entry that the check accepts but forgets to write shows up
  // in the comparison.
  v.entry = 0xDEADBEEF;
  elf_check(reinterpret_cast<char const *>(f.data()), f.size(), &v);
  return v;
}

/// The check of f copied to an odd address: headers that are not aligned
/// are read through a copy, with the same verdict.
Elf_verdict check_unaligned(Bytes const &f)
{
  Bytes buf(f.size() + 1);
  std::copy(f.begin(), f.end(), buf.begin() + 1);
  Elf_verdict v;
  v.entry = 0xDEADBEEF;
  elf_check(reinterpret_cast<char const *>(buf.data() + 1), f.size(), &v);
  return v;
}

struct Refusal
{
  char const *what;
  Bytes file;
  // The short fault class, which several cases can share; text below is the full message with the
  // numbers of this one file.
  char const *fault;
  // True when elf_check_headers alone must already refuse the file, false when only the full
  // elf_check finds the fault.
  bool in_headers;
  char const *text;
};

// Builds a fresh image on each call, so one builder can serve several cases without one edit
// leaking into the next. The edit is a plain function pointer, which only lambdas without captures
// convert to.
Bytes edited(Elf_builder const &b, void (*edit)(Bytes &))
{
  Bytes f = b.build();
  edit(f);
  return f;
}

TEST(Elf_check, refuses_what_the_loader_cannot_load_and_says_which_field)
{
  Elf_builder two_loads;
  two_loads.entry(Phys).load(Phys, 0x1000, pattern_bytes(0x10, 2))
           .load(Phys + 0x1000, 0x1000, pattern_bytes(0x20, 3));
  Elf_builder interp;
  std::string const ld = "/lib/ld-linux-armhf.so.3";
  interp.entry(Phys).segment(PT_INTERP, 0, 0, Bytes(ld.begin(), ld.end() + 1))
        .load(Phys, 0x1000, pattern_bytes(0x10, 4));
  Elf_builder odd_interp;   // unprintable, and no terminator
  odd_interp.entry(Phys).load(Phys, 0x1000)
            .segment(PT_INTERP, 0, 0, Bytes{'/', 'l', 0x1b, '[', 'm'});

  Refusal const cases[] = {
    { "three bytes", edited(one_load(), [](Bytes &f) { f.resize(3); }),
      "no ELF executable", true, "not an ELF file (no ELF magic 7f 45 4c 46 at its start)" },
    { "bad magic", edited(one_load(), [](Bytes &f) { f[1] = 'e'; }),
      "no ELF executable", true, "not an ELF file (no ELF magic 7f 45 4c 46 at its start)" },
    { "cut inside the ELF header", edited(one_load(), [](Bytes &f) { f.resize(51); }),
      "ELF header beyond the end of the module", true,
      "the file's 51 bytes end inside the 52-byte ELF header" },
    { "64-bit", edited(one_load(), [](Bytes &f) { f[EI_CLASS] = ELFCLASS64; }),
      "wrong ELF architecture", true, "ELF class (EI_CLASS) is 2 (64-bit), not 1 (32-bit)" },
    { "big-endian", edited(one_load(), [](Bytes &f) { f[EI_DATA] = ELFDATA2MSB; }),
      "wrong ELF architecture", true,
      "ELF byte order (EI_DATA) is 2 (big-endian), not 1 (little-endian)" },
    { "x86", edited(one_load(), [](Bytes &f) { B::ehdr(f)->e_machine = EM_386; }),
      "wrong ELF architecture", true, "ELF machine (e_machine) is 3, not 40 (ARM)" },
    { "e_phentsize 0", edited(one_load(), [](Bytes &f) { B::ehdr(f)->e_phentsize = 0; }),
      "program header size too small", true,
      "program header size (e_phentsize) is 0, smaller than a program header (32)" },
    { "e_phentsize 31", edited(one_load(), [](Bytes &f) { B::ehdr(f)->e_phentsize = 31; }),
      "program header size too small", true,
      "program header size (e_phentsize) is 31, smaller than a program header (32)" },
    { "e_phoff wraps", edited(one_load(), [](Bytes &f) { B::ehdr(f)->e_phoff = 0xFFFFFFF0; }),
      "program headers beyond the end of the module", true,
      "program headers (e_phoff fffffff0, 1 of 32 bytes) end at 100000010, beyond the file's "
      "158 bytes" },
    { "cut inside the program headers", edited(two_loads, [](Bytes &f) { f.resize(100); }),
      "program headers beyond the end of the module", true,
      "program headers (e_phoff 34, 2 of 32 bytes) end at 74, beyond the file's 64 bytes" },
    { "segment one byte past the end",
      edited(two_loads, [](Bytes &f) { B::phdr(f, 1)->p_filesz += 1; }),
      "segment beyond the end of the module", true,
      "segment 1: file bytes [88, a9) beyond the file's a8 bytes" },
    { "object file: no program headers",
      edited(one_load(), [](Bytes &f) { B::ehdr(f)->e_phnum = 0; B::ehdr(f)->e_type = ET_REL; }),
      "no program headers", false, "no program headers (e_phnum is 0): nothing to load" },
    { "more file bytes than memory",
      edited(two_loads, [](Bytes &f) { B::phdr(f, 1)->p_memsz = 0x1F; }),
      "more file bytes than memory", false,
      "segment 1 at 40201000 has more file bytes (p_filesz 0x20) than memory (p_memsz 0x1f)" },
    { "segment wraps past 4 GiB",
      [] { Elf_builder b; b.entry(0x7FF00000).load(0x7FF00000, 0x80200000); return b.build(); }(),
      "segment wraps past 4 GiB", false, "segment 0 [7ff00000, 1000fffff] wraps past 4 GiB" },
    { "dynamic linker", interp.build(), "needs a dynamic linker", false,
      "needs the dynamic linker \"/lib/ld-linux-armhf.so.3\" (PT_INTERP, segment 0); "
      "only static programs run here" },
    { "dynamic linker path not printable", odd_interp.build(), "needs a dynamic linker", false,
      "needs the dynamic linker \"/l?[m\" (PT_INTERP, segment 1); only static programs run here" },
    { "entry in nothing", edited(one_load(), [](Bytes &f) { B::ehdr(f)->e_entry = 0x12345678; }),
      "entry point outside the loaded segments", false,
      "entry 12345678 lies in no loaded segment" },
  };

  for (Refusal const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Elf_verdict v = check(c.file);
      ASSERT_NE(v.fault, nullptr);
      EXPECT_STREQ(v.fault, c.fault);
      EXPECT_EQ(v.in_headers, c.in_headers);
      EXPECT_STREQ(v.text, c.text);
      EXPECT_STREQ(check_unaligned(c.file).text, c.text);

      // The walk's own check fails on exactly the header faults.
      Bytes f = c.file;
      f.shrink_to_fit();
      Elf_verdict h;
      bool headers_ok = elf_check_headers(reinterpret_cast<char const *>(f.data()), f.size(), &h);
      EXPECT_EQ(headers_ok, !c.in_headers);
      if (!headers_ok)
        {
          EXPECT_STREQ(h.text, c.text);
        }
    }
}

TEST(Elf_check, the_entry_is_where_the_program_is_loaded)
{
  struct Case
  {
    char const *what;
    uint32_t entry;
    uint32_t want;   // 0: refused
  };
  Case const cases[] = {
    { "physical", Phys + 0x40, Phys + 0x40 },
    { "physical Thumb: bit 0 kept", Phys + 0x41, Phys + 0x41 },
    { "virtual: through its segment", Virt + 0x40, Phys + 0x40 },
    { "virtual Thumb: translated, bit 0 kept", Virt + 0x41, Phys + 0x41 },
    { "last byte of the segment", Phys + 0x1FFE, Phys + 0x1FFE },
    { "last virtual byte", Virt + 0x1FFF, Phys + 0x1FFF },
    { "one past the end", Phys + 0x2000, 0 },
    { "one past the virtual end", Virt + 0x2000, 0 },
    { "below the segment", Phys - 2, 0 },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Elf_verdict v = check(one_load().entry(c.entry).build());
      if (c.want)
        {
          EXPECT_EQ(v.fault, nullptr) << v.text;
          EXPECT_EQ(v.entry, c.want);
          EXPECT_EQ(check_unaligned(one_load().entry(c.entry).build()).entry, c.want);
        }
      else
        {
          EXPECT_STREQ(v.fault, "entry point outside the loaded segments");
        }
    }
}

TEST(Elf_check, an_entry_in_a_physical_range_is_not_translated_through_another_segment)
{
  // Segment 0 is linked at Phys + 0x1000 virtually, segment 1 lies there
  // physically: the entry is taken as physical.
  Bytes f = Elf_builder().entry(Phys + 0x1010).load(Phys, 0x1000).load(Phys + 0x1000, 0x1000).build();
  // The entry Phys + 0x1010 now lies in segment 0's virtual range, which would turn it into Phys +
  // 0x10, and in segment 1's physical range, which leaves it alone. The physical ranges of all
  // segments must be tried before any virtual one; a single pass testing both for each segment
  // would stop at segment 0.
  B::phdr(f, 0)->p_vaddr = Phys + 0x1000;
  EXPECT_EQ(check(f).entry, Phys + 0x1010);

  // Only loaded segments count: neither a note nor a segment without memory.
  Bytes note = Elf_builder().entry(Phys + 0x3010).load(Phys, 0x1000)
                            .load(Phys + 0x2000, 0).segment(PT_NOTE, Phys + 0x3000, 0x100).build();
  // The start address of a segment of size 0 is not inside it, so this entry must be refused
  // although it equals p_paddr.
  B::ehdr(note)->e_entry = Phys + 0x2000;
  EXPECT_STREQ(check(note).fault, "entry point outside the loaded segments");
  // This entry is 0x10 into the note's range, which holds no loaded memory.
  B::ehdr(note)->e_entry = Phys + 0x3010;
  EXPECT_STREQ(check(note).fault, "entry point outside the loaded segments");
}

TEST(Elf_check, what_the_walk_does_not_need_is_not_looked_at)
{
  // Type, version, a larger program header size and section headers that
  // point anywhere; a segment that ends at the last byte below 4 GiB.
  Bytes f = Elf_builder().entry(0xFFFFF000).load(0xFFFFF000, 0x1000).build();
  B::ehdr(f)->e_type = ET_NONE;
  B::ehdr(f)->e_version = 9;
  B::ehdr(f)->e_shoff = 0xFFFFFFFF;
  B::ehdr(f)->e_shnum = 50;
  Elf_verdict v = check(f);
  EXPECT_EQ(v.fault, nullptr) << v.text;
  EXPECT_EQ(v.entry, 0xFFFFF000u);
}

TEST(Elf_check, a_static_executable_from_debian_passes_with_its_thumb_entry)
{
  std::ifstream in(debian_static_program_path(), std::ios::binary);
  if (!in)
    GTEST_SKIP() << debian_static_program_path() << " not fetched (scripts/setup.sh fetches it)";
  Bytes f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The next line reads a header field straight from the buffer, so a file shorter than the header
  // has to end the test first.
  ASSERT_GE(f.size(), sizeof(Elf32_Ehdr));
  // Taken from the file before the check, as the expected result: the program must be started at
  // its own e_entry, with no translation changing it.
  uint32_t const e_entry = B::ehdr(f)->e_entry;

  Elf_verdict v = check(f);
  EXPECT_EQ(v.fault, nullptr) << v.text;
  EXPECT_EQ(v.entry, e_entry);
  EXPECT_EQ(e_entry & 1, 1u) << "Debian builds its executables as Thumb code";
}

}
