/**
 * \brief  The boot information record for the root task.
 *
 * Module records and payloads lie in simulated RAM ([0x40000000,
 * 0x41ffffff]); the first page of RAM is taken, so the record lands at
 * 0x40001000, and the modules move to 0x41100000.
 */
#include <primeload/boot_modules.h>
#include <primeload/mbi.h>
#include <primeload/memory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "panic_catcher.h"
#include "recording_platform.h"
#include "sim_module_set.h"
#include "sim_ram.h"

namespace {

enum : uint32_t
{
  // Region ends are inclusive in these tests, so the last byte of RAM is 0x41ffffff, one below
  // base plus size.
  Ram_base = 0x40000000, Ram_size = 0x02000000, Ram_last = Ram_base + Ram_size - 1,
  Info_at  = 0x41010000,
  Mbi_at   = 0x40001000,
  Mod_addr = 0x41100000,
};

/// A loader-internal module with a fixed range; it also writes flags, which
/// the record must not keep.
struct Fixed_internal : Internal_module_base
{
  kx_uint64_t start, end;

  Fixed_internal(char const *cmdline, kx_uint64_t s, kx_uint64_t e) : start(s), end(e)
  { _cmdline = cmdline; }

  // The 0xFF is a marker: the record test below expects 0 in the flags of both entries made from
  // this type, so it shows up if the flags written here are carried over.
  void set_region(kxutil_kxmod_mod *m) const override
  {
    m->mod_start = start;
    m->mod_end = end;
    m->flags = 0xFF;
  }
};

// RAM starts out filled with 0xCC, so a zero read back from the record or its padding must have
// been written there; it cannot be left over from fresh memory.
struct Mbi : testing::Test
{
  SimRam sim{Ram_base, Ram_size, 0xCC};
  Recording_platform plat;
  Boot_modules_image_mode mods;
  Internal_module_list internals;

  // StopsTheBoot also calls this by hand between its cases. That works because setup_region_lists
  // empties both global lists before the RAM bank and the loader's page are added again.
  void SetUp() override
  {
    setup_region_lists(~0ULL);
    ram.add(Region(Ram_base, Ram_last, ".ram", Region::Ram));
    regions.add(Region(Ram_base, Ram_base + 0xFFF, ".primeload", Region::Boot, 0));
  }

  // Captures what construct_mbi prints and drops it, so the test log stays readable. The tests
  // that expect a panic call construct_mbi directly instead.
  kxutil_kxmod_info *build()
  {
    testing::internal::CaptureStdout();
    kxutil_kxmod_info *mbi = mods.construct_mbi(Mod_addr, internals);
    testing::internal::GetCapturedStdout();
    return mbi;
  }
};

char const *text(kx_uint64_t a) { return kx_ptr<char const>(kx_umword_t(a)); }

TEST_F(Mbi, ListsBaseModulesFirstThenTheOthersThenInternalModules)
{
  // Command lines of 5, 7 and 8 characters take 8, 8 and 12 bytes.
  Sim_module_set set(Info_at, {
    {0x41016000, 0x2345, Mod_info_flag_mod_kernel,   "corvax",   "k -ab"},
    {0x41019000, 0x100,  Mod_info_flag_mod_unspec,   "fs.img",   "fs.img x"},
    {0x4101A000, 0x1000, Mod_info_flag_mod_pivot0,   "pivot0",   "p0 -abc"},
    {0x4101B000, 0x10,   Mod_info_flag_mod_unspec,   "plain",    nullptr},
    {0x4101C000, 0x3000, Mod_info_flag_mod_roottask, "roottask", "rt -abcd"},
    {0x4101F000, 0x20,   4 /* no base kind */,       "other",    "o"},
  });
  // push_front reverses the order of the calls: extra goes in first and dtb second, so dtb leads
  // the list and its entry is expected before the one of extra.
  Fixed_internal dtb("dtb", 0x48000000, 0x48100000);
  Fixed_internal extra("extra internal", 0x48200000, 0x48200010);
  internals.push_front(&extra);
  internals.push_front(&dtb);

  kxutil_kxmod_info *mbi = build();

  ASSERT_EQ(kx_addr(mbi), Mbi_at);
  EXPECT_EQ(mbi->flags, 0u);
  EXPECT_EQ(mbi->cmdline, 0u);
  EXPECT_EQ(mbi->mods_addr, Mbi_at + 48u);
  EXPECT_EQ(mbi->mods_count, 8u);
  EXPECT_EQ(mbi->_pad, 0u);
  EXPECT_EQ(mbi->vbe_ctrl_info, 0u);
  EXPECT_EQ(mbi->vbe_mode_info, 0u);

  // rec is the index in module_infos, given in the order the record must list the modules: 0, 2, 4
  // for the base kinds, then 1, 3, 5. space is the string's length with its terminator, rounded up
  // to 4 bytes.
  struct Want { unsigned rec; kx_uint64_t flags; char const *cmdline; kx_umword_t space; };
  Want const want[] = {
    { 0, 1, "k -ab", 8 }, { 2, 2, "p0 -abc", 8 }, { 4, 3, "rt -abcd", 12 },
    { 1, 0, "fs.img x", 12 }, { 3, 0, nullptr, 0 }, { 5, 4, "o", 4 },
  };
  kxutil_kxmod_mod const *e = kx_ptr<kxutil_kxmod_mod>(kx_umword_t(mbi->mods_addr));
  // The strings follow the 48-byte header and eight 32-byte entries, so the first one is expected
  // at 0x40001000 + 48 + 256 = 0x40001130.
  kx_umword_t strings = Mbi_at + 48 + 8 * 32;
  for (Want const &w : want)
    {
      SCOPED_TRACE(w.rec);
      Mod_info const &m = module_infos[w.rec];
      EXPECT_EQ(e->flags, w.flags);
      EXPECT_EQ(e->mod_start, m.start);
      EXPECT_EQ(e->mod_end - e->mod_start, m.size);
      EXPECT_GE(m.start, Mod_addr);   // the entries show the new places
      if (w.cmdline)
        {
          EXPECT_EQ(e->cmdline, strings);
          EXPECT_STREQ(text(e->cmdline), w.cmdline);
          // Starts at the terminator and runs to the end of the rounded space. For "k -ab" these
          // are bytes 5 to 7 of 8.
          for (kx_umword_t p = strings + kx_umword_t(strlen(w.cmdline)); p < strings + w.space; ++p)
            EXPECT_EQ(*kx_ptr<char>(p), 0) << "padding at " << std::hex << p;
        }
      else
        EXPECT_EQ(e->cmdline, 0u);
      // A module without a command line takes no string space, so the next string follows its
      // predecessor directly.
      strings += w.space;
      ++e;
    }

  Fixed_internal const *in[] = { &dtb, &extra };
  for (Fixed_internal const *i : in)
    {
      SCOPED_TRACE(i->_cmdline);
      EXPECT_EQ(e->flags, 0u);
      EXPECT_EQ(e->mod_start, i->start);
      EXPECT_EQ(e->mod_end, i->end);
      EXPECT_EQ(e->cmdline, strings);
      EXPECT_STREQ(text(e->cmdline), i->_cmdline);
      // Length plus terminator, rounded up to 4: "dtb" takes (3 + 4) & ~3 = 4 bytes and "extra
      // internal" takes (14 + 4) & ~3 = 16.
      strings += kx_umword_t(strlen(i->_cmdline) + 4) & ~3U;
      ++e;
    }

  // The record takes whole pages; the modules were moved and merged.
  Region const *r = regions.find(Region(Mbi_at, Mbi_at));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name(), ".mbi_rt");
  EXPECT_EQ(r->type(), Region::Root);
  EXPECT_EQ(r->sub_type(), 7);
  EXPECT_EQ(r->begin(), Mbi_at);
  EXPECT_EQ(r->end(), Mbi_at + 0xFFFu);
  // The payloads must have survived the move to Mod_addr with their contents unchanged.
  for (unsigned i = 0; i < 6; ++i)
    EXPECT_TRUE(set.intact(i)) << i;
}

TEST_F(Mbi, ARecordLargerThanAPageTakesWholePages)
{
  // 0x1000 characters need 0x1004 bytes with terminator and padding. With 48 + 32 bytes in front
  // that makes 0x1054, so the region must cover two pages and end at Mbi_at + 0x1fff.
  std::string long_line(0x1000, 'x');
  Sim_module_set set(Info_at, {{0x41016000, 0x10, Mod_info_flag_mod_kernel, "k", long_line.c_str()}});
  kxutil_kxmod_info *mbi = build();

  Region const *r = regions.find(Region(Mbi_at, Mbi_at));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->end(), Mbi_at + 0x1FFFu);
  // 48 + 32 + 0x1004 bytes were cleared and filled; the rest of the block
  // is not the record's business.
  EXPECT_STREQ(text(kx_ptr<kxutil_kxmod_mod>(kx_umword_t(mbi->mods_addr))->cmdline),
               long_line.c_str());
  // The last word of the string space holds the terminator and three padding bytes, so it reads as
  // 0 where the RAM fill would read 0xCCCCCCCC.
  EXPECT_EQ(*kx_ptr<uint32_t>(Mbi_at + 48 + 32 + 0x1000), 0u);
}

TEST_F(Mbi, InternalModulesAloneMakeARecord)
{
  Sim_module_set set(Info_at, {});
  Fixed_internal dtb("dtb", 0x48000000, 0x48100000);
  internals.push_front(&dtb);

  kxutil_kxmod_info *mbi = build();
  ASSERT_EQ(mbi->mods_count, 1u);
  kxutil_kxmod_mod const *e = kx_ptr<kxutil_kxmod_mod>(kx_umword_t(mbi->mods_addr));
  EXPECT_EQ(e->mod_start, 0x48000000u);
  EXPECT_EQ(e->mod_end, 0x48100000u);
  EXPECT_STREQ(text(e->cmdline), "dtb");
}

TEST_F(Mbi, StopsTheBoot)
{
  struct Case
  {
    char const *what;
    std::vector<Sim_module> payloads;
    bool full;           ///< no free RAM for the record
    char const *text;
  };
  Case const cases[] = {
    { "no module at all", {}, false, "Assertion `mod_count >= 1' failed." },
    { "no free RAM", {{0x41016000, 0x10}}, true, "fatal: could not allocate MBI memory: 4096 bytes\n" },
    { "a module without bytes", {{0x41016000, 0x10}, {0x41017000, 0}}, false,
      "Module 1 'mod1' empty, modules must not have zero size." },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      // The lists are global and a case may leave regions behind, such as ".all", so they are
      // rebuilt before the next one.
      SetUp();
      Sim_module_set set(Info_at, c.payloads);
      // Covers the whole bank with a used region, including the page already taken by
      // ".primeload", so the search for record memory finds no gap.
      if (c.full)
        regions.add(Region(Ram_base, Ram_last, ".all", Region::Arch, 0), true);
      EXPECT_PANIC(mods.construct_mbi(Mod_addr, internals), c.text);
    }
}

TEST(Boot_modules, BaseModulesAreKernelPivot0AndRootTask)
{
  for (kx_uint64_t kind = 0; kind < 8; ++kind)
    EXPECT_EQ(Boot_modules::is_base_module(kind), kind >= 1 && kind <= 3) << kind;
}

}
