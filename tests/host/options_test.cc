// The loader's own command line: the word-start lookup, memory values and
// layouts, "-maxmem=", "-mem=", "-modaddr", "-presetmem=" and the preset
// of free RAM.

#include <primeload/options.h>
#include <primeload/dt.h>
#include <primeload/memory.h>
#include <primeload/platform_base.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fdt_builder.h"
#include "inert_platform.h"
#include "panic_catcher.h"
#include "sim_ram.h"

namespace {

// All ones in 64 bits means "no size cap". get_memory_max_size() returns it when "-maxmem=" is
// absent or refused, and setup_region_lists() takes it as its first argument. No 32-bit size can
// equal it, so a cap of 0 stays a real cap.
constexpr kx_uint64_t None = ~0ULL;

/// The text in a heap block of exactly its size, so that AddressSanitizer
/// sees any read past its NUL.
struct Exact
{
  // Owns the block and frees it with the Exact, so an Exact has to outlive each pointer that a
  // parser returns into its text.
  std::unique_ptr<char[]> p;
  // The copy includes the NUL, hence the + 1 in both places. s must not be null, as strlen() reads
  // it at once; the tests for a null command line therefore pass nullptr directly.
  explicit Exact(char const *s) : p(new char[strlen(s) + 1])
  { memcpy(p.get(), s, strlen(s) + 1); }
  char const *get() const { return p.get(); }
};

/* ------------------------------------------------------------- lookup */

TEST(Options, check_arg_matches_only_at_word_starts)
{
  // at is the offset of the match from the start of the line. "primeload " is 10 characters long,
  // so an option in the second word is found at 10.
  struct Case { char const *cmdline; char const *arg; int at; };   // -1: none
  // The start of a word is checked but not its end: "-waitforit" matches "-wait" at 10. A rejected
  // occurrence does not end the search: in "primeload x-wait -wait" the one at 11 follows an "x"
  // and is passed over, and the one at 17 is found. Letter case counts, and of two matches the
  // first is returned.
  Case const cases[] = {
    { "primeload -wait",            "-wait", 10 },
    { "-wait",                      "-wait", 0 },
    { "primeload x-wait",           "-wait", -1 },
    { "primeload --wait",           "-wait", -1 },
    { "primeload -waitforit",       "-wait", 10 },
    { "primeload x-wait -wait",     "-wait", 17 },
    { "primeload\t-wait",           "-wait", 10 },
    { "primeload\n-wait",           "-wait", 10 },
    { "primeload\v-wait",           "-wait", 10 },
    { "primeload\f-wait",           "-wait", 10 },
    { "primeload\r-wait",           "-wait", 10 },
    { "primeload -WAIT",            "-wait", -1 },
    { "primeload -wai",             "-wait", -1 },
    { "",                           "-wait", -1 },
    { "primeload -mem=1M@0 -mem=2M@0", "-mem=", 10 },
  };
  for (auto const &c : cases)
    {
      Exact line(c.cmdline);
      char const *p = check_arg(line.get(), c.arg);
      // A null result is turned into -1, so that one comparison covers both a match and its
      // absence.
      EXPECT_EQ(p ? p - line.get() : -1, c.at) << '"' << c.cmdline << '"';
      // On a whole line both look-ups must give the same pointer. They are told apart below by a
      // null line, given to check_arg(), and by a search from mid-line, given to check_arg_str().
      char const *q = check_arg_str(line.get(), c.arg);
      EXPECT_EQ(q, p) << '"' << c.cmdline << '"';
    }
  EXPECT_EQ(check_arg(nullptr, "-wait"), nullptr);
}

TEST(Options, check_arg_str_counts_the_start_of_the_searched_text)
{
  // Searching from the middle of a line: an occurrence right at the start
  // of the text searched counts, whatever stands before it.
  char const line[] = "primeload x-mem=1M@0";
  // Index 10 is the "x" and index 11 the "-". Searched from 11 the option counts, searched from 0
  // the "x" before it rules it out. A caller that resumes its search in the middle of a word would
  // thus accept text that does not start a word.
  EXPECT_EQ(check_arg_str(line + 11, "-mem="), line + 11);
  EXPECT_EQ(check_arg_str(line, "-mem="), nullptr);
}

TEST(Options, white_space_is_what_isspace_takes_in_the_c_locale)
{
  // The loop runs over int because isspace() takes values from 0 to 255, while is_space() takes a
  // char, which may be negative from 128 on. isspace() may return any nonzero value for true, so
  // it is reduced to a bool before comparing.
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(is_space(static_cast<char>(c)), isspace(c) != 0) << "character " << c;
}

/* ------------------------------------------------------- memory values */

TEST(Options, parse_memvalue_table)
{
  // used is the number of characters from the start of the text to the end pointer, counting
  // leading white space and an accepted suffix.
  struct Case { char const *s; int rc; kx_umword_t val; int used; };
  // The largest value accepted is 0xFFFFFFFE, since all ones is what an overflowing number reads
  // as. A number that is bad by itself leaves its suffix unread: "99999999999K" stops after its 11
  // digits. One that overflows through its suffix has the suffix counted: "4096M" is 4096 << 20,
  // which is 2^32, and uses 5. "-2M" reads as 0xfffffffe and is then too large once multiplied,
  // whereas "-1" is all ones and bad.
  Case const cases[] = {
    { "16K",          Mem_value_ok,        16 << 10,   3 },
    { "16k",          Mem_value_ok,        16 << 10,   3 },
    { "16M",          Mem_value_ok,        16 << 20,   3 },
    { "1G",           Mem_value_ok,        1 << 30,    2 },
    { "3G",           Mem_value_ok,        0xc0000000, 2 },
    { "16m",          Mem_value_ok,        16,         2 },   // not a suffix
    { "16g",          Mem_value_ok,        16,         2 },
    { "0x10M@",       Mem_value_ok,        16 << 20,   5 },
    { "010",          Mem_value_ok,        8,          3 },   // octal
    { " \t12K",       Mem_value_ok,        12 << 10,   5 },
    { "",             Mem_value_ok,        0,          0 },   // no digits: 0, not an error
    { "M",            Mem_value_ok,        0,          1 },   // 0 with a suffix
    { "abc",          Mem_value_ok,        0,          0 },
    { "4095M",        Mem_value_ok,        0xfff00000, 5 },
    { "0xFFFFFFFE",   Mem_value_ok,        0xfffffffe, 10 },
    { "0xFFFFFFFF",   Mem_value_bad,       0,          10 },
    { "0x100000000",  Mem_value_bad,       0,          11 },  // overflow reads as all ones
    { "99999999999K", Mem_value_bad,       0,          11 },
    { "-1",           Mem_value_bad,       0,          2 },
    { "4G",           Mem_value_too_large, 0,          2 },
    { "4096M",        Mem_value_too_large, 0,          5 },
    { "0xFFFFFFFEk",  Mem_value_too_large, 0,          11 },
    { "-2M",          Mem_value_too_large, 0,          3 },
  };
  for (auto const &c : cases)
    {
      Exact s(c.s);
      // A pattern that no row expects, so a parser that reports success without storing a value is
      // noticed.
      kx_umword_t val = 0x5a5a5a5a;
      char const *ep = nullptr;
      EXPECT_EQ(parse_memvalue(s.get(), &val, &ep), c.rc) << '"' << c.s << '"';
      // The value is compared on success alone; what a failed parse leaves in val is not laid down
      // here.
      if (c.rc == Mem_value_ok)
        {
          EXPECT_EQ(val, c.val) << '"' << c.s << '"';
        }
      // The end pointer is checked for failures too, so it has to be set on every outcome. It
      // starts out null, which would give a wrong distance if the parser left it alone.
      EXPECT_EQ(ep - s.get(), c.used) << '"' << c.s << '"';
    }
}

// A layout is SIZE@START, with both numbers read by the rules of the table above and the "@"
// directly after the size.
TEST(Options, parse_mem_layout_table)
{
  struct Case { char const *s; int rc; kx_umword_t sz, offset; };
  // "16m@1G" fails because "m" is no suffix, so the size ends before it and the next character is
  // not "@". A missing start reads as 0, also in "0x1000@ -wait", where the blank is followed by
  // no digits. A size of 0 is bad, while a start of 0 is accepted. A number that overflows by its
  // suffix on either side of the "@" makes the whole layout too large.
  Case const cases[] = {
    { "512M@1G",             Mem_value_ok,        512u << 20, 1u << 30 },
    { "0x8000000@0x50000000", Mem_value_ok,       0x8000000,  0x50000000 },
    { "16k@1G",              Mem_value_ok,        16 << 10,   1u << 30 },
    { "0x1000@",             Mem_value_ok,        0x1000,     0 },
    { "0x1000@ -wait",       Mem_value_ok,        0x1000,     0 },
    { "16M@1Gx",             Mem_value_ok,        16 << 20,   1u << 30 },   // the rest is not looked at
    { "16m@1G",              Mem_value_bad,       0,          0 },
    { "16M",                 Mem_value_bad,       0,          0 },
    { "16M 1G",              Mem_value_bad,       0,          0 },
    { "0@0x40000000",        Mem_value_bad,       0,          0 },
    { "@1G",                 Mem_value_bad,       0,          0 },
    { "0xFFFFFFFF@0",        Mem_value_bad,       0,          0 },
    { "16M@0xFFFFFFFF",      Mem_value_bad,       0,          0 },
    { "8G@0",                Mem_value_too_large, 0,          0 },
    { "16M@8G",              Mem_value_too_large, 0,          0 },
  };
  for (auto const &c : cases)
    {
      Exact s(c.s);
      // Both start from a pattern no row expects and are compared on success alone, as in the
      // value table.
      kx_umword_t sz = 0x5a5a5a5a, offset = 0x5a5a5a5a;
      EXPECT_EQ(parse_mem_layout(s.get(), &sz, &offset), c.rc) << '"' << c.s << '"';
      if (c.rc == Mem_value_ok)
        {
          EXPECT_EQ(sz, c.sz) << '"' << c.s << '"';
          EXPECT_EQ(offset, c.offset) << '"' << c.s << '"';
        }
    }
}

/* ------------------------------------------------------------ -maxmem= */

TEST(Options, maxmem_table)
{
  // cap is in bytes although the option counts MiB; out is the exact text printed, empty for a
  // value accepted silently.
  struct Case { char const *cmdline; kx_uint64_t cap; char const *out; };
  // A malformed number still sets a cap, even one of 0 bytes, but a number that does not fit is
  // ignored and leaves no cap. The border lies between 4095, which is 4095 << 20 = 0xfff00000, and
  // 4096, which is 2^32. "1G" reads as 1 and so caps at 1 MiB, not at 1 GiB, which is why the
  // warning states the value used.
  Case const cases[] = {
    { "primeload",                  None,              "" },
    { "primeload -maxmem=256",      256ULL << 20,      "" },
    // What is not a decimal number of MiB is said; the value is what the
    // digits give.
    { "primeload -maxmem=1G",       1ULL << 20,
      "  WARNING: loader option '-maxmem=1G': 'G' not understood (it takes a whole number "
      "of MiB, no unit); read as 1 MiB\n" },
    { "primeload -maxmem=256M",     256ULL << 20,
      "  WARNING: loader option '-maxmem=256M': 'M' not understood (it takes a whole number of MiB, no unit); read as 256 MiB\n" },
    { "primeload -maxmem=0x100",    0,                 // base 10 stops at the "x"
      "  WARNING: loader option '-maxmem=0x100': 'x100' not understood (it takes a whole number of MiB, no unit); read as 0 MiB\n" },
    { "primeload -maxmem=",         0,
      "  WARNING: loader option '-maxmem=': no number (it takes a whole number of MiB, no unit); read as 0 MiB\n" },
    { "primeload -maxmem=many",     0,
      "  WARNING: loader option '-maxmem=many': no number (it takes a whole number of MiB, no unit); read as 0 MiB\n" },
    { "primeload -maxmem=4095",     0xfff00000ULL,     "" },
    { "primeload x-maxmem=256",     None,              "" },
    { "primeload -maxmem=4096",     None,
      "  WARNING: ignoring '-maxmem=4096': the size does not fit 32 bits.\n" },
    { "primeload -maxmem=99999999999 -wait", None,
      "  WARNING: ignoring '-maxmem=99999999999': the size does not fit 32 bits.\n" },
  };
  for (auto const &c : cases)
    {
      Exact line(c.cmdline);
      // Starts at 0 and not at None, so that the rows expecting None show that the function
      // returned it.
      kx_uint64_t cap = 0;
      // The result is carried out of the lambda by reference, because output_of() itself returns
      // the text printed while the lambda runs.
      EXPECT_EQ(output_of([&] { cap = get_memory_max_size(line.get()); }), c.out)
        << '"' << c.cmdline << '"';
      EXPECT_EQ(cap, c.cap) << '"' << c.cmdline << '"';
    }
  // A null command line counts as one without the option.
  EXPECT_EQ(get_memory_max_size(nullptr), None);
}

/* ---------------------------------------------------------------- -mem= */

/// Stands in for the device tree: one bank of 128 MiB.
class Fake_platform : public Inert_platform
{
public:
  // How often the loader fell back on the platform for its RAM. Tests reusing the fixture for
  // several rows set it back to 0 before each.
  int calls = 0;
  void setup_memory_map() override
  {
    ++calls;
    // The end is inclusive, so this is 0x8000000 bytes. The name ".dt" differs from the ".ram"
    // that entries made from "-mem=" carry.
    ram.add(Region(0x40000000, 0x47ffffff, ".dt", Region::Ram));
  }
};

// Puts the fake platform in place of the global one for one test and checks the global RAM list.
// It does not empty that list: each test calls setup_region_lists() itself, with the limits it
// needs.
struct Mem_fixture : testing::Test
{
  Fake_platform plat;
  // Read while the members are initialised, which is before the constructor's body overwrites the
  // global pointer.
  Platform_base *saved = Platform_base::platform;

  Mem_fixture() { Platform_base::platform = &plat; }
  // The destructor's body runs before plat is destroyed, so the global pointer never refers to a
  // dead platform.
  ~Mem_fixture() override { Platform_base::platform = saved; }

  // Both addresses belong to the bank: 16 MiB at 0x40000000 ends at 0x40ffffff. They are 64 bits
  // wide.
  struct Bank { kx_uint64_t b, e; };

  // Copies the list in its own order and checks type and subtype of each entry on the way, so even
  // a plain call can fail a test.
  std::vector<Bank> banks() const
  {
    std::vector<Bank> v;
    for (Region const *r = ram.begin(); r < ram.end(); ++r)
      {
        EXPECT_EQ(r->type(), Region::Ram);
        EXPECT_EQ(r->sub_type(), 0);
        // Entries from the command line have to be named ".ram". Once the platform was asked, the
        // names are its own and are not checked.
        if (plat.calls == 0)
          {
            EXPECT_STREQ(r->name(), ".ram");
          }
        v.push_back({r->begin(), r->end()});
      }
    return v;
  }

  /// The RAM list holds exactly these banks.
  void expect_banks(std::vector<Bank> const &want, char const *what) const
  {
    auto got = banks();
    // The assertion leaves this function when the counts differ, so the loop never indexes past
    // the shorter vector. The calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
      {
        EXPECT_EQ(got[i].b, want[i].b) << what << " bank " << i;
        EXPECT_EQ(got[i].e, want[i].e) << what << " bank " << i;
      }
  }
};

TEST_F(Mem_fixture, mem_option_table)
{
  struct Case
  {
    char const *cmdline;
    // Whether the RAM has to come from the platform because no "-mem=" on the line was usable.
    bool from_platform;
    std::vector<Bank> banks;
    char const *out;
  };
  // In the row "2G@2G" the range ends at 0x80000000 + 0x80000000 - 1 = 0xffffffff. The limit
  // 0xBD000000 cuts it to 0xbcffffff, which leaves 0x3d000000 bytes; 0xBD000000 is the 3024 MB of
  // the message. One usable range is enough to keep the platform out, however many others on the
  // line are ignored.
  Case const cases[] = {
    { "primeload -mem=512M@1G", false, {{0x40000000, 0x5fffffff}}, "" },
    { "primeload -mem=0x8000000@0x40000000 -wait -mem=0x8000000@0x50000000", false,
      {{0x40000000, 0x47ffffff}, {0x50000000, 0x57ffffff}}, "" },
    // Entered in the order given; the list keeps them sorted.
    { "primeload -mem=16M@0x50000000 -mem=16M@0x40000000", false,
      {{0x40000000, 0x40ffffff}, {0x50000000, 0x50ffffff}}, "" },
    { "primeload -mem=16k@1G", false, {{0x40000000, 0x40003fff}}, "" },
    { "primeload -mem=0x1000@", false, {{0x0, 0xfff}}, "" },
    { "-mem=16M@1G", false, {{0x40000000, 0x40ffffff}}, "" },
    // Ill-formed ones are skipped, each with what was not understood (a
    // size of 0 is only skipped); one good one suffices.
    { "primeload -mem=16m@1G -mem=16M -mem=0@0x40000000 -mem=1M@2G", false,
      {{0x80000000, 0x800fffff}},
      "  WARNING: loader option '-mem=16m@1G': 'm@1G' after the size not understood (suffixes K, k, M, G, then \"@START\"); the option is ignored\n"
      "  WARNING: loader option '-mem=16M': no \"@START\" after the size; the option is ignored\n" },
    // Only the one that starts a word counts; the rest of the word is said.
    { "primeload -mem=16M@1G-mem=16M@2G", false, {{0x40000000, 0x40ffffff}},
      "  WARNING: loader option '-mem=16M@1G-mem=16M@2G': '-mem=16M@2G' after the start not understood; "
      "the range is entered up to there\n" },
    // 64-bit end: the bank is clipped at the RAM limit, it does not wrap.
    { "primeload -mem=2G@2G", false, {{0x80000000, 0xbcffffff}},
      "  Limiting 'RAM' region   [ 80000000,  ffffffff] { 80000000} to "
      "  [ 80000000,  bcffffff] { 3d000000} due to 3024 MB address limit\n" },
    { "primeload -mem=16m@1G", true, {{0x40000000, 0x47ffffff}},
      "  WARNING: loader option '-mem=16m@1G': 'm@1G' after the size not understood (suffixes K, k, M, G, then \"@START\"); the option is ignored\n" },
    { "primeload -mem=16M", true, {{0x40000000, 0x47ffffff}}, "  WARNING: loader option '-mem=16M': no \"@START\" after the size; the option is ignored\n" },
    { "primeload -mem=0@0x40000000", true, {{0x40000000, 0x47ffffff}}, "" },
    { "primeload x-mem=16M@1G", true, {{0x40000000, 0x47ffffff}}, "" },
    { "primeload", true, {{0x40000000, 0x47ffffff}}, "" },
    { "primeload -mem=", true, {{0x40000000, 0x47ffffff}},
      "  WARNING: loader option '-mem=': no size (it takes SIZE@START, such as 64M@0x40000000); "
      "the option is ignored\n" },
    // Values beyond 32 bits are refused, not wrapped (8G would read as 0).
    { "primeload -mem=8G@0 -wait", true, {{0x40000000, 0x47ffffff}},
      "  WARNING: ignoring '-mem=8G@0': a value does not fit 32 bits.\n" },
    { "primeload -mem=16M@5G -mem=16M@1G", false, {{0x40000000, 0x40ffffff}},
      "  WARNING: ignoring '-mem=16M@5G': a value does not fit 32 bits.\n" },
  };
  for (auto const &c : cases)
    {
      // The lists are global, so each row starts them afresh; otherwise the banks of the row
      // before would be counted or would overlap. The first argument caps the total size, here not
      // at all, and the second is the address at which RAM has to end.
      setup_region_lists(None, 0xBD000000);   // the virt board's RAM limit
      plat.calls = 0;
      Exact line(c.cmdline);
      EXPECT_EQ(output_of([&] { setup_memory_map(line.get()); }), c.out) << c.cmdline;
      // The platform is asked exactly once or not at all; its bank is never added to ranges from
      // the command line.
      EXPECT_EQ(plat.calls, c.from_platform ? 1 : 0) << c.cmdline;
      // Uses plat.calls to decide on the name check, so it belongs after the set-up and before the
      // next reset.
      expect_banks(c.banks, c.cmdline);
    }
}

// The cap holds for the sum of the ranges, not for each. The first range takes all 256 MiB,
// 0x40000000 to 0x4fffffff, so nothing is left for the second and it is dropped whole.
TEST_F(Mem_fixture, maxmem_caps_the_mem_ranges)
{
  Exact line("primeload -maxmem=256 -mem=512M@1G -mem=16M@0x70000000");
  // The cap has to be in the lists before any range is entered, as it is applied while
  // setup_memory_map() adds them.
  setup_region_lists(get_memory_max_size(line.get()));
  EXPECT_EQ(output_of([&] { setup_memory_map(line.get()); }),
            "  Limiting 'RAM' region   [ 40000000,  5fffffff] { 20000000} to "
            "  [ 40000000,  4fffffff] { 10000000} due to 256 MB size limit\n"
            "  Dropping 'RAM' region   [ 70000000,  70ffffff] {  1000000} due to 256 MB size limit\n");
  auto got = banks();
  // Guards the access to got[0] below, which would be out of bounds if both ranges had been
  // dropped.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].e, 0x4fffffffu);
}

// The first range ends at 0x40ffffff and the second, starting at 0x40800000, lies inside it.
// Overlapping ranges are neither merged nor skipped.
TEST_F(Mem_fixture, overlapping_mem_ranges_stop_the_boot)
{
  setup_region_lists(None);
  Exact line("primeload -mem=16M@1G -mem=1M@0x40800000");
  EXPECT_PANIC(setup_memory_map(line.get()), "region overlap");
}

/// RAM from a small device tree, as the QEMU virt platform takes it.
class Tree_platform : public Inert_platform
{
public:
  // Has to be initialised with the address of a tree before setup_memory_map() runs.
  Dt dt;
  void setup_memory_map() override { dt.setup_memory(); }
};

// Whatever leaves the RAM list empty has to end in a panic whose text names the source that was
// used. When well-formed "-mem=" ranges were all dropped by the limits, the device tree is not
// tried instead, although in that row it holds a usable bank.
TEST(No_ram, stops_at_once_and_says_where_the_loader_looked)
{
  std::string const from_tree
    = "No RAM found: no usable RAM in the device tree's memory nodes "
      "(device_type = \"memory\").\n"
      "  \"-mem=SIZE@START\" on the loader's command line gives RAM.\n";
  struct Case
  {
    // Shown by SCOPED_TRACE with every failure of the row.
    char const *what;
    char const *cmdline;
    char const *device_type;   ///< of the one memory node
    char const *status;
    std::string out;           ///< then the fatal path
  } const cases[] = {
    { "a memory node without device_type", "primeload", nullptr, nullptr, from_tree },
    { "the memory node disabled", "primeload", "memory", "disabled", from_tree },
    { "the tree's RAM capped to nothing", "primeload -maxmem=0", "memory", nullptr,
      "  Dropping 'RAM' region   [ 40000000,  47ffffff] {  8000000} due to 0 MB size limit\n"
      + from_tree },
    { "every -mem= range dropped", "primeload -mem=16M@0xbe000000", "memory", nullptr,
      "  Dropping 'RAM' region   [ be000000,  beffffff] {  1000000} due to 3024 MB address limit\n"
      "No RAM found: every \"-mem=\" range was dropped (see above).\n" },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Fdt_builder b;
      // One cell each for address and size, so the "reg" below is a plain pair of start and
      // length.
      b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
         .begin("memory@40000000");
      // A null leaves the property out of the node altogether, which is not the same as an empty
      // one.
      if (c.device_type)
        b.str("device_type", c.device_type);
      if (c.status)
        b.str("status", c.status);
      // 128 MiB from 0x40000000 to 0x47ffffff, the range that the "-maxmem=0" row reports as
      // dropped. The first end() closes the memory node, the second the root.
      b.cells("reg", {0x40000000, 0x8000000}).end().end();
      // Declared before the platform and kept to the end of the row, so the tree's address stays
      // valid while its memory nodes are read.
      Fdt_in_ram tree(b.finish());

      Tree_platform plat;
      plat.dt.init(tree.addr());
      // Stands before the platform pointer is changed: a failed assertion returns from the test at
      // once and would skip the line that restores it.
      ASSERT_TRUE(plat.dt.have_fdt());
      Platform_base *saved = Platform_base::platform;
      Platform_base::platform = &plat;

      Exact line(c.cmdline);
      setup_region_lists(get_memory_max_size(line.get()), 0xBD000000);   // virt's RAM limit
      // The panic is caught here, so that the platform pointer can be put back before plat goes
      // out of scope at the end of the row.
      auto r = catch_panic([&] { setup_memory_map(line.get()); });
      Platform_base::platform = saved;

      EXPECT_TRUE(r.panicked);
      // Compares just the beginning, because the fatal path prints more after the message.
      EXPECT_EQ(r.output.substr(0, c.out.size()), c.out);
      // The dropped ranges must not be left in the list in any form.
      EXPECT_EQ(ram.begin(), ram.end());
    }
}

/* ------------------------------------------------------------- -modaddr */

TEST(Options, modaddr_table)
{
  // start is the module address before the call, result the one after it.
  struct Case { char const *cmdline; kx_umword_t start, result; char const *out; };
  // The option's number is added to the RAM base and then rounded up to 4 KiB: 0x2000001 +
  // 0x40000000 = 0x42000001 gives 0x42001000. 0xBFFFF000 lands on 0xfffff000, the last page, and
  // stays. One byte more would round up to 2^32, so the option is ignored and the start address
  // kept. An empty value is not ignored: it reads as 0 and moves the modules to the RAM base.
  Case const cases[] = {
    { "primeload -modaddr 0x01100000",  0x41100000, 0x41100000, "" },
    { "primeload -modaddr=0x01100000",  0x41100000, 0x41100000, "" },
    { "primeload -modaddr=0x2000001",   0x41100000, 0x42001000, "" },
    { "primeload -modaddr 16777216",    0x41100000, 0x41000000, "" },
    { "primeload -modaddr 0xBFFFF000",  0x41100000, 0xfffff000, "" },
    // Without the option the address is only rounded up.
    { "primeload",                      0x41100000, 0x41100000, "" },
    { "primeload",                      0x41100001, 0x41101000, "" },
    { "primeload x-modaddr 0x1000",     0x41100000, 0x41100000, "" },
    // At the very end: no separator, an empty value, which reads as 0.
    { "primeload -modaddr",             0x41100000, 0x40000000,
      "  WARNING: loader option '-modaddr': no number (it takes a number such as 0x01100000); "
      "read as 0\n" },
    { "primeload -modaddr=",            0x41100000, 0x40000000,
      "  WARNING: loader option '-modaddr=': no number (it takes a number such as 0x01100000); "
      "read as 0\n" },
    // An address that would wrap when rounded up is refused.
    { "primeload -modaddr 0xBFFFF001",  0x41100000, 0x41100000,
      "  WARNING: ignoring '-modaddr 0xbffff001': the module address would wrap"
      " when rounded up to 4 KiB.\n" },
    { "primeload -modaddr 0xBFFFFFFE",  0x41100000, 0x41100000,
      "  WARNING: ignoring '-modaddr 0xbffffffe': the module address would wrap"
      " when rounded up to 4 KiB.\n" },
  };
  for (auto const &c : cases)
    {
      Exact line(c.cmdline);
      // parse_modaddr() changes the address in place, and it rounds it even when the option is
      // absent. Each row therefore needs a fresh copy.
      kx_umword_t a = c.start;
      EXPECT_EQ(output_of([&] { parse_modaddr(line.get(), &a, 0x40000000); }), c.out) << c.cmdline;
      EXPECT_EQ(a, c.result) << std::hex << c.cmdline << " gave " << a;
    }
}

TEST(Options, modaddr_counts_from_the_boards_ram_base)
{
  // The Pi 2's RAM starts at 0: the number is the address itself.
  struct Case { char const *cmdline; kx_umword_t ram_base, result; };
  // The first two rows give the same number with two bases and differ by exactly the base.
  // 0xBFFFF000 from base 0 is far below the end of the address space, so it passes without a
  // warning.
  Case const cases[] = {
    { "primeload -modaddr 0x01100000", 0x00000000, 0x01100000 },
    { "primeload -modaddr 0x01100000", 0x40000000, 0x41100000 },
    { "primeload -modaddr 0x2000001",  0x00000000, 0x02001000 },
    { "primeload -modaddr 0xBFFFF000", 0x00000000, 0xbffff000 },
  };
  for (auto const &c : cases)
    {
      Exact line(c.cmdline);
      kx_umword_t a = 0x01100000;
      EXPECT_EQ(output_of([&] { parse_modaddr(line.get(), &a, c.ram_base); }), "") << c.cmdline;
      EXPECT_EQ(a, c.result) << std::hex << c.cmdline << " from " << c.ram_base;
    }
}

// These stop the boot, while an address that merely wraps on rounding is ignored with a warning.
TEST(Options, modaddr_beyond_the_address_space_stops_the_boot)
{
  struct Case { char const *cmdline; char const *msg; };
  // With the base 0x40000000, 0xC0000000 gives 2^32, just past 32 bits. 0xBFFFFFFF gives
  // 0xffffffff, which is refused as well, so 0xBFFFFFFE in the table above is the largest number
  // that gets the milder warning. 0x100000000 and -1 both read as all ones, and the message shows
  // that value instead of the text typed.
  Case const cases[] = {
    { "primeload -modaddr 0xC0000000",  "Bogus '-modaddr 0xc0000000' parameter\n" },
    { "primeload -modaddr 0xBFFFFFFF",  "Bogus '-modaddr 0xbfffffff' parameter\n" },
    { "primeload -modaddr=0x100000000", "Bogus '-modaddr 0xffffffff' parameter\n" },
    { "primeload -modaddr -1",          "Bogus '-modaddr 0xffffffff' parameter\n" },
  };
  for (auto const &c : cases)
    {
      Exact line(c.cmdline);
      kx_umword_t a = 0x41100000;
      auto r = catch_panic([&] { parse_modaddr(line.get(), &a, 0x40000000); });
      EXPECT_TRUE(r.panicked) << c.cmdline;
      // Only the start is compared, as more output follows in the fatal path. substr() accepts a
      // shorter output too, which then simply differs.
      EXPECT_EQ(r.output.substr(0, strlen(c.msg)), c.msg) << c.cmdline;
    }
}

/* ----------------------------------------------------------- -presetmem= */

TEST(Options, presetmem_table)
{
  // out defaults to the empty string, so rows that print nothing leave it off.
  struct Case { char const *cmdline; bool present; kx_uint8_t value; char const *out = ""; };
  // The number is read with its base taken from the prefix and cut to its low 8 bits: 0x1AA gives
  // 0xaa, 256 gives 0, and 077 is octal. An empty value still counts as present, so it asks for a
  // preset with 0.
  Case const cases[] = {
    { "primeload -presetmem=0x1AA",     true,  0xaa },
    { "primeload -presetmem=0x55 -wait", true, 0x55 },
    { "primeload -presetmem=077",       true,  077 },
    { "primeload -presetmem=256",       true,  0 },
    { "primeload -presetmem=",          true,  0,
      "  WARNING: loader option '-presetmem=': no number (it takes a byte value such as "
      "0x55); read as 0, its low 8 bits used\n" },
    { "primeload -presetmem=0x5g",      true,  0x05,
      "  WARNING: loader option '-presetmem=0x5g': 'g' not understood (it takes a byte "
      "value such as 0x55); read as 5, its low 8 bits used\n" },
    { "primeload -presetmem=-1",        true,  0xff },
    { "primeload",                      false, 0x33 },   // untouched
    { "primeload x-presetmem=0x11",     false, 0x33 },
  };
  for (auto const &c : cases)
    {
      Exact line(c.cmdline);
      // No row with the option present expects 0x33, so it shows whether the value was left alone
      // when the option is absent.
      kx_uint8_t v = 0x33;
      bool present = false;
      EXPECT_EQ(output_of([&] { present = parse_presetmem(line.get(), &v); }), c.out) << c.cmdline;
      EXPECT_EQ(present, c.present) << c.cmdline;
      EXPECT_EQ(v, c.value) << c.cmdline;
    }
  kx_uint8_t v = 0x33;
  EXPECT_FALSE(parse_presetmem(nullptr, &v));
}

/* ---------------------------------------------------------- memory preset */

/// Address of the first byte in [b, e] that is not v, or -1.
long long first_other(SimRam const &m, kx_umword_t b, kx_umword_t e, kx_uint8_t v)
{
  // Points at the simulated byte for address b; the whole span must lie inside m.
  kx_uint8_t const *p = m.ptr(b);
  // Both ends are inclusive, so e must not be below b. For a single byte the memcmp() above the
  // loop gets length 0 and the first byte alone decides.
  size_t n = static_cast<size_t>(e - b) + 1;
  // All bytes equal v when the first does and each equals its successor.
  if (p[0] == v && memcmp(p, p + 1, n - 1) == 0)
    return -1;
  // Reached just when the quick comparison found a difference, to name the address. The sum is
  // formed in long long, so a 32-bit address is never mistaken for the -1 of a clean span.
  for (size_t i = 0; i < n; ++i)
    if (p[i] != v)
      return static_cast<long long>(b) + static_cast<long long>(i);
  return -1;
}

// fill_mem() works on the two global lists: it presets what is in ram and not covered by an entry
// of regions. The gaps before, between and after the used blocks each get one line of output and
// one fill.
TEST(Options, fill_mem_fills_exactly_the_free_ram)
{
  // 128 MiB of RAM with two used blocks, as the boot would see it.
  SimRam mem(0x40000000, 0x8000000, 0x55);
  setup_region_lists(None);
  ram.add(Region(0x40000000, 0x47ffffff, ".ram", Region::Ram));
  // Used blocks of different types are equally left alone.
  regions.add(Region(0x41000000, 0x41ffffff, ".primeload", Region::Boot));
  regions.add(Region(0x44000000, 0x44ffffff, ".mbi_rt", Region::Root, 7));

  EXPECT_EQ(output_of([] { fill_mem(0xaa); }),
            "Presetting memory         40000000 -         40ffffff to '0xaa'\n"
            "Presetting memory         42000000 -         43ffffff to '0xaa'\n"
            "Presetting memory         45000000 -         47ffffff to '0xaa'\n");

  struct Span { kx_umword_t b, e; kx_uint8_t v; };
  // The spans cover the whole 128 MiB without a hole, so a byte written outside the gaps is
  // noticed as well as one missed inside them.
  Span const spans[] = {
    { 0x40000000, 0x40ffffff, 0xaa }, { 0x41000000, 0x41ffffff, 0x55 },
    { 0x42000000, 0x43ffffff, 0xaa }, { 0x44000000, 0x44ffffff, 0x55 },
    { 0x45000000, 0x47ffffff, 0xaa },
  };
  for (auto const &s : spans)
    EXPECT_EQ(first_other(mem, s.b, s.e, s.v), -1)
      << std::hex << "[" << s.b << ", " << s.e << "] should hold " << unsigned(s.v);
}

TEST(Options, fill_mem_edges)
{
  // The simulated memory is one piece that also covers the hole, so a write into the hole changes
  // the 0x55 there instead of going unseen.
  SimRam mem(0x40000000, 0x10000, 0x55);
  setup_region_lists(None);
  // Two RAM entries with a hole between them that is not RAM.
  ram.add(Region(0x40000000, 0x40003fff, ".ram", Region::Ram));
  // Leaves 0x40004000 to 0x40007fff out of the RAM list.
  ram.add(Region(0x40008000, 0x4000ffff, ".ram", Region::Ram));
  // From below RAM into its first page; a touching neighbour; a one-byte
  // gap; one reaching out of the first entry into the second; one inside.
  regions.add(Region(0x3fff0000, 0x40000fff, ".a", Region::Boot));
  // Starts right behind ".a", so the gap between them is empty: no fill and no line of output, not
  // one with its end below its begin.
  regions.add(Region(0x40001000, 0x40001fff, ".b", Region::Boot));
  // Begins one byte after the page boundary, which leaves the single byte 0x40002000 free.
  // Inclusive ends make that a range with equal begin and end.
  regions.add(Region(0x40002001, 0x40002fff, ".c", Region::Boot));
  // Ends the last gap of the first RAM entry at 0x400037ff and also delays the first gap of the
  // second entry from 0x40008000 to 0x40009000. One used block thus has to be honoured in both
  // entries.
  regions.add(Region(0x40003800, 0x40008fff, ".d", Region::Boot));
  regions.add(Region(0x4000f000, 0x4000f0ff, ".e", Region::Boot));

  EXPECT_EQ(output_of([] { fill_mem(0xaa); }),
            "Presetting memory         40002000 -         40002000 to '0xaa'\n"
            "Presetting memory         40003000 -         400037ff to '0xaa'\n"
            "Presetting memory         40009000 -         4000efff to '0xaa'\n"
            "Presetting memory         4000f100 -         4000ffff to '0xaa'\n");

  struct Span { kx_umword_t b, e; kx_uint8_t v; };
  // The span from 0x40003800 to 0x40008fff holds all of ".d" and with it the hole between the RAM
  // entries.
  Span const spans[] = {
    { 0x40000000, 0x40001fff, 0x55 }, { 0x40002000, 0x40002000, 0xaa },
    { 0x40002001, 0x40002fff, 0x55 }, { 0x40003000, 0x400037ff, 0xaa },
    { 0x40003800, 0x40008fff, 0x55 }, { 0x40009000, 0x4000efff, 0xaa },
    { 0x4000f000, 0x4000f0ff, 0x55 }, { 0x4000f100, 0x4000ffff, 0xaa },
  };
  for (auto const &s : spans)
    EXPECT_EQ(first_other(mem, s.b, s.e, s.v), -1)
      << std::hex << "[" << s.b << ", " << s.e << "] should hold " << unsigned(s.v);
}

TEST(Options, fill_mem_never_writes_entries_added_with_overlaps)
{
  // As the boot records them: the loader's image, then ".cpu_boot" inside
  // it (overlaps allowed), and a reservation at the start of the device
  // tree blob. The list holds them by begin, the larger of equal begins
  // first.
  SimRam mem(0x40000000, 0x20000, 0x55);
  setup_region_lists(None);
  ram.add(Region(0x40000000, 0x4001ffff, ".ram", Region::Ram));
  regions.add(Region(0x40004000, 0x40007fff, ".primeload", Region::Boot));
  regions.add(Region(0x40010000, 0x40013fff, ".dtb", Region::Root));
  // The true allows the overlap with ".primeload", which otherwise stops the boot.
  regions.add(Region(0x40004210, 0x4000427b, ".cpu_boot", Region::Root), true);
  regions.add(Region(0x40010000, 0x40010fff, ".memreserve", Region::Arch), true);
  std::vector<std::string> order;
  for (Region const &r : regions)
    order.push_back(r.name());
  // The order matters for the fill: ".cpu_boot" comes after ".primeload" but ends earlier, at
  // 0x4000427b against 0x40007fff. Taking the end of the latest entry as the start of the next gap
  // would overwrite the image from 0x4000427c on, so the furthest end seen so far has to count.
  ASSERT_EQ(order, (std::vector<std::string>{".primeload", ".cpu_boot", ".dtb", ".memreserve"}));

  EXPECT_EQ(output_of([] { fill_mem(0xaa); }),
            "Presetting memory         40000000 -         40003fff to '0xaa'\n"
            "Presetting memory         40008000 -         4000ffff to '0xaa'\n"
            "Presetting memory         40014000 -         4001ffff to '0xaa'\n");
  // Checks each outer block whole, including the part behind the smaller entry inside it.
  EXPECT_EQ(first_other(mem, 0x40004000, 0x40007fff, 0x55), -1);
  EXPECT_EQ(first_other(mem, 0x40010000, 0x40013fff, 0x55), -1);
}

TEST(Options, fill_mem_with_nothing_used_fills_each_ram_entry)
{
  SimRam mem(0x40000000, 0x3000, 0x55);
  // Empties both lists; nothing is added to the used ones, so each RAM entry is one gap from begin
  // to end.
  setup_region_lists(None);
  ram.add(Region(0x40000000, 0x40000fff, ".ram", Region::Ram));
  ram.add(Region(0x40002000, 0x40002fff, ".ram", Region::Ram));
  EXPECT_EQ(output_of([] { fill_mem(0); }),
            "Presetting memory         40000000 -         40000fff to '0x0'\n"
            "Presetting memory         40002000 -         40002fff to '0x0'\n");
  EXPECT_EQ(first_other(mem, 0x40000000, 0x40000fff, 0), -1);
  // The page between the two entries is no RAM and keeps its old bytes, although nothing is
  // recorded as using it.
  EXPECT_EQ(first_other(mem, 0x40001000, 0x40001fff, 0x55), -1);
  EXPECT_EQ(first_other(mem, 0x40002000, 0x40002fff, 0), -1);
}

TEST(Options, verbose_memset_bounds)
{
  SimRam mem(0x40000000, 0x1000, 0x55);
  // Equal begin and end mean one byte, not none; the neighbours on both sides are checked below.
  EXPECT_EQ(output_of([] { verbose_memset(0x40000010, 0x40000010, 0x7); }),
            "Presetting memory         40000010 -         40000010 to '0x7'\n");
  EXPECT_EQ(first_other(mem, 0x40000000, 0x4000000f, 0x55), -1);
  EXPECT_EQ(*mem.ptr(0x40000010), 0x7);
  EXPECT_EQ(first_other(mem, 0x40000011, 0x40000fff, 0x55), -1);

  // The expected text includes the function's signature, so a change to its parameter types or to
  // the asserted expression has to be made here too.
  EXPECT_PANIC(verbose_memset(0x40000011, 0x40000010, 0x7),
               "void verbose_memset(long unsigned int, long unsigned int, kx_uint8_t): "
               "Assertion `begin <= end' failed.\n");
  // The refused call wrote nothing.
  EXPECT_EQ(first_other(mem, 0x40000011, 0x40000fff, 0x55), -1);
}

}

/* ------------------------------------------------- bootargs and warnings */

namespace {

/// A bootargs text of n bytes: words "wNNN" of five characters with a blank
/// after each (the last one's blank dropped).
std::string words_of(size_t n)
{
  // n must be at least 1, since back() below needs a character to look at.
  std::string s;
  for (unsigned i = 0; s.size() < n; ++i)
    {
      char w[8];
      // Exactly five characters each time: the remainder keeps the number to three digits, so w
      // has room to spare for the NUL.
      snprintf(w, sizeof(w), "w%03u ", i % 1000);
      s += w;
    }
  // The loop may overshoot by up to four characters; the cut can leave a short last word, such as
  // "w000 w" for n = 6.
  s.resize(n);
  // A blank at the end would make the last word end before n. Replacing it keeps the length: n = 5
  // gives "w000x".
  if (s.back() == ' ')
    s.back() = 'x';
  return s;
}

}

// What the look-ups see once the firmware's bootargs are merged in front
// of the image's line: the string searched, the kernel's words, the
// warnings after the banner, and the first-occurrence look-ups.
TEST(Cmdline, bootargs_table)
{
  // One row follows a pair of texts through merging, warning and two of the value look-ups.
  struct Case
  {
    char const *bootargs;    // null: the tree has none
    char const *image;
    char const *line;        // what the look-ups search
    char const *kernel;      // the words after the marker (null: none)
    char const *out;         // warn_loader_cmdline()
    kx_uint64_t maxmem;
    kx_umword_t modaddr;     // from 0x41100000, RAM base 0x40000000
  };
  // A known option is matched by its beginning, so "-waitkey" and "-noserialx" pass without a
  // warning, while "-Wait" fails on its capital. Options taking "=" need it as part of the match:
  // "-maxmemory=1" is unknown, and "-maxmem 64" sets no cap. Words after "+kernel" neither reach
  // the look-ups nor cause warnings, and runs of blanks around them are dropped.
  Case const cases[] = {
    // No bootargs (or none the loader reads): the image's line as today.
    { nullptr, "primeload -maxmem=256", "primeload -maxmem=256", nullptr, "",
      256ULL << 20, 0x41100000 },
    { "", "primeload", "primeload", nullptr, "", None, 0x41100000 },
    { "  \t ", "primeload", "primeload", nullptr, "", None, 0x41100000 },
    // A bootargs written for Linux changes nothing and says nothing.
    { "console=ttyS0,115200 root=/dev/mmcblk0p2 rw", "primeload -modaddr 0x01100000",
      "console=ttyS0,115200 root=/dev/mmcblk0p2 rw primeload -modaddr 0x01100000", nullptr, "",
      None, 0x41100000 },
    // Linux's "--" and init's words after it: not checked.
    { "console=ttyS0 -- -s single", "primeload",
      "console=ttyS0 -- -s single primeload", nullptr, "", None, 0x41100000 },
    // Bootargs come first: the first occurrence wins.
    { "-maxmem=128 -modaddr 0x2000000", "primeload -maxmem=256 -modaddr 0x01100000",
      "-maxmem=128 -modaddr 0x2000000 primeload -maxmem=256 -modaddr 0x01100000", nullptr, "",
      128ULL << 20, 0x42000000 },
    // The marker: what follows is the kernel's, not the loader's.
    { "-maxmem=64 +kernel -maxmem=32 -kmemsize=64", "primeload",
      "-maxmem=64 primeload", "-maxmem=32 -kmemsize=64", "", 64ULL << 20, 0x41100000 },
    { "+kernel   -wait  ", "primeload", "primeload", "-wait", "", None, 0x41100000 },
    { "-maxmem=64 +kernel", "primeload", "-maxmem=64 primeload", nullptr, "",
      64ULL << 20, 0x41100000 },
    // Only the whole word is the marker.
    { "+kernelx -x", "primeload", "+kernelx -x primeload", nullptr,
      "  WARNING: unknown loader option '-x' (ignored)\n", None, 0x41100000 },
    // Words nobody knows, from either part; the matching rule decides.
    { "-verfy -waitkey -noserialx", "primeload -Wait -quiet",
      "-verfy -waitkey -noserialx primeload -Wait -quiet", nullptr,
      "  WARNING: unknown loader option '-verfy' (ignored)\n"
      "  WARNING: unknown loader option '-Wait' (ignored)\n", None, 0x41100000 },
    { "--wait -", "primeload", "--wait - primeload", nullptr,
      "  WARNING: unknown loader option '--wait' (ignored)\n"
      "  WARNING: unknown loader option '-' (ignored)\n", None, 0x41100000 },
    // A value after a blank where it must follow '='.
    { "-maxmem 64 -mem 64M@0x40000000", "primeload -presetmem 0x55",
      "-maxmem 64 -mem 64M@0x40000000 primeload -presetmem 0x55", nullptr,
      "  WARNING: loader option '-maxmem': the value must follow '=' ('-maxmem=...'), not a blank; ignored\n"
      "  WARNING: loader option '-mem': the value must follow '=' ('-mem=...'), not a blank; ignored\n"
      "  WARNING: loader option '-presetmem': the value must follow '=' ('-presetmem=...'), not a blank; ignored\n",
      None, 0x41100000 },
    { "-maxmemory=1", "primeload", "-maxmemory=1 primeload", nullptr,
      "  WARNING: unknown loader option '-maxmemory=1' (ignored)\n", None, 0x41100000 },
  };
  for (auto const &c : cases)
    {
      // Held by pointer because a tree without bootargs is passed as null, which an Exact cannot
      // represent.
      std::unique_ptr<Exact> ba(c.bootargs ? new Exact(c.bootargs) : nullptr);
      Exact image(c.image);
      // The merged line is kept in static storage that warn_loader_cmdline() reads without an
      // argument. All checks of a row therefore have to come before the next merge.
      Loader_cmdline const &l = merge_cmdline(ba ? ba->get() : nullptr, image.get());
      std::string const what = std::string("bootargs \"") + (c.bootargs ? c.bootargs : "(none)")
                               + "\" image \"" + c.image + '"';
      EXPECT_STREQ(l.line, c.line) << what;
      // The image's text has to be the tail of the merged line, reached by a pointer into the same
      // buffer and not a copy.
      EXPECT_STREQ(l.image_part, l.line + strlen(l.line) - strlen(c.image)) << what;
      // Also right for rows without kernel words: EXPECT_STREQ takes two nulls as equal, and a
      // null and an empty string as different.
      EXPECT_STREQ(l.kernel_args, c.kernel) << what;
      EXPECT_EQ(output_of([] { warn_loader_cmdline(); }), c.out) << what;
      EXPECT_EQ(output_of([&] { EXPECT_EQ(get_memory_max_size(l.line), c.maxmem) << what; }), "");
      kx_umword_t a = 0x41100000;
      // The output is caught and left unchecked; just the address matters here.
      output_of([&] { parse_modaddr(l.line, &a, 0x40000000); });
      EXPECT_EQ(a, c.modaddr) << what;
      // The expected answer is worked out from the row's bootargs by a plain text search;
      // "-noserialx" counts, by the same rule of matching the beginning.
      EXPECT_EQ(check_arg(l.line, "-noserial") != nullptr,
                c.bootargs && strstr(c.bootargs, "-noserial") != nullptr) << what;
    }
  // Merges an empty line, so that no bootargs or pending warnings of the last row stay behind for
  // later tests.
  merge_cmdline(nullptr, "");
}

// Bootargs that do not fit the static buffer are cut before the first word
// that does not; the image's line is never cut. The kernel's words likewise.
TEST(Cmdline, long_bootargs_are_cut_at_a_word_boundary)
{
  std::string const image = "primeload -maxmem=256";
  // Room for the bootargs: the buffer less the image's line, a blank, a NUL.
  size_t const room = Loader_cmdline_size - image.size() - 2;
  // Lengths on both sides of the limit. The image's line has 21 characters, so with a buffer of
  // 1024 the room is 1001. The last word added below makes every one of these texts too long.
  for (size_t n : { room - 1, room, room + 1, room + 3, size_t(4000) })
    {
      std::string const ba = words_of(n) + " -noserial";
      Exact bootargs(ba.c_str());
      Loader_cmdline const &l = merge_cmdline(bootargs.get(), image.c_str());
      size_t const len = strlen(l.line);
      EXPECT_LT(len, size_t(Loader_cmdline_size)) << n;
      ASSERT_GE(len, image.size()) << n;
      EXPECT_EQ(std::string(l.image_part), image) << n;
      // The character before image_part is the blank that joins the two parts, so it is left out
      // of what was kept.
      std::string const kept(l.line, l.image_part - 1);
      EXPECT_EQ(ba.compare(0, kept.size(), kept), 0) << n;
      // In the original text a blank has to follow the kept part. That index exists, as at least
      // the last word was cut off.
      EXPECT_TRUE(ba[kept.size()] == ' ') << n << ": cut inside a word";
      EXPECT_EQ(check_arg(l.line, "-noserial"), nullptr) << n;
      // The warning names the first word dropped and counts the bytes after the blank at the cut.
      // For n = 1001 all 1001 are kept of 1011, so the word is "-noserial" and 1011 - 1001 - 1 = 9
      // bytes are not read. When that word is the last, find() gives npos and substr() runs to the
      // end of the text.
      EXPECT_EQ(output_of([] { warn_loader_cmdline(); }),
                "  WARNING: /chosen/bootargs do not fit the loader's command line (1024 bytes): "
                "cut before '" + ba.substr(kept.size() + 1, ba.find(' ', kept.size() + 1)
                                                             - kept.size() - 1)
                + "', " + std::to_string(ba.size() - kept.size() - 1) + " bytes not read\n")
        << n;
    }

  // What fits exactly is not cut.
  std::string const fits = words_of(room);
  Exact exact(fits.c_str());
  // 1001 characters of bootargs, a blank and 21 of the image make 1023, and the NUL fills the
  // buffer.
  EXPECT_EQ(strlen(merge_cmdline(exact.get(), image.c_str()).line), size_t(Loader_cmdline_size - 1));
  EXPECT_EQ(output_of([] { warn_loader_cmdline(); }), "");

  // The kernel's words have a buffer and a limit of their own, so overflowing it leaves the
  // loader's line whole.
  std::string const kern = "+kernel " + words_of(Kernel_args_size + 10);
  Exact kb(kern.c_str());
  Loader_cmdline const &k = merge_cmdline(kb.get(), image.c_str());
  EXPECT_STREQ(k.line, image.c_str());
  ASSERT_NE(k.kernel_args, nullptr);
  EXPECT_LT(strlen(k.kernel_args), size_t(Kernel_args_size));
  // The words start at offset 8, behind "+kernel ", and what was kept has to be an unchanged
  // beginning of them.
  EXPECT_EQ(kern.compare(8, strlen(k.kernel_args), k.kernel_args), 0);
  // rfind() with position 0 can match at the very start alone, so this tests for a prefix. The
  // word and the byte count that follow are left open.
  EXPECT_EQ(output_of([] { warn_loader_cmdline(); }).rfind(
              "  WARNING: the kernel's words after '+kernel' do not fit (512 bytes): cut before '", 0),
            0u);
  merge_cmdline(nullptr, "");
}

// Where the bootargs hold a "-mem=", the image's are not used (every
// occurrence is entered, so both sets would be otherwise).
TEST_F(Mem_fixture, bootargs_mem_replaces_the_images)
{
  struct Case { char const *bootargs, *image; std::vector<Bank> banks; bool from_platform; };
  // What decides is whether the loader's part of the bootargs holds a "-mem=", not whether it is
  // usable. With "-mem=16M" the image's good range is still passed over and the platform is asked.
  // A "-mem=" after "+kernel" is the kernel's and gives the loader no RAM.
  Case const cases[] = {
    { "-mem=16M@1G", "primeload -mem=16M@0x50000000", {{0x40000000, 0x40ffffff}}, false },
    { "root=/dev/sda", "primeload -mem=16M@0x50000000", {{0x50000000, 0x50ffffff}}, false },
    { "-mem=16M@1G -mem=16M@0x60000000", "primeload -mem=16M@0x50000000",
      {{0x40000000, 0x40ffffff}, {0x60000000, 0x60ffffff}}, false },
    // An ill-formed one still counts as the bootargs' own.
    { "-mem=16M", "primeload -mem=16M@0x50000000", {{0x40000000, 0x47ffffff}}, true },
    { "+kernel -mem=16M@1G", "primeload", {{0x40000000, 0x47ffffff}}, true },
  };
  for (auto const &c : cases)
    {
      setup_region_lists(None, 0xBD000000);
      plat.calls = 0;
      Exact ba(c.bootargs), image(c.image);
      Loader_cmdline const &l = merge_cmdline(ba.get(), image.get());
      // mem_end comes from the merge and goes with its line: it bounds the "-mem=" ranges taken
      // from it. In the first row the line also holds the image's range at 0x50000000, which must
      // not be entered.
      output_of([&] { setup_memory_map(l.line, l.mem_end); });
      EXPECT_EQ(plat.calls, c.from_platform ? 1 : 0) << c.bootargs;
      expect_banks(c.banks, c.bootargs);
    }
  // Clears the static command line again, as the other tests of merged lines do.
  merge_cmdline(nullptr, "");
}

TEST(Options, module_address_in_no_ram_range_is_said)
{
  setup_region_lists(None, 0xBD000000);
  // One bank of 1 GiB whose last byte is 0x7fffffff, so 0x80000000 is the first address outside
  // it.
  ram.add(Region(0x40000000, 0x7fffffff, ".ram", Region::Ram));
  struct Case { char const *cmdline; kx_umword_t mod_addr; char const *out; };
  // The second part of the warning needs a "-modaddr" on the line, since it explains the sum:
  // 0x42000000 + 0x40000000 = 0x82000000. It quotes the option with the separator used, blank or
  // "=", and stops before the next word.
  Case const cases[] = {
    { "primeload", 0x41100000, "" },
    { "primeload -modaddr 0x01100000", 0x41100000, "" },
    { "primeload -modaddr 0x42000000", 0x82000000,
      "  WARNING: module address 82000000 lies in no RAM range\n"
      "  WARNING: '-modaddr' counts from the board's RAM base 40000000: "
      "'-modaddr 0x42000000' asks for 82000000\n" },
    { "primeload -modaddr=0x42000000 -wait", 0x82000000,
      "  WARNING: module address 82000000 lies in no RAM range\n"
      "  WARNING: '-modaddr' counts from the board's RAM base 40000000: "
      "'-modaddr=0x42000000' asks for 82000000\n" },
    { "primeload", 0x80000000, "  WARNING: module address 80000000 lies in no RAM range\n" },
  };
  for (auto const &c : cases)
    {
      Exact line(c.cmdline);
      // The address is passed in ready-made and not computed from the line, which serves just for
      // the wording of the warning.
      EXPECT_EQ(output_of([&] { warn_mod_addr_outside_ram(line.get(), c.mod_addr, 0x40000000); }),
                c.out) << c.cmdline;
    }
}
