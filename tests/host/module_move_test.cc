/**
 * \brief  Relocation of the module payloads into one packed block.
 *
 * Module records and payloads lie in simulated RAM ([0x40000000,
 * 0x41ffffff]) with the records at 0x41010000. After every move the
 * payloads are checked byte for byte at their new places, together with the
 * zeroed rest of each last page.
 */
#include <primeload/module_move.h>
#include <primeload/memory.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "panic_catcher.h"
#include "recording_platform.h"
#include "sim_module_set.h"
#include "sim_ram.h"

namespace {

// Checks how module payloads are packed page by page into one block, and in which order they are
// copied so that none is overwritten before its turn. A Sim_module_set lays out the payloads,
// move_modules() or move_module() shifts them, and the output, the records, the bytes and the
// region list are compared with tables. The region lists are global, and they and the simulated
// RAM have to be ready before a module set is created. The last two tests call mod_sort() alone,
// on start addresses that no memory backs.
enum : uint32_t
{
  Ram_base = 0x40000000, Ram_size = 0x02000000, Ram_last = Ram_base + Ram_size - 1,
  Info_at  = 0x41010000,
};

// Copy of a region's bounds, type and sub-type that gtest can compare and print; e is the last
// byte, not one past it.
struct Reg
{
  kx_uint64_t b, e;
  Region::Type t;
  kx_int16_t s;

  bool operator == (Reg const &o) const { return b == o.b && e == o.e && t == o.t && s == o.s; }
};

std::ostream &operator << (std::ostream &os, Reg const &r)
{
  char buf[96];
  snprintf(buf, sizeof(buf), "[%#llx, %#llx] t%d s%d", (unsigned long long)r.b,
           (unsigned long long)r.e, r.t, r.s);
  return os << buf;
}

/// The ".Module" regions of the used list.
std::vector<Reg> module_regions()
{
  std::vector<Reg> v;
  for (Region const *r = regions.begin(); r < regions.end(); ++r)
    if (r->name() == Boot_modules::Mod_reg)
      v.push_back(Reg{r->begin(), r->end(), r->type(), r->sub_type()});
  return v;
}

typedef std::pair<unsigned, uint32_t> Move;   // module index, target

/// The move lines of the output, in order.
std::vector<Move> moves(std::string const &out)
{
  std::vector<Move> v;
  std::istringstream in(out);
  std::string line;
  // A line counts only if all six fields convert. The header line fails at its capital M; "
  // moving module 01 { 410a1000-410a745b } -> { 4118b000-4119145b } [25692]" yields {1,
  // 0x4118b000}.
  while (std::getline(in, line))
    {
      unsigned i;
      unsigned long s, se, d, de;
      long n;
      if (sscanf(line.c_str(), "  moving module %u { %lx-%lx } -> { %lx-%lx } [%ld]",
                 &i, &s, &se, &d, &de, &n) == 6)
        v.push_back(Move(i, uint32_t(d)));
    }
  return v;
}

struct Module_move : testing::Test
{
  SimRam sim{Ram_base, Ram_size};
  Recording_platform plat;
  Boot_modules_image_mode mods;

  /// Lists set up, and RAM full of stale bytes that a move must not leave
  /// behind in a page tail.
  void SetUp() override
  {
    memset(sim.ptr(), 0xDD, Ram_size);
    setup_region_lists(~0ULL);
    ram.add(Region(Ram_base, Ram_last, ".ram", Region::Ram));
  }
};

TEST_F(Module_move, PacksThePayloadsWithoutOverwritingOne)
{
  struct Case
  {
    char const *what;
    std::vector<Sim_module> payloads;
    kx_umword_t modaddr;
    // Order matters because a move also zeroes the rest of its last page. With payloads at
    // 0x41020100 and 0x41020200, moving the first down to 0x41020000 would clear up to 0x41020FFF
    // and with it the second, so the second goes up to 0x41021000 first.
    std::vector<Move> moves;          ///< in the order they happen
    std::vector<uint32_t> starts;     ///< by module index, afterwards
    // Runs from the first target to the last payload byte, without the padding behind it.
    Reg merged;
  };
  // Targets follow the order of start addresses, each on the next free 4 KiB page. In the second
  // case 0x41020000 takes 0x40100000, its 0x3000 bytes put 0x41030000 at 0x40103000, and 0x1234
  // bytes round up to 0x2000, so 0x41040000 lands at 0x40105000. The block then ends at 0x40105000
  // + 0x10 - 1.
  Case const cases[] = {
    { "upward: the higher one first",
      {{0x41016000, 0x8AA64}, {0x410A1000, 0x645C}}, 0x41100000,
      {{1, 0x4118B000}, {0, 0x41100000}},
      {0x41100000, 0x4118B000},
      {0x41100000, 0x4119145B, Region::Root, 7} },
    { "downward: the lowest one first, index order aside",
      {{0x41030000, 0x1234}, {0x41020000, 0x3000}, {0x41040000, 0x10}}, 0x40100000,
      {{1, 0x40100000}, {0, 0x40103000}, {2, 0x40105000}},
      {0x40103000, 0x40100000, 0x40105000},
      {0x40100000, 0x4010500F, Region::Root, 7} },
    { "downward onto the old places",
      {{0x41020000, 0x2800}, {0x41023000, 0x3000}}, 0x4101F000,
      {{0, 0x4101F000}, {1, 0x41022000}},
      {0x4101F000, 0x41022000},
      {0x4101F000, 0x41024FFF, Region::Root, 7} },
    { "mixed: up over its own old place, then down",
      {{0x41040000, 0x1000}, {0x41020000, 0x3000}, {0x41030000, 0x800}}, 0x41021000,
      {{1, 0x41021000}, {2, 0x41024000}, {0, 0x41025000}},
      {0x41025000, 0x41021000, 0x41024000},
      {0x41021000, 0x41025FFF, Region::Root, 7} },
    { "a module already in place is not copied",
      {{0x41020000, 0x1000}, {0x41030000, 0x10}}, 0x41020000,
      {{1, 0x41021000}},
      {0x41020000, 0x41021000},
      {0x41020000, 0x4102100F, Region::Root, 7} },
    { "payloads sharing a page: one down, the next up",
      {{0x41020100, 0x100}, {0x41020200, 0x100}}, 0x41020000,
      {{1, 0x41021000}, {0, 0x41020000}},
      {0x41020000, 0x41021000},
      {0x41020000, 0x410210FF, Region::Root, 7} },
    { "payloads sharing a page: the first stays",
      {{0x41020000, 0x100}, {0x41020100, 0x100}}, 0x41020000,
      {{1, 0x41021000}},
      {0x41020000, 0x41021000},
      {0x41020000, 0x410210FF, Region::Root, 7} },
  };

  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      // gtest runs SetUp() once for the whole test; each case needs fresh lists and stale RAM
      // again, or regions and bytes of the case before would remain.
      SetUp();
      Sim_module_set set(Info_at, c.payloads);

      testing::internal::CaptureStdout();
      mods.move_modules(c.modaddr);
      std::string out = testing::internal::GetCapturedStdout();

      char head[80];
      snprintf(head, sizeof(head), "  Moving up to %zu modules behind %lx\n",
               c.payloads.size(), (unsigned long)c.modaddr);
      EXPECT_EQ(out.rfind(head, 0), 0u) << out;
      EXPECT_EQ(moves(out), c.moves) << out;
      for (unsigned i = 0; i < c.payloads.size(); ++i)
        {
          EXPECT_EQ(module_infos[i].start, c.starts[i]) << "module " << i;
          EXPECT_EQ(kx_addr(mods.module(i).start), c.starts[i]) << "module " << i;
          EXPECT_TRUE(set.intact(i));
        }
      // One entry is expected whatever the number of modules: the payload regions end up as a
      // single one of sub-type 7.
      EXPECT_EQ(module_regions(), std::vector<Reg>{c.merged});
    }
}

TEST_F(Module_move, PrintsEachMove)
{
  Sim_module_set set(Info_at, {{0x41016000, 0x8AA64}, {0x410A1000, 0x645C}});
  testing::internal::CaptureStdout();
  mods.move_modules(0x41100000);
  std::string out = testing::internal::GetCapturedStdout();
  // Addresses are hexadecimal with inclusive ends, sizes decimal: 0x645C is 25692. moves() parses
  // these lines, so a change of their form concerns it too.
  EXPECT_EQ(out,
            "  Moving up to 2 modules behind 41100000\n"
            "  moving module 01 { 410a1000-410a745b } -> { 4118b000-4119145b } [25692]\n"
            "  moving module 00 { 41016000-410a0a63 } -> { 41100000-4118aa63 } [567908]\n");
}

TEST_F(Module_move, NoBlockForAllModulesEndsTheBoot)
{
  // 0x100001 bytes round up to 0x101000, while only 0x100000 remain from 0x41F00000 to the end of
  // RAM: the one extra byte costs a whole page.
  Sim_module_set set(Info_at, {{0x41020000, 0x100001}});
  Panic_catcher::Result r = catch_panic([&] { mods.move_modules(0x41F00000); });
  EXPECT_TRUE(r.panicked);
  EXPECT_NE(r.output.find("fatal: could not find free RAM region for modules\n"
                          "       need 101000 bytes above 41f00000\n"
                          "Regions of list 'RAM'\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Regions of list 'regions'\n"), std::string::npos) << r.output;
  EXPECT_TRUE(set.intact(0, false));
}

TEST_F(Module_move, MoveModuleChecksItsWholeTargetPages)
{
  struct Case
  {
    char const *what;
    kx_umword_t dest;
    kx_umword_t ram_last;
    kx_umword_t used;       ///< a one-byte used region there, if not 0
    char const *text;       ///< null: the move succeeds
  };
  // The payload has just 0x30 bytes, but the page it ends in counts in full. At 0x41FFF000 the
  // payload itself fits below 0x41FFF7FF, yet its page reaches 0x41FFFFFF; at 0x41030000 the
  // single used byte at 0x41030FFF is enough to refuse the move.
  Case const cases[] = {
    { "into the last page of RAM", Ram_last - 0xFFF, Ram_last, 0, nullptr },
    { "outside RAM", 0x42000000, Ram_last, 0, "Panic: Would move outside of RAM" },
    { "the rest of the last page is outside RAM", 0x41FFF000, 0x41FFF7FF, 0,
      "Panic: Would move outside of RAM" },
    { "over a used region", Info_at, Ram_last, 0, "ERROR: module target [" },
    { "the rest of the last page is used", 0x41030000, Ram_last, 0x41030FFF,
      "cannot move module" },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      setup_region_lists(~0ULL);
      ram.add(Region(Ram_base, c.ram_last, ".ram", Region::Ram));
      Sim_module_set set(Info_at, {{0x41020000, 0x30}}, false);
      regions.add(set.info_region());
      if (c.used)
        regions.add(Region(c.used, c.used, ".used", Region::Arch, 0));

      if (!c.text)
        {
          testing::internal::CaptureStdout();
          mods.move_module(0, c.dest);
          std::string out = testing::internal::GetCapturedStdout();
          char line[100];
          snprintf(line, sizeof(line),
                   "  moving module 00 { 41020000-4102002f } -> { %lx-%lx } [48]\n",
                   (unsigned long)c.dest, (unsigned long)c.dest + 0x2F);
          EXPECT_EQ(out, line);
          EXPECT_EQ(module_infos[0].start, c.dest);
          EXPECT_TRUE(set.intact(0));
          // A single move leaves a region of sub-type 0 that covers exactly the payload; sub-type
          // 7 is expected only after move_modules().
          EXPECT_EQ(module_regions(), (std::vector<Reg>{{c.dest, c.dest + 0x2F, Region::Root, 0}}));
          continue;
        }

      EXPECT_PANIC(mods.move_module(0, c.dest), c.text);
      // A refused move has changed nothing: record, payload and region list are as before.
      EXPECT_EQ(module_infos[0].start, 0x41020000u);
      EXPECT_TRUE(set.intact(0, false));
      EXPECT_TRUE(module_regions().empty());
    }
}

/* ------------------------------------------------------------ the sorter */

/// Modules that are nothing but start addresses.
class Starts : public Boot_modules
{
public:
  explicit Starts(std::vector<uint32_t> s) : _s(std::move(s)) {}

  // The pointers must not be read through: the sorter tests have no simulated RAM behind addresses
  // such as 0x1000.
  Module module(unsigned i, bool) const override
  {
    char const *p = kx_ptr<char const>(_s[i]);
    return Module{p, p + 1, nullptr};
  }
  unsigned num_modules() const override { return unsigned(_s.size()); }

  void reserve() override {}
  kxutil_kxmod_info *construct_mbi(kx_umword_t, Internal_module_list const &) override
  { return nullptr; }
  void move_module(unsigned, kx_umword_t) override {}
  int base_mod_idx(int) override { return -1; }

private:
  std::vector<uint32_t> _s;
};

std::vector<unsigned> sorted()
{ return std::vector<unsigned>(mod_sorter, mod_sorter_end); }

TEST(Mod_sorter, SortsByStartAndKeepsIndexOrderForEqualStarts)
{
  Starts s({0x3000, 0x1000, 0x3000, 0x1000, 0x2000, 0x0FFF});
  mod_sort(s);
  // Indexes 1 and 3 share 0x1000, 0 and 2 share 0x3000; each pair keeps its lower index first, so
  // the sort has to be stable.
  EXPECT_EQ(sorted(), (std::vector<unsigned>{5, 1, 3, 4, 0, 2}));
}

TEST(Mod_sorter, HoldsAtMost256Modules)
{
  // The starts are equal, so only the count matters: 256 entries fit, the 257th panics, and the
  // end pointer stays at 256.
  Starts s(std::vector<uint32_t>(257, 0x1000));
  EXPECT_PANIC(mod_sort(s),
               "too much modules for module sorter\n"
               "  module 257 does not fit, the sorter holds 256\n");
  EXPECT_EQ(mod_sorter_end - mod_sorter, 256);
}

}
