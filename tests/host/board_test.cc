/**
 * \brief  The device-tree boards: the machine check on the tree's root
 *         "compatible", the tree moved off an unaligned address, the
 *         console the tree names, the boards' facts, and what the Pi 2
 *         does on its own (console, kernel UART description, reset).
 */
#include <primeload/boot_record.h>
#include <primeload/koptions.h>
#include <primeload/libc_support.h>
#include <primeload/memory.h>
#include <primeload/startup.h>

#include <platform_dt_arm.h>
#include <arch/platform_table.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fdt_builder.h"
#include "panic_catcher.h"
#include "sim_ram.h"

/// The boards' table entries (their classes are local to their files).
extern Platform_base *const Platform_arm_virt_inst_p;
extern Platform_base *const Platform_opi_pc_inst_p;
extern Platform_base *const Platform_rpi2_inst_p;

/// Tags read from the structure block (libfdt's fdt_next_tag wrapped at
/// link time): how often a tree is walked.
extern "C" {
// Running count that a test sets to zero just before the stretch it wants to measure and reads
// right after it. It has C linkage like the two functions below, whose names the linker's wrap
// option must find unmangled.
unsigned long tree_tags_read;
uint32_t __real_fdt_next_tag(void const *fdt, int offset, int *nextoffset);
// With the wrap in force, a call to fdt_next_tag lands here and __real_fdt_next_tag is libfdt's
// own function. The result and *nextoffset pass through unchanged, so the counting does not alter
// what a tree walk sees.
uint32_t __wrap_fdt_next_tag(void const *fdt, int offset, int *nextoffset)
{
  ++tree_tags_read;
  return __real_fdt_next_tag(fdt, offset, nextoffset);
}
}

namespace {

/// A tree with only a root "compatible" list.
std::vector<uint8_t> tree_of(std::initializer_list<char const *> compatible)
{
  Fdt_builder b;
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
  // An empty list leaves the property out altogether instead of adding one of length zero; the
  // No_compatible case depends on that.
  if (compatible.size())
    b.strs("compatible", compatible);
  b.end();
  return b.finish();
}

// Saves the global boot_record when the fixture is built and puts it back after the test, because
// the tests point its fdt field at trees that are gone once they end.
class Board : public ::testing::Test
{
protected:
  Boot_record keep = boot_record;
  void TearDown() override { boot_record = keep; }
};

TEST_F(Board, probe_checks_the_root_compatible_of_the_tree_r2_names)
{
  // The kinds of blob a board is probed with. None means address 0 in boot_record.fdt; the others
  // are built afresh for each case in the switch below.
  enum Tree { None, Virt, Rpi2, Opi_pc, No_compatible, Not_a_tree, Unreadable_root };
  struct Case { char const *name; Platform_base *board; Tree tree; bool yes; };
  // A board refuses a tree when its root can be read and does not name that board. With no tree,
  // or with one that cannot be read, the expected answer is yes, so that the boot can go on.
  Case const cases[] = {
    { "virt without a tree (ELF boot, -mem=)", Platform_arm_virt_inst_p, None,          true },
    { "virt on QEMU's virt tree",              Platform_arm_virt_inst_p, Virt,          true },
    { "virt on the Pi 2 tree",                 Platform_arm_virt_inst_p, Rpi2,          false },
    { "virt on a root without compatible",     Platform_arm_virt_inst_p, No_compatible, false },
    { "virt on a blob that is no tree",        Platform_arm_virt_inst_p, Not_a_tree,    true },
    // Its root property list would keep libfdt's look-up going for ever;
    // the boot goes on and refuses the tree when it opens it.
    { "virt on a root whose property list cannot be read", Platform_arm_virt_inst_p,
      Unreadable_root, true },
    { "virt on the Orange Pi PC tree",         Platform_arm_virt_inst_p, Opi_pc,        false },
    { "opi-pc on the Orange Pi PC tree",       Platform_opi_pc_inst_p,   Opi_pc,        true },
    { "opi-pc without a tree",                 Platform_opi_pc_inst_p,   None,          true },
    { "opi-pc on QEMU's virt tree",            Platform_opi_pc_inst_p,   Virt,          false },
    { "rpi2 without a tree",                   Platform_rpi2_inst_p,     None,          true },
    { "rpi2 on the Pi 2 tree",                 Platform_rpi2_inst_p,     Rpi2,          true },
    { "rpi2 on QEMU's virt tree",              Platform_rpi2_inst_p,     Virt,          false },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      std::vector<uint8_t> blob;
      switch (c.tree)
        {
        case None: break;
        case Virt: blob = tree_of({ "linux,dummy-virt" }); break;
        case Rpi2: blob = tree_of({ "raspberrypi,2-model-b", "brcm,bcm2836" }); break;
        case Opi_pc: blob = tree_of({ "xunlong,orangepi-pc", "allwinner,sun8i-h3" }); break;
        case No_compatible: blob = tree_of({}); break;
        // 64 bytes of 0x5a do not start with the magic number of a flattened tree, so the header
        // check already fails.
        case Not_a_tree: blob.assign(64, 0x5a); break;
        case Unreadable_root:
          blob = tree_of({ "linux,dummy-virt" });
          // Read as a signed number the length is -12, just the size of a property's tag, length
          // and name offset. Stepping over the property therefore leads back to its own tag. It
          // stands before "compatible" in the root, so a search for that name has to pass it.
          set_prop_len(blob, "/", "#address-cells", 0xfffffff4);
          break;
        }
      SimRam ram(Fdt_in_ram::Base, Fdt_in_ram::Size);
      if (!blob.empty())
        memcpy(ram.ptr(Fdt_in_ram::Base), blob.data(), blob.size());
      boot_record.fdt = blob.empty() ? 0u : uint32_t(Fdt_in_ram::Base);

      EXPECT_EQ(c.board->probe(), c.yes);
      // probe() may change boot_record.fdt, so the address is checked as well as the answer. Here
      // the tree lies at the aligned default base and must not move.
      EXPECT_EQ(boot_record.fdt, blob.empty() ? 0u : uint32_t(Fdt_in_ram::Base))
        << "an aligned tree stays where it is";
    }
}

/// A device-tree board whose RAM starts where the test says.
struct Low_ram_board : Platform_dt_arm
{
  // A private copy of the virt board's facts. The tests change single fields in it without
  // touching the real board's entry.
  Board_facts f;
  explicit Low_ram_board(kx_umword_t base) : f(Platform_arm_virt_inst_p->facts())
  { f.ram_base = base; }
  Board_facts const &facts() const override { return f; }
  // The empty overrides make the class complete enough to create; the tests here exercise the tree
  // handling it inherits.
  void init() override {}
  void reboot() override {}
  void late_setup(kx_kernel_info_t *) override {}
};

TEST_F(Board, a_tree_off_an_8_byte_boundary_is_moved_below_the_loader)
{
  enum : uint32_t { Loader = 0x41000000 };
  std::vector<uint8_t> const blob = tree_of({ "linux,dummy-virt" });
  // The highest page start that leaves room for the whole blob below the loader. For a blob of 200
  // bytes, 0x41000000 - 200 = 0x40ffff38, rounded down to 0x40fff000.
  uint32_t const moved = (Loader - uint32_t(blob.size())) & ~0xfffU;

  struct Case { char const *name; uint32_t at; uint32_t ram_base; bool ok; uint32_t to; };
  // In the last case RAM starts at 0x40fff800, above the target page 0x40fff000, so the move must
  // be refused and the recorded address must stay as it was.
  Case const cases[] = {
    { "4 bytes off",                         0x48000004, 0x40000000,     true,  moved },
    { "1 byte off",                          0x48000001, 0x40000000,     true,  moved },
    { "aligned: stays",                      0x48000008, 0x40000000,     true,  0x48000008 },
    { "no room between RAM and the loader",  0x48000004, Loader - 0x800, false, 0x48000004 },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      // This memory reaches down to 0x40000000 in every case, also where the board's facts put the
      // start of RAM higher. The refusal in the last case thus has to come from the facts.
      SimRam low(0x40000000, Loader - 0x40000000);
      SimRam high(0x48000000, 0x100000);
      memcpy(high.ptr(c.at), blob.data(), blob.size());
      boot_record.fdt = c.at;
      Low_ram_board plat(c.ram_base);

      EXPECT_EQ(plat.place_tree_aligned(Loader), c.ok);
      EXPECT_EQ(boot_record.fdt, c.to);
      // Reads through the address now recorded: the copy after a move, the original where the tree
      // stayed. Either way the whole blob must be intact.
      EXPECT_EQ(memcmp(kx_ptr<void const>(boot_record.fdt), blob.data(), blob.size()), 0);
    }
}

TEST_F(Board, a_board_of_several_compatibles_takes_a_tree_naming_any_of_them)
{
  struct Family_board : Low_ram_board
  {
    // The accepted names stand one after the other, each ended by a NUL, and an empty string ends
    // the list. The literal's own closing NUL supplies that empty string after the second name.
    Family_board() : Low_ram_board(0x40000000)
    { f.compatibles = "vendor,soc-a\0vendor,soc-b\0"; }
    // The qualified name runs the shared check of the base class; a plain probe() would call this
    // function again without end.
    bool probe() override { return Platform_dt_arm::probe(); }
  };
  struct Case { char const *name; std::vector<uint8_t> tree; bool yes; };
  // A match needs the whole string to be equal. The last two cases would slip through if only the
  // length of the shorter or of the longer name were compared.
  Case const cases[] = {
    { "the first entry",                tree_of({ "vendor,soc-a" }),                   true },
    { "the second, after a board name", tree_of({ "maker,board", "vendor,soc-b" }),   true },
    { "none of them",                   tree_of({ "maker,board", "vendor,soc-c" }),   false },
    { "a prefix of one",                tree_of({ "vendor,soc" }),                    false },
    { "one extended",                   tree_of({ "vendor,soc-a1" }),                 false },
  };
  Family_board plat;
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      SimRam ram(Fdt_in_ram::Base, Fdt_in_ram::Size);
      memcpy(ram.ptr(Fdt_in_ram::Base), c.tree.data(), c.tree.size());
      boot_record.fdt = Fdt_in_ram::Base;
      EXPECT_EQ(plat.probe(), c.yes);
    }
}

TEST_F(Board, facts_of_each_board_fit_the_core)
{
  // Walks the table of boards linked into the test, so a newly added board is checked without a
  // change here.
  for (Platform_base *const *p = platform_table_begin(); p != platform_table_end(); ++p)
    {
      Board_facts const &f = (*p)->facts();
      SCOPED_TRACE(f.name);
      // Less than 16, not equal to it, leaves a byte for the closing NUL.
      EXPECT_LT(strlen(f.kip_name), 16u) << "the KIP's name field has 16 bytes";
      // The list ends at an empty string, so a NUL as the very first character would mean a board
      // that accepts no tree.
      EXPECT_NE(f.compatibles[0], '\0') << "a board accepts at least one root compatible";
      // The default module address must lie in the half-open range from ram_base to ram_limit.
      EXPECT_GE(f.default_mod_addr, f.ram_base);
      EXPECT_LT(f.default_mod_addr, f.ram_limit);
    }
}

/// The parts of the Pi 2 tree the console look-up reads: /aliases,
/// /chosen, the /soc bus with its "ranges" (bus 0x7e000000 is CPU
/// 0x3f000000), the PL011 and the PM watchdog on it.
/// aliases: the /aliases node's properties (name, value); none: no /aliases.
std::vector<uint8_t> pi2_tree(char const *stdout_path,
                              std::vector<std::pair<char const *, char const *>> const &aliases
                                = { { "serial0", "/soc/serial@7e201000" } })
{
  Fdt_builder b;
  b.begin("").strs("compatible", { "raspberrypi,2-model-b", "brcm,bcm2836" })
     .cells("#address-cells", {1}).cells("#size-cells", {1});
  if (!aliases.empty())
    {
      b.begin("aliases");
      for (auto const &a : aliases)
        b.str(a.first, a.second);
      b.end();
    }
  // A null path leaves out the whole /chosen node, not just the property.
  if (stdout_path)
    b.begin("chosen").str("stdout-path", stdout_path).end();
  // Each "ranges" entry is bus address, CPU address, size. The UART's 0x7e201000 is 0x201000 into
  // the first window and so becomes 0x3f201000; the watchdog's 0x7e100000 becomes 0x3f100000 in
  // the same way.
  b.begin("soc").str("compatible", "simple-bus")
     .cells("#address-cells", {1}).cells("#size-cells", {1})
     .cells("ranges", {0x7e000000, 0x3f000000, 0x1000000, 0x40000000, 0x40000000, 0x1000})
     .begin("serial@7e201000").strs("compatible", { "arm,pl011", "arm,primecell" })
       .cells("reg", {0x7e201000, 0x200}).end()
     .begin("watchdog@7e100000").strs("compatible", { "brcm,bcm2835-pm", "brcm,bcm2835-pm-wdt" })
       .cells("reg", {0x7e100000, 0x114, 0x7e00a000, 0x24}).end()
   .end();
  b.end();
  return b.finish();
}

TEST(Console_from_the_tree, stdout_path_through_alias_or_path_and_the_bus_ranges)
{
  using Aliases = std::vector<std::pair<char const *, char const *>>;
  Aliases const pi2 = { { "serial0", "/soc/serial@7e201000" } };
  struct Case
  {
    char const *name;
    char const *stdout_path;
    Aliases aliases;
    bool found;
    kx_uint64_t base;
    kx_umword_t baud;   ///< 1234: the caller's value stays
    char const *said;   ///< what opening the tree for good says afterwards
  };
  // The part before the colon is an alias or an absolute path, and the digits after it are the
  // speed, so "115200n8" gives 115200. An alias is followed for one step and must yield an
  // absolute path. That is why serial0 naming serial1 is refused with a message instead of being
  // followed round the ring.
  Case const cases[] = {
    { "the Pi 2's: an alias with options",  "serial0:115200n8",            pi2, true, 0x3f201000, 115200, "" },
    { "other options",                      "serial0:9600",                pi2, true, 0x3f201000, 9600, "" },
    { "an alias without options",           "serial0",                     pi2, true, 0x3f201000, 1234, "" },
    { "a full path",                        "/soc/serial@7e201000:57600",  pi2, true, 0x3f201000, 57600, "" },
    { "no stdout-path",                     nullptr,                       pi2, false, 0, 1234, "" },
    { "an alias the tree does not have",    "serial1:115200n8",            pi2, false, 0, 1234,
      "DT: stdout-path 'serial1:115200n8': no such alias; the board's default console is used.\n" },
    { "no /aliases at all",                 "serial0:115200n8",            {},  false, 0, 1234,
      "DT: stdout-path 'serial0:115200n8': no such alias; the board's default console is used.\n" },
    { "a path to no node",                  "/soc/serial@7e215040",        pi2, false, 0, 1234,
      "DT: stdout-path '/soc/serial@7e215040': no node at '/soc/serial@7e215040'; "
      "the board's default console is used.\n" },
    { "an alias to no node",                "serial0:115200n8",
      { { "serial0", "/soc/serial@7e215040" } }, false, 0, 1234,
      "DT: stdout-path 'serial0:115200n8': no node at '/soc/serial@7e215040'; "
      "the board's default console is used.\n" },
    { "an alias that names itself",         "serial0:115200n8",
      { { "serial0", "serial0" } }, false, 0, 1234,
      "DT: stdout-path 'serial0:115200n8': alias 'serial0' is 'serial0', not an absolute path; "
      "the board's default console is used.\n" },
    { "a ring of two aliases",              "serial0",
      { { "serial0", "serial1" }, { "serial1", "serial0" } }, false, 0, 1234,
      "DT: stdout-path 'serial0': alias 'serial0' is 'serial1', not an absolute path; "
      "the board's default console is used.\n" },
    { "an alias to a relative path",        "serial0",
      { { "serial0", "soc/serial@7e201000" } }, false, 0, 1234,
      "DT: stdout-path 'serial0': alias 'serial0' is 'soc/serial@7e201000', not an absolute path; "
      "the board's default console is used.\n" },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Fdt_in_ram tree(pi2_tree(c.stdout_path, c.aliases));
      Dt dt;
      dt.init(tree.addr());
      ASSERT_TRUE(dt.have_fdt());
      kx_uint64_t base = 0;
      // A recognisable start value: it shows that a path without options, or a failed look-up,
      // leaves the caller's speed alone.
      kx_umword_t baud = 1234;
      EXPECT_EQ(Platform_dt_arm::stdout_uart(dt, &base, &baud), c.found);
      EXPECT_EQ(base, c.base);
      EXPECT_EQ(baud, c.baud);

      // The reason is said once, when the tree is opened for good.
      Boot_record const keep = boot_record;
      boot_record.fdt = tree.addr();
      ASSERT_TRUE(Platform_rpi2_inst_p->probe());
      Internal_module_list first, again;
      // init() has not run here, so init_dt() has to open the tree itself and gives the reason for
      // a failed look-up. The second call, with a fresh module list, must be silent.
      EXPECT_EQ(output_of([&] { Platform_rpi2_inst_p->init_dt(first); }), c.said);
      EXPECT_EQ(output_of([&] { Platform_rpi2_inst_p->init_dt(again); }), "");
      boot_record = keep;
    }
}

/// The Pi 2 board, initialised on a tree at r2 as its firmware hands it over.
class Rpi2 : public Board
{
protected:
  // Plain memory stands in for the registers, one page each. A written value stays readable, but
  // nothing reacts to it and the order of writes is not recorded.
  SimRam uart{0x3f201000, 0x1000};
  SimRam pm{0x3f100000, 0x1000};
  SimRam other_uart{0x3f215000, 0x1000};

  void SetUp() override
  {
    // init() fills these globals, so they are cleared first; otherwise values left by an earlier
    // test could satisfy the checks.
    kuart = Kx_kernel_options::Uart{};
    kuart_flags = 0;
  }
  void TearDown() override
  {
    // The console is dropped before the fixture's memory goes away, as the driver set up by init()
    // works on those addresses.
    set_stdio_uart(nullptr);
    Board::TearDown();
  }
};

TEST_F(Rpi2, init_takes_the_console_the_tree_names_and_describes_it_to_the_kernel)
{
  Fdt_in_ram tree(pi2_tree("serial0:115200n8"));
  boot_record.fdt = tree.addr();
  ASSERT_TRUE(Platform_rpi2_inst_p->probe());
  Platform_rpi2_inst_p->init();

  EXPECT_EQ(unsigned(kuart.variant), 0u);
  // The test tree gives no clock for the UART, so this value and the interrupt below have to come
  // from the board itself.
  EXPECT_EQ(uint32_t(kuart.base_baud), 48000000u) << "the firmware's UART clock";
  EXPECT_EQ(uint32_t(kuart.baud), 115200u);
  EXPECT_EQ(unsigned(kuart.irqno), 57u);
  EXPECT_EQ(unsigned(kuart.reg_shift), 0u);
  EXPECT_EQ(unsigned(kuart.access_type), unsigned(Kx_kernel_options::Uart_type_mmio));
  EXPECT_EQ(uint64_t(kuart.base_address), 0x3f201000ULL);
  EXPECT_EQ(kuart_flags, 0x700000u);

  // The PL011 at the translated address is the console, and the divisor the
  // firmware set stays: IBRD and FBRD are never written.
  volatile uint32_t *regs = uart.ptr<volatile uint32_t>(0x3f201000);
  // Marks placed in the two divisor registers once init() is done. A later write of another
  // divisor would replace them.
  regs[0x24 / 4] = 0xabcd;
  regs[0x28 / 4] = 0x12;
  console_write(1, "Q", 1);
  EXPECT_EQ(regs[0], uint32_t('Q'));
  EXPECT_EQ(regs[0x24 / 4], 0xabcdu);
  EXPECT_EQ(regs[0x28 / 4], 0x12u);
}

TEST_F(Rpi2, the_tree_is_walked_once_for_the_console_the_bootargs_and_the_hand_over)
{
  // init() opens the tree for its console; the bootargs look-up and
  // init_dt() take it as it is, where it still lies.
  Fdt_in_ram tree(pi2_tree("serial0:115200n8"));
  boot_record.fdt = tree.addr();
  ASSERT_TRUE(Platform_rpi2_inst_p->probe());
  // Cleared after probe(), so that its look at the root does not count towards the walk measured
  // for init().
  tree_tags_read = 0;
  Platform_rpi2_inst_p->init();
  unsigned long const walk = tree_tags_read;
  // Shows that the counter really works and that the walk is long enough for the comparison with a
  // quarter of it to mean something.
  ASSERT_GT(walk, 20ul);

  tree_tags_read = 0;
  (void)Platform_rpi2_inst_p->firmware_cmdline();
  Internal_module_list mods;
  Platform_rpi2_inst_p->init_dt(mods);
  // A quarter leaves room for a few short look-ups but not for a second full walk: if init() read
  // 100 tags, up to 24 are accepted here.
  EXPECT_LT(tree_tags_read, walk / 4) << "the tree was walked again after init()";
  EXPECT_EQ(boot_record.fdt_size, tree.size());
}

TEST_F(Rpi2, reset_is_the_pm_watchdogs_full_reset)
{
  Fdt_in_ram tree(pi2_tree("serial0:115200n8"));
  boot_record.fdt = tree.addr();
  Platform_rpi2_inst_p->init();
  Platform_rpi2_inst_p->reboot();
  // Byte offsets are divided by four to index 32-bit registers. reboot() returns here because
  // writing to plain memory resets nothing.
  volatile uint32_t *regs = pm.ptr<volatile uint32_t>(0x3f100000);
  EXPECT_EQ(regs[0x24 / 4], 0x5a00000au) << "PM_WDOG: password, 10 ticks";
  EXPECT_EQ(regs[0x1c / 4], 0x5a000020u) << "PM_RSTC: password, full reset";
}


/// A board's own tree as Debian ships it (build/dtb, scripts/setup.sh).
std::vector<uint8_t> debian_tree(char const *name)
{
  // A missing variable or file gives an empty vector, which the caller turns into a failure that
  // says where the tree should be.
  char const *dir = getenv("PRIMELOAD_DTB_DIR");
  std::vector<uint8_t> blob;
  if (!dir)
    return blob;
  FILE *f = fopen((std::string(dir) + "/" + name).c_str(), "rb");
  if (!f)
    return blob;
  uint8_t buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
    blob.insert(blob.end(), buf, buf + n);
  fclose(f);
  return blob;
}

TEST_F(Rpi2, the_pi2s_own_tree_console_probe_and_reserved_memory)
{
  std::vector<uint8_t> const blob = debian_tree("bcm2836-rpi-2-b.dtb");
  ASSERT_FALSE(blob.empty()) << "bcm2836-rpi-2-b.dtb in $PRIMELOAD_DTB_DIR (scripts/setup.sh)";
  Fdt_in_ram tree(blob, 0x08000000);   // where QEMU's raspi2b puts it
  boot_record.fdt = tree.addr();

  EXPECT_TRUE(Platform_rpi2_inst_p->probe());
  EXPECT_FALSE(Platform_arm_virt_inst_p->probe());

  Dt dt;
  dt.init(tree.addr());
  kx_uint64_t base = 0;
  // Starts at zero, so the 115200 expected below can only have come from the tree.
  kx_umword_t baud = 0;
  ASSERT_TRUE(Platform_dt_arm::stdout_uart(dt, &base, &baud));
  EXPECT_EQ(base, 0x3f201000u) << "serial0 behind the /soc ranges";
  EXPECT_EQ(baud, 115200u);

  // The reusable, size-only linux,cma pool records nothing and says
  // nothing; the reservation block keeps the first page. (The tree's own
  // memory node says 1 GiB; QEMU replaces it.)
  setup_region_lists(~0ULL, Platform_rpi2_inst_p->facts().ram_limit);
  std::string const out = output_of([&] { dt.setup_memory(); });
  // The loader's messages about a tree start with "DT", as in the look-up cases above, so finding
  // none means it had nothing to report.
  EXPECT_EQ(out.find("DT"), std::string::npos) << out;
  std::vector<std::string> names;
  for (Region const *r = regions.begin(); r < regions.end(); ++r)
    names.push_back(r->name());
  EXPECT_EQ(names, (std::vector<std::string>{ ".memreserve", ".dtb" }));
  EXPECT_EQ(regions.begin()->begin(), 0u);
  // Region ends are inclusive: 0 to 0xfff is one page of 4 KiB.
  EXPECT_EQ(regions.begin()->end(), 0xfffu);
  ASSERT_EQ(ram.end() - ram.begin(), 1);
  EXPECT_EQ(ram.begin()->begin(), 0u);
  // The tree's 1 GiB would end at 0x3fffffff; the limit at 0x3f000000 leaves 0x3effffff as the
  // last byte.
  EXPECT_EQ(ram.begin()->end(), 0x3effffffu) << "clipped where the peripherals start";
  EXPECT_EQ(dt.cpu_release_addr(), ~0ULL) << "the CPUs start through the mailboxes";
}

}
