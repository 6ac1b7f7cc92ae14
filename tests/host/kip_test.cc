/**
 * \brief  The kernel info page: finding it, the feature test, the utest
 *         placeholders and the final filling.
 *
 * The KIP lives in simulated RAM at real addresses; the kernel's ELF file
 * is a small image built here with the program headers a case needs.
 */
#include <primeload/kip.h>
#include <primeload/mbi.h>
#include <primeload/memory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "panic_catcher.h"
#include "recording_platform.h"
#include "sim_ram.h"

using Kx::Kip::Mem_desc;

namespace {

// Checks how the loader finds the kernel info page, tests its feature strings, fills its memory
// descriptors and writes a test option into placeholders. make_kip lays out a page, and the find
// cases then describe the kernel through the shared region list and a small ELF image. The init
// cases pass two lists of their own and read the descriptor slots back. Panics are caught, so a
// case can look at the output and at memory after the boot would have stopped. Fixtures rebuild
// this state before each test, and table loops do it again for each row.
enum : uint32_t
{
  // The simulated bytes end at 0x43ffffff. Addresses beyond, such as 0x48000000, appear only as
  // numbers in region lists and entry points.
  Ram_base = 0x40000000, Ram_size = 0x04000000,
  Str_ofs  = 0x800,       // version-string area, from the page start
  Desc_ofs = 0x160,       // descriptor array, just after the fixed fields
};

/// The kernel's ELF file as the loader sees it.
Boot_modules::Module kernel(std::vector<uint8_t> const &elf)
{ return Elf_builder::module(elf, "corvax"); }

/// A KIP at kip as the kernel image brings it: magic, Corvax version, the
/// strings (banner first), and slots descriptor slots right after the fixed
/// fields, cleared.
kx_kernel_info_t *make_kip(void *kip, std::vector<std::string> const &strings,
                           unsigned slots = 32)
{
  memset(kip, 0, Str_ofs + 0x400);
  auto *k = static_cast<kx_kernel_info_t *>(kip);
  k->magic = KX_KIP_MAGIC;
  k->version = KX_KIP_VERSION_CORVAX;
  // The field counts in units of 16 bytes, so 0x800 is stored as 0x80.
  k->offset_version_strings = Str_ofs / 16;
  // The upper half holds the array's byte offset and the lower half the slot count: 32 slots give
  // 0x01600020.
  k->mem_info = Desc_ofs << 16 | slots;
  char *s = reinterpret_cast<char *>(kip) + Str_ofs;
  for (std::string const &str : strings)
    {
      memcpy(s, str.c_str(), str.size() + 1);
      s += str.size() + 1;
    }
  *s = 0;   // the empty string that ends the area
  return k;
}

// Returns the string index places after the banner, so index 0 skips one string. There is no check
// for the end of the area, so index may at most name the closing empty string.
std::string feature(kx_kernel_info_t const *kip, unsigned index)
{
  char const *s = reinterpret_cast<char const *>(kip) + Str_ofs;
  for (unsigned i = 0; i <= index; ++i)
    s += strlen(s) + 1;
  return s;
}

class Kip : public ::testing::Test
{
protected:
  SimRam sim{Ram_base, Ram_size};

  // The region list is global and would otherwise carry entries from one test into the next.
  void SetUp() override { setup_region_lists(~0ULL); }

  void add_used(uint64_t b, uint64_t e, Region::Type t, int sub = 0)
  { regions.add(Region(b, e, "r", t, static_cast<kx_int16_t>(sub)), true); }
};

// ---------------------------------------------------------------- features

TEST(Kip_feature, only_whole_feature_strings_after_the_banner_count)
{
  struct Case
  {
    std::vector<std::string> strings;   // banner first
    bool has;
  };
  // The same text fails as the banner, with a character before it, with one after it, and cut
  // short, so neither a prefix nor a substring match would pass.
  Case const cases[] =
  {
    { { "Corvax banner\nline two", "arm:hyp" },                true },
    { { "Corvax", "arm,smmu-v3", "utest_opts=  ", "arm:hyp" }, true },
    { { "arm:hyp" },                                           false },  // banner only
    { { "arm:hyp", "arm,smmu-v3" },                            false },
    { { "Corvax", "xarm:hyp" },                                false },
    { { "Corvax", "arm:hypx" },                                false },
    { { "Corvax", "arm:hy" },                                  false },
    { { "Corvax" },                                            false },
  };

  // Aligned for access through kx_kernel_info_t. make_kip clears the strings of the previous row
  // before it writes new ones.
  alignas(8) static uint8_t page[0x1000];
  for (Case const &c : cases)
    {
      kx_kernel_info_t *k = make_kip(page, c.strings);
      EXPECT_EQ(kx_kip_kernel_has_feature(k, "arm:hyp"), c.has) << c.strings.back();
    }
}

// ---------------------------------------------------------------- find_kip

TEST_F(Kip, found_through_its_program_header_plus_the_load_offset)
{
  // Linked at 0x40200100 (not on a page boundary), loaded 1 MiB higher.
  add_used(0x40300000, 0x40303fff, Region::Kernel);
  make_kip(sim.ptr(0x40300100), { "Corvax" });
  // A second magic on a page boundary of the region: the header wins.
  *sim.ptr<uint32_t>(0x40301000) = KX_KIP_MAGIC;

  // Type 16 is the segment find_kip looks for. Its address 0x40200100 plus the offset 0x100000
  // gives 0x40300100.
  auto elf = Elf_builder().load(0x40200000, 0x4000).segment(16, 0x40200100, 0x1000).build();
  kx_kernel_info_t *kip = nullptr;
  // kip is set inside the lambda and stays null after a panic, so the panic check has to come
  // first.
  auto r = catch_panic([&] { kip = find_kip(kernel(elf), 0x100000); });

  ASSERT_FALSE(r.panicked) << r.output;
  EXPECT_EQ(kx_addr(kip), 0x40300100u);
  EXPECT_EQ(r.output, "  find kernel info page...\n"
                      "  found kernel info page (via ELF) at 40300100\n");
}

TEST_F(Kip, a_program_header_that_misses_the_kernel_stops_the_boot)
{
  add_used(0x40300000, 0x40303fff, Region::Kernel);
  add_used(0x40400000, 0x40403fff, Region::Root, 7);
  make_kip(sim.ptr(0x40400000), { "Corvax" });   // magic, but not the kernel's

  auto outside = Elf_builder().segment(16, 0x40400000, 0x1000).build();
  EXPECT_PANIC(find_kip(kernel(outside), 0), "is not inside the kernel's loaded segments");

  // Fixed fields reaching past the kernel's last byte.
  auto at_edge = Elf_builder().segment(16, 0x40303f00, 0x1000).build();
  // From 0x40303f00 only 0x100 bytes remain in the region, while the fixed fields take 0x158.
  EXPECT_PANIC(find_kip(kernel(at_edge), 0), "is not inside the kernel's loaded segments");

  // Inside, but no KIP there: nothing may be written.
  auto stale = Elf_builder().segment(16, 0x40301000, 0x1000).build();
  // The pattern doubles as the magic quoted in the message and as a trace that shows a write.
  memset(sim.ptr(0x40301000), 0x5a, 0x1000);
  EXPECT_PANIC(find_kip(kernel(stale), 0), "has magic 5a5a5a5a");
  EXPECT_EQ(*sim.ptr<uint32_t>(0x40301000), 0x5a5a5a5au);
}

TEST_F(Kip, search_looks_at_page_boundaries_of_kernel_regions_only)
{
  struct Case
  {
    char const *what;
    uint64_t begin, end;
    Region::Type type;
    uint32_t magic_at;
    uint32_t found;           // 0: the boot stops
  };
  // The begin is rounded up to a page, so 0x40200010 starts the search at 0x40201000. In the last
  // row the page at 0x40201000 has only 0x101 bytes left in the region, fewer than the 0x158 of
  // the fixed fields, so its magic does not count.
  Case const cases[] =
  {
    { "third page",            0x40200000, 0x40203fff, Region::Kernel, 0x40202000, 0x40202000 },
    { "begin rounded up",      0x40200010, 0x40203fff, Region::Kernel, 0x40201000, 0x40201000 },
    { "not on a page boundary",0x40200000, 0x40203fff, Region::Kernel, 0x40201004, 0 },
    { "one page: first page",  0x40200000, 0x40200fff, Region::Kernel, 0x40200000, 0x40200000 },
    { "one page: next page",   0x40200000, 0x40200fff, Region::Kernel, 0x40201000, 0 },
    { "not a kernel region",   0x40200000, 0x40203fff, Region::Root,   0x40202000, 0 },
    { "page shorter than a KIP", 0x40200000, 0x40201100, Region::Kernel, 0x40201000, 0 },
  };

  // Without a segment of type 16 find_kip falls back to searching the regions.
  auto no_kip_header = Elf_builder().load(0x40200000, 0x4000).build();
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      setup_region_lists(~0ULL);
      // Clears the magic of the previous row, which would otherwise be found again.
      memset(sim.ptr(0x40200000), 0, 0x5000);
      add_used(c.begin, c.end, c.type);
      *sim.ptr<uint32_t>(c.magic_at) = KX_KIP_MAGIC;

      if (c.found)
        {
          kx_kernel_info_t *kip = nullptr;
          auto r = catch_panic([&] { kip = find_kip(kernel(no_kip_header), 0); });
          ASSERT_FALSE(r.panicked) << r.output;
          EXPECT_EQ(kx_addr(kip), c.found);
          // This line lacks the words via ELF, which tells the search apart from the header path.
          char line[64];
          snprintf(line, sizeof(line), "  found kernel info page at %x\n", c.found);
          EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
        }
      else if (c.type == Region::Kernel)
        EXPECT_PANIC(find_kip(kernel(no_kip_header), 0),
                     "could not find kernel info page, maybe your kernel is too old\n");
      else  // no kernel segment at all: an old kernel is not the likely cause
        EXPECT_PANIC(find_kip(kernel(no_kip_header), 0),
                     "could not find kernel info page: the kernel has no loaded segments\n");
    }
}

// ---------------------------------------------------------------- init_kip

/// init_kip over two lists of its own, with the KIP in the kernel region
/// [0x43000000, 0x43000fff].
class Init_kip : public Kip
{
protected:
  enum : uint32_t { Kip_addr = 0x43000000 };

  Region ram_store[8], used_store[8];
  Region_list ram_list, used_list;
  kx_kernel_info_t *kip = nullptr;
  kxutil_kxmod_info *mbi = nullptr;
  // The second and third addresses become the KIP's pivot0_eip and root_eip.
  boot_info_t bi{ 0x43000100, 0x44000000, 0x45000000, 0, 0 };

  void SetUp() override
  {
    // The override hides the base version, so it has to be called by name. Table loops call SetUp
    // again to get empty lists and a fresh pattern for each row.
    Kip::SetUp();
    ram_list.init(ram_store, 8, "RAM");
    used_list.init(used_store, 8, "regions");
    kip = make_kip(sim.ptr(Kip_addr), { "Corvax" }, 8);
    // The kernel image ships the slots cleared; a pattern shows which ones
    // the loader writes.
    memset(desc(0), 0xa5, 8 * sizeof(Mem_desc));
    mbi = sim.ptr<kxutil_kxmod_info>(0x41300000);
  }

  // init_kip stops the boot unless the descriptors lie in a kernel region, so each test has to add
  // this one.
  void kernel_region() { used_list.add(Region(Kip_addr, Kip_addr + 0xfff, "k", Region::Kernel)); }

  // Counts from Desc_ofs and not from mem_info, so it keeps pointing at the usual array when a
  // test changes that field.
  Mem_desc *desc(unsigned i) const
  { return reinterpret_cast<Mem_desc *>(reinterpret_cast<char *>(kip) + Desc_ofs) + i; }

  Panic_catcher::Result run()
  { return catch_panic([&] { init_kip(kip, bi, mbi, ram_list, used_list); }); }

  // The low word holds the begin with the type in bits 0 to 3 and the sub type in bits 4 to 7; the
  // high word holds the last byte. So 0x4120007e is 0x41200000, type 14, sub type 7.
  void expect_desc(unsigned i, uint32_t l, uint32_t h)
  {
    EXPECT_EQ(desc(i)->_l, l) << "slot " << i;
    EXPECT_EQ(desc(i)->_h, h) << "slot " << i;
  }

  void expect_untouched(unsigned i)
  {
    EXPECT_EQ(desc(i)->_l, 0xa5a5a5a5u) << "slot " << i;
    EXPECT_EQ(desc(i)->_h, 0xa5a5a5a5u) << "slot " << i;
  }
};

TEST_F(Init_kip, version_bits_16_to_23_are_ignored)
{
  kernel_region();
  // Bits 16 to 23 hold 03 here. The later value has 00 there but differs in its last digit, which
  // is enough to be refused.
  kip->version = 0x87034444;
  auto r = run();
  EXPECT_FALSE(r.panicked) << r.output;

  kip->version = 0x87004445;
  EXPECT_PANIC(init_kip(kip, bi, mbi, ram_list, used_list), "cannot load kernels other than Corvax");
}

TEST_F(Init_kip, ram_entries_give_their_whole_kib_units)
{
  struct Case
  {
    uint64_t begin, end;
    bool desc;
    uint32_t l, h;
  };
  // The begin is rounded up and the end down, so that no byte outside RAM is offered. From
  // 0x40000100 to 0x400ffeff this leaves 0x40000400 to 0x400ffbff; from 0x40000100 to 0x400004fe
  // both edges meet at 0x40000400 and nothing is left.
  Case const cases[] =
  {
    { 0x40000000, 0x47ffffff, true,  0x40000001, 0x47ffffff },
    { 0x40000100, 0x400ffeff, true,  0x40000401, 0x400ffbff },
    { 0x40000000, 0x400003ff, true,  0x40000001, 0x400003ff },
    { 0x40000100, 0x400004fe, false, 0, 0 },   // no whole aligned KiB
    { 0x40000001, 0x400007fe, false, 0, 0 },
    { 0xfffffc00, 0xffffffff, true,  0xfffffc01, 0xffffffff },
  };

  for (Case const &c : cases)
    {
      SCOPED_TRACE(::testing::Message() << std::hex << c.begin << "-" << c.end);
      SetUp();
      ram_list.add(Region(c.begin, c.end, ".ram", Region::Ram));
      kernel_region();
      auto r = run();
      ASSERT_FALSE(r.panicked) << r.output;

      // A dropped region must leave no gap, so the kernel's descriptor moves up to slot 0.
      unsigned kernel_slot = 0;
      if (c.desc)
        {
          expect_desc(0, c.l, c.h);
          kernel_slot = 1;
        }
      expect_desc(kernel_slot, 0x43000002, 0x43000fff);
      expect_untouched(kernel_slot + 1);
    }
}

TEST_F(Init_kip, used_regions_are_mapped_by_type_and_widened_to_kib_units)
{
  struct Case
  {
    int type, sub;
    uint64_t begin, end;
    bool desc;
    uint32_t l, h;
  };
  // Used regions grow outward instead: the two bytes 0x412003ff and 0x41200400 reserve 0x41200000
  // to 0x412007ff. The sub type is cut to four bits, 0x17 to 7, and Kernel and Pivot0 drop it. The
  // unknown type 9 gets the same descriptor type as the kernel.
  Case const cases[] =
  {
    { Region::Root,   7,    0x41200000, 0x412000bb, true,  0x4120007e, 0x412003ff },
    { Region::Root,   0x17, 0x41200000, 0x41200fff, true,  0x4120007e, 0x41200fff },
    { Region::Root,   0,    0x412003ff, 0x41200400, true,  0x4120000e, 0x412007ff },
    { Region::Kernel, 3,    0x41200000, 0x41200fff, true,  0x41200002, 0x41200fff },
    { Region::Pivot0, 3,    0x41200000, 0x41200fff, true,  0x41200003, 0x41200fff },
    { Region::Arch,   3,    0x41200000, 0x41200fff, true,  0x4120003f, 0x41200fff },
    { Region::Info,   0,    0x41200000, 0x41200fff, true,  0x4120000d, 0x41200fff },
    { 9,              4,    0x41200000, 0x41200fff, true,  0x41200002, 0x41200fff },
    { Region::Boot,   0,    0x41200000, 0x41200fff, false, 0, 0 },
    { Region::Ram,    0,    0x41200000, 0x41200fff, false, 0, 0 },
    { Region::No_mem, 0,    0x41200000, 0x41200fff, false, 0, 0 },
  };

  for (Case const &c : cases)
    {
      SCOPED_TRACE(::testing::Message() << "type " << c.type << " sub " << c.sub);
      SetUp();
      used_list.add(Region(c.begin, c.end, "x", static_cast<Region::Type>(c.type),
                           static_cast<kx_int16_t>(c.sub)));
      kernel_region();
      auto r = run();
      ASSERT_FALSE(r.panicked) << r.output;

      unsigned kernel_slot = 0;
      if (c.desc)
        {
          expect_desc(0, c.l, c.h);
          kernel_slot = 1;
        }
      expect_desc(kernel_slot, 0x43000002, 0x43000fff);
      expect_untouched(kernel_slot + 1);
    }
}

TEST_F(Init_kip, fills_ram_first_then_used_regions_and_the_entry_points)
{
  Recording_platform board;   // its facts name the KIP's platform
  ram_list.add(Region(0x40000000, 0x47ffffff, ".ram", Region::Ram));
  ram_list.add(Region(0x50000000, 0x5fffffff, ".ram", Region::Ram));
  // A Boot region gets no descriptor, so the root task follows the RAM in slot 2.
  used_list.add(Region(0x41000000, 0x4101ffff, ".primeload", Region::Boot));
  used_list.add(Region(0x41200000, 0x41203fff, "roottask", Region::Root, 7));
  kernel_region();
  used_list.add(Region(0x46000000, 0x460fffff, ".fb", Region::Arch));
  kip->pivot0_esp = 0x44100000;
  kip->root_esp = 0x45100000;
  // With the field full of X, the zero at index 15 shows that the loader itself ended the name.
  memset(kip->platform_info.name, 'X', sizeof(kip->platform_info.name));

  auto r = run();
  ASSERT_FALSE(r.panicked) << r.output;

  expect_desc(0, 0x40000001, 0x47ffffff);
  expect_desc(1, 0x50000001, 0x5fffffff);
  expect_desc(2, 0x4120007e, 0x41203fff);
  expect_desc(3, 0x43000002, 0x43000fff);
  expect_desc(4, 0x4600000f, 0x460fffff);
  expect_untouched(5);

  EXPECT_EQ(kip->user_ptr, 0x41300000u);
  EXPECT_EQ(kip->pivot0_eip, 0x44000000u);
  EXPECT_EQ(kip->root_eip, 0x45000000u);
  EXPECT_STREQ(kip->platform_info.name, "test_board");
  EXPECT_EQ(kip->platform_info.name[15], 0);
  EXPECT_EQ(r.output, "  Pivot0 config    ip:44000000 sp:44100000\n"
                      "  Roottask config  ip:45000000 sp:45100000\n");
}

TEST_F(Init_kip, descriptors_of_overlapping_regions_come_in_address_order)
{
  // The device tree with a reservation at its start, recorded before it,
  // and the kernel in between: the descriptors follow the begins, the
  // larger of equal begins first.
  Recording_platform board;
  used_list.add(Region(0x48000000, 0x48000fff, ".memreserve", Region::Arch));
  used_list.add(Region(0x48000000, 0x4800ffff, ".dtb", Region::Root), true);
  used_list.add(Region(0x41200000, 0x41203fff, "roottask", Region::Root, 7));
  kernel_region();
  used_list.add(Region(0x48004000, 0x48004fff, ".memreserve", Region::Arch, 4), true);

  auto r = run();
  ASSERT_FALSE(r.panicked) << r.output;
  expect_desc(0, 0x4120007e, 0x41203fff);
  expect_desc(1, 0x43000002, 0x43000fff);
  expect_desc(2, 0x4800000e, 0x4800ffff);
  expect_desc(3, 0x4800000f, 0x48000fff);
  expect_desc(4, 0x4800404f, 0x48004fff);
  expect_untouched(5);
}

TEST_F(Init_kip, an_absent_pivot0_gets_entry_point_0)
{
  kernel_region();
  // A stale value shows that the field is written even when there is no start address.
  kip->pivot0_eip = 0xdeadbeef;
  bi.pivot0_start = 0;
  auto r = run();
  ASSERT_FALSE(r.panicked) << r.output;
  EXPECT_EQ(kip->pivot0_eip, 0u);
}

// The array has to begin at least 344 bytes into the page, or descriptors would overwrite fixed
// fields; the usual 0x160 is 352.
TEST_F(Init_kip, descriptor_array_inside_the_fixed_fields_fails_the_check)
{
  kernel_region();
  kip->mem_info = 0x150 << 16 | 8;   // 336 < 344
  EXPECT_PANIC(init_kip(kip, bi, mbi, ram_list, used_list),
               "Assertion `(unsigned long)md - (unsigned long)kxi >= sizeof(*kxi)' failed.");
}

TEST_F(Init_kip, more_descriptors_than_slots_stop_the_boot_before_any_is_written)
{
  ram_list.add(Region(0x40000000, 0x40ffffff, ".ram", Region::Ram));
  ram_list.add(Region(0x50000000, 0x50ffffff, ".ram", Region::Ram));
  kernel_region();
  kip->mem_info = Desc_ofs << 16 | 2;   // three needed

  EXPECT_PANIC(init_kip(kip, bi, mbi, ram_list, used_list),
               "kernel info page has 2 memory descriptor slots, 3 needed");
  expect_untouched(0);
  expect_untouched(2);

  // Two RAM regions and the kernel fill three slots exactly, and the lists still serve after the
  // failed call.
  kip->mem_info = Desc_ofs << 16 | 3;
  auto r = run();
  ASSERT_FALSE(r.panicked) << r.output;
  expect_desc(2, 0x43000002, 0x43000fff);
  expect_untouched(3);
}

TEST_F(Init_kip, descriptors_must_stay_inside_the_kernel)
{
  // The slot count claims room that runs past the kernel's last byte.
  kip->mem_info = 0xff8 << 16 | 8;
  // The first descriptor would end at 0x43000fff, the kernel's last byte; this region makes a
  // second one needed, which would start at 0x43001000.
  used_list.add(Region(0x41200000, 0x41200fff, "r", Region::Root, 7));
  kernel_region();
  EXPECT_PANIC(init_kip(kip, bi, mbi, ram_list, used_list),
               "are not inside the kernel's loaded segments");
  EXPECT_EQ(*sim.ptr<uint32_t>(Kip_addr + 0x1000), 0u);
}

TEST_F(Init_kip, regions_above_4_gib_are_left_out_or_cut_at_4_gib)
{
  kernel_region();
  used_list.add(Region(0xfffff000, 0x100000fff, "straddles", Region::Arch));
  used_list.add(Region(0x100001000, 0x13fffffff, "above", Region::Arch));
  // Boot regions get no descriptor, so leaving this one out loses nothing and prints no warning.
  used_list.add(Region(0x140000000, 0x140000fff, "boot above", Region::Boot));

  auto r = run();
  ASSERT_FALSE(r.panicked) << r.output;
  expect_desc(0, 0x43000002, 0x43000fff);
  expect_desc(1, 0xfffff00f, 0xffffffff);
  expect_untouched(2);
  EXPECT_NE(r.output.find("WARNING: regions entry [100001000, 13fffffff] lies above 4 GiB"),
            std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("140000000"), std::string::npos) << r.output;
}

// ---------------------------------------------------------------- utest

TEST(Kip_utest, placeholders_receive_the_option_value_cut_to_their_room)
{
  alignas(8) static uint8_t page[0x1000];
  std::string const ten = "utest_opts=" + std::string(10, ' ');
  // With room for two characters, abc is cut to ab, which is what causes the single warning.
  // Strings keep their length, so those behind stay in place.
  std::string const two = "utest_opts=  ";
  // The banner looks like a placeholder too, but has to stay as it is.
  kx_kernel_info_t *k = make_kip(page, { "utest_opts=  banner", ten, "arm:hyp", two, "arm,x" });

  auto r = catch_panic([&] { search_and_setup_utest_feature(k, "corvax -utest_opts=abc def"); });
  ASSERT_FALSE(r.panicked) << r.output;

  EXPECT_EQ(reinterpret_cast<char const *>(page) + Str_ofs, std::string("utest_opts=  banner"));
  EXPECT_EQ(feature(k, 0), "utest_opts=abc       ");
  EXPECT_EQ(feature(k, 1), "arm:hyp");
  EXPECT_EQ(feature(k, 2), "utest_opts=ab");
  EXPECT_EQ(feature(k, 3), "arm,x");
  EXPECT_EQ(feature(k, 4), "");
  EXPECT_EQ(r.output, "Warning: -utest_opts= argument too long for feature placeholder. "
                      "Truncated to fit.\n");
}

TEST(Kip_utest, without_the_option_at_a_word_start_nothing_changes)
{
  alignas(8) static uint8_t page[0x1000];
  // The option fails here by being absent, by having a letter in front and by lacking the equals
  // sign.
  char const *const cmdlines[] = { "corvax", "corvax x-utest_opts=abc", "corvax -utest_opts" };
  for (char const *cmdline : cmdlines)
    {
      kx_kernel_info_t *k = make_kip(page, { "Corvax", "utest_opts=    " });
      auto r = catch_panic([&] { search_and_setup_utest_feature(k, cmdline); });
      ASSERT_FALSE(r.panicked) << r.output;
      EXPECT_EQ(feature(k, 0), "utest_opts=    ") << cmdline;
      EXPECT_EQ(r.output, "");
    }

  kx_kernel_info_t *k = make_kip(page, { "Corvax", "utest_opts=    " });
  // A tab ends the value as a blank does.
  search_and_setup_utest_feature(k, "corvax -utest_opts=x\ty");
  EXPECT_EQ(feature(k, 0), "utest_opts=x   ");
}

}
