// The two global region lists, the free-RAM search over them, the overlap
// test for program segments and the RAM map printout.

#include <primeload/memory.h>
#include <primeload/boot_modules.h>

#include <gtest/gtest.h>

#include <string>

#include "panic_catcher.h"

namespace {

// The largest 64-bit value, which setup_region_lists takes and reports as "no limit".
constexpr kx_uint64_t None = ~0ULL;
constexpr kx_uint64_t Virt_ram_limit = 0xBD000000;   ///< the RAM limit of the virt board

/// Fresh lists: RAM as given, used regions as given (all of type Boot).
struct Lists
{
  Lists(std::initializer_list<Region> ram_entries,
        std::initializer_list<Region> used = {})
  {
    // Has to come first: it empties the lists, so entries of an earlier test cannot take part in
    // this one.
    setup_region_lists(None);
    for (auto const &r : ram_entries)
      ram.add(r);
    for (auto const &r : used)
      regions.add(r);
  }
};

// e is the last byte of the range and not the one after it: 0x40000000 to 0x40ffffff is 16 MiB.
Region ram_entry(kx_uint64_t b, kx_uint64_t e) { return Region(b, e, ".ram", Region::Ram); }
Region used(kx_uint64_t b, kx_uint64_t e) { return Region(b, e, ".used", Region::Boot); }

TEST(Memory, lists_are_set_up_with_their_capacities_and_limits)
{
  // The first argument limits the combined size of RAM, the second the highest address. The region
  // list gets neither limit, as the checks on regions below show.
  setup_region_lists(256ULL << 20, Virt_ram_limit);
  EXPECT_STREQ(ram.name(), "RAM");
  EXPECT_EQ(ram.capacity(), 32u);
  EXPECT_EQ(ram.address_limit(), 0xbd000000u);
  EXPECT_EQ(ram.max_combined_size(), 256ULL << 20);
  EXPECT_EQ(ram.begin(), ram.end());
  EXPECT_STREQ(regions.name(), "regions");
  EXPECT_EQ(regions.capacity(), 300u);
  EXPECT_EQ(regions.address_limit(), None);
  EXPECT_EQ(regions.max_combined_size(), None);
  EXPECT_EQ(mem_end, 0xbd000000u);
  EXPECT_EQ(mem_manager->ram, &ram);
  EXPECT_EQ(mem_manager->regions, &regions);

  // Setting up again empties both lists and restarts the size count.
  ram.add(ram_entry(0x40000000, 0x40ffffff));
  regions.add(used(0x40000000, 0x40000fff));
  setup_region_lists(None);
  EXPECT_EQ(ram.begin(), ram.end());
  EXPECT_EQ(regions.begin(), regions.end());
  EXPECT_EQ(ram.address_limit(), None) << "without a board limit there is none";
  EXPECT_EQ(mem_end, None);
  EXPECT_EQ(ram.combined_size(), 0u);
  EXPECT_EQ(ram.max_combined_size(), None);
}

// The limit is the first address that is out of bounds. A bank crossing 0xbd000000 is cut to end
// at 0xbcffffff, and one that starts exactly at 0xbd000000 is dropped whole. 0xbd000000 bytes are
// the 3024 MB of the message.
TEST(Memory, ram_beyond_the_address_limit_is_clipped_or_dropped)
{
  setup_region_lists(None, Virt_ram_limit);
  EXPECT_EQ(output_of([] {
              ram.add(Region(0x40000000, 0x13fffffffULL, ".ram", Region::Ram));
              ram.add(Region(0xbd000000, 0xbdffffff, ".ram", Region::Ram));
            }),
            "  Limiting 'RAM' region   [ 40000000, 13fffffff] {100000000} to "
            "  [ 40000000,  bcffffff] { 7d000000} due to 3024 MB address limit\n"
            "  Dropping 'RAM' region   [ bd000000,  bdffffff] {  1000000} due to 3024 MB address limit\n");
  // The dropped bank must leave no empty entry behind, so just the clipped one is counted.
  ASSERT_EQ(ram.end() - ram.begin(), 1);
  EXPECT_EQ(ram.begin()->begin(), 0x40000000u);
  EXPECT_EQ(ram.begin()->end(), 0xbcffffffu);
}

TEST(Memory, ram_list_overflow_stops_the_boot)
{
  setup_region_lists(None);
  // 32 entries that cannot merge: other name pointers alternate.
  static char const n0[] = ".ram", n1[] = ".ram";
  for (unsigned i = 0; i < 32; ++i)
    ram.add(Region::start_size(0x40000000ULL + i * 0x10000, 0x1000,
                               i & 1 ? n1 : n0, Region::Ram, 0));
  // The 32 entries above use up the capacity of the list, so the 33rd has no slot and must panic.
  EXPECT_PANIC(ram.add(ram_entry(0x50000000, 0x50000fff)),
               "Primeload: add_nolimitcheck: Region overflow\n");
}

/* ------------------------------------------------------------- searches */

struct Search_case
{
  kx_umword_t size, min, max;
  unsigned align;
  kx_umword_t low, high;   ///< find_free_ram, find_free_ram_rev
};

// Runs the upward and the downward search on the same arguments. Where exactly one place fits,
// both must name it, and where nothing fits both must return 0.
void expect_searches(Search_case const &c)
{
  EXPECT_EQ(mem_manager->find_free_ram(c.size, c.min, c.max, c.align), c.low)
    << std::hex << "size " << c.size << " min " << c.min << " max " << c.max
    << std::dec << " align " << c.align;
  EXPECT_EQ(mem_manager->find_free_ram_rev(c.size, c.min, c.max, c.align), c.high)
    << std::hex << "size " << c.size << " min " << c.min << " max " << c.max
    << std::dec << " align " << c.align;
}

// The free part is [0x41000000, 0x7fffffff], 0x3f000000 bytes. A request of exactly that size fits
// at one place, and one byte more fits nowhere. A lower bound of 0x48000001 is first rounded up to
// the alignment, which gives 0x48001000.
TEST(Memory, search_one_bank_with_the_loader_at_its_start)
{
  Lists l({ram_entry(0x40000000, 0x7fffffff)}, {used(0x40000000, 0x40ffffff)});

  Search_case const cases[] = {
    { 0x1000,     0,          ~0U,        12, 0x41000000, 0x7ffff000 },
    { 0x200000,   0,          ~0U,        21, 0x41000000, 0x7fe00000 },
    { 0x1000,     0x48000001, ~0U,        12, 0x48001000, 0x7ffff000 },
    // max_addr is the last byte a result may cover.
    { 0x1000,     0,          0x41000fff, 12, 0x41000000, 0x41000000 },
    { 0x1000,     0,          0x41000ffe, 12, 0,          0          },
    { 0x1000,     0x7ffff000, ~0U,        12, 0x7ffff000, 0x7ffff000 },
    { 0x1001,     0x7ffff000, ~0U,        0,  0,          0          },
    // Windows that miss the bank: min at its end, max at its begin.
    { 0x1,        0x7fffffff, ~0U,        0,  0,          0          },
    { 0x1,        0,          0x40000000, 0,  0,          0          },
    { 0x3f000000, 0,          ~0U,        0,  0x41000000, 0x41000000 },
    { 0x3f000001, 0,          ~0U,        0,  0,          0          },
  };
  for (auto const &c : cases)
    expect_searches(c);
}

// Since 0 stands for failure, address 0 cannot be a result, and the searches leave out the first 8
// bytes altogether. Of this 64 KiB bank 0xfff8 bytes remain, so that size fits at 8 and 0xfff9
// does not fit. With 16-byte alignment the 8 rounds up to 0x10.
TEST(Memory, search_never_yields_an_address_below_8)
{
  Lists l({ram_entry(0x0, 0xffff)});
  Search_case const cases[] = {
    { 0x1,    0, ~0U, 0,  0x8,    0xffff },
    { 0x1,    3, ~0U, 0,  0x8,    0xffff },
    { 0x10,   0, ~0U, 4,  0x10,   0xfff0 },
    { 0x1000, 0, ~0U, 12, 0x1000, 0xf000 },
    { 0xfff8, 0, ~0U, 0,  0x8,    0x8    },
    { 0xfff9, 0, ~0U, 0,  0,      0      },
  };
  for (auto const &c : cases)
    expect_searches(c);
}

// Each bank has 0x800000 free bytes next to the border. A block of that size fits once on either
// side, which gives the two different answers, while one byte more would have to cross the border
// and is turned down.
TEST(Memory, no_gap_is_assembled_from_two_touching_banks)
{
  // Free: [0x40800000, 0x417fffff], 16 MiB across the boundary of two banks.
  Lists l({ram_entry(0x40000000, 0x40ffffff), ram_entry(0x41000000, 0x41ffffff)},
          {used(0x40000000, 0x407fffff), used(0x41800000, 0x41ffffff)});
  Search_case const cases[] = {
    { 0x1000000, 0, ~0U, 0,  0,          0          },
    { 0x800001,  0, ~0U, 0,  0,          0          },
    { 0x800000,  0, ~0U, 12, 0x40800000, 0x41000000 },
  };
  for (auto const &c : cases)
    expect_searches(c);
}

// The lower bank is free from 0x41000000 to 0x47ffffff, 112 MiB, and the higher one from
// 0x60000000 to 0x6effffff, 240 MiB. A request of 128 MiB therefore skips the lower bank, and its
// highest place is 0x6f000000 - 0x8000000 = 0x67000000. The used regions are also given out of
// address order.
TEST(Memory, lowest_search_prefers_the_lower_bank_highest_the_higher)
{
  Lists l({ram_entry(0x40000000, 0x4fffffff), ram_entry(0x60000000, 0x6fffffff)},
          {used(0x40000000, 0x40ffffff), used(0x6f000000, 0x6fffffff),
           used(0x48000000, 0x4fffffff)});
  Search_case const cases[] = {
    { 0x1000,    0,          ~0U,        12, 0x41000000, 0x6efff000 },
    // Fits only in the higher bank.
    { 0x8000000, 0,          ~0U,        12, 0x60000000, 0x67000000 },
    // Windows that leave one bank out.
    { 0x1000,    0x50000000, ~0U,        12, 0x60000000, 0x6efff000 },
    { 0x1000,    0,          0x5fffffff, 12, 0x41000000, 0x47fff000 },
    // Nothing fits anywhere.
    { 0x10000000, 0,         ~0U,        0,  0,          0          },
  };
  for (auto const &c : cases)
    expect_searches(c);
}

// A search reserves nothing, so asking twice yields the same address. Whoever wants to keep the
// memory has to add a region for it before searching again.
TEST(Memory, searches_record_nothing)
{
  Lists l({ram_entry(0x40000000, 0x4fffffff)});
  EXPECT_EQ(mem_manager->find_free_ram(0x1000, 0, ~0U, 12), 0x40000000u);
  EXPECT_EQ(mem_manager->find_free_ram(0x1000, 0, ~0U, 12), 0x40000000u);
  EXPECT_EQ(regions.begin(), regions.end());
}

/* --------------------------------------------------- find_region_overlap */

TEST(Memory, find_region_overlap_passes_over_payloads_and_temporary_regions)
{
  static char const not_mod_reg[] = ".Module";   // same text, other pointer
  setup_region_lists(None);
  regions.add(Region(0x1000, 0x1fff, Boot_modules::Mod_reg, Region::Boot, 3));
  regions.add(Region(0x2000, 0x2fff, ".tmp", Region::Boot, Region::Boot_temporary));
  regions.add(Region(0x3000, 0x3fff, Boot_modules::Mod_reg, Region::Root, 7));
  regions.add(Region(0x4000, 0x4fff, ".modinfo", Region::Boot, 0));
  regions.add(Region(0x5000, 0x5fff, not_mod_reg, Region::Boot, 0));
  regions.add(Region(0x6000, 0x6fff, ".root", Region::Root, Region::Boot_temporary));
  regions.add(Region(0x7000, 0x7fff, ".cpu_boot", Region::Arch, 0));
  // Taken after the last add, so the entries can be named by index: r + 3 is ".modinfo", the first
  // one that may be reported.
  Region const *r = regions.begin();

  struct Case { kx_uint64_t b, e; Region const *found; };
  Case const cases[] = {
    { 0x1000, 0x3fff, nullptr },     // payloads and a temporary region only
    { 0x0,    0x0fff, nullptr },
    { 0x3fff, 0x4000, r + 3 },       // one byte of ".modinfo"
    { 0x0,    0x7fff, r + 3 },       // the first that counts, in list order
    { 0x5800, 0x5800, r + 4 },       // a name that only reads ".Module"
    { 0x6000, 0x6000, r + 5 },       // subtype 5 counts only for Boot
    { 0x7fff, 0x8fff, r + 6 },
    { 0x8000, 0x8fff, nullptr },
  };
  // Compares pointers, so the function must return the entry in the list itself and not a copy of
  // it.
  for (auto const &c : cases)
    EXPECT_EQ(find_region_overlap(Region(c.b, c.e)), c.found)
      << std::hex << "[" << c.b << ", " << c.e << "]";
}

/* ---------------------------------------------------------- dump_ram_map */

TEST(Memory, dump_ram_map_one_bank)
{
  Lists l({ram_entry(0x40000000, 0x5fffffff)});
  EXPECT_EQ(output_of([] { dump_ram_map(true); }),
            "  RAM: 0000000040000000 - 000000005fffffff: 524288kB\n"
            "  Total RAM: 512MB\n");
  EXPECT_EQ(output_of([] { dump_ram_map(false); }),
            "  RAM: 0000000040000000 - 000000005fffffff: 524288kB\n");
}

// The sizes are 6655 and 1048575 bytes, together 1055230, which is just over one MiB. Rounding
// each bank down to megabytes before adding would print a total of 0.
TEST(Memory, dump_ram_map_rounds_down)
{
  // 6 KiB + 0x1ff bytes, and 1 MiB - 1: neither reaches the next unit, the
  // sum reaches one MiB only together.
  Lists l({ram_entry(0x1000, 0x29fe), ram_entry(0x40000000, 0x400ffffe)});
  EXPECT_EQ(output_of([] { dump_ram_map(true); }),
            "  RAM: 0000000000001000 - 00000000000029fe: 6kB\n"
            "  RAM: 0000000040000000 - 00000000400ffffe: 1023kB\n"
            "  Total RAM: 1MB\n");
}

// Without a bank the total is still printed, so the output is one line and not empty.
TEST(Memory, dump_ram_map_empty)
{
  Lists l({});
  EXPECT_EQ(output_of([] { dump_ram_map(true); }), "  Total RAM: 0MB\n");
}

}
