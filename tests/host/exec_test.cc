/**
 * \brief  ELF walk, program placement and program loading.
 *
 * The ELF files are small images built here. Walk tests keep them in heap
 * buffers of exactly their size, so that AddressSanitizer reports any read
 * beyond the file; placement and loading tests put them into simulated RAM
 * at 0x41800000, with RAM at [0x40000000, 0x41ffffff].
 */
#include <primeload/exec.h>
#include <primeload/memory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "panic_catcher.h"
#include "recording_platform.h"
#include "sim_ram.h"

namespace {

// Ends are inclusive here, so Ram_last is 0x41ffffff. Link lies 0x800000 bytes below Elf_at, so a
// test program of a few pages at Link cannot run into its own ELF image.
enum : uint32_t
{
  Ram_base = 0x40000000, Ram_size = 0x02000000, Ram_last = Ram_base + Ram_size - 1,
  Elf_at   = 0x41800000,   // where the ELF modules lie
  Link     = 0x41000000,   // where the test programs are linked
};

// Output variables are filled with this before a call. If it is still there afterwards, the callee
// did not write the value; the header test relies on that for the entry of a refused file.
constexpr kx_umword_t Sentinel = 0xDEADBEEF;

/// A region as a comparable value.
struct Reg
{
  // Both ends are inclusive: a page at Link is [Link, Link + 0xFFF].
  kx_uint64_t b, e;
  char const *name;
  Region::Type t;
  kx_int16_t s;

  // Names are compared as pointers, not as text. An expected region must therefore use the very
  // string object the region was added with, such as m.cmdline or one of the named arrays below.
  bool operator == (Reg const &o) const
  { return b == o.b && e == o.e && name == o.name && t == o.t && s == o.s; }
};

std::ostream &operator << (std::ostream &os, Reg const &r)
{
  // The failure messages of the comparisons print regions through this operator. A null name gets
  // a text of its own, because passing null to %s is undefined.
  char buf[128];
  snprintf(buf, sizeof(buf), "[%#llx, %#llx] %s t%d s%d", (unsigned long long)r.b,
           (unsigned long long)r.e, r.name ? r.name : "(null)", r.t, r.s);
  return os << buf;
}

Reg reg(Region const &r) { return Reg{r.begin(), r.end(), r.name(), r.type(), r.sub_type()}; }

/// All used regions except module payloads.
std::vector<Reg> program_regions()
{
  // Payload regions are recognised by the address of Mod_reg, not by its text. What remains keeps
  // the order of the list, so a test that adds regions in another order has to sort before it
  // compares.
  std::vector<Reg> v;
  for (Region const *r = regions.begin(); r < regions.end(); ++r)
    if (r->name() != Boot_modules::Mod_reg)
      v.push_back(reg(*r));
  return v;
}

// A simulated address is used directly as a host address, so this is valid only where memory is
// mapped at that place, as SimRam provides for the Exec fixture. The value is widened to uintptr_t
// first because a host pointer may be larger than 32 bits.
uint8_t *at(uint32_t a) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(a)); }

/// Bytes [a, a + n) all equal v.
testing::AssertionResult all_bytes(uint32_t a, uint32_t n, uint8_t v)
{
  // Stops at the first difference, so the message names the lowest wrong address. A length of 0
  // succeeds.
  for (uint32_t i = 0; i < n; ++i)
    if (at(a)[i] != v)
      return testing::AssertionFailure() << "byte at " << std::hex << a + i << " is "
                                         << int(at(a)[i]) << ", not " << int(v);
  return testing::AssertionSuccess();
}

testing::AssertionResult same_bytes(uint32_t a, std::vector<uint8_t> const &v)
{
  for (size_t i = 0; i < v.size(); ++i)
    if (at(a)[i] != v[i])
      return testing::AssertionFailure() << "byte at " << std::hex << a + i << " is "
                                         << int(at(a)[i]) << ", not " << int(v[i]);
  return testing::AssertionSuccess();
}

/* ---------------------------------------------- a handler that records */

struct Call
{
  // The fields stand in the order of the handler's parameters, so record and the expected lists
  // can fill them by position.
  kx_umword_t file_ofs, file_size, mem_addr, v_addr, mem_size, align;
  exec_sectype_t type;

  bool operator == (Call const &o) const
  {
    return file_ofs == o.file_ofs && file_size == o.file_size && mem_addr == o.mem_addr
           && v_addr == o.v_addr && mem_size == o.mem_size && align == o.align
           && type == o.type;
  }
};

std::ostream &operator << (std::ostream &os, Call const &c)
{
  char buf[160];
  snprintf(buf, sizeof(buf), "{ofs %#x file %#x paddr %#x vaddr %#x mem %#x align %#x type %#x}",
           c.file_ofs, c.file_size, c.mem_addr, c.v_addr, c.mem_size, c.align, c.type);
  return os << buf;
}

// These are globals because the walk calls a plain function, and record ignores the handle it is
// given. They outlive a test, so the Walk fixture resets them, and tests that loop over cases
// clear the list for each case.
std::vector<Call> calls;
// The number of the call, counted from 1, that returns stop_result. The call is stored before the
// comparison, so the size is at least 1 there and 0 can never match.
size_t stop_after = 0;   // 0: never stop
int stop_result = 0;

int record(Elf_handle *, kx_umword_t file_ofs, kx_umword_t file_size,
           kx_umword_t mem_addr, kx_umword_t v_addr, kx_umword_t mem_size,
           kx_umword_t align, exec_sectype_t type)
{
  calls.push_back(Call{file_ofs, file_size, mem_addr, v_addr, mem_size, align, type});
  return calls.size() == stop_after ? stop_result : 0;
}

struct Walk : testing::Test
{
  void SetUp() override { calls.clear(); stop_after = 0; stop_result = 0; }

  /// Walk f where it lies (a heap buffer of exactly its size).
  int walk(std::vector<uint8_t> const &f, char const **msg, kx_umword_t *entry)
  {
    // The module refers to the bytes of f, which must stay alive and must not be reallocated
    // during the walk. A temporary vector as argument is fine, since it lives until the end of the
    // calling expression.
    Elf_handle h{Elf_builder::module(f.data(), f.size(), "prog")};
    return exec_load_elf(record, &h, msg, entry);
  }
};

/* ------------------------------------------------------------ the walk */

Elf_builder one_load()
{
  // The segment has 0x100 bytes in the file and 0x2000 in memory. With one program header the
  // whole file is 0x158 bytes, the size that the table offsets in the header cases are measured
  // against.
  Elf_builder b;
  b.entry(Link + 0x40).load(Link, 0x2000, pattern_bytes(0x100, 1));
  return b;
}

struct Header_case
{
  char const *what;
  void (*edit)(std::vector<uint8_t> &);
  int rc;
  char const *msg;
};

TEST_F(Walk, ChecksTheHeaderAndNothingBeyondTheModule)
{
  using B = Elf_builder;
  // Each edit breaks one rule of an otherwise good file. For the table near the end, e_phoff
  // becomes 0x148 and the 32-byte header would end at 0x168, beyond 0x158. For the wrapping
  // offset, 0xfffffff0 + 0x20 is 0x10 in 32 bits and would look valid, so the sum must be made in
  // a wider type. For the headers too far apart, the second would start at 0x34 + 0x200 = 0x234.
  Header_case const cases[] = {
    { "well-formed", [](std::vector<uint8_t> &) {}, 0, "" },
    { "type, version and entry size are not looked at",
      [](std::vector<uint8_t> &f) { B::ehdr(f)->e_type = 0; B::ehdr(f)->e_version = 9;
                                    // A larger entry size is only a wider step from one header to
                                    // the next. The single header is still read at e_phoff, and
                                    // 0x34 + 40 stays inside the file.
                                    B::ehdr(f)->e_phentsize = 40; }, 0, "" },
    { "bad magic", [](std::vector<uint8_t> &f) { f[3] = 'f'; }, -1, "no ELF executable" },
    { "64-bit class", [](std::vector<uint8_t> &f) { f[EI_CLASS] = ELFCLASS64; },
      -1, "wrong ELF architecture" },
    { "big-endian", [](std::vector<uint8_t> &f) { f[EI_DATA] = ELFDATA2MSB; },
      -1, "wrong ELF architecture" },
    { "machine 183", [](std::vector<uint8_t> &f) { B::ehdr(f)->e_machine = 183; },
      -1, "wrong ELF architecture" },
    { "module shorter than the magic", [](std::vector<uint8_t> &f) { f.resize(3); },
      -1, "no ELF executable" },
    { "module shorter than the header", [](std::vector<uint8_t> &f) { f.resize(51); },
      -1, "ELF header beyond the end of the module" },
    { "header table starts near the end",
      [](std::vector<uint8_t> &f) { B::ehdr(f)->e_phoff = uint32_t(f.size() - 16); },
      -1, "program headers beyond the end of the module" },
    { "header table offset wraps",
      [](std::vector<uint8_t> &f) { B::ehdr(f)->e_phoff = 0xFFFFFFF0; },
      -1, "program headers beyond the end of the module" },
    { "too many headers", [](std::vector<uint8_t> &f) { B::ehdr(f)->e_phnum = 0xFFFF; },
      -1, "program headers beyond the end of the module" },
    { "headers too far apart",
      [](std::vector<uint8_t> &f) { B::ehdr(f)->e_phnum = 2; B::ehdr(f)->e_phentsize = 0x200; },
      -1, "program headers beyond the end of the module" },
  };

  for (Header_case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      calls.clear();
      std::vector<uint8_t> f = one_load().build();
      c.edit(f);
      // Cutting a vector with resize keeps its old heap block, so a read past the cut would still
      // land in allocated memory. Shrinking asks for a block of the new size, which makes such a
      // read visible to AddressSanitizer.
      f.shrink_to_fit();

      // The message must be written on success too, as an empty string, so it starts with a text
      // that matches no expected value.
      char const *msg = "unset";
      kx_umword_t entry = Sentinel;
      testing::internal::CaptureStdout();
      int rc = walk(f, &msg, &entry);
      testing::internal::GetCapturedStdout();

      EXPECT_EQ(rc, c.rc);
      EXPECT_STREQ(msg, c.msg);
      // The entry is written only when the walk succeeds; a refused file leaves the caller's
      // variable as it was.
      EXPECT_EQ(entry, c.rc == 0 ? Link + 0x40 : Sentinel);
      EXPECT_EQ(calls.size(), c.rc == 0 ? 1u : 0u);
    }
}

TEST_F(Walk, PassesEveryHeaderButNullWithItsSectionType)
{
  // The expected section type swaps two permission bits: PF_R (4) becomes 1, PF_W stays 2 and PF_X
  // (1) becomes 4. PT_LOAD adds 0x300, so read and execute give 0x300 + 1 + 4 = 0x305. A header
  // type without a kind of its own, such as PT_TLS, carries the permission bits alone.
  struct Hdr { uint32_t type, flags; exec_sectype_t sectype; };
  Hdr const hdrs[] = {
    { PT_NULL,    PF_R | PF_W | PF_X, 0 },   // not passed
    { PT_LOAD,    PF_R | PF_X,        0x305 },
    { PT_LOAD,    PF_R | PF_W,        0x303 },
    { PT_LOAD,    PF_W,               0x302 },
    { PT_LOAD,    PF_X,               0x304 },
    { PT_DYNAMIC, PF_R | PF_W,        Sectype_kind_dynamic | 0x3 },
    { 16,         PF_R,               Sectype_kind_kip | 0x1 },
    { 17,         PF_R | PF_W,        Sectype_kind_kopts | 0x3 },
    { PT_TLS,     PF_R,               0x1 },
    { 0x60000014, 0,                  0 },
  };

  Elf_builder b;
  uint32_t n = 0;
  for (Hdr const &h : hdrs)
    {
      ++n;
      // Address, sizes, alignment and contents all depend on n, so a field taken from the wrong
      // header or passed in the wrong position shows up. For n = 2 the segment is at Link + 0x2000
      // with 0x200 bytes of memory, 0x20 file bytes and alignment 0x40.
      b.segment(h.type, Link + n * 0x1000, 0x100 * n, pattern_bytes(0x10 * n, uint8_t(n)),
                h.flags, 0x10 << n);
    }
  std::vector<uint8_t> f = b.build();

  std::vector<Call> want;
  // Starts at 1 because hdrs[0] is the PT_NULL header, which must not reach the callback. The
  // index serves both lists, as the builder got one segment for each entry of hdrs, in the same
  // order.
  for (unsigned i = 1; i < n; ++i)
    {
      Elf32_Phdr const &ph = *Elf_builder::phdr(f, i);
      want.push_back(Call{ph.p_offset, ph.p_filesz, ph.p_paddr, ph.p_vaddr, ph.p_memsz,
                          ph.p_align, hdrs[i].sectype});
    }

  // Passing null for the entry is allowed when the caller has no use for it.
  char const *msg = "unset";
  EXPECT_EQ(walk(f, &msg, nullptr), 0);
  EXPECT_STREQ(msg, "");
  EXPECT_EQ(calls, want);
}

TEST_F(Walk, ACallbackResultEndsTheWalk)
{
  Elf_builder b;
  b.load(Link, 0x100).load(Link + 0x1000, 0x100).load(Link + 0x2000, 0x100);
  // The second of three calls returns 7. The walk hands that value back unchanged and skips the
  // third segment, but the message stays empty, since a callback's result is not a fault of the
  // file.
  stop_after = 2;
  stop_result = 7;

  char const *msg = "unset";
  EXPECT_EQ(walk(b.build(), &msg, nullptr), 7);
  EXPECT_STREQ(msg, "");
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(Walk, SegmentFileBytesMustLieInsideTheModule)
{
  // A positive ofs_from_end counts back from the end of the file, 0 is the end itself, and a
  // negative one selects ofs instead. Starting 0x10 before the end, 0x10 bytes just fit and 0x11
  // do not. The range 0xfffffff0 + 0x20 would wrap to 0x10 and must still be refused, while a
  // segment without file bytes may have any offset.
  struct Case { char const *what; uint32_t type; int ofs_from_end; uint32_t ofs; uint32_t filesz; int rc; };
  // ofs_from_end != 0: the offset is the file size minus that many bytes.
  Case const cases[] = {
    { "ends at the last byte",   PT_LOAD, 0x10, 0, 0x10, 0 },
    { "one byte beyond",         PT_LOAD, 0x10, 0, 0x11, -1 },
    { "starts at the end",       PT_LOAD, 0, 0, 1, -1 },
    { "range wraps 32 bits",     PT_LOAD, -1, 0xFFFFFFF0, 0x20, -1 },
    { "no file bytes, wild offset", PT_LOAD, -1, 0xFFFFFF00, 0, 0 },
    { "a note beyond the end",   PT_NOTE, 0, 0, 4, -1 },
  };

  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      calls.clear();
      Elf_builder b;
      b.load(Link, 0x100, pattern_bytes(0x20, 3)).segment(c.type, Link + 0x1000, 0x1000,
                                                          pattern_bytes(0x40, 4));
      std::vector<uint8_t> f = b.build();
      // Header 1 is the segment under test. Header 0 stays good, so the call count shows whether
      // the ranges of all headers were checked before the first callback.
      Elf32_Phdr *ph = Elf_builder::phdr(f, 1);
      ph->p_offset = c.ofs_from_end > 0 ? uint32_t(f.size() - c.ofs_from_end)
                     : c.ofs_from_end == 0 ? uint32_t(f.size()) : c.ofs;
      ph->p_filesz = c.filesz;

      char const *msg = "unset";
      testing::internal::CaptureStdout();
      int rc = walk(f, &msg, nullptr);
      testing::internal::GetCapturedStdout();

      EXPECT_EQ(rc, c.rc);
      EXPECT_STREQ(msg, c.rc ? "segment beyond the end of the module" : "");
      // Nothing is passed on from a file with a bad segment, not even the
      // good one before it.
      EXPECT_EQ(calls.size(), c.rc ? 0u : 2u);
    }
}

TEST_F(Walk, FindHdrTakesTheFirstHeaderOfTheKind)
{
  Elf_builder b;
  // Type 16 appears twice, and the expected result is the one at Link + 0x1000. The search has to
  // end at the first match, or the later header at Link + 0x5000 would overwrite it.
  b.load(Link, 0x3000, pattern_bytes(0x10, 1))
   .segment(PT_DYNAMIC, Link + 0x2000, 0x80)
   .segment(16, Link + 0x1000, 0x1000)
   .segment(17, Link + 0x2800, 0x200)
   .segment(16, Link + 0x5000, 0x2000);
  std::vector<uint8_t> f = b.build();

  struct Case { kx_umword_t kind; int rc; kx_umword_t start, size; };
  Case const cases[] = {
    { Sectype_kind_kip,     1, Link + 0x1000, 0x1000 },
    { Sectype_kind_kopts,   1, Link + 0x2800, 0x200 },
    { Sectype_kind_dynamic, 1, Link + 0x2000, 0x80 },
    { 0x120000,             0, 0, 0 },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.kind);
      // Start and size begin at 0, which is also what a kind without a header must leave behind. A
      // match returns 1, because the callback ends the walk with a nonzero result.
      Hdr_info hi{{Elf_builder::module(f.data(), f.size(), "corvax")}, c.kind, 0, 0};
      char const *msg;
      EXPECT_EQ(exec_load_elf(kx_exec_find_hdr, &hi, &msg, nullptr), c.rc);
      EXPECT_EQ(hi.start, c.start);
      EXPECT_EQ(hi.size, c.size);
    }
}

/* ----------------------------------------- placement and loading: setup */

struct Exec : testing::Test
{
  // The memory behind every simulated address in these tests. One instance serves all cases of a
  // test, so contents written by one case are still there in the next unless that case fills the
  // area again.
  SimRam sim{Ram_base, Ram_size};
  Recording_platform plat;

  void SetUp() override
  {
    // Starts the test with empty region lists. Tests that loop over cases repeat this and the
    // following step themselves, as SetUp runs once per test and regions left from one case would
    // block the next.
    setup_region_lists(~0ULL);
    ram.add(Region(Ram_base, Ram_last, ".ram", Region::Ram));
  }

  /// f at Elf_at as a moved module payload: a ".Module" Root region of its
  /// exact size, as module relocation leaves it.
  Boot_modules::Module put(std::vector<uint8_t> const &f, char const *name = "prog")
  {
    Boot_modules::Module m = Elf_builder::place(f, Elf_at, name);
    // The flag allows the payload to be added over regions that are already there. The case with
    // all RAM occupied needs this, since its setup runs before the module is put in place.
    regions.add(Region::start_size(Elf_at, kx_umword_t(f.size()), Boot_modules::Mod_reg,
                                   Region::Root, 7), true);
    return m;
  }

  Section_info gather(Boot_modules::Module const &m)
  {
    // These are the neutral starting values: the start can only go down from 0xffffffff, the end
    // up from 0 and the alignment up from 1. Loadable segments with memory then narrow them to the
    // real extent.
    Section_info si{{m}, 0xFFFFFFFF, 0, 1, false, false};
    char const *msg;
    EXPECT_EQ(exec_load_elf(kx_exec_gather_info, &si, &msg, nullptr), 0);
    return si;
  }
};

// Named arrays rather than literals at each use, because regions are compared by the address of
// their name and equal literals need not share one address.
char const Primeload[] = ".primeload";
char const Modinfo[] = ".modinfo";
char const Dtb[] = ".dtb";

/* ------------------------------------------------------- gathering info */

TEST_F(Exec, GatherInfoTakesTheExtentOfTheLoadSegments)
{
  // A dynamic_memsz of 0xFFFFFFFF means that no PT_DYNAMIC header is added at all, which is
  // different from one that is present with size 0.
  struct Case { char const *what; uint32_t dynamic_memsz; bool has_dynamic; };
  Case const cases[] = {
    { "no PT_DYNAMIC", 0xFFFFFFFF, false },
    { "PT_DYNAMIC", 0x80, true },
    { "empty PT_DYNAMIC", 0, false },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Elf_builder b;
      // The lowest segment is not the first, so the start must be a true minimum, and the end is
      // Link + 0x3000 + 0x1000 - 1 = Link + 0x3FFF. The headers that must not count have larger
      // alignments than 0x10000, and two of them lie below Link, so counting one would change the
      // result.
      b.load(Link + 0x1800, 0x800, {}, PF_R, 0x1000)
       .load(Link + 0x400, 0x100, {}, PF_R, 0x10000)
       .load(Link + 0x3000, 0x1000, {}, PF_R, 0x8)
       .load(Ram_base, 0, {}, PF_R, 0x100000)                 // no memory: ignored
       .segment(PT_NOTE, 0x30000000, 0x100, {}, PF_R, 0x200000); // not loaded: ignored
      if (c.dynamic_memsz != 0xFFFFFFFF)
        b.segment(PT_DYNAMIC, Link + 0x3100, c.dynamic_memsz, {}, PF_R, 0x4000000);
      std::vector<uint8_t> f = b.build();

      Section_info si = gather(Elf_builder::module(f.data(), f.size(), "prog"));
      EXPECT_EQ(si.start, Link + 0x400);
      EXPECT_EQ(si.end, Link + 0x3FFF);
      EXPECT_EQ(si.align, 0x10000u);
      EXPECT_EQ(si.has_dynamic, c.has_dynamic);
      EXPECT_FALSE(si.needs_relocation);
    }
}

TEST_F(Exec, GatherInfoSeesWhatBlocksTheLinkedPlace)
{
  struct Case { char const *what; Reg used; uint32_t paddr, size; bool blocked; };
  // A null name marks a case without a used region; the loop then adds nothing.
  Reg const none{0, 0, nullptr, Region::No_mem, 0};
  // Ends are inclusive, so sharing one byte blocks the place and merely touching does not: a
  // program at [Link, Link + 0xFFF] is blocked by a region ending at Link but not by one starting
  // at Link + 0x1000. Payloads and temporary boot regions do not count. The last case runs from
  // 0x41fff800 to 0x420007ff, past the end of RAM.
  Case const cases[] = {
    { "free RAM", none, Link, 0x1000, false },
    { "overlaps .modinfo", {Link + 0x800, Link + 0xFFF, Modinfo, Region::Boot, 0}, Link, 0x1000, true },
    { "overlaps a kernel region", {Link - 0x1000, Link, Dtb, Region::Kernel, 0}, Link, 0x1000, true },
    { "its last byte is used", {Link + 0xFFF, Link + 0xFFF, Dtb, Region::Arch, 0}, Link, 0x1000, true },
    { "touches a used region", {Link + 0x1000, Link + 0x1FFF, Dtb, Region::Boot, 0}, Link, 0x1000, false },
    { "overlaps a module payload", {Link, Link + 0xFFF, Boot_modules::Mod_reg, Region::Boot, 3}, Link, 0x1000, false },
    { "overlaps a temporary boot region", {Link, Link + 0xFFF, Dtb, Region::Boot, Region::Boot_temporary}, Link, 0x1000, false },
    { "outside RAM", none, 0x50000000, 0x1000, true },
    { "crosses the end of RAM", none, Ram_last - 0x7FF, 0x1000, true },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      setup_region_lists(~0ULL);
      ram.add(Region(Ram_base, Ram_last, ".ram", Region::Ram));
      if (c.used.name)
        regions.add(Region(c.used.b, c.used.e, c.used.name, c.used.t, c.used.s));

      Elf_builder b;
      b.load(c.paddr, c.size);
      std::vector<uint8_t> f = b.build();
      EXPECT_EQ(gather(Elf_builder::module(f.data(), f.size(), "prog")).needs_relocation,
                c.blocked);
    }
}

/* ---------------------------------------------------- add_elf_regions */

/// Two loadable segments, one without memory, one note; entry Link + 0x40.
Elf_builder two_segments()
{
  Elf_builder b;
  b.entry(Link + 0x40)
   .load(Link, 0x1800, pattern_bytes(0x100, 1), PF_R | PF_X)
   .load(Link + 0x2000, 0x400, pattern_bytes(0x80, 2), PF_R | PF_W)
   .load(Link + 0x3000, 0, {}, PF_R)
   .segment(PT_NOTE, Link + 0x4000, 0x20, pattern_bytes(0x20, 3));
  return b;
}

TEST_F(Exec, AddElfRegionsRecordsAProgramThatFitsWhereItIsLinked)
{
  // The sub type is 7 only for Root, the same number that put gives the module's own region.
  // Kernel and Pivot0 programs are recorded with 0.
  struct Case { Region::Type type; kx_int16_t sub; char const *name; };
  Case const cases[] = {
    { Region::Kernel, 0, "corvax" },
    { Region::Pivot0, 0, nullptr },
    { Region::Root,   7, "roottask" },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.type);
      setup_region_lists(~0ULL);
      ram.add(Region(Ram_base, Ram_last, ".ram", Region::Ram));
      // A payload still at its old place may be overlapped.
      regions.add(Boot_modules::mod_region(2, Link, 0x3000, Region::Boot));
      Boot_modules::Module m = put(two_segments().build(), c.name);

      Elf_place place{ Sentinel, Sentinel, Sentinel, Sentinel };
      testing::internal::CaptureStdout();
      add_elf_regions(m, c.type, &place, 0x200000);
      std::string out = testing::internal::GetCapturedStdout();

      EXPECT_EQ(place.offset, 0u);
      EXPECT_EQ(out, std::string("  Scanning ") + (c.name ? c.name : ".[Unknown]") + "\n");
      std::vector<Reg> got = program_regions();
      ASSERT_EQ(got.size(), 2u);
      // With a command line the region must hold that very pointer. Without one the test cannot
      // know the address of the replacement name, so it takes the pointer from the first region,
      // checks its text and expects the second region to share it.
      char const *name = c.name ? m.cmdline : got[0].name;
      EXPECT_STREQ(name, c.name ? c.name : ".[Unknown]");
      EXPECT_EQ(got[0], (Reg{Link, Link + 0x17FF, name, c.type, c.sub}));
      EXPECT_EQ(got[1], (Reg{Link + 0x2000, Link + 0x23FF, name, c.type, c.sub}));
    }
}

/// A position-independent program linked at Link + first_ofs, 0x5000 bytes
/// from Link, with a first segment alignment of align; its entry is 0x40
/// into the first segment.
Elf_builder pic_program(uint32_t first_ofs, uint32_t align, bool dynamic = true)
{
  Elf_builder b;
  // For first_ofs 0x800 the first segment covers [Link + 0x800, Link + 0x2FFF], so the end stays
  // the same whatever the offset. PT_DYNAMIC lies inside the second segment and is what makes the
  // program movable; without it the program counts as fixed.
  b.entry(Link + first_ofs + 0x40)
   .load(Link + first_ofs, 0x3000 - first_ofs, pattern_bytes(0x200, 5), PF_R | PF_X, align)
   .load(Link + 0x4000, 0x1000, pattern_bytes(0x100, 6), PF_R | PF_W, 0x1000);
  if (dynamic)
    b.segment(PT_DYNAMIC, Link + 0x4100, 0x80, pattern_bytes(0x80, 7), PF_R | PF_W, 4);
  return b;
}

/// The loader's image over Link and a device tree at the start of RAM.
void block_link_address()
{
  // With both regions in place a movable program cannot stay at Link, and the lowest free address
  // in RAM is 0x40100000, which the expected places below are computed from.
  regions.add(Region(Link, Link + 0xFFFF, Primeload, Region::Boot, 0));
  regions.add(Region(Ram_base, Ram_base + 0xFFFFF, Dtb, Region::Arch, 0));
}

TEST_F(Exec, AddElfRegionsMovesABlockedPositionIndependentProgram)
{
  struct Case
  {
    char const *what;
    bool blocked;
    kx_umword_t min_align, align, first_ofs;
    kx_umword_t base;   ///< where Link lands
  };
  // The search starts after the device tree at 0x40100000. An alignment of 2 MiB rounds that up to
  // 0x40200000, while 1 MiB or a page leaves it as it is. With first_ofs 0x800 the program itself
  // starts at 0x40100800, so its offset inside the page is unchanged.
  Case const cases[] = {
    { "nothing in the way: stays", false, 0x200000, 0x1000, 0, Link },
    { "kernel: 2 MiB at least", true, 0x200000, 0x1000, 0, 0x40200000 },
    { "a larger segment alignment wins", true, 0x1000, 0x100000, 0, 0x40100000 },
    { "page alignment", true, 0, 0x1000, 0, 0x40100000 },
    { "a start inside a page keeps its page offset", true, 0, 0x1000, 0x800, 0x40100000 },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      setup_region_lists(~0ULL);
      ram.add(Region(Ram_base, Ram_last, ".ram", Region::Ram));
      regions.add(Region(Ram_base, Ram_base + 0xFFFFF, Dtb, Region::Arch, 0));
      if (c.blocked)
        regions.add(Region(Link, Link + 0xFFFF, Primeload, Region::Boot, 0));
      Boot_modules::Module m = put(pic_program(c.first_ofs, c.align).build());

      Elf_place place{ Sentinel, Sentinel, Sentinel, Sentinel };
      testing::internal::CaptureStdout();
      add_elf_regions(m, Region::Kernel, &place, c.min_align);
      testing::internal::GetCapturedStdout();

      // A move downwards gives an unsigned offset that wraps: 0x40200000 - 0x41000000 is
      // 0xff200000. Adding it to a linked address wraps back to the right place.
      EXPECT_EQ(place.offset, c.base - Link);
      EXPECT_EQ(place.start, c.base + c.first_ofs) << "the program's place, where it lands";
      EXPECT_EQ(place.end, c.base + 0x4FFF);
      std::vector<Reg> want = {
        {Ram_base, Ram_base + 0xFFFFF, Dtb, Region::Arch, 0},
        {c.base + c.first_ofs, c.base + 0x2FFF, m.cmdline, Region::Kernel, 0},
        {c.base + 0x4000, c.base + 0x4FFF, m.cmdline, Region::Kernel, 0},
      };
      if (c.blocked)
        want.push_back({Link, Link + 0xFFFF, Primeload, Region::Boot, 0});
      std::vector<Reg> got = program_regions();
      // The order in the list is not part of the check, so both sides are sorted by start, which
      // is unique here.
      std::sort(got.begin(), got.end(), [](Reg const &a, Reg const &b) { return a.b < b.b; });
      std::sort(want.begin(), want.end(), [](Reg const &a, Reg const &b) { return a.b < b.b; });
      EXPECT_EQ(got, want);
    }
}

TEST_F(Exec, AddElfRegionsStopsTheBoot)
{
  struct Case
  {
    char const *what;
    void (*setup)();
    std::vector<uint8_t> (*file)();
    char const *text;
  };
  // There are two kinds of refusal. Faults that stop the walk itself end in the message about
  // gathering section infos. Faults in a file that the walk can read, such as an entry in no
  // segment or more file bytes than memory, end in the one about an invalid binary.
  Case const cases[] = {
    { "fixed program over a used region", block_link_address,
      [] { return pic_program(0, 0x1000, false).build(); }, "region overlap" },
    { "no free RAM for a moved program",
      [] { block_link_address();
           // Occupies all of RAM over the regions just added, so the program is movable but has
           // nowhere to go.
           regions.add(Region(Ram_base, Ram_last, Dtb, Region::Arch, 0), true); },
      [] { return pic_program(0, 0x1000).build(); }, "Not enough free memory to load binary" },
    { "no ELF file", [] {},
      [] { auto f = two_segments().build(); f[0] = 0; return f; },
      "\nCould not gather load section infos (no ELF executable)\n" },
    { "e_phentsize 0: the walk cannot read it", [] {},
      [] { auto f = two_segments().build(); Elf_builder::ehdr(f)->e_phentsize = 0; return f; },
      "prog: program header size (e_phentsize) is 0, smaller than a program header (32)\n"
      "\nCould not gather load section infos (program header size too small)\n" },
    { "entry in no segment: the walk reads it, but it cannot run", [] {},
      [] { auto f = two_segments().build(); Elf_builder::ehdr(f)->e_entry = 0x12345678; return f; },
      "prog: entry 12345678 lies in no loaded segment\n"
      "\n\nThis is an invalid binary, fix it (entry point outside the loaded segments).\n" },
    { "segment beyond the module", [] {},
      [] { auto f = two_segments().build(); Elf_builder::phdr(f, 1)->p_filesz = 0x10000; return f; },
      "\nCould not gather load section infos (segment beyond the end of the module)\n" },
    { "more file bytes than memory", [] {},
      [] { auto f = two_segments().build(); Elf_builder::phdr(f, 1)->p_memsz = 0x7F; return f; },
      "prog: segment 1 at 41002000 has more file bytes (p_filesz 0x80) than memory "
      "(p_memsz 0x7f)\n\n\nThis is an invalid binary, fix it (more file bytes than memory).\n" },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      setup_region_lists(~0ULL);
      ram.add(Region(Ram_base, Ram_last, ".ram", Region::Ram));
      c.setup();
      Boot_modules::Module m = put(c.file());
      // Taken after the setup and before the call, so the comparison at the end shows that a
      // refused program leaves no region of its own behind.
      std::vector<Reg> before = program_regions();

      Elf_place place{ Sentinel, Sentinel, Sentinel, Sentinel };
      EXPECT_PANIC(add_elf_regions(m, Region::Kernel, &place, 0), c.text);
      EXPECT_EQ(program_regions(), before);
    }
}

TEST_F(Exec, AddElfRegionsShowsBothRegionsOfAnOverlap)
{
  block_link_address();
  Boot_modules::Module m = put(pic_program(0, 0x1000, false).build());
  Elf_place place;
  Panic_catcher::Result r = catch_panic([&] { add_elf_regions(m, Region::Kernel, &place, 0); });
  ASSERT_TRUE(r.panicked);
  std::string const out = r.output;
  size_t n = out.find("  New region for list regions:\t");
  size_t o = out.find("  overlaps with:         \t");
  size_t d = out.find("Regions of list 'regions'");
  ASSERT_NE(n, std::string::npos) << out;
  ASSERT_NE(o, std::string::npos) << out;
  ASSERT_NE(d, std::string::npos) << out;
  EXPECT_LT(n, o);
  EXPECT_LT(o, d);
  EXPECT_NE(out.find("41000000", n), std::string::npos);
  EXPECT_NE(out.find("primeload", o), std::string::npos) << out;
  // Both parties in one line, right before the dump.
  std::string const both = "prog segment 0 [41000000, 41002fff] overlaps primeload "
                           "[41000000, 4100ffff]\n";
  // The line must end exactly where the dump starts. Comparing the position, not just searching
  // for the text, keeps other output from coming between the two.
  EXPECT_EQ(out.find(both), d - both.size()) << out;
}

/* ----------------------------------------------------- load_elf_module */

/// Segments for every copy path: aligned with a cleared rest, unaligned
/// destination, unaligned source, one aligned byte, no memory, a note.
struct Copy_program
{
  std::vector<uint8_t> a = pattern_bytes(0x100, 10);   // -> Link,          mem 0x1000
  std::vector<uint8_t> b = pattern_bytes(0x35, 20);    // -> Link + 0x2003, mem 0x40
  std::vector<uint8_t> c = pattern_bytes(0x41, 30);    // -> Link + 0x2800, mem 0x41, odd file offset
  std::vector<uint8_t> d = pattern_bytes(1, 40);       // -> Link + 0x3000, mem 1
  std::vector<uint8_t> note = pattern_bytes(0x20, 50); // PT_NOTE at Link + 0x5000

  std::vector<uint8_t> build() const
  {
    // The segment for c comes last because it is moved to file offset 0x1001. With the image at
    // Elf_at its source address is odd while its target Link + 0x2800 is aligned, the reverse of
    // b, whose target Link + 0x2003 is odd. It also makes the file longer than one page.
    Elf_builder e;
    e.entry(Link + 0x40)
     .load(Link, 0x1000, a, PF_R | PF_X)
     .load(Link + 0x2003, 0x40, b, PF_R | PF_W, 1)
     .load(Link + 0x3000, 1, d, PF_R, 8)
     .load(Link + 0x4000, 0, {}, PF_R)
     .segment(PT_NOTE, Link + 0x5000, 0x20, note)
     .load(Link + 0x2800, 0x41, c, PF_R, 8).at_offset(0x1001);
    return e.build();
  }
};

TEST_F(Exec, LoadElfModuleCopiesEachProgramKind)
{
  struct Case { Region::Type type; kx_int16_t sub; char const *name; char const *n; char const *shown; };
  Case const cases[] = {
    { Region::Kernel, 0, "corvax -v", "[KERNEL]",   "corvax" },
    { Region::Pivot0, 0, nullptr,     "[PIVOT0]",   "[PIVOT0]" },
    { Region::Root,   7, "roottask",  "[ROOTTASK]", "roottask" },
  };
  Copy_program p;
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.n);
      setup_region_lists(~0ULL);
      ram.add(Region(Ram_base, Ram_last, ".ram", Region::Ram));
      // The platform object lives for the whole test, so the loads recorded for the previous case
      // have to be dropped.
      plat.loads.clear();
      // A fill that is neither 0 nor left over from the last case separates bytes that were
      // cleared from bytes that were not touched.
      memset(at(Link), 0xAA, 0x6000);
      Boot_modules::Module m = put(p.build(), c.name);

      Elf_place place{ Sentinel, Sentinel, Sentinel, Sentinel };
      testing::internal::CaptureStdout();
      // Loading depends on this step: it records the regions that load_elf_module looks up at each
      // target and fills in the place it loads to.
      add_elf_regions(m, c.type, &place, 0);
      kx_umword_t entry = load_elf_module(m, c.n, place);
      std::string out = testing::internal::GetCapturedStdout();

      EXPECT_EQ(entry, Link + 0x40);
      EXPECT_NE(out.find(std::string("\n  Loading ") + c.shown + "\n"), std::string::npos) << out;

      // The checks from here to Link + 0x6000 cover the whole filled area without a gap. For b,
      // 0x35 file bytes end at 0x2038, 0xB cleared bytes reach 0x2043 = 0x2003 + 0x40, and 0x7BD
      // untouched bytes lead up to c at 0x2800.
      EXPECT_TRUE(same_bytes(Link, p.a));
      EXPECT_TRUE(all_bytes(Link + 0x100, 0xF00, 0));
      EXPECT_TRUE(all_bytes(Link + 0x1000, 0x1003, 0xAA));
      EXPECT_TRUE(same_bytes(Link + 0x2003, p.b));
      EXPECT_TRUE(all_bytes(Link + 0x2038, 0xB, 0));
      EXPECT_TRUE(all_bytes(Link + 0x2043, 0x7BD, 0xAA));
      EXPECT_TRUE(same_bytes(Link + 0x2800, p.c));
      EXPECT_TRUE(all_bytes(Link + 0x2841, 0x7BF, 0xAA));
      EXPECT_TRUE(same_bytes(Link + 0x3000, p.d));
      EXPECT_TRUE(all_bytes(Link + 0x3001, 0x2FFF, 0xAA));   // no memory, note: untouched

      char const *name = regions.find(Region(Link, Link))->name();
      EXPECT_STREQ(name, c.name ? c.name : ".[Unknown]");
      // One entry per segment that has memory, in the order of the program headers, so c comes
      // after d although its address is lower. The sizes are file bytes first, then memory.
      std::vector<Recording_platform::Load> want = {
        {Link, 0x100, 0x1000, name}, {Link + 0x2003, 0x35, 0x40, name},
        {Link + 0x3000, 1, 1, name}, {Link + 0x2800, 0x41, 0x41, name},
      };
      EXPECT_TRUE(plat.loads == want);
      for (Region const *r = regions.begin(); r < regions.end(); ++r)
        {
          EXPECT_EQ(r->type(), c.type);
          EXPECT_EQ(r->sub_type(), c.sub);
          EXPECT_EQ(r->name(), name);
        }
      // The ELF image's region is gone.
      EXPECT_EQ(regions.find(Region(Elf_at, Elf_at)), nullptr);
    }
}

TEST_F(Exec, LoadElfModulePrintsTheOffsetWithItsSign)
{
  struct Case { kx_umword_t offset; char const *text; };
  // Offsets are unsigned and shown as a signed distance. 0xfff00000 is 2^32 - 0x100000 and prints
  // as -0x100000. The cases around 0x7fffffff pin the switch: 0x7ffffffe is the last one shown
  // with a plus, and 0x7fffffff already prints as 2^32 minus itself, 0x80000001.
  Case const cases[] = {
    { 0,          "" },
    { 0x00100000, " (offset +0x100000)" },
    { 0xFFF00000, " (offset -0x100000)" },
    { 0x7FFFFFFE, " (offset +0x7ffffffe)" },
    { 0x7FFFFFFF, " (offset -0x80000001)" },
    { 0x80000000, " (offset -0x80000000)" },
  };
  std::vector<uint8_t> bytes = pattern_bytes(0x10, 60);
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.text);
      setup_region_lists(~0ULL);
      ram.add(Region(Ram_base, Ram_last, ".ram", Region::Ram));
      // The regions are not scanned here, so the target needs one by hand. Its name is a
      // placeholder that loading replaces with the module's command line, as the last check shows.
      regions.add(Region(Link, Link + 0xFFF, ".target", Region::Kernel, 0));
      // The link address is chosen so that adding the offset always lands at Link, wrapping where
      // needed: for 0xfff00000 the program is linked at 0x41100000.
      kx_umword_t paddr = Link - c.offset;
      Elf_builder b;
      b.entry(paddr + 4).load(paddr, 0x10, bytes);
      Boot_modules::Module m = put(b.build());

      testing::internal::CaptureStdout();
      kx_umword_t entry = load_elf_module(m, "[KERNEL]", Elf_place{ c.offset, Link + 4, Link, Link + 0x3f });
      std::string out = testing::internal::GetCapturedStdout();

      EXPECT_EQ(out, std::string("  Loading prog") + c.text + "\n");
      EXPECT_EQ(entry, Link + 4);
      EXPECT_TRUE(same_bytes(Link, bytes));
      EXPECT_EQ(regions.find(Region(Link, Link))->name(), m.cmdline);
    }
}

TEST_F(Exec, AMovedProgramIsLoadedAtItsNewPlace)
{
  block_link_address();
  // Stands in for the contents of the loader's image. A copy that ignored the offset would write
  // to the linked address and destroy this pattern.
  memset(at(Link), 0x55, 0x10000);
  Elf_builder b = pic_program(0, 0x1000);
  std::vector<uint8_t> f = b.build();
  Boot_modules::Module m = put(f, "corvax");

  Elf_place place;
  testing::internal::CaptureStdout();
  add_elf_regions(m, Region::Kernel, &place, 0x200000);
  kx_umword_t entry = load_elf_module(m, "[KERNEL]", place);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(place.offset, 0x40200000u - Link);
  EXPECT_NE(out.find("  Loading corvax (offset -0xe00000)\n"), std::string::npos) << out;
  EXPECT_EQ(entry, 0x40200040u);
  EXPECT_TRUE(same_bytes(0x40200000, pattern_bytes(0x200, 5)));
  EXPECT_TRUE(same_bytes(0x40204000, pattern_bytes(0x100, 6)));
  EXPECT_TRUE(all_bytes(Link, 0x10000, 0x55));   // the loader's image is left alone
}

TEST_F(Exec, LoadElfModuleReturnsTheEntryWhereItWasLoaded)
{
  // The builder links each segment 0x10000000 above its load address.
  struct Case { char const *what; kx_umword_t entry; bool moved; kx_umword_t want; };
  // The last case combines both steps: the virtual entry 0x51000041 lies 0x41 into the first
  // segment, which is loaded at 0x40200000 instead of Link, giving 0x40200041. Bit 0 selects Thumb
  // state and must survive both the translation and the move.
  Case const cases[] = {
    { "physical", Link + 0x40, false, Link + 0x40 },
    { "virtual: through its segment", Link + 0x10000040, false, Link + 0x40 },
    { "Thumb, virtual: bit 0 kept", Link + 0x10000041, false, Link + 0x41 },
    { "moved, Thumb, virtual", Link + 0x10000041, true, 0x40200041 },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      setup_region_lists(~0ULL);
      ram.add(Region(Ram_base, Ram_last, ".ram", Region::Ram));
      if (c.moved)
        block_link_address();
      Boot_modules::Module m = put(pic_program(0, 0x1000).entry(c.entry).build());

      Elf_place place;
      testing::internal::CaptureStdout();
      add_elf_regions(m, Region::Kernel, &place, 0x200000);
      kx_umword_t entry = load_elf_module(m, "[KERNEL]", place);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(entry, c.want);
    }
}

TEST_F(Exec, ASegmentOutsideRamIsNamedWithItsInclusiveEnd)
{
  // Copied by the walk alone (the check before loading refuses a segment
  // that wraps): the end is computed without wrapping.
  struct Case { uint32_t paddr, memsz; char const *line; };
  Case const cases[] = {
    { 0x7FF00000, 0x80200000, "prog segment 1 [7ff00000, 1000fffff] wraps past 4 GiB\n" },
    { 0x50000000, 0x1000, "prog segment 1 [50000000, 50000fff] is not inside one RAM range\n" },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.line);
      Elf_builder b;
      // The note comes first so that the loadable segment has index 1; the message must count
      // program headers, not loaded segments.
      b.segment(PT_NOTE, Link, 0x10).load(c.paddr, c.memsz);
      Boot_modules::Module m = put(b.build());
      // The offset is 0, so the segment is checked at its linked address. Neither case has a
      // target region, since the RAM check comes before the region is needed.
      Load_info li{{m}, 0};
      char const *msg;
      Panic_catcher::Result r = catch_panic([&] {
        exec_load_elf(kx_exec_read_exec, &li, &msg, nullptr); });
      ASSERT_TRUE(r.panicked);
      EXPECT_NE(r.output.find(std::string(" Binary region: ")), std::string::npos) << r.output;
      EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
    }
}

TEST_F(Exec, LoadElfModuleFreesTheElfImage)
{
  std::vector<uint8_t> f = two_segments().build();
  kx_umword_t const size = kx_umword_t(f.size());
  // The expected remainders hold only if the module and the 0x10 bytes after it fit into one page.
  ASSERT_LT(size + 0x10, 0x1000u);

  struct Case { char const *what; kx_umword_t region_size; Reg left; };
  Reg const none{0, 0, nullptr, Region::No_mem, 0};
  // The image is freed up to the end of its last page if the region reaches that far, which leaves
  // [Elf_at + 0x1000, Elf_at + 0x3FFF] of a 0x4000-byte region. If the region ends inside that
  // page, only the module's own bytes are freed and the 0x10 bytes after them stay.
  Case const cases[] = {
    { "the region reaches past the page end", 0x4000,
      {Elf_at + 0x1000, Elf_at + 0x3FFF, Boot_modules::Mod_reg, Region::Root, 7} },
    { "the region ends at the module's last byte", size, none },
    { "the region ends inside the last page", size + 0x10,
      {Elf_at + size, Elf_at + size + 0xF, Boot_modules::Mod_reg, Region::Root, 7} },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      setup_region_lists(~0ULL);
      ram.add(Region(Ram_base, Ram_last, ".ram", Region::Ram));
      Boot_modules::Module m = Elf_builder::place(f, Elf_at, "prog");
      regions.add(Region::start_size(Elf_at, c.region_size, Boot_modules::Mod_reg,
                                     Region::Root, 7));
      Elf_place place;
      testing::internal::CaptureStdout();
      add_elf_regions(m, Region::Root, &place, 0);
      load_elf_module(m, "[ROOTTASK]", place);
      testing::internal::GetCapturedStdout();

      std::vector<Reg> left;
      for (Region const *r = regions.begin(); r < regions.end(); ++r)
        if (r->name() == Boot_modules::Mod_reg)
          left.push_back(reg(*r));
      EXPECT_EQ(left, c.left.name ? std::vector<Reg>{c.left} : std::vector<Reg>{});
    }
}

TEST_F(Exec, LoadElfModuleStopsTheBoot)
{
  struct Case
  {
    char const *what;
    std::vector<uint8_t> (*file)();
    bool scan;           ///< record the regions first
    bool keep_module;    ///< the module has a region
    std::vector<char const *> texts;
  };
  // The first case passes the scan, because nothing overlaps the segment at 0x50000000, and fails
  // only when it is to be copied. Its summary line prints the end as exclusive (50000100), the
  // segment line as inclusive (500000ff). The last case gets through the copying and fails when
  // the image is to be released.
  Case const cases[] = {
    { "segment outside RAM",
      [] { Elf_builder b; b.entry(0x50000000).load(0x50000000, 0x100, pattern_bytes(0x10, 1));
           return b.build(); },
      true, true,
      { "To be loaded binary region is out of memory region.\n"
        " Binary region: 50000000 - 50000100\n"
        "prog segment 0 [50000000, 500000ff] is not inside one RAM range\n"
        "  RAM: 0000000040000000 - 0000000041ffffff: 32768kB\n"
        "Binary outside memory\n" } },
    { "no region at the target", [] { return two_segments().build(); }, false, true,
      { "could not find 41000000\nRegions of list 'regions'\n",
        "Oops: region for module not found\n" } },
    { "the load walk fails",
      [] { auto f = two_segments().build(); Elf_builder::ehdr(f)->e_machine = 3; return f; },
      false, true, { "  => can't load module (wrong ELF architecture)\n" } },
    { "the ELF image has no region", [] { return two_segments().build(); }, true, false,
      { "could not free region for load ELF module\n" } },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      setup_region_lists(~0ULL);
      ram.add(Region(Ram_base, Ram_last, ".ram", Region::Ram));
      std::vector<uint8_t> f = c.file();
      Boot_modules::Module m = Elf_builder::place(f, Elf_at, "prog");
      if (c.keep_module)
        regions.add(Region::start_size(Elf_at, kx_umword_t(f.size()), Boot_modules::Mod_reg,
                                       Region::Root, 7));
      // All zero, so in the cases without a scan the offset is 0 and the program is loaded where
      // it is linked.
      Elf_place place{};
      if (c.scan)
        {
          testing::internal::CaptureStdout();
          add_elf_regions(m, Region::Kernel, &place, 0);
          testing::internal::GetCapturedStdout();
        }

      Panic_catcher::Result r = catch_panic([&] { load_elf_module(m, "[KERNEL]", place); });
      EXPECT_TRUE(r.panicked);
      for (char const *t : c.texts)
        EXPECT_NE(r.output.find(t), std::string::npos) << t << "\noutput:\n" << r.output;
      // Nothing was freed.
      if (c.keep_module)
        {
          // Releasing the image is the last step of loading, so a stop before it must leave the
          // payload's region in the list.
          EXPECT_NE(regions.find(Region(Elf_at, Elf_at)), nullptr);
        }
    }
}

/* ------------------------------------------------------ memcpy_aligned */

TEST(MemcpyAligned, CopiesExactlySizeBytes)
{
  // Both buffers are aligned to 8 bytes, and the target has 16 bytes more than the source so that
  // the area behind the copy can be checked for every size.
  alignas(8) static uint8_t src[0x1100];
  alignas(8) static uint8_t dst[0x1100 + 16];
  // The pattern repeats after 253 bytes, which is no multiple of a power-of-two block size, so a
  // block copied from the wrong place does not match by its position.
  for (size_t i = 0; i < sizeof(src); ++i)
    src[i] = uint8_t(1 + i % 253);

  // The sizes lie on, just below and just above multiples of 8 and 64, where a copy in blocks
  // switches to its remainder. Size 0 must write nothing, and the largest combines many blocks
  // with an odd rest.
  for (kx_umword_t size : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 127u, 128u, 200u, 0x100Du})
    {
      SCOPED_TRACE(size);
      memset(dst, 0xEE, sizeof(dst));
      memcpy_aligned(dst, src, size);
      EXPECT_EQ(memcmp(dst, src, size), 0);
      for (size_t i = size; i < size + 16; ++i)
        ASSERT_EQ(dst[i], 0xEE) << "written beyond the end at " << i;
    }
}

}
