// Regions and bounded region lists: limits, ordered insertion, overlap and
// overflow stops, cutting, merging, free-gap search and the printout.

#include <primeload/region.h>

#include <gtest/gtest.h>

#include <functional>

#include <cstring>
#include <string>
#include <vector>

#include "panic_catcher.h"
#include "param_name.h"

namespace {

// Distinct name pointers; "twin" has the same text as "dot_a" but is
// another array, so the lists must treat it as another name.
char const dot_a[] = ".a";
char const twin[] = ".a";
char const dot_b[] = ".b";

// All ones, used as cap or limit by the cases in which neither may have an effect.
constexpr kx_uint64_t None = ~0ULL;
constexpr kx_uint64_t MiB = 1ULL << 20;

// A region written down as plain data. Expected lists can then be given in braces and compared as
// whole vectors, so that one comparison covers bounds, name, type, sub-type, number of entries and
// their order.
struct Entry
{
  kx_uint64_t b, e;
  char const *name;
  Region::Type t;
  kx_int16_t s;

  // Names compare by pointer and not by text: an entry named twin differs from one named dot_a
  // although both read ".a".
  bool operator == (Entry const &o) const
  { return b == o.b && e == o.e && name == o.name && t == o.t && s == o.s; }
};

// gtest picks this operator up to print entries when a comparison fails. A null name is replaced
// because %s needs a string, and snprintf cuts an overlong name at the end of the buffer.
std::ostream &operator << (std::ostream &os, Entry const &x)
{
  char buf[96];
  snprintf(buf, sizeof(buf), "[%#llx, %#llx] %s t%d s%d",
           (unsigned long long)x.b, (unsigned long long)x.e,
           x.name ? x.name : "(null)", x.t, x.s);
  return os << buf;
}

// Goes through the Region constructor, so an entry with its end below its begin panics here,
// before any list is involved.
Region reg(Entry const &x) { return Region(x.b, x.e, x.name, x.t, x.s); }

/// A list over its own storage.
struct List
{
  // The list works on this array instead of memory of its own, so the capacity passed to the
  // constructor must not exceed 16. A smaller one, such as the 3 of the overflow tests, makes the
  // list full early.
  Region storage[16];
  Region_list l;

  explicit List(unsigned capacity = 16, char const *name = "regions",
                kx_uint64_t cap = None, kx_uint64_t limit = None)
  { l.init(storage, capacity, name, cap, limit); }

  // Adds without the overlap flag, so the entries must be disjoint; an overlap in the set-up would
  // panic. Tests that want overlapping entries call add() with true instead.
  void add_all(std::vector<Entry> const &es)
  { for (auto const &x : es) l.add(reg(x)); }

  // Copies the list out in its own order, from begin() up to end(), so comparing the result also
  // checks where each entry stands.
  std::vector<Entry> entries() const
  {
    std::vector<Entry> v;
    for (Region const *r = l.begin(); r < l.end(); ++r)
      v.push_back({r->begin(), r->end(), r->name(), r->type(), r->sub_type()});
    return v;
  }
};

/* ------------------------------------------------------------------ Region */

TEST(Region, one_byte_region_counts_one_byte)
{
  // Both bounds are inclusive: the size is end - begin + 1, here 0x1000 - 0x1000 + 1 = 1. Equal
  // bounds are therefore a one-byte region and not an empty one.
  Region r(0x1000, 0x1000);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_FALSE(r.invalid());

  List l;
  l.l.add(r);
  EXPECT_EQ(l.entries(), (std::vector<Entry>{{0x1000, 0x1000, nullptr, Region::No_mem, 0}}));
  EXPECT_EQ(l.l.combined_size(), 1u);
}

TEST(Region, start_size_and_pointer_forms)
{
  // The inclusive end is start + size - 1: 0x40000000 + 0x1000 - 1 = 0x40000fff.
  Region r = Region::start_size(0x40000000ULL, 0x1000, dot_a, Region::Boot, 5);
  EXPECT_EQ(r.begin(), 0x40000000u);
  EXPECT_EQ(r.end(), 0x40000fffu);
  EXPECT_EQ(r.size(), 0x1000u);
  EXPECT_EQ(r.name(), dot_a);
  EXPECT_EQ(r.type(), Region::Boot);
  EXPECT_EQ(r.sub_type(), 5);

  // The end is computed in 64 bits: no wrap at 4 GiB.
  Region high = Region::start_size(0xfffff000ULL, 0x2000);
  EXPECT_EQ(high.end(), 0x100000fffULL);

  // A lone pointer makes a region of the one byte it points to, without name or type. The look-up
  // tests use this form to ask which entry holds an address.
  Region p(kx_ptr(0x41000000));
  EXPECT_EQ(p.begin(), 0x41000000u);
  EXPECT_EQ(p.end(), 0x41000000u);
  EXPECT_EQ(p.name(), nullptr);
  EXPECT_EQ(p.type(), Region::No_mem);

  Region q = Region::start_size(kx_ptr(0x42000000), 0x10, dot_b, Region::Root, 7);
  EXPECT_EQ(q.begin(), 0x42000000u);
  EXPECT_EQ(q.end(), 0x4200000fu);
}

TEST(Region, bad_bounds_end_in_the_assertion_path)
{
  // The smallest violation: an end one below the begin. The wrapping case further down hits the
  // same assertion, since 0xffffffffffffff00 + 0x1000 - 1 comes out as 0xeff in 64 bits.
  EXPECT_PANIC(Region(0x2000, 0x1fff), "Assertion `_begin <= _end' failed.");
  // Size 0 has no inclusive end (0x1000 + 0 - 1 would be 0xfff, below the begin) and is stopped by
  // an assertion on the size itself.
  EXPECT_PANIC(Region::start_size(0x1000ULL, 0), "Assertion `size > 0' failed.");
  // A begin so high that the end wraps below it.
  EXPECT_PANIC(Region::start_size(~0ULL - 0xff, 0x1000), "Assertion `_begin <= _end' failed.");

  // The setters keep the same rule as the constructor. Each one gets a region of its own, so the
  // second check starts from good bounds whatever the first left behind.
  Region r(0x1000, 0x1fff);
  EXPECT_PANIC(r.begin(0x2000), "Assertion `_begin <= _end' failed.");
  Region s(0x1000, 0x1fff);
  EXPECT_PANIC(s.end(0xfff), "Assertion `_begin <= _end' failed.");
}

TEST(Region, relations)
{
  // Inclusive ends decide these cases: touching begins at 0x2000, one past the last byte 0x1fff of
  // a, and shares nothing with it, while straddling shares exactly the byte 0x1fff.
  Region a(0x1000, 0x1fff), touching(0x2000, 0x2fff), inner(0x1800, 0x1fff),
         straddling(0x1fff, 0x2000);
  EXPECT_FALSE(a.overlaps(touching));
  EXPECT_TRUE(a.overlaps(straddling));
  EXPECT_TRUE(straddling.overlaps(a));
  EXPECT_TRUE(a.contains(inner));
  EXPECT_FALSE(inner.contains(a));
  EXPECT_FALSE(a.contains(straddling));
  // Less-than means wholly below. The region a ends at 0x1fff, before 0x2000, but it is not below
  // straddling, although it begins lower, because they have a byte in common.
  EXPECT_TRUE(a < touching);
  EXPECT_FALSE(a < straddling);
  // The pair [0, 0] is what marks an invalid region, so the single byte at address 0 cannot be
  // described. [0, 1] is an ordinary region of two bytes.
  EXPECT_TRUE(Region(0, 0).invalid());
  EXPECT_FALSE(Region(0, 1).invalid());
}

TEST(Region, vprint_labels_and_names)
{
  struct Case { Region r; char const *out; };
  // Stands for a module's command line. The printout ends the name at the first space, giving
  // "rom/hello", and drops the leading dot of names such as ".primeload".
  static char const module[] = "rom/hello -v --verbose";
  // Addresses and sizes are padded to nine hex digits, which keeps the columns straight for values
  // just above 4 GiB, and the type label to six characters. A null name prints as nothing, leaving
  // the blank behind the label.
  Case const cases[] = {
    { Region(0x1000, 0x1fff, ".primeload", Region::Boot),
      "    [     1000,      1fff] {     1000} Boot   primeload\n" },
    { Region(0x40000000, 0x4fffffff, module, Region::Root, 7),
      "    [ 40000000,  4fffffff] { 10000000} Root   rom/hello\n" },
    { Region(0x100000000ULL, 0x1ffffffffULL, nullptr, Region::Ram),
      "    [100000000, 1ffffffff] {100000000} Ram    \n" },
    { Region(0, 0xff, nullptr, Region::No_mem), "    [        0,        ff] {      100} Gap    \n" },
    { Region(0, 0xff, nullptr, Region::Kernel), "    [        0,        ff] {      100} Kern   \n" },
    { Region(0, 0xff, nullptr, Region::Pivot0), "    [        0,        ff] {      100} Pivot0 \n" },
    { Region(0, 0xff, nullptr, Region::Arch), "    [        0,        ff] {      100} Arch   \n" },
    { Region(0, 0xff, nullptr, Region::Info), "    [        0,        ff] {      100} Info   \n" },
  };
  for (auto const &c : cases)
    EXPECT_EQ(output_of([&] { c.r.vprint(); }), c.out);
}

/* --------------------------------------------------------- limits on add */

struct Add_case
{
  char const *what;
  // The cap bounds the sum of the sizes in the list. The limit is the first address that is no
  // longer allowed, so a region may end at limit - 1 but not begin at limit.
  kx_uint64_t cap, limit;
  std::vector<Entry> before;
  Entry added;
  // Exact text printed by the one add under test, empty if the region goes in unchanged.
  char const *out;
  std::vector<Entry> after;
  kx_uint64_t combined;
};

class Region_list_add : public testing::TestWithParam<Add_case> {};

TEST_P(Region_list_add, applies_limits)
{
  Add_case const &c = GetParam();
  List l(16, "RAM", c.cap, c.limit);
  // Output of the set-up is swallowed, since it can clip as well: in the case with the cap
  // reached, the second region is cut from 8 MiB to 4 MiB here and prints a line of its own.
  output_of([&] { l.add_all(c.before); });

  EXPECT_EQ(output_of([&] { l.l.add(reg(c.added)); }), c.out);
  EXPECT_EQ(l.entries(), c.after);
  // The total has to count what was stored after clipping, not what was asked for, as the room
  // left under the cap depends on it.
  EXPECT_EQ(l.l.combined_size(), c.combined);
}

// 0xbd000000 / 2^20 = 0xbd0 = 3024, the number of MB in the expected messages.
constexpr kx_uint64_t Lim = 0xbd000000;
constexpr Region::Type R = Region::Ram;

// The address limit is applied before the cap. In the last case the limit cuts [0xb0000000,
// 0xcfffffff] to 0xd000000 bytes (208 MiB), then the cap cuts that to 128 MiB, ending at
// 0xb7ffffff. With 12 MiB of a 16 MiB cap used, 4 MiB are left: 0x50000000 + 0x400000 - 1 =
// 0x503fffff. With nothing left, even a single byte is dropped, because an empty region cannot be
// expressed.
INSTANTIATE_TEST_SUITE_P(Cases, Region_list_add, testing::Values(
  Add_case{ "invalid [0, 0] is refused", None, None, {},
    {0, 0, nullptr, R, 0},
    "  WARNING: trying to add invalid region to RAM list.\n", {}, 0 },
  Add_case{ "[0, 0xfff] is valid", None, None, {},
    {0, 0xfff, nullptr, R, 0}, "", {{0, 0xfff, nullptr, R, 0}}, 0x1000 },
  Add_case{ "begin at the address limit is dropped", None, Lim, {},
    {0xbd000000, 0xbd000fff, dot_a, R, 0},
    "  Dropping 'RAM' region   [ bd000000,  bd000fff] {     1000} due to 3024 MB address limit\n",
    {}, 0 },
  Add_case{ "end beyond the address limit is clipped", None, Lim, {},
    {0x40000000, 0xbfffffff, dot_a, R, 0},
    "  Limiting 'RAM' region   [ 40000000,  bfffffff] { 80000000} to "
    "  [ 40000000,  bcffffff] { 7d000000} due to 3024 MB address limit\n",
    {{0x40000000, 0xbcffffff, dot_a, R, 0}}, 0x7d000000 },
  Add_case{ "a 64-bit bank is clipped to the limit", None, Lim, {},
    {0x40000000, 0x13fffffffULL, dot_a, R, 0},
    "  Limiting 'RAM' region   [ 40000000, 13fffffff] {100000000} to "
    "  [ 40000000,  bcffffff] { 7d000000} due to 3024 MB address limit\n",
    {{0x40000000, 0xbcffffff, dot_a, R, 0}}, 0x7d000000 },
  Add_case{ "last byte below the limit is kept whole", None, Lim, {},
    {0xbc000000, 0xbcffffff, dot_a, R, 0}, "",
    {{0xbc000000, 0xbcffffff, dot_a, R, 0}}, 0x1000000 },
  Add_case{ "crossing the size cap is clipped", 16 * MiB, None,
    {{0x40000000, 0x40bfffff, dot_a, R, 0}},
    {0x50000000, 0x507fffff, dot_a, R, 0},
    "  Limiting 'RAM' region   [ 50000000,  507fffff] {   800000} to "
    "  [ 50000000,  503fffff] {   400000} due to 16 MB size limit\n",
    {{0x40000000, 0x40bfffff, dot_a, R, 0}, {0x50000000, 0x503fffff, dot_a, R, 0}},
    16 * MiB },
  Add_case{ "with the cap reached anything is dropped", 16 * MiB, None,
    {{0x40000000, 0x40bfffff, dot_a, R, 0}, {0x50000000, 0x507fffff, dot_a, R, 0}},
    {0x60000000, 0x60000000, dot_a, R, 0},
    "  Dropping 'RAM' region   [ 60000000,  60000000] {        1} due to 16 MB size limit\n",
    {{0x40000000, 0x40bfffff, dot_a, R, 0}, {0x50000000, 0x503fffff, dot_a, R, 0}},
    16 * MiB },
  Add_case{ "a cap of 0 drops the first region", 0, Lim, {},
    {0x40000000, 0x40000fff, dot_a, R, 0},
    "  Dropping 'RAM' region   [ 40000000,  40000fff] {     1000} due to 0 MB size limit\n",
    {}, 0 },
  Add_case{ "clipped by the address limit, then by the cap", 128 * MiB, Lim, {},
    {0xb0000000, 0xcfffffff, dot_a, R, 0},
    "  Limiting 'RAM' region   [ b0000000,  cfffffff] { 20000000} to "
    "  [ b0000000,  bcffffff] {  d000000} due to 3024 MB address limit\n"
    "  Limiting 'RAM' region   [ b0000000,  bcffffff] {  d000000} to "
    "  [ b0000000,  b7ffffff] {  8000000} due to 128 MB size limit\n",
    {{0xb0000000, 0xb7ffffff, dot_a, R, 0}}, 128 * MiB }
), Name_from_what());

/* ------------------------------------------------------ ordered insertion */

TEST(Region_list, keeps_address_order_whatever_the_insertion_order)
{
  // The insertions cover an empty list, one in front of the first entry, two between entries and
  // one at the end.
  List l;
  l.add_all({{0x5000, 0x5fff, dot_a, Region::Boot, 0},
             {0x1000, 0x1fff, dot_a, Region::Boot, 0},
             {0x3000, 0x3fff, dot_a, Region::Boot, 0},
             {0x2000, 0x2fff, dot_b, Region::Boot, 0},
             {0x6000, 0x6000, dot_b, Region::Boot, 0}});
  EXPECT_EQ(l.entries(), (std::vector<Entry>{
    {0x1000, 0x1fff, dot_a, Region::Boot, 0}, {0x2000, 0x2fff, dot_b, Region::Boot, 0},
    {0x3000, 0x3fff, dot_a, Region::Boot, 0}, {0x5000, 0x5fff, dot_a, Region::Boot, 0},
    {0x6000, 0x6000, dot_b, Region::Boot, 0}}));
  // Four pages and the single byte at 0x6000: 4 * 0x1000 + 1.
  EXPECT_EQ(l.l.combined_size(), 0x4001u);
}

TEST(Region_list, overlap_is_reported_and_stops_the_boot)
{
  List l;
  l.add_all({{0x3000, 0x3fff, ".modinfo", Region::Boot, 0},
             {0x1000, 0x1fff, ".primeload", Region::Boot, 0}});

  // The new region begins in the free gap and only its tail, 0x3000 to 0x30ff, runs into the
  // second entry. Looking at the begin alone would let it in.
  auto r = catch_panic([&] { l.l.add(Region(0x2800, 0x30ff, ".mbi_rt", Region::Root, 7)); });
  EXPECT_TRUE(r.panicked);
  // The comparison stops behind "region overlap\n", which is 15 characters long, so that whatever
  // the panic prints afterwards does not matter. Should that text be missing, npos + 15 wraps to
  // 14 and the shortened string fails the comparison.
  EXPECT_EQ(r.output.substr(0, r.output.find("region overlap\n") + 15),
            "  New region for list regions:\t    [     2800,      30ff] {      900} Root   mbi_rt\n"
            "  overlaps with:         \t    [     3000,      3fff] {     1000} Boot   modinfo\n"
            "Regions of list 'regions'\n"
            "    [     1000,      1fff] {     1000} Boot   primeload\n"
            "    [     3000,      3fff] {     1000} Boot   modinfo\n"
            "region overlap\n");
  // Nothing was inserted.
  EXPECT_EQ(l.entries().size(), 2u);
}

TEST(Region_list, overlap_table)
{
  // Existing entries [0x1000, 0x1fff] and [0x3000, 0x3fff].
  struct Case { kx_uint64_t b, e; bool overlaps; };
  // Each edge is tried one byte to either side: 0x0fff is still free and 0x1000 is not, 0x2fff is
  // free and 0x3000 is not. The second row begins at address 0 and is accepted all the same, as
  // only [0, 0] counts as invalid.
  Case const cases[] = {
    { 0x2000, 0x2fff, false },   // fills the gap exactly
    { 0x0,    0x0fff, false },   // touches the first from below
    { 0x4000, 0x4fff, false },   // appended
    { 0x0,    0x1000, true },    // last byte hits the first entry
    { 0x1fff, 0x1fff, true },    // one byte inside
    { 0x2fff, 0x3000, true },    // first byte of the second entry
    { 0x0,    0x5000, true },    // covers everything
    { 0x3fff, 0x4000, true },    // reaches out of the last entry
  };
  for (auto const &c : cases)
    {
      // A new list for each case, since an accepted region stays in the list and would be in the
      // way of the later ones.
      List l;
      l.add_all({{0x1000, 0x1fff, dot_a, Region::Boot, 0},
                 {0x3000, 0x3fff, dot_a, Region::Boot, 0}});
      auto r = catch_panic([&] { l.l.add(Region(c.b, c.e, dot_b)); });
      EXPECT_EQ(r.panicked, c.overlaps) << std::hex << c.b << "-" << c.e << "\n" << r.output;
      if (c.overlaps)
        EXPECT_NE(r.output.find("region overlap"), std::string::npos);
      else
        EXPECT_EQ(l.entries().size(), 3u);
    }
}

TEST(Region_list, overlap_behind_an_allowed_overlap_is_still_found)
{
  // A reservation inside the device tree blob was added with overlaps
  // allowed and stands before the blob's entry. A region inside the blob
  // but below the reservation meets the reservation first and must still
  // be refused for the blob.
  List l;
  // The blob covers 0x10000 to 0x1ffff and the reservation 0x18000 to 0x18fff, so the ends do not
  // rise along the list. The new region [0x11000, 0x11fff] lies between the two begins, clear of
  // the reservation but inside the blob.
  l.add_all({{0x10000, 0x1ffff, ".dtb", Region::Root, 0}});
  // The flag allows the overlap for this one call. The next add comes without it and is checked
  // against every entry, including those that were let in over others.
  l.l.add(Region(0x18000, 0x18fff, ".memreserve", Region::Arch), true);

  auto r = catch_panic([&] { l.l.add(Region(0x11000, 0x11fff, dot_b, Region::Root)); });
  EXPECT_TRUE(r.panicked);
  EXPECT_NE(r.output.find("  overlaps with:         \t    [    10000,     1ffff] {    10000} Root   dtb\n"),
            std::string::npos) << r.output;
  EXPECT_EQ(l.entries().size(), 2u);
}

TEST(Region_list, region_behind_the_last_entry_is_checked_against_a_longer_one_before_it)
{
  // The last entry (a reservation inside the blob) ends below the new
  // region, the blob before it reaches into it.
  List l;
  // The last entry ends at 0x18fff, below 0x19000, so a check against it alone would simply append
  // the new region. The blob before it reaches up to 0x1ffff.
  l.add_all({{0x10000, 0x1ffff, ".dtb", Region::Root, 0}});
  l.l.add(Region(0x18000, 0x18fff, ".memreserve", Region::Arch), true);

  auto r = catch_panic([&] { l.l.add(Region(0x19000, 0x19fff, dot_b, Region::Root)); });
  EXPECT_TRUE(r.panicked);
  EXPECT_NE(r.output.find("  overlaps with:         \t    [    10000,     1ffff] {    10000} Root   dtb\n"),
            std::string::npos) << r.output;
  // 0x20000 is the first byte behind the blob. Accepting it shows that the refusal above came from
  // the overlap with the blob, not from the list already holding overlapping entries.
  l.l.add(Region(0x20000, 0x20fff, dot_b, Region::Root));
  EXPECT_EQ(l.entries().size(), 3u);
}

TEST(Region_list, allowed_overlap_goes_in_at_its_begin)
{
  List l;
  l.add_all({{0x1000, 0x1fff, dot_a, Region::Boot, 0},
             {0x3000, 0x3fff, dot_a, Region::Boot, 0},
             {0x5000, 0x5fff, dot_a, Region::Boot, 0}});

  // Begins inside the second entry and ends inside the third. The begin alone decides its place:
  // 0x3800 falls between 0x3000 and 0x5000.
  l.l.add(Region(0x3800, 0x57ff, dot_b, Region::Arch), true);
  l.l.add(Region(0x0, 0x1fff, dot_b, Region::Arch), true);
  EXPECT_EQ(l.entries(), (std::vector<Entry>{
    {0x0, 0x1fff, dot_b, Region::Arch, 0},
    {0x1000, 0x1fff, dot_a, Region::Boot, 0},
    {0x3000, 0x3fff, dot_a, Region::Boot, 0},
    {0x3800, 0x57ff, dot_b, Region::Arch, 0},
    {0x5000, 0x5fff, dot_a, Region::Boot, 0}}));
  // The total adds up the sizes as inserted and counts shared bytes twice: three pages, then
  // 0x2000 for each of the two overlapping regions.
  EXPECT_EQ(l.l.combined_size(), 0x3000u + 0x2000 + 0x2000);
}

// The order of a list whatever the insertion order: by begin; of equal
// begins the larger first; of equal entries the one inserted first.
struct Order_case
{
  char const *what;
  std::vector<Entry> inserted, order;
};

class Region_list_order : public testing::TestWithParam<Order_case> {};

TEST_P(Region_list_order, by_begin_then_larger_then_insertion)
{
  List l;
  // Overlaps are allowed for each insertion, because the cases consist of regions that contain one
  // another or are equal.
  for (auto const &x : GetParam().inserted)
    l.l.add(reg(x), true);
  EXPECT_EQ(l.entries(), GetParam().order);
}

// Shared layout for the tests with overlaps: an image from 0x1000 to 0x5fff with one part at its
// start and one inside, a gap from 0x6000 to 0x7fff, then a tree from 0x8000 to 0x8fff with a
// reservation at its start.
constexpr Entry Img = {0x1000, 0x5fff, ".primeload", Region::Boot, 0};
constexpr Entry Cpu = {0x1000, 0x10ff, ".cpu_boot", Region::Root, 0};
constexpr Entry Mid = {0x3000, 0x3fff, dot_a, Region::Boot, 0};
constexpr Entry Dtb = {0x8000, 0x8fff, ".dtb", Region::Root, 0};
constexpr Entry Res = {0x8000, 0x80ff, ".memreserve", Region::Arch, 0};
// Same bounds as Res and another name, so that the order of two equal entries can be told from the
// result.
constexpr Entry Res2 = {0x8000, 0x80ff, dot_b, Region::Arch, 0};

// Larger first at equal begins puts a container in front of what it contains, whichever came
// first. In the third case the smaller of each pair is inserted before the larger, yet Img ends up
// before Cpu and Dtb before Res.
INSTANTIATE_TEST_SUITE_P(Cases, Region_list_order, testing::Values(
  Order_case{ "container_first", {Img, Cpu, Mid}, {Img, Cpu, Mid} },
  Order_case{ "contained_first", {Mid, Cpu, Img}, {Img, Cpu, Mid} },
  Order_case{ "equal_begin_smaller_first", {Res, Dtb, Cpu, Img}, {Img, Cpu, Dtb, Res} },
  Order_case{ "equal_entries_keep_insertion_order", {Res2, Dtb, Res}, {Dtb, Res2, Res} },
  Order_case{ "equal_entries_other_way", {Res, Dtb, Res2}, {Dtb, Res, Res2} }
), [](auto const &info) { return std::string(info.param.what); });

TEST(Region_list, overlap_test_over_overlapping_entries_with_equal_begins)
{
  // The image with ".cpu_boot" at its start and a part inside it, the
  // device tree with a reservation at its start.
  struct Case { kx_uint64_t b, e; char const *with; };
  // The interesting probes lie behind a short entry but inside a longer one that stands before it:
  // 0x2000 is past the end of Cpu (0x10ff) and 0x8100 past the end of Res (0x80ff). Where two
  // entries hit, as at 0x1000, the report names the first in list order, which is the larger.
  Case const cases[] = {
    { 0x0800, 0x0fff, nullptr },       // just below the image
    { 0x0800, 0x1000, "primeload" },   // its first byte
    { 0x2000, 0x2fff, "primeload" },   // inside, between the parts
    { 0x5fff, 0x6fff, "primeload" },   // its last byte
    { 0x6000, 0x7fff, nullptr },       // the gap
    { 0x8100, 0x81ff, "dtb" },         // inside the tree, behind the reservation
    { 0x9000, 0x9fff, nullptr },       // behind everything
  };
  for (auto const &c : cases)
    {
      List l;
      for (Entry const &x : {Img, Cpu, Mid, Dtb, Res})
        l.l.add(reg(x), true);
      auto r = catch_panic([&] { l.l.add(Region(c.b, c.e, dot_b)); });
      EXPECT_EQ(r.panicked, c.with != nullptr) << std::hex << c.b << "-" << c.e << "\n" << r.output;
      if (c.with)
        {
          // Cuts the report line out of the output. Without a report, at is npos and substr()
          // throws, which fails the test as well.
          auto at = r.output.find("  overlaps with:");
          auto line = r.output.substr(at, r.output.find('\n', at) - at);
          // The name is the last thing on a printed line, so comparing the tail is enough. The
          // expected names lack the dot because the printout drops it.
          EXPECT_EQ(line.substr(line.size() - strlen(c.with)), c.with) << line;
        }
      else
        EXPECT_EQ(l.entries().size(), 6u);
    }
}

TEST(Region_list, full_list_with_nothing_to_merge_overflows)
{
  // Three slots, filled with entries whose names alternate and which have a free page between
  // them, so merging cannot win a slot back.
  List l(3);
  l.add_all({{0x1000, 0x1fff, dot_a, Region::Boot, 0},
             {0x3000, 0x3fff, dot_b, Region::Boot, 0},
             {0x5000, 0x5fff, dot_a, Region::Boot, 0}});
  auto r = catch_panic([&] { l.l.add(Region(0x7000, 0x7fff, dot_a, Region::Boot)); });
  EXPECT_TRUE(r.panicked);
  // Only the text up to the first empty line is compared; the + 1 keeps the newline that ends the
  // second line. The number in the message counts from one and includes the region that did not
  // fit.
  EXPECT_EQ(r.output.substr(0, r.output.find("\n\n") + 1),
            "Primeload: add_nolimitcheck: Region overflow\n"
            "  list 'regions': entry 4 does not fit, the list holds 3\n");
  EXPECT_EQ(l.entries().size(), 3u);
}

TEST(Region_list, full_list_is_merged_before_inserting)
{
  List l(3);
  // The first two entries touch and are of the same kind. Merging them into [0x1000, 0x2fff] turns
  // three entries into two, which leaves a slot for the new region.
  l.add_all({{0x1000, 0x1fff, dot_a, Region::Boot, 0},
             {0x2000, 0x2fff, dot_a, Region::Boot, 0},
             {0x5000, 0x5fff, dot_b, Region::Boot, 0}});
  // What is printed on this path is captured and not checked; the resulting list is what counts.
  output_of([&] { l.l.add(Region(0x7000, 0x7fff, dot_a, Region::Boot)); });
  EXPECT_EQ(l.entries(), (std::vector<Entry>{
    {0x1000, 0x2fff, dot_a, Region::Boot, 0},
    {0x5000, 0x5fff, dot_b, Region::Boot, 0},
    {0x7000, 0x7fff, dot_a, Region::Boot, 0}}));
}

/* -------------------------------------------------------------------- sub */

struct Sub_case
{
  char const *what;
  Entry cut;
  bool found;
  // The rest of a cut entry must keep its name, type and sub-type, whatever the cut region
  // carries.
  std::vector<Entry> after;
  // Cutting does not lower the total: it stays 0x6000 even when a whole entry goes. A cut in the
  // middle raises it by the size of the tail, which is inserted as a new entry.
  kx_uint64_t combined;
};

class Region_list_sub : public testing::TestWithParam<Sub_case> {};

// The cut works if a single entry contains all of it. Otherwise sub() returns false and the list
// stays as it was; nothing is cut partially.
TEST_P(Region_list_sub, cuts_out_of_the_containing_entry)
{
  Sub_case const &c = GetParam();
  List l;
  l.add_all({{0x1000, 0x1fff, dot_a, Region::Boot, 0},
             {0x4000, 0x7fff, dot_b, Region::Root, 7},
             {0x9000, 0x9fff, dot_a, Region::Boot, 0}});
  ASSERT_EQ(l.l.combined_size(), 0x6000u);

  bool found = false;
  output_of([&] { found = l.l.sub(reg(c.cut)); });
  EXPECT_EQ(found, c.found);
  EXPECT_EQ(l.entries(), c.after);
  EXPECT_EQ(l.l.combined_size(), c.combined);
}

constexpr Entry A1 = {0x1000, 0x1fff, dot_a, Region::Boot, 0};
constexpr Entry A9 = {0x9000, 0x9fff, dot_a, Region::Boot, 0};
constexpr Entry B4 = {0x4000, 0x7fff, dot_b, Region::Root, 7};

// For a cut of [0x5000, 0x5fff] out of [0x4000, 0x7fff], the entry shrinks to [0x4000, 0x4fff] and
// the tail [0x6000, 0x7fff] adds 0x2000 to the total. For the single byte 0x4001, the tail begins
// at 0x4002 and adds 0x3ffe.
INSTANTIATE_TEST_SUITE_P(Cases, Region_list_sub, testing::Values(
  Sub_case{ "whole_entry", {0x4000, 0x7fff, nullptr, Region::No_mem, 0}, true,
            {A1, A9}, 0x6000 },
  Sub_case{ "head", {0x4000, 0x4fff, nullptr, Region::No_mem, 0}, true,
            {A1, {0x5000, 0x7fff, dot_b, Region::Root, 7}, A9}, 0x6000 },
  Sub_case{ "tail", {0x7000, 0x7fff, nullptr, Region::No_mem, 0}, true,
            {A1, {0x4000, 0x6fff, dot_b, Region::Root, 7}, A9}, 0x6000 },
  Sub_case{ "middle_leaves_two_of_the_same_kind", {0x5000, 0x5fff, nullptr, Region::No_mem, 0}, true,
            {A1, {0x4000, 0x4fff, dot_b, Region::Root, 7},
             {0x6000, 0x7fff, dot_b, Region::Root, 7}, A9}, 0x6000 + 0x2000 },
  Sub_case{ "one_byte_in_the_middle", {0x4001, 0x4001, nullptr, Region::No_mem, 0}, true,
            {A1, {0x4000, 0x4000, dot_b, Region::Root, 7},
             {0x4002, 0x7fff, dot_b, Region::Root, 7}, A9}, 0x6000 + 0x3ffe },
  Sub_case{ "reaching_out_of_the_entry", {0x7000, 0x8fff, nullptr, Region::No_mem, 0}, false,
            {A1, B4, A9}, 0x6000 },
  Sub_case{ "spanning_two_entries", {0x1000, 0x4fff, nullptr, Region::No_mem, 0}, false,
            {A1, B4, A9}, 0x6000 },
  Sub_case{ "in_a_gap", {0x2000, 0x2fff, nullptr, Region::No_mem, 0}, false,
            {A1, B4, A9}, 0x6000 }
), [](auto const &info) { return std::string(info.param.what); });

// Cutting changes an entry's bounds in place; the entry moves back to its
// place among overlapping entries.
struct Sub_order_case
{
  char const *what;
  std::vector<Entry> inserted;
  Entry cut;
  std::vector<Entry> after;
};

class Region_list_sub_order : public testing::TestWithParam<Sub_order_case> {};

TEST_P(Region_list_sub_order, restores_the_order)
{
  Sub_order_case const &c = GetParam();
  List l;
  for (auto const &x : c.inserted)
    l.l.add(reg(x), true);
  bool found = false;
  output_of([&] { found = l.l.sub(reg(c.cut)); });
  EXPECT_TRUE(found);
  EXPECT_EQ(l.entries(), c.after);
}

// In list order W stands before W_head, which has the same begin and is smaller, and W_mid
// follows. Both of them lie inside W.
constexpr Entry W = {0x1000, 0x4fff, dot_a, Region::Boot, 0};
constexpr Entry W_head = {0x1000, 0x1fff, dot_b, Region::Arch, 0};
constexpr Entry W_mid = {0x2000, 0x2fff, ".c", Region::Root, 0};

// The cut applies to the one entry that contains it. In the first case [0x1000, 0x27ff] fits into
// W alone, so W shrinks to [0x2800, 0x4fff] while W_head and W_mid keep their bytes. In the second
// W is left with 0x800 bytes against the 0x2000 of its neighbour at the same begin, and has to go
// behind it.
INSTANTIATE_TEST_SUITE_P(Cases, Region_list_sub_order, testing::Values(
  // The wide entry loses its head: it now begins behind both others.
  Sub_order_case{ "head_cut_moves_back", {W, W_head, W_mid},
                  {0x1000, 0x27ff, nullptr, Region::No_mem, 0},
                  {W_head, W_mid, {0x2800, 0x4fff, dot_a, Region::Boot, 0}} },
  // The wide entry loses its tail and is now smaller than the one that
  // begins with it.
  Sub_order_case{ "tail_cut_moves_behind_a_larger_equal_begin",
                  {W, {0x1000, 0x2fff, dot_b, Region::Arch, 0}, W_mid},
                  {0x1800, 0x4fff, nullptr, Region::No_mem, 0},
                  {{0x1000, 0x2fff, dot_b, Region::Arch, 0}, {0x1000, 0x17ff, dot_a, Region::Boot, 0},
                   W_mid} },
  // A cut inside: the tail goes in at its begin.
  Sub_order_case{ "middle_cut_puts_the_tail_in_place",
                  {{0x1000, 0x8fff, dot_a, Region::Boot, 0}, W_head, {0x6000, 0x6fff, ".c", Region::Root, 0}},
                  {0x3000, 0x3fff, nullptr, Region::No_mem, 0},
                  {{0x1000, 0x2fff, dot_a, Region::Boot, 0}, W_head,
                   {0x4000, 0x8fff, dot_a, Region::Boot, 0}, {0x6000, 0x6fff, ".c", Region::Root, 0}} }
), [](auto const &info) { return std::string(info.param.what); });

TEST(Region_list, remove_returns_the_slot_of_the_next_entry)
{
  List l;
  l.add_all({A1, B4, A9});
  // The following entries move down one slot, so the returned pointer already refers to the next
  // entry. A loop that removes must not advance after a removal, or it would skip one.
  Region *r = l.l.remove(l.l.begin());
  EXPECT_EQ(r, l.l.begin());
  EXPECT_EQ(r->begin(), 0x4000u);
  EXPECT_EQ(l.entries(), (std::vector<Entry>{B4, A9}));
  // Like cutting, removing leaves the total alone: it still includes the 0x1000 bytes of the
  // removed entry.
  EXPECT_EQ(l.l.combined_size(), 0x6000u);
}

TEST(Region_list, remove_if_drops_the_chosen_entries_and_keeps_the_order)
{
  List l;
  l.add_all({A1, B4, A9});
  l.l.add(Region(0x4800, 0x8fff, dot_a, Region::Arch), true);   // overlaps B4
  l.l.remove_if([](Region const &r) { return r.type() == Region::Arch; });
  EXPECT_EQ(l.entries(), (std::vector<Entry>{A1, B4, A9}));

  // Without the overlap the list is disjoint again, and look-ups and
  // overlap tests still see every entry.
  l.l.remove_if([](Region const &r) { return r.name() == dot_b; });
  EXPECT_EQ(l.entries(), (std::vector<Entry>{A1, A9}));
  // Probes the last entry after an earlier one has gone, so both the new end of the list and the
  // moved entry must be right.
  EXPECT_EQ(l.l.find(Region(0x9800, 0x9800)), l.l.begin() + 1);
  // Shares 0x1800 to 0x1fff with the first entry and must still panic.
  EXPECT_TRUE(catch_panic([&] { l.l.add(Region(0x1800, 0x27ff, dot_b)); }).panicked);
  l.l.remove_if([](Region const &) { return true; });
  EXPECT_EQ(l.l.begin(), l.l.end());
  // The list is empty, yet the total holds everything added so far: three entries with 0x6000
  // bytes and the overlapping one with 0x4800.
  EXPECT_EQ(l.l.combined_size(), 0x6000u + 0x4800);
}

/* --------------------------------------------------------------- optimize */

struct Opt_case
{
  char const *what;
  std::vector<Entry> inserted, after;
};

class Region_list_optimize : public testing::TestWithParam<Opt_case> {};

TEST_P(Region_list_optimize, merges_neighbours_of_the_same_kind)
{
  // Calls optimize() directly on a list with free slots, where an insertion has no need to merge.
  Opt_case const &c = GetParam();
  List l;
  // Inserted with overlaps allowed, so that overlapping neighbours can be
  // set up.
  for (auto const &x : c.inserted)
    l.l.add(reg(x), true);
  l.l.optimize();
  EXPECT_EQ(l.entries(), c.after);
}

constexpr Region::Type B = Region::Boot;

// Neighbours in list order merge if name pointer, type and sub-type agree and the next one begins
// no later than in the page after the last byte. With a last byte of 0x1fff that page ends at
// 0x2fff: 0x2800 merges, 0x3000 does not. In the last case the two dot_a entries become [0x1000,
// 0x2fff] and move to the front; the dot_b entry then takes in its two followers, grows to
// [0x1000, 0x3fff] and moves in front again.
INSTANTIATE_TEST_SUITE_P(Cases, Region_list_optimize, testing::Values(
  Opt_case{ "touching", {{0x1000, 0x1fff, dot_a, B, 0}, {0x2000, 0x2fff, dot_a, B, 0}},
            {{0x1000, 0x2fff, dot_a, B, 0}} },
  Opt_case{ "gap_inside_the_next_page", {{0x1000, 0x1fff, dot_a, B, 0}, {0x2800, 0x2fff, dot_a, B, 0}},
            {{0x1000, 0x2fff, dot_a, B, 0}} },
  Opt_case{ "gap_up_to_the_page_after_the_last_byte",
            {{0x1000, 0x1800, dot_a, B, 0}, {0x2fff, 0x3fff, dot_a, B, 0}},
            {{0x1000, 0x3fff, dot_a, B, 0}} },
  Opt_case{ "gap_of_a_whole_page", {{0x1000, 0x1fff, dot_a, B, 0}, {0x3000, 0x3fff, dot_a, B, 0}},
            {{0x1000, 0x1fff, dot_a, B, 0}, {0x3000, 0x3fff, dot_a, B, 0}} },
  Opt_case{ "equal_text_other_pointer", {{0x1000, 0x1fff, dot_a, B, 0}, {0x2000, 0x2fff, twin, B, 0}},
            {{0x1000, 0x1fff, dot_a, B, 0}, {0x2000, 0x2fff, twin, B, 0}} },
  Opt_case{ "other_type", {{0x1000, 0x1fff, dot_a, B, 0}, {0x2000, 0x2fff, dot_a, Region::Root, 0}},
            {{0x1000, 0x1fff, dot_a, B, 0}, {0x2000, 0x2fff, dot_a, Region::Root, 0}} },
  Opt_case{ "other_subtype", {{0x1000, 0x1fff, dot_a, B, 0}, {0x2000, 0x2fff, dot_a, B, 5}},
            {{0x1000, 0x1fff, dot_a, B, 0}, {0x2000, 0x2fff, dot_a, B, 5}} },
  // The second goes in before the first: the list holds the wide entry
  // first, then the one it contains.
  Opt_case{ "contained_next_keeps_the_larger_end",
            {{0x2000, 0x2fff, dot_a, B, 0}, {0x1000, 0x4fff, dot_a, B, 0}},
            {{0x1000, 0x4fff, dot_a, B, 0}} },
  Opt_case{ "chain_merges_into_one",
            {{0x1000, 0x1fff, dot_a, B, 0}, {0x2000, 0x2fff, dot_a, B, 0},
             {0x3000, 0x3fff, dot_a, B, 0}, {0x5000, 0x5fff, dot_b, B, 0},
             {0x6000, 0x6fff, dot_b, B, 0}},
            {{0x1000, 0x3fff, dot_a, B, 0}, {0x5000, 0x6fff, dot_b, B, 0}} },
  Opt_case{ "other_kind_between_blocks_the_merge",
            {{0x1000, 0x1fff, dot_a, B, 0}, {0x2000, 0x2fff, dot_b, B, 0},
             {0x3000, 0x3fff, dot_a, B, 0}},
            {{0x1000, 0x1fff, dot_a, B, 0}, {0x2000, 0x2fff, dot_b, B, 0},
             {0x3000, 0x3fff, dot_a, B, 0}} },
  // The merged entry grows past an entry with the same begin and moves in
  // front of it.
  Opt_case{ "grown_entry_moves_before_an_equal_begin",
            {{0x1000, 0x1fff, dot_b, Region::Arch, 0}, {0x1000, 0x17ff, dot_a, B, 0},
             {0x1800, 0x2fff, dot_a, B, 0}},
            {{0x1000, 0x2fff, dot_a, B, 0}, {0x1000, 0x1fff, dot_b, Region::Arch, 0}} },
  // Merging goes on behind the moved entry (which then moves again).
  Opt_case{ "merging_goes_on_behind_a_moved_entry",
            {{0x1000, 0x1fff, dot_b, Region::Arch, 0}, {0x1000, 0x17ff, dot_a, B, 0},
             {0x1800, 0x2fff, dot_a, B, 0}, {0x2000, 0x2fff, dot_b, Region::Arch, 0},
             {0x3000, 0x3fff, dot_b, Region::Arch, 0}},
            {{0x1000, 0x3fff, dot_b, Region::Arch, 0}, {0x1000, 0x2fff, dot_a, B, 0}} }
), [](auto const &info) { return std::string(info.param.what); });

TEST(Region_list, optimize_of_empty_and_single_lists)
{
  List l;
  l.l.optimize();
  EXPECT_TRUE(l.entries().empty());
  l.add_all({A1});
  l.l.optimize();
  EXPECT_EQ(l.entries(), (std::vector<Entry>{A1}));
}

/* ------------------------------------------------------------- find_free */

struct Free_case
{
  // The search area, with both bounds inclusive, and the size wanted in bytes.
  kx_uint64_t sb, se, size;
  // Power of two as an exponent: 12 asks for a multiple of 0x1000, 0 for no alignment.
  unsigned align;
  // Start addresses of the lowest and the highest fit, with 0 for none. A fit that starts at
  // address 0 therefore looks like a failure.
  kx_uint64_t low, high;   ///< find_free, find_free_rev
};

// Runs both searches over one area, so each case also shows whether the two directions agree that
// there is room.
void expect_free(List const &l, Free_case const &c)
{
  Region s(c.sb, c.se);
  EXPECT_EQ(l.l.find_free(s, c.size, c.align), c.low)
    << std::hex << "[" << c.sb << ", " << c.se << "] size " << c.size << " align " << std::dec << c.align;
  EXPECT_EQ(l.l.find_free_rev(s, c.size, c.align), c.high)
    << std::hex << "[" << c.sb << ", " << c.se << "] size " << c.size << " align " << std::dec << c.align;
}

TEST(Region_list, find_free_both_directions)
{
  List l;
  l.add_all({{0x1000, 0x2fff, dot_a, B, 0}, {0x4000, 0x4fff, dot_a, B, 0}});

  // Free are 0x3000 to 0x3fff and everything from 0x5000 up. For 0x1001 bytes the first gap is one
  // byte short, so the lowest fit is 0x5000; the highest start is 0xffff - 0x1001 + 1 = 0xefff,
  // rounded down to 0xe000. In the area [0x0, 0x1fff] one byte fits at 0xfff from above, while
  // from below the first fit is address 0, which reads as none.
  Free_case const cases[] = {
    { 0x1000, 0xffff, 0x1000, 12, 0x3000, 0xf000 },
    { 0x1000, 0xffff, 0x2000, 12, 0x5000, 0xe000 },
    { 0x1000, 0xffff, 0x1001, 12, 0x5000, 0xe000 },
    { 0x1000, 0xffff, 0x100,  0,  0x3000, 0xff00 },
    { 0x1000, 0xffff, 0x100,  16, 0,      0      },   // 0 is "none", 0x10000 too high
    { 0x1000, 0x4fff, 0x1000, 12, 0x3000, 0x3000 },   // only the gap between the entries
    { 0x1000, 0x4fff, 0x1001, 0,  0,      0      },   // the gap is too small
    { 0x2000, 0x3fff, 0x800,  11, 0x3000, 0x3800 },
    { 0x3000, 0x3fff, 0x1000, 0,  0x3000, 0x3000 },   // exactly the gap
    { 0x3001, 0x3fff, 0x1000, 0,  0,      0      },
    { 0x3001, 0x4fff, 0x800,  12, 0,      0      },   // aligned start leaves too little
    { 0x1000, 0x2fff, 0x10,   0,  0,      0      },   // search area wholly used
    { 0x5000, 0x5fff, 0x2000, 0,  0,      0      },   // larger than the search area
    { 0x0,    0x0fff, 0x1000, 0,  0,      0      },   // gap at 0 cannot be reported
    { 0x0,    0x1fff, 0x1,    0,  0,      0xfff  },
    { 0x2fff, 0xffff, 0x1,    21, 0,      0      },   // no 2 MiB boundary inside
  };
  for (auto const &c : cases)
    expect_free(l, c);
}

TEST(Region_list, find_free_over_overlapping_entries_with_equal_begins)
{
  List l;
  for (Entry const &x : {Mid, Res, Img, Cpu, Dtb})
    l.l.add(reg(x), true);

  // The search has to heed the end of the image, not that of the entry before the gap: Mid ends at
  // 0x3fff, but the image covers everything up to 0x5fff, so 0x6000 is the first free byte. Behind
  // the tree the free space starts at 0x9000, and an area ending at 0x9fff has just one page
  // there, too little for 0x2000 bytes.
  Free_case const cases[] = {
    { 0x1000, 0xffff, 0x1000, 12, 0x6000, 0xf000 },
    { 0x1000, 0x9fff, 0x2000, 12, 0x6000, 0x6000 },   // only the gap between image and tree
    { 0x1000, 0x8fff, 0x1000, 0,  0x6000, 0x7000 },
    { 0x1000, 0x5fff, 0x1,    0,  0,      0      },   // all of it covered
    { 0x2000, 0x80ff, 0x100,  8,  0x6000, 0x7f00 },
  };
  for (auto const &c : cases)
    expect_free(l, c);
}

TEST(Region_list, find_free_at_the_top_of_the_address_space)
{
  List l;
  // The last 64 KiB. One past its end is 2^64, which is 0 in 64 bits, so any sum of start and size
  // formed here can wrap.
  Region top(0xffffffffffff0000ULL, ~0ULL);
  // Rounding the start up past 2^64 and sizes that pass the end: none.
  EXPECT_EQ(l.l.find_free(Region(~0ULL - 0xff, ~0ULL), 0x10, 12), 0u);
  EXPECT_EQ(l.l.find_free(top, 0x20000, 0), 0u);
  // An exact fit: the start plus 0x10000 - 1 is the last address, so a wrapping exclusive end must
  // not be taken for a lack of room.
  EXPECT_EQ(l.l.find_free(top, 0x10000, 12), 0xffffffffffff0000ULL);
  EXPECT_EQ(l.l.find_free_rev(top, 0x1000, 12), 0xfffffffffffff000ULL);
}

TEST(Region_list, find_free_rev_stops_at_an_entry_at_address_0)
{
  // Jumping below an entry that starts at 0 would wrap to the top.
  List l;
  l.l.add(Region(0x0, 0xfff, dot_a, B));
  EXPECT_EQ(l.l.find_free_rev(Region(0x0, 0xfff), 0x100, 0), 0u);
  // The upper page is exactly large enough. One byte more, as in the next check, would have to
  // start at 0xfff inside the entry, and below that entry there is nothing.
  EXPECT_EQ(l.l.find_free_rev(Region(0x0, 0x1fff), 0x1000, 12), 0x1000u);
  EXPECT_EQ(l.l.find_free_rev(Region(0x0, 0x1fff), 0x1001, 0), 0u);
}

TEST(Region_list, find_and_contains_return_the_first_in_list_order)
{
  List l;
  l.add_all({A1, B4, A9});
  // The probe takes the last byte of the first entry and the first byte of the second. For find()
  // one shared byte is enough, and the earlier entry wins.
  EXPECT_EQ(l.l.find(Region(0x1fff, 0x4000)), l.l.begin());
  EXPECT_EQ(l.l.find(Region(0x5000, 0x9000)), l.l.begin() + 1);
  EXPECT_EQ(l.l.find(Region(0x2000, 0x3fff)), nullptr);
  // contains() wants the whole probe inside one entry; equal bounds qualify. The next probe starts
  // inside the same entry but runs on into the gap, so the result is null.
  EXPECT_EQ(l.l.contains(Region(0x4000, 0x7fff)), l.l.begin() + 1);
  EXPECT_EQ(l.l.contains(Region(0x7000, 0x8fff)), nullptr);
  EXPECT_EQ(l.l.contains(Region(kx_ptr(0x9abc))), l.l.begin() + 2);
}

/// Look-ups after the list has come to hold an overlap and lost it again:
/// the first entry in list order is found whatever the order of the ends.
struct Lookup_case
{
  char const *what;
  // Applied to the four disjoint entries before the look-up, to bring in an overlap or to bring
  // one in and take it out again.
  std::function<void(Region_list &)> change;
  Region probe;
  int found;       ///< index of the entry find() returns, -1 for none
  int contained;   ///< the same for contains()
};

class Region_list_lookup : public testing::TestWithParam<Lookup_case> {};

TEST_P(Region_list_lookup, finds_the_first_entry_in_list_order)
{
  Lookup_case const &c = GetParam();
  List l;
  l.add_all({{0x1000, 0x1fff, dot_a, Region::Boot, 0},
             {0x3000, 0x3fff, dot_a, Region::Boot, 0},
             {0x5000, 0x5fff, dot_a, Region::Boot, 0},
             {0x7000, 0x7fff, dot_a, Region::Boot, 0}});
  c.change(l.l);
  Region const *f = l.l.find(c.probe);
  Region const *k = l.l.contains(c.probe);
  // Turns the pointer into an index. Null is handled apart, as a difference to begin() has a
  // meaning only for pointers into the list.
  EXPECT_EQ(f ? f - l.l.begin() : -1, c.found) << c.what;
  EXPECT_EQ(k ? k - l.l.begin() : -1, c.contained) << c.what;
}

// With overlaps the ends no longer rise along the list. The region let in at 0x2000 becomes entry
// 1 and ends at 0x6fff, past the ends 0x3fff and 0x5fff of the two behind it. A search that relied
// on rising ends could miss it for the probe 0x6800, which no other entry holds.
INSTANTIATE_TEST_SUITE_P(Cases, Region_list_lookup, testing::Values(
  Lookup_case{"disjoint", [](Region_list &) {}, Region(0x5800, 0x5800), 2, 2},
  Lookup_case{"disjoint, in a gap", [](Region_list &) {}, Region(0x4000, 0x4fff), -1, -1},
  Lookup_case{"disjoint, across a gap", [](Region_list &) {}, Region(0x3f00, 0x50ff), 1, -1},
  // The first entry grows over the next two: its end is the highest.
  Lookup_case{"an entry grown over its neighbours",
              [](Region_list &r) { r.set_end(r.begin(), 0x5fff); },
              Region(0x4800, 0x4800), 0, 0},
  Lookup_case{"a large entry let in over others",
              [](Region_list &r) { r.add(Region(0x2000, 0x6fff, dot_b, Region::Arch), true); },
              Region(0x6800, 0x6800), 1, 1},
  // The overlap is gone again: the list is disjoint and searched as such.
  Lookup_case{"the overlapping entry removed",
              [](Region_list &r) {
                r.add(Region(0x2000, 0x6fff, dot_b, Region::Arch), true);
                // The added region begins at 0x2000, between the first two entries, and so sits at
                // index 1. Removing it puts the entry at 0x7000 back to index 3.
                r.remove(r.begin() + 1);
              },
              Region(0x7800, 0x7800), 3, 3},
  Lookup_case{"the grown entry cut back",
              [](Region_list &r) {
                r.set_end(r.begin(), 0x5fff);
                // Back at the old end, so 0x4800 lies in a gap once more. An answer of 0 would
                // mean that the grown bounds were still in use.
                r.set_end(r.begin(), 0x1fff);
              },
              Region(0x4800, 0x4800), -1, -1}));

/* ------------------------------------------------------------------- dump */

TEST(Region_list, dump_prints_by_ascending_begin)
{
  List l;
  // Overlaps allowed, inserted from the top down.
  l.l.add(Region(0x5000, 0x5fff, ".high", Region::Boot));
  // Reaches over the entry that is already there and so needs the flag; the first add went into an
  // empty list and did not.
  l.l.add(Region(0x1000, 0x6fff, ".wide", Region::Arch), true);
  l.l.add(Region(0x800, 0x1fff, ".low", Region::Root), true);

  EXPECT_EQ(output_of([&] { l.l.dump(); }),
            "Regions of list 'regions'\n"
            "    [      800,      1fff] {     1800} Root   low\n"
            "    [     1000,      6fff] {     6000} Arch   wide\n"
            "    [     5000,      5fff] {     1000} Boot   high\n");
}

TEST(Region_list, dump_of_two_entries_in_reverse_order)
{
  // Two disjoint entries, the smallest list in which insertion order and address order differ.
  List l;
  l.l.add(Region(0x5000, 0x5fff, ".x", Region::Boot));
  l.l.add(Region(0x1000, 0x1fff, ".y", Region::Boot));
  EXPECT_EQ(output_of([&] { l.l.dump(); }),
            "Regions of list 'regions'\n"
            "    [     1000,      1fff] {     1000} Boot   y\n"
            "    [     5000,      5fff] {     1000} Boot   x\n");
}

TEST(Region_list, dump_with_equal_begins_prints_every_entry)
{
  List l;
  // The smaller of the two goes in first, so the expected output depends on size and not on
  // insertion order.
  l.l.add(Region(0x1000, 0x17ff, ".second", Region::Arch));
  l.l.add(Region(0x1000, 0x1fff, ".first", Region::Boot), true);
  EXPECT_EQ(output_of([&] { l.l.dump(); }),
            "Regions of list 'regions'\n"
            "    [     1000,      1fff] {     1000} Boot   first\n"
            "    [     1000,      17ff] {      800} Arch   second\n");
}

TEST(Region_list, dump_of_the_boot_map_prints_each_entry_once)
{
  // The loader's image, a reservation, a later region and the device tree
  // at the same start as another entry: every entry once, in address order.
  List l;
  // The reservation goes in before the tree that contains it, and the part of the image last of
  // all, so the printed order matches neither the insertion order nor its reverse.
  l.l.add(Region(0x41000000, 0x4101ffff, ".primeload", Region::Boot));
  l.l.add(Region(0x48000000, 0x48000fff, ".memreserve", Region::Arch), true);
  l.l.add(Region(0x49000000, 0x49000fff, ".mbi_rt", Region::Root, 7));
  l.l.add(Region(0x48000000, 0x4800ffff, ".dtb", Region::Root), true);
  l.l.add(Region(0x41000100, 0x410001ff, ".cpu_boot", Region::Root), true);
  EXPECT_EQ(output_of([&] { l.l.dump(); }),
            "Regions of list 'regions'\n"
            "    [ 41000000,  4101ffff] {    20000} Boot   primeload\n"
            "    [ 41000100,  410001ff] {      100} Root   cpu_boot\n"
            "    [ 48000000,  4800ffff] {    10000} Root   dtb\n"
            "    [ 48000000,  48000fff] {     1000} Arch   memreserve\n"
            "    [ 49000000,  49000fff] {     1000} Root   mbi_rt\n");
}

}
