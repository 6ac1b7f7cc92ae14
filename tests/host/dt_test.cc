// The device tree view: blob checks, properties, cell counts and the
// translation of "reg" entries through the "ranges" of enclosing buses.
#include <gtest/gtest.h>

#include <primeload/dt.h>

#include <string>
#include <vector>

#include "fdt_builder.h"
#include "panic_catcher.h"
#include "param_name.h"

namespace {

// Keeps the blob's RAM copy, the expected strings and the opened Dt alive together. The member
// order matters: ram and expected are built before dt and destroyed after it, and Dt::fdt() points
// straight into that RAM. Pointers a test gets from dt therefore stay good only as long as its
// Tree.
struct Tree
{
  explicit Tree(Fdt_builder &b) : ram(b.finish()) { dt.init(ram.addr()); }
  /// The same with the compatible strings expected (Dt::expect_compatibles()).
  Tree(std::vector<uint8_t> const &blob, std::string const &expected)
  : ram(blob), expected(expected)
  {
    // The argument has the same name as the member, and callers pass temporaries such as the
    // result of list_of(). Going through this-> hands over the member's characters, which last as
    // long as dt. The strings must be given before init(), because the walk made while opening the
    // tree is what looks for them.
    dt.expect_compatibles(this->expected.c_str());
    dt.init(ram.addr());
  }

  Dt::Node node(char const *path) const { return dt.node_by_path(path); }

  Fdt_in_ram ram;
  std::string expected;
  Dt dt;
};

/// The strings as a list for Dt::expect_compatibles(): each with its NUL.
std::string list_of(std::vector<char const *> const &strings)
{
  // std::string holds the embedded NULs, so { "a", "bc" } becomes the five bytes a, NUL, b, c,
  // NUL. When the result is passed on with c_str(), the string's own terminator follows as one
  // more NUL directly after the last entry.
  std::string l;
  for (char const *s : strings)
    l.append(s, strlen(s) + 1);
  return l;
}

// ---------------------------------------------------------------- "reg"

/// Root (1/1 cells) -> bus "soc" -> device "dev".
struct Reg_case
{
  char const *what;
  // One entry is the child address in bus_addr_cells cells, then one cell of parent address and
  // one of size, since the root uses 1/1. That makes three cells with a one-cell bus and five with
  // a three-cell bus.
  std::vector<uint32_t> ranges;     // cells of the bus's "ranges"
  // Separate from the vector because an empty "ranges" and a missing one differ: the first passes
  // addresses on unchanged, the second makes the bus's children unreachable.
  bool has_ranges;
  uint32_t bus_addr_cells;
  // An empty vector leaves the property out altogether; reg_tree() has no way to give a "reg" of
  // length zero.
  std::vector<uint32_t> reg;        // cells of the device's "reg"
  bool ok;
  // Compared only when ok is true. In failing rows the test checks instead that the caller's
  // variables kept their values.
  uint64_t addr, size;
  char const *output;
};

// A window matches only if the whole entry fits: 0xffff0 + 0x10 = 0x100000 just fits, 0xffff0 +
// 0x11 does not. A match gives address - child base + parent base, so 0x8010 in the second window
// becomes 0x10 + 0x3000000. In the "first matching" row 0x1800 lies past the first window's 0x1000
// bytes, and the second one gives 0x2001800. Keep the first row in place, since another test takes
// it by index.
Reg_case const reg_cases[] = {
  { "inside the window", { 0x0, 0x4000000, 0x100000 }, true, 1,
    { 0x100, 0x10 }, true, 0x4000100, 0x10, "" },
  { "ends exactly at the window's end", { 0x0, 0x4000000, 0x100000 }, true, 1,
    { 0xffff0, 0x10 }, true, 0x40ffff0, 0x10, "" },
  { "one byte past the window", { 0x0, 0x4000000, 0x100000 }, true, 1,
    { 0xffff0, 0x11 }, false, 0, 0, "" },
  { "below the window", { 0x1000, 0x4000000, 0x1000 }, true, 1,
    { 0xff0, 0x10 }, false, 0, 0, "" },
  { "the first matching window wins", { 0x0, 0x1000000, 0x1000, 0x0, 0x2000000, 0x2000 }, true, 1,
    { 0x1800, 0x10 }, true, 0x2001800, 0x10, "" },
  { "second window", { 0x0, 0x1000000, 0x1000, 0x8000, 0x3000000, 0x1000 }, true, 1,
    { 0x8010, 0x10 }, true, 0x3000010, 0x10, "" },
  { "empty ranges: unchanged", {}, true, 1,
    { 0x100, 0x10 }, true, 0x100, 0x10, "" },
  { "no ranges: not mapped", {}, false, 1,
    { 0x100, 0x10 }, false, 0, 0, "" },
  { "ranges not a whole number of entries", { 0x0, 0x4000000, 0x100000, 0x0 }, true, 1,
    { 0x100, 0x10 }, false, 0, 0, "DT[soc]: Unexpected ranges property size.\n" },
  { "three address cells on the bus", { 0x0, 0x0, 0x0, 0x4000000, 0x100000 }, true, 3,
    { 0x0, 0x0, 0x100, 0x10 }, false, 0, 0,
    "DT[soc]: Unsupported value for address/size cells: 3/1\n" },
  { "reg not a whole number of entries", { 0x0, 0x4000000, 0x100000 }, true, 1,
    { 0x100, 0x10, 0x200 }, false, 0, 0, "" },
  { "no reg", { 0x0, 0x4000000, 0x100000 }, true, 1,
    {}, false, 0, 0, "" },
};

// Both parameterised tests below run over the same table, so each row checks translation twice:
// once with the node finding its own parents and once with the lineage handed out by a walk.
class Reg_test : public ::testing::TestWithParam<Reg_case> {};

// Builds the tree for one row. The bus's "#address-cells" sets the width of the child addresses in
// its own "ranges" and also of the addresses in the device's "reg", which is why a single number
// in the row covers both. Cells are turned big-endian first, as a device tree stores them, and the
// lengths are in bytes.
Fdt_builder reg_tree(Reg_case const &c)
{
  Fdt_builder b;
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
     .begin("soc").cells("#address-cells", {c.bus_addr_cells}).cells("#size-cells", {1});
  // Tests the flag and not the vector's size, so that a row with has_ranges and no cells yields a
  // present property of length zero.
  if (c.has_ranges)
    {
      std::vector<fdt32_t> be;
      for (uint32_t v : c.ranges)
        be.push_back(cpu_to_fdt32(v));
      b.raw("ranges", be.data(), be.size() * 4);
    }
  b.begin("dev");
  if (!c.reg.empty())
    {
      std::vector<fdt32_t> be;
      for (uint32_t v : c.reg)
        be.push_back(cpu_to_fdt32(v));
      b.raw("reg", be.data(), be.size() * 4);
    }
  b.end().end().end();
  return b;
}

TEST_P(Reg_test, get_reg_and_for_each_reg)
{
  Reg_case const &c = GetParam();
  Fdt_builder b = reg_tree(c);
  Tree t(b);
  Dt::Node dev = t.node("/soc/dev");
  ASSERT_TRUE(dev.is_valid());

  // Two different marker values, neither of them an expected result, so that a failing get_reg()
  // that writes to either variable is noticed.
  uint64_t addr = 0x5a5a, size = 0xa5a5;
  bool ok = false;
  std::string out = output_of([&] { ok = dev.get_reg(0, &addr, &size); });
  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(out, c.output);
  if (c.ok)
    {
      EXPECT_EQ(addr, c.addr);
      EXPECT_EQ(size, c.size);
    }
  else
    {
      EXPECT_EQ(addr, 0x5a5au);   // nothing written on failure
      EXPECT_EQ(size, 0xa5a5u);
    }

  // for_each_reg() has to agree with get_reg() on the single entry: the same pair when it
  // translates, no call at all when it does not. What it prints is dropped here; the lineage test
  // below compares that output.
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  output_of([&] { dev.for_each_reg([&](uint64_t a, uint64_t s) { seen.push_back({a, s}); }); });
  if (c.ok)
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{ { c.addr, c.size } }));
  else
    EXPECT_TRUE(seen.empty());
}

/// for_each_reg() with the lineage a walk gives node path: the entries
/// and the output.
std::pair<std::vector<std::pair<uint64_t, uint64_t>>, std::string>
regs_with_lineage(Dt const &dt, char const *path)
{
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  // For a path that does not exist this is a negative libfdt error, which equals no visited node's
  // offset. The count of visits then stays 0 and the check at the end fails.
  int const want = fdt_path_offset(dt.fdt(), path);
  unsigned visits = 0;
  std::string out = output_of([&] {
    dt.walk([&](Dt::Node const &n, Dt::Lineage const &l)
              {
                if (n.offset() != want)
                  return;
                // Without this count, a walk that never reached the node would return an empty
                // list, which looks just like an entry that cannot be translated.
                ++visits;
                EXPECT_TRUE(l.is_known());
                n.for_each_reg(l, [&](uint64_t a, uint64_t s) { seen.push_back({a, s}); });
              },
            [](Dt::Node const &, int, int) {});
  });
  EXPECT_EQ(visits, 1u);
  return { seen, out };
}

// The expected output is the same text as for get_reg(), so a bad bus must be reported exactly
// once and in the same words whichever way the parents were found.
TEST_P(Reg_test, for_each_reg_with_the_lineage_of_a_walk)
{
  Reg_case const &c = GetParam();
  Fdt_builder b = reg_tree(c);
  Tree t(b);
  auto got = regs_with_lineage(t.dt, "/soc/dev");
  if (c.ok)
    EXPECT_EQ(got.first, (std::vector<std::pair<uint64_t, uint64_t>>{ { c.addr, c.size } }));
  else
    EXPECT_TRUE(got.first.empty());
  EXPECT_EQ(got.second, c.output);
}

// googletest wants the names of a suite's instances to be unique, so two rows must not end up with
// the same name.
INSTANTIATE_TEST_SUITE_P(Dt, Reg_test, ::testing::ValuesIn(reg_cases),
                         Name_from_what());

// Either result may be left out: the first call omits the size by default argument, the second
// passes null for the address. The device's "reg" has two cells and an entry takes 1 + 1, so index
// 0 is the only one and index 1 has to fail.
TEST(Dt_reg, only_output_pointer_may_be_null)
{
  Reg_case const &c = reg_cases[0];
  Fdt_builder b = reg_tree(c);
  Tree t(b);
  uint64_t addr = 0;
  EXPECT_TRUE(t.node("/soc/dev").get_reg(0, &addr));
  EXPECT_EQ(addr, 0x4000100u);
  uint64_t size = 0;
  EXPECT_TRUE(t.node("/soc/dev").get_reg(0, nullptr, &size));
  EXPECT_EQ(size, 0x10u);
  EXPECT_FALSE(t.node("/soc/dev").get_reg(1, &addr, &size));   // no entry 1
}

TEST(Dt_reg, node_under_root_uses_root_cells_and_ignores_root_ranges)
{
  // Root without "#address-cells"/"#size-cells": 2 and 1. Its "ranges"
  // would not match, but the root's "ranges" is never consulted.
  Fdt_builder b;
  // With the default 2/1 cells each "reg" entry takes three cells, so the six cells make two
  // entries. The first address is built from 0x1 and 0x2000 as 0x1 << 32 | 0x2000 = 0x100002000,
  // and the second from 0x0 and 0x9000.
  b.begin("").cells("ranges", {0x0, 0x0, 0x0, 0x0, 0x10})
     .begin("dev@100002000").cells("reg", {0x1, 0x2000, 0x30, 0x0, 0x9000, 0x40}).end()
   .end();
  Tree t(b);
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  t.node("/dev@100002000").for_each_reg([&](uint64_t a, uint64_t s) { seen.push_back({a, s}); });
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{
                     { 0x100002000ull, 0x30 }, { 0x9000, 0x40 } }));
}

// Translation goes outwards one bus at a time. Device address 0x10 becomes 0x1010 through the
// inner window and 0x10001010 through the outer one. A bus without "ranges" stops this with a
// failure, but only if the translation gets that far: the third case succeeds although the outer
// bus has none.
TEST(Dt_reg, walk_through_nested_buses)
{
  struct Case
  {
    char const *what;
    // The inner bus has a "ranges" in each case; inner_empty chooses between an empty one and a
    // window from 0x0 to 0x1000. Only the outer bus can be without the property.
    bool outer_ranges, inner_empty;
    bool ok;
    uint64_t addr;
  } const cases[] = {
    { "both buses translate", true, false, true, 0x10001010 },
    // An empty "ranges" ends the walk: the outer bus is not looked at.
    { "inner empty, outer translates", true, true, true, 0x10 },
    { "inner empty, outer without ranges", false, true, true, 0x10 },
    { "outer without ranges", false, false, false, 0 },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Fdt_builder b;
      b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
         .begin("outer").cells("#address-cells", {1}).cells("#size-cells", {1});
      if (c.outer_ranges)
        b.cells("ranges", {0x0, 0x10000000, 0x100000});
      b.begin("inner").cells("#address-cells", {1}).cells("#size-cells", {1});
      if (c.inner_empty)
        b.empty("ranges");
      else
        b.cells("ranges", {0x0, 0x1000, 0x1000});
      b.begin("dev").cells("reg", {0x10, 0x8}).end().end().end().end();
      Tree t(b);

      uint64_t addr = 0;
      EXPECT_EQ(t.node("/outer/inner/dev").get_reg(0, &addr), c.ok);
      if (c.ok)
        {
          EXPECT_EQ(addr, c.addr);
        }

      // The same through the lineage of a walk.
      auto got = regs_with_lineage(t.dt, "/outer/inner/dev");
      if (c.ok)
        EXPECT_EQ(got.first, (std::vector<std::pair<uint64_t, uint64_t>>{ { c.addr, 0x8 } }));
      else
        EXPECT_TRUE(got.first.empty());
      // Holds for the failing case too: a bus without "ranges" is an ordinary way for a device to
      // be unreachable and is not worth a warning, unlike a malformed property.
      EXPECT_EQ(got.second, "");
    }
}

TEST(Dt_reg, translation_follows_the_lineage_it_is_given)
{
  // Two buses side by side with different windows; a device under "a"
  // handed the lineage of "b" translates through b's "ranges". An unknown
  // lineage asks libfdt for the parents.
  Fdt_builder b;
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
     .begin("a").cells("#address-cells", {1}).cells("#size-cells", {1})
       .cells("ranges", {0x0, 0x10000000, 0x1000})
       .begin("dev").cells("reg", {0x10, 0x8}).end()
     .end()
     .begin("b").cells("#address-cells", {1}).cells("#size-cells", {1})
       .cells("ranges", {0x0, 0x20000000, 0x1000})
     .end()
   .end();
  Tree t(b);
  Dt::Node dev = t.node("/a/dev");
  struct Case
  {
    char const *what;
    // Offsets of the ancestors with the root first and the nearest bus last; 0 is the root's
    // offset. A list of length zero stands for an unknown lineage.
    std::vector<int> lineage;
    uint64_t addr;
  } const cases[] = {
    { "its own", { 0, fdt_path_offset(t.dt.fdt(), "/a") }, 0x10000010 },
    { "another bus's", { 0, fdt_path_offset(t.dt.fdt(), "/b") }, 0x20000010 },
    { "unknown", {}, 0x10000010 },
  };
  // The device's "reg" is 0x10 throughout, so the base in the result tells which bus was used:
  // 0x10000010 for a and 0x20000010 for b. The caller's lineage is taken at its word and not
  // compared with the node's real parents.
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      std::vector<uint64_t> seen;
      dev.for_each_reg(Dt::Lineage(c.lineage.data(), c.lineage.size()),
                       [&](uint64_t a, uint64_t) { seen.push_back(a); });
      EXPECT_EQ(seen, (std::vector<uint64_t>{ c.addr }));
    }
}

// The second entry starts at 0x2000, beyond the window of 0x1000 bytes, and is left out without
// ending the loop. The callback may return nothing, which means go on, or one of Dt::Break and
// Dt::Continue.
TEST(Dt_reg, for_each_reg_skips_untranslatable_entries_and_stops_on_break)
{
  Fdt_builder b;
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
     .begin("soc").cells("#address-cells", {1}).cells("#size-cells", {1})
       .cells("ranges", {0x0, 0x4000000, 0x1000})
       .begin("dev").cells("reg", {0x0, 0x10, 0x2000, 0x10, 0x100, 0x10, 0x200, 0x10}).end()
     .end()
   .end();
  Tree t(b);
  std::vector<uint64_t> seen;
  t.node("/soc/dev").for_each_reg([&](uint64_t a, uint64_t) { seen.push_back(a); });
  EXPECT_EQ(seen, (std::vector<uint64_t>{ 0x4000000, 0x4000100, 0x4000200 }));

  seen.clear();
  // The entry is recorded before the decision, so the one that returns Dt::Break is still in the
  // list. The skipped entry never reaches the callback and does not count: Break comes at
  // 0x4000100, the third entry of "reg".
  t.node("/soc/dev").for_each_reg([&](uint64_t a, uint64_t) {
    seen.push_back(a);
    return seen.size() == 2 ? Dt::Break : Dt::Continue;
  });
  EXPECT_EQ(seen, (std::vector<uint64_t>{ 0x4000000, 0x4000100 }));
}

// ---------------------------------------------------------------- cells

TEST(Dt_cells, get_addr_size_cells)
{
  // An absent property gives the default, 2 for addresses and 1 for sizes, while one that is
  // present but malformed is an error. The -14 in the messages is libfdt's error code, printed
  // where the count would be. Three cells are within libfdt's own limit, so there the message
  // shows the real number. No size cells are fine, no address cells are not.
  struct Case
  {
    char const *what;
    std::vector<uint32_t> ac, sc;   // empty vector: property absent
    // Needed because an empty vector is used for two things: an absent property, which gets the
    // default, and a present one of length zero, which is refused.
    bool ac_present, sc_present;
    bool ok;
    uint32_t a, s;
    char const *output;
  } const cases[] = {
    { "defaults", {}, {}, false, false, true, 2, 1, "" },
    { "1/0", {1}, {0}, true, true, true, 1, 0, "" },
    { "2/2", {2}, {2}, true, true, true, 2, 2, "" },
    { "0 address cells", {0}, {1}, true, true, false, 0, 0,
      "DT[bus]: Unsupported value for address/size cells: -14/1\n" },
    { "3 size cells", {2}, {3}, true, true, false, 0, 0,
      "DT[bus]: Unsupported value for address/size cells: 2/3\n" },
    { "above libfdt's maximum", {5}, {1}, true, true, false, 0, 0,
      "DT[bus]: Unsupported value for address/size cells: -14/1\n" },
    { "two cells long", {1, 1}, {1}, true, true, false, 0, 0,
      "DT[bus]: Unsupported value for address/size cells: -14/1\n" },
    { "empty", {}, {1}, true, true, false, 0, 0,
      "DT[bus]: Unsupported value for address/size cells: -14/1\n" },
    { "size cells above libfdt's maximum", {1}, {5}, true, true, false, 0, 0,
      "DT[bus]: Unsupported value for address/size cells: 1/-14\n" },
    { "size cells empty", {1}, {}, true, true, false, 0, 0,
      "DT[bus]: Unsupported value for address/size cells: 1/-14\n" },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Fdt_builder b;
      b.begin("").begin("bus");
      std::vector<fdt32_t> ac, sc;
      for (uint32_t v : c.ac) ac.push_back(cpu_to_fdt32(v));
      for (uint32_t v : c.sc) sc.push_back(cpu_to_fdt32(v));
      if (c.ac_present) b.raw("#address-cells", ac.data(), ac.size() * 4);
      if (c.sc_present) b.raw("#size-cells", sc.data(), sc.size() * 4);
      b.end().end();
      Tree t(b);

      // Both variables must keep the 77 when either property is bad. In the "3 size cells" case
      // the address count of 2 is valid by itself, and still nothing is stored.
      uint32_t a = 77, s = 77;
      bool ok = false;
      std::string out = output_of([&] { ok = t.node("/bus").get_addr_size_cells(&a, &s); });
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(out, c.output);
      EXPECT_EQ(a, c.ok ? c.a : 77u);
      EXPECT_EQ(s, c.ok ? c.s : 77u);
    }
}

// Too many cells give a warning and not a failure: the value is built from all of them and the
// leading ones are shifted out. Of 1, 2, 3 the last two remain, 0x2 << 32 | 0x3. The size in the
// message is in bytes, 3 * 4 = 12 against the 8 of uint64_t. Zero cells read as 0 without a
// message.
TEST(Dt_cells, read_value)
{
  fdt32_t const cells[] = { cpu_to_fdt32(0x1), cpu_to_fdt32(0x2), cpu_to_fdt32(0x3) };
  uint64_t v = 0;
  std::string out = output_of([&] { v = Dt::read_value<uint64_t>(cells, 3); });
  EXPECT_EQ(v, 0x0000000200000003ull);
  EXPECT_EQ(out, "DT: Cell size 12 larger than provided storage type 8!\n");

  out = output_of([&] {
    EXPECT_EQ(Dt::read_value<uint64_t>(cells + 1, 2), 0x0000000200000003ull);
    EXPECT_EQ(Dt::read_value<uint64_t>(cells + 2, 1), 0x3u);
    EXPECT_EQ(Dt::read_value<uint64_t>(cells, 0), 0u);
  });
  EXPECT_EQ(out, "");
}

// A default-constructed array stands for a missing property. It counts as neither present nor
// valid and has no elements, so a loop over elements() needs no separate test for it.
TEST(Dt_cells, array_prop)
{
  Dt::Reg_array_prop absent;
  EXPECT_FALSE(absent.is_present());
  EXPECT_FALSE(absent.is_valid());
  EXPECT_EQ(absent.elements(), 0u);

  // Two elements of (2 cells, 1 cell) and one stray cell.
  fdt32_t const cells[] = { cpu_to_fdt32(0x1), cpu_to_fdt32(0x2), cpu_to_fdt32(0x3),
                            cpu_to_fdt32(0x4), cpu_to_fdt32(0x5), cpu_to_fdt32(0x6),
                            cpu_to_fdt32(0x7) };
  // Cells per field of one element, so an element takes 2 + 1 = 3 cells. Element 1 starts at
  // cells[3], its first field is 0x4 << 32 | 0x5 and its second is 0x6.
  uint32_t const counts[2] = { 2, 1 };
  // The length is given in cells and not in bytes.
  Dt::Reg_array_prop whole(cells, 6, counts);
  EXPECT_TRUE(whole.is_valid());
  EXPECT_EQ(whole.elements(), 2u);
  EXPECT_EQ(whole.get(0, 0), 0x100000002ull);
  EXPECT_EQ(whole.get(0, 1), 0x3u);
  EXPECT_EQ(whole.get(1, 0), 0x400000005ull);
  EXPECT_EQ(whole.get(1, 1), 0x6u);

  // Seven cells are two elements and one left over. elements() rounds down to 2 even so; only
  // is_valid() tells that the length is wrong, so a caller that cares has to ask it.
  Dt::Reg_array_prop ragged(cells, 7, counts);
  EXPECT_TRUE(ragged.is_present());
  EXPECT_FALSE(ragged.is_valid());
  EXPECT_EQ(ragged.elements(), 2u);

  // Both indices are checked: fields 0 and 1 exist, and so do elements 0 and 1. The panic text
  // quotes the assertions' expressions, so rewording those means changing these lines as well.
  EXPECT_PANIC(whole.get(0, 2), "Assertion `cell < N' failed.");
  EXPECT_PANIC(whole.get(2, 0), "Assertion `element < elements()' failed.");
}

// ---------------------------------------------------------------- strings

TEST(Dt_props, get_prop_str)
{
  struct Case
  {
    char const *what;
    char const *bytes;
    // The length in bytes as stored in the blob, including the NUL: "okay" with 5 is a proper
    // string, with 4 it has lost its terminator. The six bytes of the list are "ab", NUL, "cd",
    // NUL. Length 0 is a property without a value, which is reported, whereas an absent one is
    // silent.
    int len;            // -1: property absent
    char const *value;  // null: no valid string
    char const *output;
  } const cases[] = {
    { "string", "okay", 5, "okay", "" },
    { "first of a list", "ab\0cd", 6, "ab", "" },
    { "absent", nullptr, -1, nullptr, "" },
    { "empty", "", 0, nullptr, "DT[dev@1]: Property 'label' does not hold a valid string." },
    { "no terminator", "okay", 4, nullptr,
      "DT[dev@1]: Property 'label' does not hold a valid string." },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Fdt_builder b;
      b.begin("").begin("dev@1");
      if (c.len >= 0)
        b.raw("label", c.bytes, c.len);
      b.end().end();
      Tree t(b);
      char const *s = nullptr;
      std::string out = output_of([&] { s = t.node("/dev@1").get_prop_str("label"); });
      EXPECT_EQ(out, c.output);
      if (c.value)
        {
          ASSERT_NE(s, nullptr);
          EXPECT_STREQ(s, c.value);
          // The result is a pointer into the tree and not a copy, so a caller may keep it only as
          // long as the blob stays in place and unchanged.
          EXPECT_GE(s, reinterpret_cast<char const *>(t.ram.ptr()));   // into the blob
          EXPECT_LT(s, reinterpret_cast<char const *>(t.ram.ptr() + t.ram.size()));
        }
      else
        EXPECT_EQ(s, nullptr);
    }
}

// One pass for several names gives what fdt_getprop() gives for each: the
// first property of the name, or libfdt's error for a name not there.
TEST(Dt_props, get_props_agrees_with_getprop)
{
  // "reg" occurs twice in the node and twice in the list of names. Both requests must be answered,
  // and both with the first property, so get_props() may neither stop at the first matching name
  // nor let a later property replace an earlier one. "/bare" and "/" have no properties and give
  // the not-found result for each name.
  Fdt_builder b;
  b.begin("")
     .begin("dev").cells("reg", {1, 2}).str("status", "okay").cells("reg", {3})
       .empty("flag").cells("#size-cells", {1})
     .end()
     .begin("bare").end()
   .end();
  Tree t(b);
  char const *const names[] = { "#size-cells", "reg", "nothere", "flag", "status", "reg" };
  unsigned const count = sizeof(names) / sizeof(names[0]);
  for (char const *path : { "/dev", "/bare", "/" })
    {
      SCOPED_TRACE(path);
      Dt::Node n = t.node(path);
      void const *data[count];
      int len[count];
      n.get_props(names, count, data, len);
      for (unsigned i = 0; i < count; ++i)
        {
          // For a missing name fdt_getprop() returns null and puts a negative error in the length.
          // Since the pointers themselves are compared, equal bytes at another place in the blob
          // would not pass.
          int want_len = 0;
          void const *want = fdt_getprop(t.dt.fdt(), n.offset(), names[i], &want_len);
          EXPECT_EQ(data[i], want) << names[i];
          EXPECT_EQ(len[i], want_len) << names[i];
        }
    }
}

// Only a readable "status" other than exactly "okay" or "ok" disables a device. An absent or
// malformed one leaves it enabled: "disabled" stored in 8 bytes without its NUL is not a valid
// string, so the node counts as enabled and a warning is printed. The trailing blank shows that
// the comparison covers the whole string.
TEST(Dt_props, is_enabled)
{
  struct Case
  {
    char const *what;
    char const *bytes;
    int len;
    bool enabled;
    char const *output;
  } const cases[] = {
    { "okay", "okay", 5, true, "" },
    { "ok", "ok", 3, true, "" },
    { "absent", nullptr, -1, true, "" },
    { "disabled", "disabled", 9, false, "" },
    { "fail", "fail", 5, false, "" },
    { "okay with trailing blank", "okay ", 6, false, "" },
    { "empty", "", 0, true, "DT[dev]: Property 'status' does not hold a valid string." },
    { "disabled without terminator", "disabled", 8, true,
      "DT[dev]: Property 'status' does not hold a valid string." },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Fdt_builder b;
      b.begin("").begin("dev");
      if (c.len >= 0)
        b.raw("status", c.bytes, c.len);
      b.end().end();
      Tree t(b);
      bool en = false;
      std::string out = output_of([&] { en = t.node("/dev").is_enabled(); });
      EXPECT_EQ(en, c.enabled);
      EXPECT_EQ(out, c.output);
    }
}

TEST(Dt_props, device_type_and_string_lists)
{
  Fdt_builder b;
  b.begin("")
     .begin("cpu@0").str("device_type", "cpu").strs("enable-method", {"psci", "spin-table"}).end()
     .begin("cpu@1").str("device_type", "cpus").str("enable-method", "spin-table").end()
     .begin("cpu@2").end()
   .end();
  Tree t(b);
  Dt::Node c0 = t.node("/cpu@0"), c1 = t.node("/cpu@1"), c2 = t.node("/cpu@2");

  EXPECT_TRUE(c0.check_device_type("cpu"));
  EXPECT_FALSE(c1.check_device_type("cpu"));
  EXPECT_FALSE(c2.check_device_type("cpu"));

  EXPECT_TRUE(c0.stringlist_search("enable-method", "psci"));
  EXPECT_TRUE(c0.stringlist_search("enable-method", "spin-table"));
  EXPECT_FALSE(c0.stringlist_search("enable-method", "spin"));
  EXPECT_TRUE(c1.stringlist_search("enable-method", "spin-table"));
  EXPECT_FALSE(c2.stringlist_search("enable-method", "spin-table"));

  int len = -1;
  fdt32_t const *p = c0.get_prop<fdt32_t>("enable-method", &len);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(len, 4);   // 16 bytes: "psci\0spin-table\0"
  // Set again because the previous call stored 4. An absent property leaves the length alone, so
  // callers must look at the returned pointer and not rely on the length.
  len = -1;
  EXPECT_EQ(c2.get_prop<fdt32_t>("enable-method", &len), nullptr);
  EXPECT_EQ(len, -1);  // untouched when absent
}

// ---------------------------------------------------------------- nodes

TEST(Dt_nodes, names_and_warning_prefixes)
{
  Fdt_builder b;
  b.begin("").cells("#address-cells", {1})
     .begin("memory@40000000").str("device_type", "memory").end()
   .end();
  Tree t(b);

  Dt::Node root = t.node("/");
  EXPECT_TRUE(root.is_root_node());
  // The root's name in the blob is an empty string. get_name() puts "/" in its place and does not
  // use the default, which is only for names libfdt fails to read.
  EXPECT_STREQ(root.get_name("x"), "/");
  EXPECT_STREQ(t.node("/memory@40000000").get_name(nullptr), "memory@40000000");
  EXPECT_EQ(t.node("/memory@40000000").parent_node().offset(), 0);

  // A node offset that points at a property: libfdt cannot read a name.
  int prop_off = fdt_first_property_offset(t.dt.fdt(), 0);
  ASSERT_GT(prop_off, 0);
  Dt::Node odd(t.dt.fdt(), prop_off);
  EXPECT_STREQ(odd.get_name(".dflt"), ".dflt");
  EXPECT_EQ(odd.get_name(nullptr), nullptr);

  Dt::Node missing = t.node("/nope");
  EXPECT_FALSE(missing.is_valid());

  // The four prefixes: the root as "/", a node by its name with the unit address, a node whose
  // name cannot be read by "@" and its offset, and the static Dt::warn() with no node at all.
  std::string out = output_of([&] {
    root.warn("a %d\n", 1);
    t.node("/memory@40000000").warn("b\n");
    odd.warn("c\n");
    Dt::warn("d %s\n", "e");
  });
  EXPECT_EQ(out, "DT[/]: a 1\nDT[memory@40000000]: b\nDT[@" + std::to_string(prop_off)
                   + "]: c\nDT: d e\n");
}

TEST(Dt_nodes, lookups)
{
  Fdt_builder b;
  b.begin("")
     .begin("a").strs("compatible", {"vendor,x", "qemu,fw-cfg-mmio"}).cells("phandle", {7}).end()
     .begin("b").str("compatible", "qemu,fw-cfg-mmio").cells("phandle", {9}).end()
   .end();
  Tree t(b);
  int a = fdt_path_offset(t.dt.fdt(), "/a"), bo = fdt_path_offset(t.dt.fdt(), "/b");

  // For "/a" the string is the second of its list, so the search has to look through the whole
  // list and not just at its first string.
  EXPECT_EQ(t.dt.node_by_compatible("qemu,fw-cfg-mmio").offset(), a);   // first in tree order
  EXPECT_FALSE(t.dt.node_by_compatible("arm,smmu-v3").is_valid());
  EXPECT_EQ(t.dt.node_by_phandle(9).offset(), bo);
  EXPECT_FALSE(t.dt.node_by_phandle(8).is_valid());

  // This search compares the complete property value. The 17 bytes are the 16 characters and the
  // NUL; "/a" contains the string too, but its value also holds "vendor,x" and is longer, so only
  // "/b" is reported.
  std::vector<int> seen;
  t.dt.nodes_by_prop_value("compatible", "qemu,fw-cfg-mmio", 17,
                           [&](Dt::Node const &n) { seen.push_back(n.offset()); });
  EXPECT_EQ(seen, (std::vector<int>{ bo }));   // the whole value must match
}

// Path look-ups that start at the root's standard children answer from the
// record of the walk made when the tree is opened: the same nodes libfdt's
// own searches find, in a small tree and in one of many nodes.
void expect_lookups_agree(Dt const &dt, std::vector<char const *> const &paths,
                          std::vector<char const *> const &compatibles)
{
  // Paths that lead nowhere are compared as well. The offset of an invalid node has to be the very
  // error code libfdt returns, so a look-up answered from the record must fail with the same code
  // as one done by libfdt.
  for (char const *p : paths)
    {
      EXPECT_EQ(dt.node_by_path(p).offset(), fdt_path_offset(dt.fdt(), p)) << p;
      int const off = fdt_path_offset(dt.fdt(), p);
      // Only a path that exists has a parent to ask for. For the root both sides must give the
      // same negative error. The node is made from the bare offset and not taken from the look-up
      // above.
      if (off >= 0)
        {
          EXPECT_EQ(Dt::Node(dt.fdt(), off).parent_node().offset(),
                    fdt_parent_offset(dt.fdt(), off)) << "parent of " << p;
        }
    }
  for (char const *c : compatibles)
    EXPECT_EQ(dt.node_by_compatible(c).offset(),
              fdt_node_offset_by_compatible(dt.fdt(), -1, c)) << c;
}

TEST(Dt_nodes, index_lookups_agree_with_libfdt)
{
  // The names are chosen to be confused. A path part without a unit address matches a node with
  // one, and the first such child wins: "/soc/serial" is serial@7e201000, although a later child
  // is called just "serial". "/soc/serial@7", "/so" and "/socx" must not match by prefix.
  // "serial0" has no leading slash and is resolved through "/aliases" to "/soc/serial@7e201000".
  Fdt_builder b;
  b.begin("").str("compatible", "board,root")
     .begin("psci@0").str("method", "smc").end()
     .begin("cpus").begin("cpu@0").end().begin("cpu@1").str("compatible", "arm,a7").end().end()
     .begin("cpus@1").end()
     .begin("soc")
       .begin("serial@7e201000").str("compatible", "arm,pl011").end()
       .begin("serial@7e215040").str("compatible", "brcm,aux-uart").end()
       .begin("serial").str("compatible", "plain").end()
       .begin("bus@1").begin("deep").begin("deeper").str("compatible", "x,deep").end().end().end()
     .end()
     .begin("chosen").str("stdout-path", "serial0:115200n8").end()
     .begin("aliases").str("serial0", "/soc/serial@7e201000").end()
     .begin("soc2").begin("serial@1").end().end()
   .end();
  {
    std::vector<uint8_t> const blob = b.finish();
    std::vector<char const *> const paths = {
      "/", "/cpus", "/cpus/cpu@1", "/cpus/cpu", "/soc/serial@7e201000", "/soc/serial",
      "/soc/serial@7e215040", "/soc/serial@7", "/soc//bus@1/deep/deeper", "/soc/bus/deep",
      "/chosen", "/chosen/", "/nothere", "/soc/nothere", "/soc2/serial", "serial0",
      "/cpus/cpu@0/x", "/so", "/socx", "/psci", "/psci@0", "/psci@1", "/cpus@1", "/cpus/",
      "/reserved-memory", "/aliases", "/aliases/x", "/chosen//", "//cpus//cpu@1" };
    std::vector<char const *> const compats = {
      "board,root", "arm,a7", "arm,pl011", "brcm,aux-uart", "plain", "x,deep", "none" };
    // Looked up by libfdt, and expected by the walk (answered from its
    // record).
    for (std::string const &expected : { std::string(), list_of(compats) })
      {
        // A new Tree for each list, so that nothing recorded or learnt in the first round can
        // answer in the second. "none" is among the expected strings too: one that the walk does
        // not find must still come out as not found.
        Tree t(blob, expected);
        expect_lookups_agree(t.dt, paths, compats);
      }
  }

  // Many nodes before the standard ones.
  Fdt_builder big(256 * 1024);
  big.begin("");
  // Puts "last" and "cpus" behind 600 siblings. "/node" must give node@0, the first that matches
  // without its unit address, and "/node@5" must not stop at a longer name such as node@50.
  for (int i = 0; i < 600; ++i)
    {
      char name[32];
      snprintf(name, sizeof(name), "node@%d", i);
      big.begin(name).end();
    }
  big.begin("last").str("compatible", "x,last").end();
  big.begin("cpus").begin("cpu@0").end().end().end();
  Tree tb(big);
  expect_lookups_agree(tb.dt, { "/", "/node@5", "/node", "/last", "/node@599", "/cpus",
                                "/cpus/cpu", "/chosen" },
                       { "x,last", "none" });
}

TEST(Dt_nodes, recorded_lookups_agree_with_libfdt_on_a_large_tree)
{
  // More nodes and compatible strings than the record has slots, so that
  // slots are shared: names with and without unit addresses, a name given
  // twice under one parent, a base name that another child has as its
  // whole name, nodes with two "compatible" properties (libfdt reads the
  // first), a string list whose last string has no NUL, and an empty one.
  Fdt_builder b(2 * 1024 * 1024);
  std::vector<std::string> paths = { "/", "/soc", "/soc/", "/nothere", "/soc/nothere" };
  std::vector<std::string> compats = { "none", "x,second", "x,unterminated", "x,unterm" };
  b.begin("").str("compatible", "x,root");
  b.begin("soc");
  for (int i = 0; i < 3000; ++i)
    {
      // Each third node has no unit address: dev0, dev@1, dev@2, dev3 and so on. "/soc/dev"
      // therefore means dev@1, since "dev0" is a different name and not "dev" with an address.
      std::string const name = (i % 3 ? "dev@" : "dev") + std::to_string(i);
      // The 3000 nodes share 700 strings, so each is repeated several times and the first node
      // must win: "x,dev5" belongs to node 5 and not to node 705. "x,any" is in all of these nodes
      // and belongs to node 0.
      std::string const compat = "x,dev" + std::to_string(i % 700);
      b.begin(name.c_str()).strs("compatible", { compat.c_str(), "x,any" });
      // Node 7 and each 500th after it get a second "compatible". As only the first property of a
      // name is read, a search for "x,second" must find nothing.
      if (i % 500 == 7)
        b.str("compatible", "x,second");
      // Phandles as libfdt reads them: "phandle" of one cell, else
      // "linux,phandle" of one cell; some given twice.
      if (i % 5 == 0)
        b.cells("phandle", {uint32_t(i / 5 % 550 + 1)});
      if (i % 5 == 1)
        b.cells("linux,phandle", {uint32_t(i + 100000)});
      // A "phandle" of two cells has the wrong length and is ignored, so "linux,phandle" counts
      // and node 2 is found as 200002.
      if (i % 50 == 2)
        b.cells("phandle", {1, 2}).cells("linux,phandle", {uint32_t(i + 200000)});
      // Here "phandle" has the right length, so its 0 is what libfdt takes and "linux,phandle" is
      // not consulted. A search for 300003 must therefore fail.
      if (i % 50 == 3)
        b.cells("phandle", {0}).cells("linux,phandle", {uint32_t(i + 300000)});
      // The children come after all of the node's properties, because properties behind a child no
      // longer count as the node's own. "serial" and "serial@1" both lead to the first child, so
      // the node with "x,uart-again" can be reached by its compatible string but not by path.
      if (i % 97 == 0)
        {
          b.begin("serial@1").str("compatible", "x,uart").end();
          b.begin("serial").end();
          b.begin("serial@1").str("compatible", "x,uart-again").end();
          paths.push_back("/soc/" + name + "/serial");
          paths.push_back("/soc/" + name + "/serial@1");
        }
      b.end();
      if (i % 7 == 0)
        paths.push_back("/soc/" + name);
      if (i % 100 == 0)
        compats.push_back(compat);
    }
  // The length of 14 is just the characters, without the literal's NUL.
  b.begin("tail").raw("compatible", "x,unterminated", 14).end();
  b.begin("empty").raw("compatible", "", 0).end();
  b.end();
  b.begin("cpus").begin("cpu@0").str("compatible", "arm,a7").end().end();
  b.end();
  paths.push_back("/soc/tail");
  paths.push_back("/soc/dev");
  paths.push_back("/soc/dev@2999");
  paths.push_back("/cpus/cpu@0");
  compats.push_back("x,uart");
  compats.push_back("x,uart-again");
  compats.push_back("x,any");
  compats.push_back("x,dev699");
  compats.push_back("arm,a7");
  compats.push_back("x,dev5");

  // Taken only once both lists are complete. A later push_back() could move the strings and leave
  // these pointers dangling.
  std::vector<char const *> p, c;
  for (std::string const &s : paths)
    p.push_back(s.c_str());
  for (std::string const &s : compats)
    c.push_back(s.c_str());
  // Some of the strings expected by the walk (as many as it takes, the
  // unterminated and the repeated ones among them), the others left to
  // libfdt.
  Tree t(b.finish(), list_of({ "x,unterminated", "x,unterm", "x,second", "x,uart-again", "x,any",
                      "x,dev699", "none", "arm,a7", "x,dev5" }));
  // Without an open tree fdt() is null, and the libfdt calls below would be handed that pointer,
  // so the test has to end here.
  ASSERT_TRUE(t.dt.have_fdt());
  expect_lookups_agree(t.dt, p, c);
  // Besides ordinary values the list has 1, which is given twice, 551, which is one above the
  // highest "phandle" used, and 0 and 0xffffffff, which libfdt refuses as phandles. The error
  // codes have to agree too.
  for (uint32_t ph : { 0u, 1u, 2u, 300u, 550u, 551u, 100001u, 100006u, 102996u, 200002u,
                       200052u, 300003u, 0xffffffffu })
    {
      int const off = fdt_node_offset_by_phandle(t.dt.fdt(), ph);
      EXPECT_EQ(t.dt.node_by_phandle(ph).offset(), off) << "phandle " << ph;
      if (off > 0)
        {
          EXPECT_EQ(t.dt.node_by_phandle(ph).parent_node().offset(),
                    fdt_parent_offset(t.dt.fdt(), off)) << "parent of phandle " << ph;
        }
    }
  for (char const *x : c)
    {
      int const off = fdt_node_offset_by_compatible(t.dt.fdt(), -1, x);
      // Its parents up to the root (learnt from the walk's record for an
      // expected string).
      Dt::Node n = t.dt.node_by_compatible(x);
      // Climbs in step on both sides: o by libfdt, n by parent_node() starting from the node just
      // looked up. It ends once o is the root. For a string that was not found off is negative and
      // the body does not run.
      for (int o = off; o > 0; o = fdt_parent_offset(t.dt.fdt(), o))
        {
          n = n.parent_node();
          EXPECT_EQ(n.offset(), fdt_parent_offset(t.dt.fdt(), o)) << "parent of " << x;
        }
    }
}

// Every node's parent, asked with nothing learnt from a look-up before: the
// walk's record answers for a node that is the first of one of its
// "compatible" strings (here a bus that is only the first of its second
// string, or of none), libfdt for the others.
TEST(Dt_nodes, parents_agree_with_libfdt)
{
  // "x,aips" is first seen at bus@1, which makes bus@2 the first only for "x,spba" and bus@3 the
  // first for neither of its strings. In the same way wdog@2 comes second for "x,wdt", and "plain"
  // has no string at all.
  Fdt_builder b;
  b.begin("").str("compatible", "board,root")
     .begin("soc").str("compatible", "simple-bus")
       .begin("bus@1").strs("compatible", {"x,aips", "simple-bus"})
         .begin("wdog@1").str("compatible", "x,wdt").end()
       .end()
       .begin("bus@2").strs("compatible", {"x,aips", "x,spba"})
         .begin("wdog@2").str("compatible", "x,wdt").end()
         .begin("plain").end()
       .end()
       .begin("bus@3").strs("compatible", {"x,aips", "simple-bus"})
         .begin("uart").raw("compatible", "x,unterminated", 14).end()
       .end()
     .end()
     .begin("empty").raw("compatible", "", 0).end()
   .end();
  Tree t(b);
  ASSERT_TRUE(t.dt.have_fdt());
  void const *fdt = t.dt.fdt();
  int count = 0;
  // Starts at the root, where both sides must give the same error, and ends when fdt_next_node()
  // turns negative. The count of 10, root included, shows that the loop did not end early on an
  // error.
  for (int off = 0; off >= 0; off = fdt_next_node(fdt, off, nullptr), ++count)
    EXPECT_EQ(Dt::Node(fdt, off).parent_node().offset(), fdt_parent_offset(fdt, off))
      << fdt_get_name(fdt, off, nullptr);
  EXPECT_EQ(count, 10);
}

TEST(Dt_nodes, nodes_by_prop_value_in_tree_order_until_break)
{
  Fdt_builder b;
  b.begin("")
     .begin("m0").str("device_type", "memory").end()
     .begin("m1").begin("m2").str("device_type", "memory").end().end()
     .begin("m3").str("device_type", "memory").end()
   .end();
  Tree t(b);
  std::vector<std::string> seen;
  // The 7 covers "memory" and its NUL. Tree order goes down into a node before on to its sibling,
  // so m2 below m1 comes before m3; m1 itself has no such property and is not reported.
  t.dt.nodes_by_prop_value("device_type", "memory", 7,
                           [&](Dt::Node const &n) { seen.push_back(n.get_name()); });
  EXPECT_EQ(seen, (std::vector<std::string>{ "m0", "m2", "m3" }));

  seen.clear();
  t.dt.nodes_by_prop_value("device_type", "memory", 7, [&](Dt::Node const &n) {
    seen.push_back(n.get_name());
    return seen.size() == 2 ? Dt::Break : Dt::Continue;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{ "m0", "m2" }));
}

TEST(Dt_nodes, for_each_subnode)
{
  Fdt_builder b;
  // Only direct children are visited: the grandchild lies between c0 and c1 in the blob and has to
  // be stepped over. A node without children gives no call at all.
  b.begin("").begin("c0").begin("grandchild").end().end().begin("c1").end().begin("c2").end().end();
  Tree t(b);
  std::vector<std::string> seen;
  t.node("/").for_each_subnode([&](Dt::Node const &n) { seen.push_back(n.get_name()); });
  EXPECT_EQ(seen, (std::vector<std::string>{ "c0", "c1", "c2" }));

  seen.clear();
  t.node("/").for_each_subnode([&](Dt::Node const &n) {
    seen.push_back(n.get_name());
    return Dt::Break;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{ "c0" }));

  seen.clear();
  t.node("/c1").for_each_subnode([&](Dt::Node const &n) { seen.push_back(n.get_name()); });
  EXPECT_TRUE(seen.empty());
}

// ---------------------------------------------------------------- the walk

/// A tree written line by line: each line opens a node depth levels below
/// the root (0: the root itself) with empty properties of the given names,
/// after closing the deeper ones. A line without a name adds its
/// properties to the open node at that depth, after that node's children.
struct Line
{
  unsigned depth;
  char const *name;
  std::vector<char const *> props;
};

Fdt_builder tree_of(std::vector<Line> const &lines)
{
  Fdt_builder b;
  unsigned open = 0;
  for (Line const &l : lines)
    {
      // A new node at depth d needs its d ancestors open and nothing deeper. A line without a name
      // needs the node itself open as well, hence one more. With root, a and b open, a nameless
      // line at depth 1 closes only b, so the property goes into a. A line may be at most one
      // level deeper than the open nodes, since each opens just one.
      unsigned const keep = l.name ? l.depth : l.depth + 1;
      for (; open > keep; --open)
        b.end();
      if (l.name)
        {
          b.begin(l.name);
          ++open;
        }
      for (char const *p : l.props)
        b.empty(p);
    }
  for (; open; --open)
    b.end();
  return b;
}

/// The offsets of a lineage, the root first.
std::vector<int> offsets(Dt::Lineage l)
{
  // A lineage is read from the nearest ancestor outwards, so each offset goes in at the front.
  // After the root, up() gives an unknown lineage, which ends the loop; one that was unknown from
  // the start gives an empty list.
  std::vector<int> v;
  for (; l.is_known(); l = l.up())
    v.insert(v.begin(), l.nearest());
  return v;
}

/// "name(props)[ancestors]" for each node the walk visits, with "?" for an
/// unknown lineage.
std::string walk_trace(Dt const &dt)
{
  // The walk reports a node's properties before the node itself. The second callback therefore
  // collects names in props, and the first writes them out with the node and clears them.
  // Properties reported at the wrong time would appear under another node's name.
  std::string trace, props;
  dt.walk([&](Dt::Node const &n, Dt::Lineage const &l)
    {
      std::string anc;
      if (!l.is_known())
        anc = "?";
      for (int off : offsets(l))
        anc += (anc.empty() ? "" : " ") + std::string(Dt::Node(dt.fdt(), off).get_name("?"));
      trace += (trace.empty() ? "" : " ") + std::string(n.get_name("?")) + "(" + props + ")["
               + anc + "]";
      props.clear();
    },
    [&](Dt::Node const &, int off, int)
    {
      char const *name = nullptr;
      fdt_getprop_by_offset(dt.fdt(), off, &name, nullptr);
      props += (props.empty() ? "" : " ") + std::string(name ? name : "?");
    });
  return trace;
}

// Overwrites the property with NOP tags where it stands, so nothing else in the blob moves and the
// offsets of the other nodes stay the same. The same goes for the node removed by the next
// function.
void nop_prop_x_of_b(void *fdt)
{ fdt_nop_property(fdt, fdt_path_offset(fdt, "/a/b"), "x"); }

void nop_node_b(void *fdt)
{ fdt_nop_node(fdt, fdt_path_offset(fdt, "/a/b")); }

struct Walk_case
{
  char const *what;
  std::vector<Line> tree;
  // Runs after the tree has been opened, so the expected traces also require the walk to go by the
  // blob as it is now and not by what was recorded on opening.
  void (*edit)(void *fdt);   // applied to the blob in RAM, or null
  char const *trace;
};

// Also the tree of the test that breaks off the walk, whose expected counts rest on its four nodes
// and four properties in this order.
std::vector<Line> const abc = {
  { 0, "", {"#address-cells"} }, { 1, "a", {"reg"} }, { 2, "b", {"x", "y"} }, { 1, "c", {} } };

// In each trace the root has "?" because it has no ancestors and so its lineage is unknown. In the
// case with a property after a child, "late" is not reported at all; if it were, it would turn up
// in the brackets of c, the next node visited.
Walk_case const walk_cases[] = {
  { "the root alone", { { 0, "", {"model"} } }, nullptr, "/(model)[?]" },
  { "blob order, each node with its ancestors", abc, nullptr,
    "/(#address-cells)[?] a(reg)[/] b(x y)[/ a] c()[/]" },
  { "a property made NOPs is passed over", abc, nop_prop_x_of_b,
    "/(#address-cells)[?] a(reg)[/] b(y)[/ a] c()[/]" },
  { "a node made NOPs is not visited", abc, nop_node_b,
    "/(#address-cells)[?] a(reg)[/] c()[/]" },
  { "properties after a child are not the node's own",
    { { 0, "", {"model"} }, { 1, "a", {"p"} }, { 2, "b", {} }, { 1, nullptr, {"late"} },
      { 1, "c", {"q"} } }, nullptr,
    "/(model)[?] a(p)[/] b()[/ a] c(q)[/]" },
  { "siblings after a deep branch",
    { { 0, "", {} }, { 1, "a", {} }, { 2, "b", {} }, { 3, "c", {} }, { 4, "d", {} },
      { 2, "e", {} }, { 1, "f", {} } }, nullptr,
    "/()[?] a()[/] b()[/ a] c()[/ a b] d()[/ a b c] e()[/ a] f()[/]" },
};

class Walk_test : public ::testing::TestWithParam<Walk_case> {};

TEST_P(Walk_test, nodes_properties_and_lineages)
{
  Walk_case const &c = GetParam();
  Fdt_builder b = tree_of(c.tree);
  Tree t(b);
  if (c.edit)
    c.edit(t.ram.ptr());
  std::string trace;
  std::string out = output_of([&] { trace = walk_trace(t.dt); });
  EXPECT_EQ(trace, c.trace);
  EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(Dt, Walk_test, ::testing::ValuesIn(walk_cases),
                         Name_from_what());

TEST(Dt_walk, lineage_ends_below_the_depth_kept)
{
  // A chain n1 .. n20 below the root: node nK has K ancestors, known up
  // to Walk_depth of them.
  std::vector<Line> lines = { { 0, "", {} } };
  // Filled completely before lines takes pointers into it, because a growing vector may move its
  // strings.
  std::vector<std::string> names;
  for (unsigned d = 1; d <= 20; ++d)
    names.push_back("n" + std::to_string(d));
  for (unsigned d = 1; d <= 20; ++d)
    lines.push_back({ d, names[d - 1].c_str(), {} });
  Fdt_builder b = tree_of(lines);
  Tree t(b);

  std::vector<std::pair<int, unsigned>> seen;   // offset, lineage length
  t.dt.walk([&](Dt::Node const &n, Dt::Lineage const &l)
              {
                seen.push_back({ n.offset(), l.count() });
                if (l.is_known())
                  {
                    EXPECT_EQ(l.nearest(), fdt_parent_offset(t.dt.fdt(), n.offset()));
                  }
              },
            [](Dt::Node const &, int, int) {});
  // The root and the 20 nodes below it. It has to be an ASSERT, since the loop that follows
  // indexes seen by depth.
  ASSERT_EQ(seen.size(), 21u);
  // A node that is too deep gets no partial lineage: the count goes from Walk_depth straight to 0,
  // so a caller can rely on a known lineage reaching up to the root.
  for (unsigned d = 0; d <= 20; ++d)
    EXPECT_EQ(seen[d].second, d <= unsigned(Dt::Walk_depth) ? d : 0u) << "depth " << d;
}

TEST(Dt_walk, break_from_either_callback_ends_the_walk)
{
  struct Case
  {
    char const *what;
    // The counters are raised before they are compared, so they are at least 1 and a value of 0
    // never matches.
    unsigned node_break_at, prop_break_at;   // 0: never
    unsigned nodes, props;
  } const cases[] = {
    { "no break", 0, 0, 4, 4 },
    { "second node", 2, 0, 2, 2 },
    { "third property", 0, 3, 2, 3 },
  };
  Fdt_builder b = tree_of(abc);
  Tree t(b);
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      unsigned nodes = 0, props = 0;
      t.dt.walk([&](Dt::Node const &, Dt::Lineage const &)
                  { return ++nodes == c.node_break_at ? Dt::Break : Dt::Continue; },
                [&](Dt::Node const &, int, int)
                  { return ++props == c.prop_break_at ? Dt::Break : Dt::Continue; });
      EXPECT_EQ(nodes, c.nodes);
      EXPECT_EQ(props, c.props);
    }
}

TEST(Dt_walk, agrees_with_libfdt_on_corrupted_trees)
{
  // Every byte of the structure block and the strings, in turn, set to a
  // few values. The walk must visit the nodes fdt_next_node() reaches, in
  // the same order, hand each the properties libfdt iterates for it, and
  // give each a lineage that is either fdt_parent_offset() all the way to
  // the root or unknown where that fails (or the node lies too deep).
  Fdt_builder b = tree_of({ { 0, "", {"#address-cells", "#size-cells"} },
                            { 1, "memory@40000000", {"device_type", "reg"} },
                            { 1, "soc", {"ranges"} }, { 2, "bus@0", {"ranges"} },
                            { 3, "dev@10", {"reg", "status"} }, { 2, "uart@100", {"reg"} },
                            { 1, "cpus", {} }, { 2, "cpu@0", {"device_type"} } });
  std::vector<uint8_t> good = b.finish();
  uint32_t const from = fdt_off_dt_struct(good.data());
  Fdt_in_ram ram(good);
  void const *fdt = ram.ptr();
  unsigned checked = 0;

  for (uint32_t off = from; off < good.size(); ++off)
    for (uint8_t v : { 0x00, 0x01, 0x02, 0x03, 0x04, 0x09, 0xff })
      {
        // Starts from the good blob each time, so that exactly one byte is different. The memory
        // stays where it is, which is why fdt can be set once outside the loops.
        memcpy(ram.ptr(), good.data(), good.size());
        ram.ptr()[off] = v;
        Dt dt;
        output_of([&] { dt.init(ram.addr()); });
        // Many changes make init() refuse the tree. That is right only if libfdt's full check
        // turns the blob down too, so the opening check must not be stricter than libfdt.
        if (!dt.have_fdt())
          {
            // Refused: never a tree that libfdt's own full check accepts.
            if (fdt_check_header(fdt) == 0)
              {
                EXPECT_NE(fdt_check_full(fdt, good.size()), 0)
                  << "byte " << off << " = " << int(v);
              }
            continue;
          }
        ++checked;

        std::vector<int> expected_nodes;
        for (int n = fdt_next_node(fdt, -1, nullptr); n >= 0; n = fdt_next_node(fdt, n, nullptr))
          expected_nodes.push_back(n);

        // props gathers what the walk has reported since the last node and is compared and cleared
        // at each one. A property handed over too early, too late or twice thus shows up at the
        // node where it happens.
        std::vector<int> nodes, props;
        dt.walk([&](Dt::Node const &n, Dt::Lineage const &l)
          {
            nodes.push_back(n.offset());
            std::vector<int> expected_props;
            int p;
            fdt_for_each_property_offset(p, fdt, n.offset())
              expected_props.push_back(p);
            EXPECT_EQ(props, expected_props) << "byte " << off << " = " << int(v)
                                             << ", node " << n.offset();
            props.clear();

            // Built with the root first, the order offsets() returns, and ended by libfdt's first
            // error.
            std::vector<int> up;
            for (int a = fdt_parent_offset(fdt, n.offset()); a >= 0; a = fdt_parent_offset(fdt, a))
              up.insert(up.begin(), a);
            // An unknown lineage is accepted for two reasons only: libfdt finds no parent, as for
            // the root, or the node lies deeper than Walk_depth. Otherwise giving up would count
            // as a failure.
            int const parent = fdt_parent_offset(fdt, n.offset());
            if (l.is_known())
              EXPECT_EQ(offsets(l), up) << "byte " << off << " = " << int(v)
                                        << ", node " << n.offset();
            else
              EXPECT_TRUE(parent < 0 || fdt_node_depth(fdt, n.offset()) > Dt::Walk_depth)
                << "byte " << off << " = " << int(v) << ", node " << n.offset();
          },
          [&](Dt::Node const &, int p, int) { props.push_back(p); });
        EXPECT_EQ(nodes, expected_nodes) << "byte " << off << " = " << int(v);
      }
  // Guards against a test that passes because nearly all the damaged trees were refused and the
  // walk hardly ever ran.
  EXPECT_GT(checked, 1000u);
}

// ---------------------------------------------------------------- the blob

TEST(Dt_blob, init_without_address_prints_nothing)
{
  // An address of 0 means that no tree was handed over, which is not an error by itself and stays
  // silent. Only code that cannot do without a tree calls check_for_dt(), and that panics.
  Dt dt;
  std::string out = output_of([&] { dt.init(0); });
  EXPECT_FALSE(dt.have_fdt());
  EXPECT_EQ(dt.fdt(), nullptr);
  EXPECT_EQ(dt.fdt_size(), 0u);
  EXPECT_EQ(out, "");
  EXPECT_PANIC(dt.check_for_dt(), "This platform needs a device tree, please provide one.");
}

TEST(Dt_blob, init_with_a_good_blob)
{
  Fdt_builder b;
  b.begin("").end();
  Fdt_in_ram ram(b.finish());
  Dt dt;
  std::string out = output_of([&] { dt.init(ram.addr()); dt.check_for_dt(); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(dt.have_fdt());
  // The tree is used where it lies and is not copied, so its memory must stay untouched for as
  // long as the Dt is in use.
  EXPECT_EQ(dt.fdt(), ram.ptr());
  EXPECT_EQ(dt.fdt_size(), ram.size());
}

TEST(Dt_blob, header_check_failures)
{
  struct Case
  {
    char const *what;
    unsigned offset;      // header word to overwrite
    uint32_t value;
    char const *output;
  } const cases[] = {
    { "bad magic", 0, 0xd00dfeee, "DT: FDT sanity check failed: FDT_ERR_BADMAGIC (-9)\n" },
    { "future last compatible version", 24, 0x20, "DT: FDT sanity check failed: FDT_ERR_BADVERSION (-10)\n" },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Fdt_builder b;
      b.begin("").end();
      std::vector<uint8_t> blob = b.finish();
      // Header words are big-endian like the rest of the blob, so the value is converted before it
      // is copied over the word at that byte offset.
      uint32_t be = cpu_to_fdt32(c.value);
      memcpy(&blob[c.offset], &be, 4);
      Fdt_in_ram ram(blob);
      Dt dt;
      std::string out = output_of([&] { dt.init(ram.addr()); });
      // After a failed check the object behaves as if no tree had been given, so check_for_dt()
      // ends in the same panic as after init(0).
      EXPECT_FALSE(dt.have_fdt());
      EXPECT_EQ(out, c.output);
      EXPECT_PANIC(dt.check_for_dt(), "This platform needs a device tree, please provide one.");
    }
}

/// A root with cells, a memory node and a spin-table CPU: what the memory
/// set-up and the release address look at.
std::vector<uint8_t> cpu_tree()
{
  // The release address is two cells, read together as the 64-bit value 0x40000ff8, whatever the
  // cell counts of the enclosing nodes are.
  Fdt_builder b;
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
    .begin("memory@40000000").str("device_type", "memory")
      .cells("reg", {0x40000000, 0x10000000}).end()
    .begin("cpus").cells("#address-cells", {1}).cells("#size-cells", {0})
      .begin("cpu@0").str("device_type", "cpu").str("enable-method", "spin-table")
        .cells("cpu-release-addr", {0, 0x40000ff8}).end()
    .end()
  .end();
  return b.finish();
}

TEST(Dt_blob, structure_check_failures)
{
  // Each damage, made to the same small tree, with the tag it hits.
  struct Case
  {
    char const *what;
    // Changes the blob and returns the offset, within the structure block, that the error message
    // has to name.
    int (*damage)(std::vector<uint8_t> &blob);   // the tag's structure offset
    char const *error;
  } const cases[] = {
    { "a property length that leads back to its own tag",
      [](std::vector<uint8_t> &blob)
        { return set_prop_len(blob, "/cpus/cpu@0", "enable-method", 0xfffffff4); },
      "FDT_ERR_BADSTRUCTURE (-11)" },
    { "the same after a device_type of \"memory\"",
      [](std::vector<uint8_t> &blob)
        { return set_prop_len(blob, "/memory@40000000", "reg", 0xfffffff4); },
      "FDT_ERR_BADSTRUCTURE (-11)" },
    { "the same in the root's first property",
      [](std::vector<uint8_t> &blob)
        { return set_prop_len(blob, "/", "#address-cells", 0xfffffff4); },
      "FDT_ERR_BADSTRUCTURE (-11)" },
    { "a tag libfdt does not know",
      [](std::vector<uint8_t> &blob)
        {
          int const off = fdt_path_offset(blob.data(), "/cpus");
          fdt32_st(&blob[fdt_off_dt_struct(blob.data()) + off], 0xa);
          return off;
        },
      "FDT_ERR_BADSTRUCTURE (-11)" },
    { "a structure block that ends before its FDT_END",
      [](std::vector<uint8_t> &blob)
        {
          // Takes the last word, the end tag, out of the block. The check then runs out of data
          // exactly at the new size, so that is the offset it reports.
          uint32_t const size = fdt_size_dt_struct(blob.data()) - 4;
          fdt_set_size_dt_struct(blob.data(), size);
          return int(size);
        },
      "FDT_ERR_TRUNCATED (-8)" },
  };
  {
    // Opens the undamaged tree first. Without this, a mistake in cpu_tree() could make the cases
    // below fail to open for the wrong reason.
    Fdt_in_ram ram(cpu_tree());
    Dt dt;
    EXPECT_EQ(output_of([&] { dt.init(ram.addr()); }), "");
    ASSERT_TRUE(dt.have_fdt()) << "the tree before its damage";
    EXPECT_EQ(dt.cpu_release_addr(), 0x40000ff8u);
  }
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> blob = cpu_tree();
      int const off = c.damage(blob);
      // The damage must leave the header valid, or init() would already stop at the header check
      // and print a different message.
      ASSERT_EQ(fdt_check_header(blob.data()), 0);
      Fdt_in_ram ram(blob);
      Dt dt;
      std::string out = output_of([&] { dt.init(ram.addr()); });
      char offset[16];
      snprintf(offset, sizeof(offset), "0x%x", unsigned(off));
      EXPECT_EQ(out, std::string("DT: FDT structure check failed at structure offset ")
                       + offset + ": " + c.error + "\n");
      EXPECT_FALSE(dt.have_fdt());
      EXPECT_EQ(dt.fdt_size(), 0u);
      EXPECT_PANIC(dt.check_for_dt(), "This platform needs a device tree, please provide one.");
    }
}

TEST(Dt_blob, check_compatible_before_the_tree_is_opened)
{
  struct Case
  {
    char const *what;
    std::initializer_list<char const *> compatible;   // empty: none
    bool wrap_first;   // the root's first property's length leads back to its tag
    // 0 if the string is in the list, 1 if the node's "compatible" does not have it, and a
    // negative libfdt error if the property is missing or the structure cannot be read.
    int rc;
  } const cases[] = {
    { "listed second", { "vendor,board", "vendor,soc" }, false, 0 },
    { "not listed", { "vendor,other" }, false, 1 },
    { "no compatible", {}, false, -FDT_ERR_NOTFOUND },
    { "a property before it leads back to its own tag", { "vendor,soc" }, true,
      -FDT_ERR_BADSTRUCTURE },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Fdt_builder b;
      // Placed before "compatible" on purpose, so that the search has to step over it. With its
      // length damaged the step leads back to the same tag, and the call has to return an error
      // instead of looping.
      b.begin("").cells("#address-cells", {1});
      if (c.compatible.size())
        b.strs("compatible", c.compatible);
      b.end();
      std::vector<uint8_t> blob = b.finish();
      if (c.wrap_first)
        set_prop_len(blob, "/", "#address-cells", 0xfffffff4);
      // Works on the bare blob with no Dt object, so none of the checks made by init() have been
      // done and the function has to withstand a damaged structure by itself.
      EXPECT_EQ(Dt::check_compatible(blob.data(), 0, "vendor,soc"), c.rc);
    }
}

TEST(Dt_blob, dump)
{
  Fdt_builder b;
  b.begin("").end();
  Fdt_in_ram ram(b.finish());
  Dt dt;
  dt.init(ram.addr());
  std::string out = output_of([&] { dt.dump(); });
  std::string expected = "DT: Dumping device tree:\n";
  // Two digits, a blank and the NUL for each byte. The blank after the last byte stays, directly
  // before the newline.
  char hex[4];
  for (uint32_t i = 0; i < ram.size(); ++i)
    {
      snprintf(hex, sizeof(hex), "%02x ", ram.ptr()[i]);
      expected += hex;
    }
  expected += "\n";
  EXPECT_EQ(out, expected);
  // The heading with its newline is 25 characters long, so the dump starts at 25. The 12
  // characters are the first four bytes at three each, written out here independently of the loop
  // above, which formats the bytes in the same way as the expected text.
  EXPECT_EQ(out.compare(25, 12, "d0 0d fe ed "), 0);
}

}
