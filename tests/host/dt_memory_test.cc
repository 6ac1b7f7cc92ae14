// RAM, reserved memory, the blob and the CPU release address taken from the
// device tree into the loader's two region lists.
#include <gtest/gtest.h>

#include <primeload/dt.h>
#include <primeload/memory.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fdt_builder.h"
#include "panic_catcher.h"
#include "param_name.h"
#include "sim_ram.h"

namespace {

// Begin, last address, name and type, with the end inclusive as Region has it. The name is a
// std::string, so comparison goes by text and not by pointer. Tuple order (begin, then end, then
// name) is what the sort in memory_reservation_block relies on.
typedef std::tuple<uint64_t, uint64_t, std::string, Region::Type> Entry;

// Copies the list in its own iteration order, so comparing with a literal vector checks the order
// as well as the content. The copy also outlives the next setup_region_lists(), which the
// comparison of two set-ups further down needs.
std::vector<Entry> entries(Region_list const &l)
{
  std::vector<Entry> v;
  // A std::string must not be built from a null pointer, so a region without a name shows up as
  // "(null)" and fails a comparison instead of crashing the test.
  for (Region const &r : l)
    v.emplace_back(r.begin(), r.end(), r.name() ? r.name() : "(null)", r.type());
  return v;
}

/// A tree in simulated RAM, opened, with empty region lists.
class Dt_memory : public ::testing::Test
{
protected:
  // The RAM list as on the virt board (its 0xBD000000 limit).
  void SetUp() override { setup_region_lists(~0ULL, 0xBD000000); }

  // Loads the tree at the fixed simulated address and has the loader's Dt read it there. The
  // mapping stays in _ram after the return because Dt and the region names point into it.
  // ASSERT_TRUE leaves this helper alone, so a caller goes on even after a failure here.
  void open(Fdt_builder &b)
  {
    _ram.reset();   // one mapping at a time
    // This statement by itself would construct the new mapping before the old one is destroyed;
    // the reset() above makes sure that the address is free again by then.
    _ram.reset(new Fdt_in_ram(b.finish()));
    dt.init(_ram->addr());
    ASSERT_TRUE(dt.have_fdt());
  }

  // The region the blob itself must get, with an inclusive end. It reads _ram, so it may be called
  // after open() and not before.
  Entry dtb() const
  { return Entry(_ram->addr(), _ram->addr() + _ram->size() - 1, ".dtb", Region::Root); }

  Fdt_in_ram const &blob() const { return *_ram; }

  Dt dt;
  std::unique_ptr<Fdt_in_ram> _ram;
};

/// Root with 2/2 cells and the given memory nodes: (name, enabled status
/// text or null, reg cells).
struct Mem_node
{
  char const *name;
  char const *status;
  // Host-order cells, four to an entry under the 2/2 root: {0x0, 0x40000000, 0x0, 0x1000000} is
  // 0x1000000 bytes at 0x40000000. A list that is not a multiple of four gives a malformed
  // property on purpose.
  std::vector<uint32_t> reg;
  // Last and defaulted, so that a case can leave it out. Null leaves the property out of the tree,
  // which is not the same as a wrong text in it.
  char const *device_type = "memory";
};

Fdt_builder memory_tree(std::vector<Mem_node> const &nodes)
{
  Fdt_builder b;
  b.begin("").cells("#address-cells", {2}).cells("#size-cells", {2});
  for (Mem_node const &n : nodes)
    {
      b.begin(n.name);
      if (n.device_type)
        b.str("device_type", n.device_type);
      if (n.status)
        b.str("status", n.status);
      // Device tree cells are big-endian. Writing them as raw bytes keeps whatever length the case
      // gives, so three cells become the 12-byte "reg" of the wrong-length case.
      std::vector<fdt32_t> be;
      for (uint32_t v : n.reg)
        be.push_back(cpu_to_fdt32(v));
      b.raw("reg", be.data(), be.size() * 4);
      b.end();
    }
  b.end();
  return b;
}

// ---------------------------------------------------------------- RAM

TEST_F(Dt_memory, one_memory_node)
{
  // Address 0x40000000 and size 0x20000000 make the last byte 0x40000000 + 0x20000000 - 1 =
  // 0x5fffffff.
  Fdt_builder b = memory_tree({ { "memory@40000000", nullptr, {0x0, 0x40000000, 0x0, 0x20000000} } });
  open(b);
  std::string out = output_of([&] { dt.setup_memory(); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(entries(ram), (std::vector<Entry>{ { 0x40000000, 0x5fffffff, ".ram", Region::Ram } }));
  // setup_memory() records the blob as well, in the list of used regions and not in the RAM list,
  // without a separate add_dtb_region() call.
  EXPECT_EQ(entries(regions), (std::vector<Entry>{ dtb() }));
}

TEST_F(Dt_memory, memory_nodes)
{
  struct Case
  {
    char const *what;
    std::vector<Mem_node> nodes;
    // First and last address of the RAM expected. An overlapping entry is dropped whole, not
    // trimmed: [40800000, 417fffff] is lost even though its upper half from 0x41000000 is new.
    // Ranges that merely touch, such as 0x40ffffff and 0x41000000, stay two regions.
    std::vector<std::pair<uint64_t, uint64_t>> ram;
    // The exact output; the default demands silence, so a disabled node or one with another
    // device_type must be passed over without a warning.
    char const *out = "";
  } const cases[] = {
    { "two entries in one node",
      { { "memory@40000000", nullptr, {0x0, 0x40000000, 0x0, 0x1000000, 0x0, 0x60000000, 0x0, 0x1000000} } },
      { { 0x40000000, 0x40ffffff }, { 0x60000000, 0x60ffffff } } },
    { "identical ranges twice",
      { { "memory@40000000", nullptr, {0x0, 0x40000000, 0x0, 0x1000000} },
        { "ram@40000000", nullptr, {0x0, 0x40000000, 0x0, 0x1000000} } },
      { { 0x40000000, 0x40ffffff } },
      "DT[ram@40000000]: Skipping RAM [40000000, 40ffffff]: it overlaps RAM "
      "[40000000, 40ffffff] already recorded.\n" },
    { "second overlaps the first",
      { { "memory@40000000", nullptr, {0x0, 0x40000000, 0x0, 0x1000000} },
        { "ram@40800000", nullptr, {0x0, 0x40800000, 0x0, 0x1000000} } },
      { { 0x40000000, 0x40ffffff } },
      "DT[ram@40800000]: Skipping RAM [40800000, 417fffff]: it overlaps RAM "
      "[40000000, 40ffffff] already recorded.\n" },
    { "QEMU's 1 GiB beside a 512 MiB node inside it, in either order",
      { { "memory@40000000", nullptr, {0x0, 0x40000000, 0x0, 0x40000000} },
        { "ram@70000000", nullptr, {0x0, 0x70000000, 0x0, 0x20000000} },
        { "ram@38000000", nullptr, {0x0, 0x38000000, 0x0, 0x10000000} } },
      { { 0x40000000, 0x7fffffff } },
      "DT[ram@70000000]: Skipping RAM [70000000, 8fffffff]: it overlaps RAM "
      "[40000000, 7fffffff] already recorded.\n"
      "DT[ram@38000000]: Skipping RAM [38000000, 47ffffff]: it overlaps RAM "
      "[40000000, 7fffffff] already recorded.\n" },
    { "second touches the first",
      { { "memory@40000000", nullptr, {0x0, 0x40000000, 0x0, 0x1000000} },
        { "ram@41000000", nullptr, {0x0, 0x41000000, 0x0, 0x1000000} } },
      { { 0x40000000, 0x40ffffff }, { 0x41000000, 0x41ffffff } } },
    { "disabled and okay",
      { { "memory@40000000", "disabled", {0x0, 0x40000000, 0x0, 0x1000000} },
        { "ram@50000000", "okay", {0x0, 0x50000000, 0x0, 0x1000000} } },
      { { 0x50000000, 0x50ffffff } } },
    { "device_type required, and exactly \"memory\"",
      { { "memory@40000000", nullptr, {0x0, 0x40000000, 0x0, 0x1000000}, nullptr },
        { "ram@50000000", nullptr, {0x0, 0x50000000, 0x0, 0x1000000}, "memory-x" },
        { "ram@60000000", nullptr, {0x0, 0x60000000, 0x0, 0x1000000}, "Memory" } },
      {} },
    { "reg of a wrong length",
      { { "memory@40000000", nullptr, {0x0, 0x40000000, 0x0} },
        { "ram@50000000", nullptr, {0x0, 0x50000000, 0x0, 0x1000000} } },
      { { 0x50000000, 0x50ffffff } },
      "DT[memory@40000000]: Ignoring 'reg' of 12 bytes: not a whole number of "
      "entries of 2 address and 2 size cells.\n" },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      // Fresh lists for each case. With those of the case before, its RAM would count as already
      // recorded, and the blob's region would collide with the one added for the previous tree.
      setup_region_lists(~0ULL);
      Fdt_builder b = memory_tree(c.nodes);
      open(b);
      std::string out = output_of([&] { dt.setup_memory(); });
      EXPECT_EQ(out, c.out);
      std::vector<Entry> expected;
      for (auto const &r : c.ram)
        expected.emplace_back(r.first, r.second, ".ram", Region::Ram);
      EXPECT_EQ(entries(ram), expected);
      EXPECT_EQ(entries(regions), (std::vector<Entry>{ dtb() }));
    }
}

TEST_F(Dt_memory, size_zero_entries_are_skipped_with_a_warning)
{
  // The zero-size entry follows a good one in the same "reg", which shows that entries are judged
  // one by one. With a size of 0 the inclusive end would lie one below the start, and for ram@0 it
  // would wrap to the top of the address space.
  Fdt_builder b = memory_tree({ { "memory@40000000", nullptr,
                                  {0x0, 0x40000000, 0x0, 0x1000000, 0x0, 0x50000000, 0x0, 0x0} },
                                { "ram@0", nullptr, {0x0, 0x0, 0x0, 0x0} } });
  open(b);
  std::string out = output_of([&] { dt.setup_memory(); });
  EXPECT_EQ(out, "DT[memory@40000000]: Ignoring 'reg' entry at 50000000 of size 0.\n"
                 "DT[ram@0]: Ignoring 'reg' entry at 0 of size 0.\n");
  EXPECT_EQ(entries(ram), (std::vector<Entry>{ { 0x40000000, 0x40ffffff, ".ram", Region::Ram } }));
}

// The size cells {0x1, 0x0} are 0x100000000, so the node ends at 0x13fffffff. The tree code passes
// it on unshortened and the RAM list cuts it at its 0xBD000000 limit, which leaves 0xbcffffff as
// the last byte.
TEST_F(Dt_memory, four_gib_memory_node_is_clipped_by_the_ram_list)
{
  // QEMU -m 4G: one memory node of exactly 0x100000000 bytes.
  Fdt_builder b = memory_tree({ { "memory@40000000", nullptr, {0x0, 0x40000000, 0x1, 0x0} } });
  open(b);
  std::string out = output_of([&] { dt.setup_memory(); });
  EXPECT_NE(out.find("Limiting 'RAM' region"), std::string::npos) << out;
  // The message comes from the region list and not from the tree code, whose warnings start with
  // "DT".
  EXPECT_EQ(out.find("DT"), std::string::npos) << out;
  EXPECT_EQ(entries(ram), (std::vector<Entry>{ { 0x40000000, 0xbcffffff, ".ram", Region::Ram } }));
}

TEST_F(Dt_memory, reserved_ranges_of_4_gib_and_more_are_kept_whole)
{
  Fdt_builder b;
  // The first child is 4 GiB at 4 GiB and ends at 0x1ffffffff, so a size or end cut to 32 bits
  // would show. The second is one byte too long: 0xffffffff00000000 + 0x100000001 - 1 wraps to 0,
  // below its start. With a size of 0x100000000 it would end exactly at the last address.
  b.begin("").cells("#address-cells", {2}).cells("#size-cells", {2})
     .begin("memory@40000000").str("device_type", "memory").cells("reg", {0x0, 0x40000000, 0x0, 0x10000000}).end()
     .begin("reserved-memory").cells("#address-cells", {2}).cells("#size-cells", {2}).empty("ranges")
       .begin("big@100000000").cells("reg", {0x1, 0x0, 0x1, 0x0}).end()
       .begin("wrap@ffffffff00000000").cells("reg", {0xffffffff, 0x0, 0x1, 0x1}).end()
     .end()
   .end();
  open(b);
  std::string out = output_of([&] { dt.setup_memory(); });
  EXPECT_EQ(out, "DT[wrap@ffffffff00000000]: Ignoring 'reg' entry ffffffff00000000+100000001 "
                 "beyond the end of the address space.\n");
  EXPECT_EQ(entries(regions), (std::vector<Entry>{
              dtb(), { 0x100000000ull, 0x1ffffffffull, "big@100000000", Region::Arch } }));
}

// ---------------------------------------------------------------- reserved

TEST_F(Dt_memory, reserved_memory_child_with_empty_ranges)
{
  Fdt_builder b;
  // Empty "ranges" means that child addresses equal parent addresses, so the regions keep the
  // numbers in "reg". "pool" has a "size" but no "reg" and therefore adds nothing, and the two
  // entries of "two@30000000" become two regions that share one name.
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
     .begin("reserved-memory").cells("#address-cells", {1}).cells("#size-cells", {1}).empty("ranges")
       .begin("secmon@3e000000").cells("reg", {0x3e000000, 0x1000000}).str("status", "okay").end()
       .begin("pool").cells("size", {0x100000}).end()
       // Left in by firmware, disabled, with a placeholder "reg" of size
       // 0 (the Raspberry Pi 4 trees): skipped without a word.
       .begin("nvram@0").cells("reg", {0x0, 0x0}).str("status", "disabled").end()
       .begin("linux,cma").cells("reg", {0x2c000000, 0x4000000}).str("status", "disabled").end()
       .begin("two@30000000").cells("reg", {0x30000000, 0x1000, 0x31000000, 0x1000}).end()
     .end()
   .end();
  open(b);
  std::string out = output_of([&] { dt.setup_memory(); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(entries(ram).empty());
  // Ascending by address, although secmon@3e000000 comes first in the tree.
  EXPECT_EQ(entries(regions), (std::vector<Entry>{
              { 0x30000000, 0x30000fff, "two@30000000", Region::Arch },
              { 0x31000000, 0x31000fff, "two@30000000", Region::Arch },
              { 0x3e000000, 0x3effffff, "secmon@3e000000", Region::Arch },
              dtb() }));

  // The names point into the blob.
  char const *blob_begin = reinterpret_cast<char const *>(blob().ptr());
  // The names are not copied, so the blob has to stay mapped and unmodified for as long as the
  // regions are in use. The ".dtb" region is left out here because its name is not a node name.
  for (Region const &r : regions)
    if (r.type() == Region::Arch)
      {
        EXPECT_GE(r.name(), blob_begin);
        EXPECT_LT(r.name(), blob_begin + blob().size());
      }
}

TEST_F(Dt_memory, reserved_memory_translation)
{
  struct Case
  {
    char const *what;
    // Keeps a missing "ranges" apart from an empty one. Missing means that the bus has no mapping
    // to its parent and the child is passed over in silence; empty means addresses carry over
    // unchanged.
    bool has_ranges;
    // Child base, parent base and size, one cell each. {0x0, 0x3e000000, 0x2000000} takes
    // fw@1000000 to 0x3e000000 + 0x1000000 = 0x3f000000. With a size of 0x1000 the child lies
    // outside the window, and two cells do not make a whole entry.
    std::vector<uint32_t> ranges;
    std::vector<Entry> used;
    char const *output;
  } const cases[] = {
    { "translated", true, {0x0, 0x3e000000, 0x2000000}, { { 0x3f000000, 0x3f000fff, "fw@1000000", Region::Arch } }, "" },
    { "outside the window", true, {0x0, 0x3e000000, 0x1000}, {}, "" },
    { "no ranges", false, {}, {}, "" },
    { "bad ranges", true, {0x0, 0x3e000000}, {}, "DT[reserved-memory]: Unexpected ranges property size.\n" },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      setup_region_lists(~0ULL);
      Fdt_builder b;
      b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
         .begin("reserved-memory").cells("#address-cells", {1}).cells("#size-cells", {1});
      if (c.has_ranges)
        {
          std::vector<fdt32_t> be;
          for (uint32_t v : c.ranges)
            be.push_back(cpu_to_fdt32(v));
          b.raw("ranges", be.data(), be.size() * 4);
        }
      b.begin("fw@1000000").cells("reg", {0x1000000, 0x1000}).end().end().end();
      open(b);
      std::string out = output_of([&] { dt.setup_memory(); });
      EXPECT_EQ(out, c.output);
      std::vector<Entry> expected = c.used;
      // The blob is recorded in every case, also when the reserved node is unusable. It goes last
      // because the lists run by ascending address and it lies above the translated range.
      expected.push_back(dtb());
      EXPECT_EQ(entries(regions), expected);
    }
}

TEST_F(Dt_memory, blob_inside_a_reserved_range_stops_the_boot)
{
  // The child covers the start of the blob, so adding the ".dtb" region runs into it and the
  // region list stops the boot. An entry of the reservation block over the blob is accepted, as
  // memory_reservation_block shows.
  Fdt_builder b;
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
     .begin("reserved-memory").cells("#address-cells", {1}).cells("#size-cells", {1}).empty("ranges")
       .begin("all@48000000").cells("reg", {Fdt_in_ram::Base, 0x100000}).end()
     .end()
   .end();
  open(b);
  EXPECT_PANIC(dt.setup_memory(), "region overlap");
}

TEST_F(Dt_memory, reserved_memory_child_with_reg_of_a_wrong_length_is_said)
{
  // An entry takes 8 bytes with 1/1 cells, and 12 is no multiple of that. The whole property is
  // dropped, so even the complete first entry at 0x3e000000 reserves nothing.
  Fdt_builder b;
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
     .begin("reserved-memory").cells("#address-cells", {1}).cells("#size-cells", {1}).empty("ranges")
       .begin("fw@3e000000").cells("reg", {0x3e000000, 0x1000, 0x3f000000}).end()
     .end()
   .end();
  open(b);
  std::string out = output_of([&] { dt.setup_memory(); });
  EXPECT_EQ(out, "DT[fw@3e000000]: Ignoring 'reg' of 12 bytes: not a whole number of "
                 "entries of 1 address and 1 size cells.\n");
  EXPECT_EQ(entries(regions), (std::vector<Entry>{ dtb() }));
}

TEST_F(Dt_memory, reserved_memory_with_bad_cells_adds_nothing)
{
  Fdt_builder b;
  // "#size-cells" is left out, so its default of 1 shows up in the message's "3/1". The bad
  // address count makes every child of this node unreadable, while the blob is still recorded.
  b.begin("")
     .begin("reserved-memory").cells("#address-cells", {3}).empty("ranges")
       .begin("fw").cells("reg", {0x0, 0x0, 0x1000, 0x1000}).end()
     .end()
   .end();
  open(b);
  std::string out = output_of([&] { dt.setup_memory(); });
  EXPECT_EQ(out, "DT[reserved-memory]: Unsupported value for address/size cells: 3/1\n");
  EXPECT_EQ(entries(regions), (std::vector<Entry>{ dtb() }));
}

// ---------------------------------------------------------------- one pass

TEST_F(Dt_memory, memory_nodes_anywhere_in_the_tree)
{
  // The pass over the tree finds memory nodes at any depth, decides on the
  // first "device_type" of a node, and translates through the buses above.
  Fdt_builder b;
  // The bus maps 0x0 to 0xfffff onto 0x80000000, so sram@1000 ends up at 0x80001000, while
  // 0x200000 is outside the window and is dropped in silence. cpu-as-well@3000 and sram@4000 have
  // both device types in opposite order: the first one decides, so the former is no RAM and the
  // latter is. "compatible" set to "memory" makes no difference.
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
     .begin("soc").cells("#address-cells", {1}).cells("#size-cells", {1})
       .cells("ranges", {0x0, 0x80000000, 0x100000})
       .begin("sram@1000").str("device_type", "memory").cells("reg", {0x1000, 0x1000}).end()
       .begin("sram@9000").str("compatible", "memory").str("device_type", "memory")
         .cells("reg", {0x9000, 0x1000}).end()
       .begin("cpu-as-well@3000").str("device_type", "cpu").str("device_type", "memory")
         .cells("reg", {0x3000, 0x1000}).end()
       .begin("sram@4000").str("device_type", "memory").str("device_type", "cpu")
         .cells("reg", {0x4000, 0x1000}).end()
       .begin("other@5000").str("compatible", "memory").cells("reg", {0x5000, 0x1000}).end()
       .begin("outside@200000").str("device_type", "memory").cells("reg", {0x200000, 0x1000}).end()
     .end()
     .begin("memory@40000000").str("device_type", "memory").cells("reg", {0x40000000, 0x1000000}).end()
   .end();
  open(b);
  std::string out = output_of([&] { dt.setup_memory(); });
  EXPECT_EQ(out, "");
  // By address, not in tree order: the node under the root comes last in the tree and first here.
  EXPECT_EQ(entries(ram), (std::vector<Entry>{
              { 0x40000000, 0x40ffffff, ".ram", Region::Ram },
              { 0x80001000, 0x80001fff, ".ram", Region::Ram },
              { 0x80004000, 0x80004fff, ".ram", Region::Ram },
              { 0x80009000, 0x80009fff, ".ram", Region::Ram } }));
}

// Steps through the structure block: the tags the loader's own walk reads
// and the nodes libfdt's searches step over (fdt_parent_offset(),
// fdt_path_offset() and the like go through fdt_next_node(), or through
// fdt_first_subnode() and fdt_next_subnode() from sibling to sibling). The
// test program is linked with all four wrapped.
unsigned long fdt_steps;

}

extern "C" {
// With the linker's --wrap option, references to fdt_next_tag resolve to __wrap_fdt_next_tag, and
// __real_fdt_next_tag names the library's own function. C linkage keeps the names unmangled so
// that the linker can match them.
uint32_t __real_fdt_next_tag(void const *fdt, int offset, int *nextoffset);
int __real_fdt_next_node(void const *fdt, int offset, int *depth);
// Counts the call and hands it on unchanged, so results do not depend on the counting. It has to
// call the __real_ name, since the plain one would lead back here.
uint32_t __wrap_fdt_next_tag(void const *fdt, int offset, int *nextoffset)
{
  ++fdt_steps;
  return __real_fdt_next_tag(fdt, offset, nextoffset);
}
int __wrap_fdt_next_node(void const *fdt, int offset, int *depth)
{
  ++fdt_steps;
  return __real_fdt_next_node(fdt, offset, depth);
}
int __real_fdt_first_subnode(void const *fdt, int offset);
int __real_fdt_next_subnode(void const *fdt, int offset);
// A search that goes from sibling to sibling need not pass through a wrapped fdt_next_node() call,
// so these two are counted as well; otherwise such a search could look free.
int __wrap_fdt_first_subnode(void const *fdt, int offset)
{
  ++fdt_steps;
  return __real_fdt_first_subnode(fdt, offset);
}
int __wrap_fdt_next_subnode(void const *fdt, int offset)
{
  ++fdt_steps;
  return __real_fdt_next_subnode(fdt, offset);
}
}

namespace {

/// depth buses in a chain below the root, each with 1/1 cells and a
/// "ranges" that moves its window up by 0x10; a memory node at the bottom
/// (ram@1000, 0x1000 bytes) and one directly under the root
/// (memory@60000000).
Fdt_builder bus_chain(unsigned depth)
{
  // The room grows with the depth. A bus with a name of up to seven characters takes 72 bytes of
  // structure: 12 for the begin tag and name, 32 for the two cell counts, 24 for "ranges" and 4
  // for the end tag.
  Fdt_builder b(depth * 96 + 4096);
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
  for (unsigned i = 0; i < depth; ++i)
    b.begin(("bus" + std::to_string(i)).c_str())
       .cells("#address-cells", {1}).cells("#size-cells", {1})
       .cells("ranges", {0x0, 0x10, 0x40000000});
  b.begin("ram@1000").str("device_type", "memory").cells("reg", {0x1000, 0x1000}).end();
  // Closes all buses, so that the next memory node hangs directly under the root and comes after
  // the deep one in tree order. That shows whether the pass goes on after skipping a node.
  for (unsigned i = 0; i < depth; ++i)
    b.end();
  b.begin("memory@60000000").str("device_type", "memory").cells("reg", {0x60000000, 0x100000}).end();
  b.end();
  return b;
}

TEST_F(Dt_memory, deep_trees_in_steps_linear_in_their_size)
{
  // Opening the tree and the memory set-up together take a few steps per
  // tag of the tree, however deep the memory node lies (the walk one per
  // tag; then, per bus, the reads of its cell counts and its "ranges",
  // each a step per property of the bus); one that lies
  // below the ancestors a walk keeps is skipped with one warning, and the
  // memory nodes around it are still used, in tree order.
  unsigned const keep = Dt::Walk_depth;
  struct Case
  {
    unsigned depth;   ///< buses: the memory node has one ancestor more
    bool found;
  } const cases[] = { { 16, true }, { 2000, true }, { keep - 1, true }, { keep, false },
                      { keep + 200, false } };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.depth);
      setup_region_lists(~0ULL, 0xBD000000);
      Fdt_builder b = bus_chain(c.depth);
      std::vector<uint8_t> const blob = b.finish();
      // Counted on the plain copy and before fdt_steps is cleared, because this loop itself calls
      // the wrapped fdt_next_tag().
      int tags = 0;
      for (int off = 0, next = 0; fdt_next_tag(blob.data(), off, &next) != FDT_END; off = next)
        ++tags;
      fdt_steps = 0;

      _ram.reset();
      _ram.reset(new Fdt_in_ram(blob));
      dt.init(_ram->addr());
      ASSERT_TRUE(dt.have_fdt());
      std::string out = output_of([&] { dt.setup_memory(); });
      // A bus has five tags (begin, three properties, end), so the limit grows by 20 steps per
      // bus. Searching for each parent from the root again would grow with the square of the depth
      // and break it in the 2000-bus case.
      EXPECT_LE(fdt_steps, 4ul * tags) << tags << " tags";

      std::vector<Entry> want;
      if (c.found)
        {
          // Each "ranges" adds 0x10 on the way up: below 16 buses, 0x1000 becomes 0x1100 and the
          // region ends at 0x20ff. A bus left out or applied twice would change the address.
          uint64_t const at = 0x1000 + 0x10ULL * c.depth;
          want.push_back({ at, at + 0xfff, ".ram", Region::Ram });
          EXPECT_EQ(out, "");
        }
      else
        EXPECT_EQ(out, "DT[ram@1000]: Skipping this memory node and any other below "
                       + std::to_string(keep) + " levels of nodes.\n");
      // Expected in both outcomes, since a node that lies too deep must not cost the others their
      // RAM.
      want.push_back({ 0x60000000, 0x600fffff, ".ram", Region::Ram });
      EXPECT_EQ(entries(ram), want);
    }
}

TEST_F(Dt_memory, lookups_after_opening_take_no_walk)
{
  // The look-ups the boards make answer from what the walk of opening the
  // tree recorded: a few steps each, wherever the node lies, in a tree of
  // a few hundred nodes, as boards have them (libfdt's own searches step
  // over every node before it).
  Fdt_builder b(1024 * 1024);
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
  b.begin("soc").cells("#address-cells", {1}).cells("#size-cells", {1})
     .cells("ranges", {0x0, 0x10000000, 0x10000000});
  // These 400 nodes precede the one looked up. A search from the start would have to pass them
  // all, far beyond the 40 steps allowed below.
  for (int i = 0; i < 400; ++i)
    b.begin(("dev@" + std::to_string(i)).c_str())
       .strs("compatible", { ("x,dev" + std::to_string(i)).c_str(), "x,dev" })
       .cells("reg", {uint32_t(i) * 0x100, 0x100}).end();
  b.begin("serial@7e201000").str("compatible", "arm,pl011").cells("reg", {0x7e20000, 0x200})
     .cells("phandle", {0x99}).end();
  b.end();
  // The CPU is started by "psci", so there is no release address and the look-up below answers
  // ~0ULL.
  b.begin("cpus").begin("cpu@0").str("device_type", "cpu").str("enable-method", "psci").end().end();
  b.begin("chosen").str("stdout-path", "/soc/serial@7e201000").end();
  b.end();
  // The compatible strings a board looks up it names before the tree is
  // opened.
  dt.expect_compatibles("arm,pl011\0arm,smmu-v3\0");
  open(b);

  struct Case
  {
    char const *what;
    // Runs in the loop below, after the counter has been cleared, so building the table costs no
    // counted steps.
    std::function<bool()> lookup;
  } const cases[] = {
    { "a path to the last node and its translated address", [&] {
        kx_uint64_t addr = 0;
        // "reg" holds 0x7e20000 and the bus adds 0x10000000, which gives 0x17e20000. The unit
        // address in the node's name differs from "reg", so a result taken from the name would
        // fail.
        return dt.node_by_path("/soc/serial@7e201000").get_reg(0, &addr) && addr == 0x17e20000;
      } },
    { "a compatible string of the last node and its translated address", [&] {
        kx_uint64_t addr = 0;
        return dt.node_by_compatible("arm,pl011").get_reg(0, &addr) && addr == 0x17e20000;
      } },
    { "a phandle of the last node and its translated address", [&] {
        kx_uint64_t addr = 0;
        return dt.node_by_phandle(0x99).get_reg(0, &addr) && addr == 0x17e20000;
      } },
    { "a compatible string no node lists", [&] {
        // This string was announced before the tree was opened although no node has it. Its
        // absence, too, must come from the record and not from a search through the tree.
        return !dt.node_by_compatible("arm,smmu-v3").is_valid();
      } },
    { "the CPUs' release address", [&] { return dt.cpu_release_addr() == ~0ULL; } },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      // Leaves out the steps of opening the tree and of the look-up before, so the limit applies
      // to one look-up.
      fdt_steps = 0;
      EXPECT_TRUE(c.lookup());
      EXPECT_LE(fdt_steps, 40ul);
    }
}

TEST_F(Dt_memory, lookups_in_a_tree_larger_than_the_record_step_only_beyond_it)
{
  // 2,000 children of one bus, more than the record's name and phandle
  // tables take: a look-up of a node beyond what they hold steps through
  // the nodes from the first one they did not take on, not through the
  // whole bus as libfdt's own searches do (the part the tables hold is
  // not stepped through again).
  unsigned const nodes = 2000;
  Fdt_builder b(1024 * 1024);
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
  b.begin("soc").cells("#address-cells", {1}).cells("#size-cells", {1}).empty("ranges");
  // The phandles run from 1 because 0 is not a valid one. The last node, dev@1999, therefore has
  // phandle 2000, which equals nodes and is what the third case looks up.
  for (unsigned i = 0; i < nodes; ++i)
    b.begin(("dev@" + std::to_string(i)).c_str()).cells("reg", {i * 0x100, 0x100})
       .cells("phandle", {i + 1}).end();
  b.end();
  b.end();
  open(b);

  std::string const last = "/soc/dev@" + std::to_string(nodes - 1);
  // libfdt's answer is the reference for both the path and the phandle of the last node. Comparing
  // offsets proves that it is the same node, not just one that looks alike.
  int const last_off = fdt_path_offset(dt.fdt(), last.c_str());
  struct Case
  {
    char const *what;
    std::function<int()> lookup;
    std::function<int()> libfdt;
    int want;
    // The loader must stay strictly below this part of libfdt's count. It is 0.9 for the phandle
    // because that table takes only a few hundred of the 2,000 nodes, so most of the bus still has
    // to be stepped through.
    double share;   ///< of libfdt's steps at most
  } const cases[] = {
    { "the last node's path", [&] { return dt.node_by_path(last.c_str()).offset(); },
      [&] { return fdt_path_offset(dt.fdt(), last.c_str()); }, last_off, 0.5 },
    { "a path no node has", [&] { return dt.node_by_path("/soc/nothere").offset(); },
      [&] { return fdt_path_offset(dt.fdt(), "/soc/nothere"); }, -FDT_ERR_NOTFOUND, 0.5 },
    // (The phandle table holds a few hundred, more than any Debian tree
    // has.)
    { "the last node's phandle", [&] { return dt.node_by_phandle(nodes).offset(); },
      [&] { return fdt_node_offset_by_phandle(dt.fdt(), nodes); }, last_off, 0.9 },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      fdt_steps = 0;
      EXPECT_EQ(c.libfdt(), c.want);
      // Kept before the counter is cleared for the loader's own look-up. Both counts come from the
      // same tree and the same question, so their ratio does not depend on how many steps a node
      // costs.
      unsigned long const libfdt_steps = fdt_steps;
      fdt_steps = 0;
      EXPECT_EQ(c.lookup(), c.want);
      EXPECT_LT(fdt_steps, libfdt_steps * c.share) << libfdt_steps << " steps of libfdt's";
    }
}

TEST_F(Dt_memory, root_with_device_type_memory_has_no_parent_and_gives_no_ram)
{
  Fdt_builder b;
  // A "reg" is read with the cell counts of the node's parent. The root has none, so its four
  // cells cannot be interpreted and are passed over without a message.
  b.begin("").str("device_type", "memory").cells("reg", {0x0, 0x40000000, 0x0, 0x1000}).end();
  open(b);
  std::string out = output_of([&] { dt.setup_memory(); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(entries(ram).empty());
}

TEST_F(Dt_memory, which_node_counts_as_reserved_memory)
{
  // What fdt_path_offset("/reserved-memory") takes: the first child of the
  // root named so, with or without a unit address.
  struct Case
  {
    char const *what;
    std::vector<char const *> root_children;   // each with one child "fw@N"
    char const *under_soc;                     // a node of that name under "/soc", or null
    // The address tells which node was taken: the child below the root's i-th child sits at
    // 0x30000000 + i * 0x1000000. 0x32000000 thus stands for the third root child, and 0x34000000
    // would betray the one under "/soc".
    std::vector<Entry> used;
  } const cases[] = {
    { "the name", { "reserved-memory" }, nullptr,
      { { 0x30000000, 0x30000fff, "fw@30000000", Region::Arch } } },
    { "with a unit address", { "reserved-memory@0" }, nullptr,
      { { 0x30000000, 0x30000fff, "fw@30000000", Region::Arch } } },
    { "a longer name", { "reserved-memoryx" }, nullptr, {} },
    { "a shorter name", { "reserved-memor" }, nullptr, {} },
    { "a prefix", { "xreserved-memory" }, nullptr, {} },
    { "the first of two", { "reserved-memory@1", "reserved-memory" }, nullptr,
      { { 0x30000000, 0x30000fff, "fw@30000000", Region::Arch } } },
    { "after other root children", { "a", "b@1", "reserved-memory" }, nullptr,
      { { 0x32000000, 0x32000fff, "fw@32000000", Region::Arch } } },
    { "not a child of the root", {}, "reserved-memory", {} },
    { "below the root and under a bus", { "reserved-memory" }, "reserved-memory",
      { { 0x30000000, 0x30000fff, "fw@30000000", Region::Arch } } },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      setup_region_lists(~0ULL);
      std::vector<std::string> names;
      for (size_t i = 0; i < c.root_children.size(); ++i)
        {
          char name[16];
          snprintf(name, sizeof(name), "fw@%x", 0x30000000u + 0x1000000u * unsigned(i));
          names.push_back(name);
        }
      Fdt_builder b;
      b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
      // Placed before the root's other children, so a search by name that ignores the depth would
      // meet this node first and reserve 0x34000000.
      if (c.under_soc)
        b.begin("soc").cells("#address-cells", {1}).cells("#size-cells", {1}).empty("ranges")
           .begin(c.under_soc).cells("#address-cells", {1}).cells("#size-cells", {1}).empty("ranges")
             .begin("fw@34000000").cells("reg", {0x34000000, 0x1000}).end()
           .end()
         .end();
      for (size_t i = 0; i < c.root_children.size(); ++i)
        b.begin(c.root_children[i]).cells("#address-cells", {1}).cells("#size-cells", {1}).empty("ranges")
           .begin(names[i].c_str()).cells("reg", {0x30000000 + 0x1000000 * uint32_t(i), 0x1000}).end()
         .end();
      b.end();
      open(b);
      std::string out = output_of([&] { dt.setup_memory(); });
      EXPECT_EQ(out, "");
      std::vector<Entry> expected = c.used;
      expected.push_back(dtb());
      EXPECT_EQ(entries(regions), expected);

      // libfdt's own look-up agrees on the node.
      int const resv = fdt_path_offset(blob().ptr(), "/reserved-memory");
      bool const used_one = !c.used.empty();
      EXPECT_EQ(resv >= 0, used_one);
    }
}

/// The node's "reg" entries with the loader's length check and message.
template <typename CB>
void reference_regs(Dt::Node const &n, CB cb)
{
  Dt::Node const parent = n.parent_node();
  Dt::Reg_array_prop regs;
  // Fails for a missing "reg" as well as for one of a wrong length. Many nodes rightly have no
  // "reg", so is_present() separates the silent case from the one that deserves a warning.
  if (!n.get_reg_array(parent, &regs))
    {
      if (!regs.is_present())
        return;
      kx_uint32_t ac = 0, sc = 0;
      parent.get_addr_size_cells(&ac, &sc);
      int len = 0;
      // Called for the length alone, which the message needs; the value itself is not used.
      n.get_prop<char>("reg", &len);
      n.warn("Ignoring 'reg' of %d bytes: not a whole number of entries of %u "
             "address and %u size cells.\n", len, unsigned(ac), unsigned(sc));
      return;
    }
  for (unsigned i = 0; i < regs.elements(); ++i)
    {
      uint64_t addr, size;
      // False for an entry that does not translate to the root, for example one outside a bus
      // window. It is dropped in silence and the entries after it are still read.
      if (n.get_reg_val(parent, regs, i, &addr, &size))
        cb(addr, size);
    }
}

/// Region of a "reg" entry with the loader's checks and messages.
bool reference_region(Dt::Node const &n, uint64_t addr, uint64_t size, char const *name,
                      Region::Type type, Region *r)
{
  // Has to come before the end is computed: with size 0, size - 1 would wrap and put the end one
  // below the start.
  if (size == 0)
    {
      n.warn("Ignoring 'reg' entry at %llx of size 0.\n", static_cast<unsigned long long>(addr));
      return false;
    }
  // The inclusive end lets a range reach the last address. 0xffffffff00000000 with size
  // 0x100000000 ends at ~0 and passes, while one byte more wraps to 0 and is refused below.
  uint64_t end = addr + (size - 1);
  if (end < addr)
    {
      n.warn("Ignoring 'reg' entry %llx+%llx beyond the end of the address space.\n",
             static_cast<unsigned long long>(addr), static_cast<unsigned long long>(size));
      return false;
    }
  *r = Region(addr, end, name, type, 0);
  return true;
}

/// The memory set-up made of libfdt's separate searches: the memory nodes
/// by property value, "/reserved-memory" by path, each node's parents with
/// fdt_parent_offset(). What the one pass must reproduce.
void setup_memory_by_searches(Dt const &dt)
{
  // Works on the same lists of mem_manager that Dt::setup_memory() fills. A caller therefore has
  // to copy the result and set up the lists anew before it runs the other one.
  Region_list *ram_list = mem_manager->ram;
  Region_list *used = mem_manager->regions;
  // The length 7 includes the terminating NUL, so the whole value has to match and "memory-x" does
  // not.
  dt.nodes_by_prop_value("device_type", "memory", 7, [&](Dt::Node const &n)
    {
      if (!n.is_enabled())
        return;
      reference_regs(n, [&](uint64_t addr, uint64_t size)
        {
          Region r;
          if (!reference_region(n, addr, size, ".ram", Region::Ram, &r))
            return;
          // Looks for an overlap before adding, since the list itself would stop the boot. The
          // first region recorded wins and the new one is dropped whole; the loader's warning
          // names both, so the text has to match to the character.
          for (Region const &e : *ram_list)
            if (e.overlaps(r) && e.type() == r.type())
              {
                n.warn("Skipping RAM [%llx, %llx]: it overlaps RAM [%llx, %llx] already "
                       "recorded.\n", (unsigned long long)r.begin(), (unsigned long long)r.end(),
                       (unsigned long long)e.begin(), (unsigned long long)e.end());
                return;
              }
          ram_list->add(r, false);
        });
    });
  // Reserved memory comes after all RAM, and the blob after both. The order shows in the output
  // and decides which overlap stops the set-up first, so it must be the same in both versions.
  Dt::Node resv = dt.node_by_path("/reserved-memory");
  if (resv.is_valid())
    resv.for_each_subnode([&](Dt::Node const &c)
      {
        if (!c.is_enabled())
          return;
        char const *name = c.get_name(".reserved");
        reference_regs(c, [&](uint64_t addr, uint64_t size)
          {
            Region r;
            if (reference_region(c, addr, size, name, Region::Arch, &r))
              used->add(r, false);
          });
      });
  dt.add_dtb_region();
}

TEST(Dt_memory_pass, agrees_with_separate_searches_on_corrupted_trees)
{
  // Every byte of the structure block and the strings, in turn, set to a
  // few values: the same output, the same stop, the same RAM and used
  // regions as the memory set-up made of separate libfdt searches.
  Fdt_builder b;
  // One of each thing the pass decides on: RAM under the root and behind a bus, a
  // "reserved-memory" that is not a child of the root, disabled nodes with "status" before and
  // after "reg", a reserved child without "reg", and a CPU node that is no memory.
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
     .begin("memory@40000000").str("device_type", "memory").cells("reg", {0x40000000, 0x1000000}).end()
     .begin("soc").cells("#address-cells", {1}).cells("#size-cells", {1})
       .cells("ranges", {0x0, 0x80000000, 0x100000})
       .begin("sram@1000").str("device_type", "memory").str("status", "okay")
         .cells("reg", {0x1000, 0x1000, 0x3000, 0x1000}).end()
       .begin("reserved-memory").cells("#address-cells", {1}).cells("#size-cells", {1}).empty("ranges")
         .begin("decoy@0").cells("reg", {0x0, 0x1000}).end()
       .end()
     .end()
     .begin("ram@50000000").str("device_type", "memory").str("status", "disabled")
       .cells("reg", {0x50000000, 0x1000000}).end()
     // "status" after "reg", read in the same pass.
     .begin("ram@60000000").str("device_type", "memory").cells("reg", {0x60000000, 0x1000000})
       .str("status", "disabled").end()
     .begin("reserved-memory").cells("#address-cells", {1}).cells("#size-cells", {1})
       .cells("ranges", {0x0, 0x30000000, 0x1000000})
       .begin("fw@0").cells("reg", {0x0, 0x1000}).end()
       .begin("nvram@2000").cells("reg", {0x2000, 0x1000}).str("status", "disabled").end()
       .begin("pool").cells("size", {0x1000}).end()
       .begin("tee@100000").cells("reg", {0x100000, 0x2000}).end()
     .end()
     .begin("cpus").cells("#address-cells", {1}).cells("#size-cells", {0})
       .begin("cpu@0").str("device_type", "cpu").cells("reg", {0x0}).end()
     .end()
   .end();
  std::vector<uint8_t> good = b.finish();
  // Starts behind the header, whose damage would mostly have the tree refused and leave nothing to
  // compare.
  uint32_t const from = fdt_off_dt_struct(good.data());
  Fdt_in_ram tree(good);
  unsigned checked = 0, with_ram = 0;

  for (uint32_t off = from; off < good.size(); ++off)
    for (uint8_t v : { 0x00, 0x01, 0x02, 0x03, 0x04, 0x09, 0x7f, 0xff })
      {
        // Restores the whole blob first, so that each round has exactly one changed byte and a
        // failure can be traced to the byte and value in the message.
        memcpy(tree.ptr(), good.data(), good.size());
        tree.ptr()[off] = v;
        // A new Dt each time, so nothing recorded from the tree of the round before can answer for
        // this one. What init() prints is caught and dropped, as both set-ups start from the same
        // opened tree.
        Dt dt;
        output_of([&] { dt.init(tree.addr()); });
        if (!dt.have_fdt())
          continue;
        ++checked;

        setup_region_lists(~0ULL);
        Panic_catcher::Result want = catch_panic([&] { setup_memory_by_searches(dt); });
        // Copied before the lists are set up again for the second run. After a stop they hold what
        // was added up to that point, and this partial state has to agree as well.
        std::vector<Entry> want_ram = entries(ram), want_used = entries(regions);

        setup_region_lists(~0ULL);
        Panic_catcher::Result got = catch_panic([&] { dt.setup_memory(); });
        std::string const where = "byte " + std::to_string(off) + " = " + std::to_string(v);
        EXPECT_EQ(got.output, want.output) << where;
        EXPECT_EQ(got.panicked, want.panicked) << where;
        EXPECT_EQ(entries(ram), want_ram) << where;
        EXPECT_EQ(entries(regions), want_used) << where;
        if (!want_ram.empty())
          ++with_ram;
      }
  // Guards against a test that passes for want of cases: enough damaged trees must still open, and
  // more than half of them must give RAM.
  EXPECT_GT(checked, 1000u);
  EXPECT_GT(with_ram, checked / 2);
}

// ---------------------------------------------------------------- blob

// RAM that leaves the tree outside (RAM from "-mem=", say): the tree moves
// to the highest free page of RAM, whole, with its ".dtb" region; a tree
// inside RAM stays; no room stops the boot.
TEST_F(Dt_memory, a_tree_outside_the_ram_moves_into_it)
{
  Fdt_builder b = memory_tree({ { "memory@40000000", nullptr, {0x0, 0x40000000, 0x0, 0x1000000} } });
  open(b);
  // Kept aside for the comparison after the move, because dt.fdt() then points to the copy in low
  // RAM and not to this mapping.
  uint8_t const *const bytes = static_cast<uint8_t const *>(blob().ptr());
  std::vector<uint8_t> const original(bytes, bytes + blob().size());
  kx_umword_t const size = dt.fdt_size();
  // Backs the RAM the cases name, 0x40000000 to 0x400fffff, with real memory, since
  // move_into_ram() writes the tree there.
  SimRam low(0x40000000, 0x100000);

  struct Case
  {
    char const *what;
    std::vector<Region> ram, used;
    // In the second case the top page is busy, so the tree has to end below 0x400ff000, with its
    // start rounded down to a page. A blob of 0x300 bytes, say, would go to 0x400fed00 rounded
    // down, which is 0x400fe000.
    kx_umword_t moved_to;   ///< 0: stays
    bool panics;
  } const cases[] = {
    { "inside: stays", { Region(0x40000000, 0x4fffffff, ".ram", Region::Ram) }, {}, 0, false },
    { "outside: to the highest free page",
      { Region(0x40000000, 0x400fffff, ".ram", Region::Ram) },
      { Region(0x400ff000, 0x400fffff, "busy", Region::Boot) },
      (0x400ff000 - size) & ~0xfffU, false },
    { "outside, no room", { Region(0x40000000, 0x40000fff, ".ram", Region::Ram) },
      { Region(0x40000000, 0x40000fff, "busy", Region::Boot) }, 0, true },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      setup_region_lists(~0ULL);
      // After a move dt refers to the new place. Each case starts again from the blob at its first
      // address, with nothing carried over from the case before.
      dt.init(Fdt_in_ram::Base);
      for (Region const &r : c.ram)
        ram.add(r);
      for (Region const &r : c.used)
        regions.add(r);
      // The move has to find the tree's region in the list in order to replace it, so the region
      // is recorded first, as in a boot.
      dt.add_dtb_region();
      kx_umword_t got = 0;
      auto r = catch_panic([&] { got = dt.move_into_ram(); });
      EXPECT_EQ(r.panicked, c.panics) << r.output;
      if (c.panics)
        {
          EXPECT_NE(r.output.find("lies outside RAM, and no free RAM of"), std::string::npos)
            << r.output;
          // After the stop there is neither a result nor a new place to check.
          continue;
        }
      EXPECT_EQ(got, c.moved_to);
      kx_umword_t const at = c.moved_to ? c.moved_to : Fdt_in_ram::Base;
      EXPECT_EQ(kx_addr(dt.fdt()), at);
      EXPECT_EQ(0, memcmp(dt.fdt(), original.data(), original.size()));
      // One ".dtb" region, where the tree is now.
      unsigned n = 0;
      for (Region const &u : regions)
        if (u.name() && !strcmp(u.name(), ".dtb"))
          {
            ++n;
            EXPECT_EQ(u.begin(), at);
            EXPECT_EQ(u.end(), at + size - 1);
          }
      EXPECT_EQ(n, 1u);
    }
}

TEST_F(Dt_memory, memory_reservation_block)
{
  // One entry covers the blob itself, one repeats a reserved-memory child,
  // one is new, one is 4 GiB long.
  Fdt_builder b;
  // Entries of this block may overlap the blob and a reserved-memory child without stopping the
  // boot, and each keeps a region of its own. The 4 GiB entry again checks that sizes are not cut
  // to 32 bits.
  b.memreserve(Fdt_in_ram::Base, 0x1000)
   .memreserve(0x3e000000, 0x1000000)
   .memreserve(0x20000000, 0x2000)
   .memreserve(0x100000000ull, 0x100000000ull);
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
     .begin("reserved-memory").cells("#address-cells", {1}).cells("#size-cells", {1}).empty("ranges")
       .begin("secmon@3e000000").cells("reg", {0x3e000000, 0x1000000}).end()
     .end()
   .end();
  open(b);
  std::string out = output_of([&] { dt.setup_memory(); });
  EXPECT_EQ(out, "");

  std::vector<Entry> got = entries(regions);
  // Two pairs of regions start at the same address, and their order in the list is not what is
  // tested. Sorted as tuples, ".memreserve" comes before "secmon@3e000000" by name, and the blob
  // before its reservation because it is shorter than 0x1000 bytes.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<Entry>{
              { 0x20000000, 0x20001fff, ".memreserve", Region::Arch },
              { 0x3e000000, 0x3effffff, ".memreserve", Region::Arch },
              { 0x3e000000, 0x3effffff, "secmon@3e000000", Region::Arch },
              dtb(),
              { Fdt_in_ram::Base, Fdt_in_ram::Base + 0xfff, ".memreserve", Region::Arch },
              { 0x100000000ull, 0x1ffffffffull, ".memreserve", Region::Arch } }));
}

TEST_F(Dt_memory, add_dtb_region_on_its_own)
{
  // What the boot records when "-mem=" gave RAM: the blob and its
  // reservation block, no RAM and no "/reserved-memory".
  Fdt_builder b;
  b.memreserve(0x20000000, 0x2000);
  // Memory and reserved-memory nodes are present on purpose: were either of them read, it would
  // show up in the lists below.
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
     .begin("memory@40000000").str("device_type", "memory").cells("reg", {0x40000000, 0x1000000}).end()
     .begin("reserved-memory").cells("#address-cells", {1}).cells("#size-cells", {1}).empty("ranges")
       .begin("secmon@3e000000").cells("reg", {0x3e000000, 0x1000000}).end()
     .end()
   .end();
  open(b);
  std::string out = output_of([&] { dt.add_dtb_region(); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(entries(ram).empty());
  EXPECT_EQ(entries(regions), (std::vector<Entry>{
              { 0x20000000, 0x20001fff, ".memreserve", Region::Arch }, dtb() }));
}

TEST_F(Dt_memory, add_dtb_region_without_a_tree_does_nothing)
{
  Dt none;
  // Address 0 stands for no tree, so the call below has nothing to read a size or a reservation
  // block from and must add nothing.
  none.init(0);
  std::string out = output_of([&] { none.add_dtb_region(); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(entries(regions).empty());
}

TEST_F(Dt_memory, dtb_region_covers_totalsize)
{
  Fdt_builder b;
  // The padding makes the blob larger than a page, so a region of a fixed size or of a single page
  // would fail. The temporary vector lives until the end of the statement, long enough for the
  // builder to read it.
  b.begin("").begin("pad").raw("data", std::vector<uint8_t>(5000, 0xee).data(), 5000).end().end();
  open(b);
  output_of([&] { dt.setup_memory(); });
  // An ASSERT and not an EXPECT, because the next line dereferences begin() and needs an element
  // there.
  ASSERT_EQ(entries(regions).size(), 1u);
  Region const &r = *regions.begin();
  EXPECT_EQ(r.begin(), Fdt_in_ram::Base);
  EXPECT_EQ(r.size(), fdt_totalsize(blob().ptr()));
  EXPECT_GT(r.size(), 5000u);
  EXPECT_EQ(r.type(), Region::Root);
  EXPECT_EQ(r.sub_type(), 0);
}

// ---------------------------------------------------------------- CPUs

struct Cpu
{
  char const *method;                  // null: no "enable-method"
  std::vector<uint32_t> release;       // cells
  // Separates a missing property from an empty one: {} with true writes "cpu-release-addr" with 0
  // bytes, which is warned about, while a missing one is not.
  bool has_release;
  // Null makes the child a "cpu-map" node without a device type, which the walk has to pass over
  // instead of ending there.
  char const *device_type = "cpu";
};

struct Cpu_case
{
  char const *what;
  std::vector<Cpu> cpus;
  uint64_t addr;
  char const *output;
};

// What cpu_release_addr() returns when no CPU gives a usable address. 0 would not do as a mark,
// being a possible address.
uint64_t const None = ~0ULL;

// The walk takes the first usable address and ends at the first CPU without "spin-table". A later
// CPU with another address or none is reported, but the first address stands; a CPU without one
// before any was found is accepted in silence. Two cells are joined, so {0x1, 0x10} is 0x100000010
// and differs from 0x8000fff8, and one cell is taken as it is.
Cpu_case const cpu_cases[] = {
  { "all psci", { { "psci", {}, false }, { "psci", {}, false } }, None, "" },
  { "four spin-table, same address",
    { { "spin-table", {0x0, 0x8000fff8}, true }, { "spin-table", {0x0, 0x8000fff8}, true },
      { "spin-table", {0x0, 0x8000fff8}, true }, { "spin-table", {0x0, 0x8000fff8}, true } },
    0x8000fff8, "" },
  { "two different addresses",
    { { "spin-table", {0x0, 0x8000fff8}, true }, { "spin-table", {0x1, 0x10}, true } },
    0x8000fff8,
    "DT[cpu@1]: Sorry: Target uses core-specific CPU release addresses, but only one currently supported.\n" },
  { "first without address",
    { { "spin-table", {}, false }, { "spin-table", {0x0, 0x8000fff8}, true } }, 0x8000fff8, "" },
  { "second without address",
    { { "spin-table", {0x0, 0x8000fff8}, true }, { "spin-table", {}, false } }, 0x8000fff8,
    "DT[cpu@1]: Sorry: Target uses core-specific CPU release addresses, but only one currently supported.\n" },
  { "psci stops the walk",
    { { "spin-table", {0x0, 0x8000fff8}, true }, { "psci", {}, false }, { "spin-table", {0x0, 0x1000}, true } },
    0x8000fff8, "" },
  { "no enable-method stops the walk",
    { { nullptr, {}, false }, { "spin-table", {0x0, 0x1000}, true } }, None, "" },
  { "non-CPU children are passed over",
    { { nullptr, {}, false, nullptr }, { "spin-table", {0x0, 0x1000}, true } }, 0x1000, "" },
  { "one cell", { { "spin-table", {0x8000fff8}, true } }, 0x8000fff8, "" },
  { "three cells count as absent",
    { { "spin-table", {0x0, 0x0, 0x1000}, true }, { "spin-table", {0x0, 0x2000}, true } }, 0x2000,
    "DT[cpu@0]: Ignoring 'cpu-release-addr' of 12 bytes.\n" },
  { "empty counts as absent",
    { { "spin-table", {}, true }, { "spin-table", {0x0, 0x2000}, true } }, 0x2000,
    "DT[cpu@0]: Ignoring 'cpu-release-addr' of 0 bytes.\n" },
};

class Cpu_release_test : public ::testing::TestWithParam<Cpu_case> {};

TEST_P(Cpu_release_test, cpu_release_addr)
{
  Cpu_case const &c = GetParam();
  Fdt_builder b;
  b.begin("").begin("cpus").cells("#address-cells", {1}).cells("#size-cells", {0});
  for (size_t i = 0; i < c.cpus.size(); ++i)
    {
      Cpu const &cpu = c.cpus[i];
      std::string name = cpu.device_type ? "cpu@" + std::to_string(i) : "cpu-map";
      b.begin(name.c_str()).cells("reg", {static_cast<uint32_t>(i)});
      if (cpu.device_type)
        b.str("device_type", cpu.device_type);
      if (cpu.method)
        b.str("enable-method", cpu.method);
      if (cpu.has_release)
        {
          std::vector<fdt32_t> be;
          for (uint32_t v : cpu.release)
            be.push_back(cpu_to_fdt32(v));
          b.raw("cpu-release-addr", be.data(), be.size() * 4);
        }
      b.end();
    }
  b.end().end();
  Fdt_in_ram tree(b.finish());
  Dt dt;
  dt.init(tree.addr());

  // Starts with a value no case expects, so a call that never happened cannot pass for None.
  uint64_t addr = 0;
  std::string out = output_of([&] { addr = dt.cpu_release_addr(); });
  EXPECT_EQ(addr, c.addr);
  EXPECT_EQ(out, c.output);
}

INSTANTIATE_TEST_SUITE_P(Dt, Cpu_release_test, ::testing::ValuesIn(cpu_cases),
                         Name_from_what());

TEST(Dt_cpus, spin_table_in_a_method_list_and_no_cpus_node)
{
  Fdt_builder b;
  // "spin-table" is the second string of the list, so a comparison with the beginning of the
  // property alone would miss it.
  b.begin("").begin("cpus")
     .begin("cpu@0").str("device_type", "cpu").strs("enable-method", {"vendor,smp", "spin-table"})
       .cells("cpu-release-addr", {0x0, 0x40000ff8}).end()
   .end().end();
  {
    // The block ends the first mapping before the second tree is placed at the same address.
    Fdt_in_ram tree(b.finish());
    Dt dt;
    dt.init(tree.addr());
    EXPECT_EQ(dt.cpu_release_addr(), 0x40000ff8u);
  }

  Fdt_builder nocpus;
  nocpus.begin("").end();
  Fdt_in_ram tree(nocpus.finish());
  Dt dt;
  dt.init(tree.addr());
  EXPECT_EQ(dt.cpu_release_addr(), None);
}

// ---------------------------------------------------------------- robustness

TEST(Dt_robustness, corrupted_bytes_never_crash)
{
  // Every byte of the structure block and the strings, in turn, set to a
  // few values: the header check, the memory set-up and the CPU walk must
  // neither read outside the blob nor trip an internal check. A stop for a
  // region overlap or overflow is a legitimate outcome of a bad tree.
  Fdt_builder b;
  b.memreserve(0x20000000, 0x1000);
  b.begin("").cells("#address-cells", {2}).cells("#size-cells", {2})
     .begin("memory@40000000").str("device_type", "memory").str("status", "okay")
       .cells("reg", {0x0, 0x40000000, 0x0, 0x10000000}).end()
     .begin("reserved-memory").cells("#address-cells", {1}).cells("#size-cells", {1}).empty("ranges")
       .begin("fw@3e000000").cells("reg", {0x3e000000, 0x1000}).end()
     .end()
     .begin("cpus").cells("#address-cells", {1}).cells("#size-cells", {0})
       .begin("cpu@0").str("device_type", "cpu").str("enable-method", "spin-table")
         .cells("cpu-release-addr", {0x0, 0x8000fff8}).end()
     .end()
   .end();
  std::vector<uint8_t> good = b.finish();
  // Starts at the memory reservation block, so its addresses and sizes are damaged as well as the
  // nodes behind it. This is how reserved ranges with odd ends get into the region list.
  uint32_t const from = fdt_off_mem_rsvmap(good.data());

  Fdt_in_ram tree(good);
  for (uint32_t off = from; off < good.size(); ++off)
    for (uint8_t v : { 0x00, 0x01, 0x03, 0x7f, 0xff })
      {
        memcpy(tree.ptr(), good.data(), good.size());
        tree.ptr()[off] = v;
        setup_region_lists(~0ULL);
        Dt dt;
        // init() runs inside as well, so a stop while the tree is being opened is caught and
        // judged like one in the set-up.
        Panic_catcher::Result r = catch_panic([&] {
          dt.init(tree.addr());
          if (!dt.have_fdt())
            return;
          dt.setup_memory();
          dt.cpu_release_addr();
          // No node here has a "compatible" property, so the look-up fails and get_reg() is called
          // on a node that does not exist, with no place for the address. That has to be harmless
          // for a damaged tree too.
          dt.node_by_compatible("qemu,fw-cfg-mmio").get_reg(0, nullptr);
        });
        EXPECT_EQ(r.output.find("Assertion"), std::string::npos)
          << "byte " << off << " = " << int(v) << "\n" << r.output;
        if (r.panicked)
          {
            // These two messages come from the region list when a damaged address or size makes
            // ranges collide or uses up its space. A stop with another text means that the tree
            // code itself gave up.
            EXPECT_TRUE(r.output.find("region overlap") != std::string::npos
                        || r.output.find("Region overflow") != std::string::npos)
              << "byte " << off << " = " << int(v) << "\n" << r.output;
          }
      }
}

}
