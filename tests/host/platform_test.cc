/**
 * \brief  The platform layer: the table walk, the default operations, the
 *         QEMU virt platform as the table holds it, and the ARM reset.
 */
#include <primeload/boot_record.h>
#include <primeload/koptions.h>
#include <primeload/libc_support.h>
#include <primeload/platform_base.h>
#include <primeload/startup.h>

#include <platform_dt_arm.h>

#include <arch/cpu.h>
#include <arch/loader_image.h>
#include <arch/psci.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fdt_builder.h"
#include "inert_platform.h"
#include "panic_catcher.h"
#include "sim_ram.h"

/// The QEMU virt platform's table entry (its class is local to its file).
extern Platform_base *const Platform_arm_virt_inst_p;

namespace {

/// Answers probe() as told and counts the calls.
class Test_platform : public Inert_platform
{
public:
  explicit Test_platform(bool yes) : _yes(yes) {}

  bool probe() override { ++probes; return _yes; }
  void init() override { ++inits; }

  unsigned probes = 0;
  unsigned inits = 0;

private:
  bool _yes;
};

class Platform_layer : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Platform_base::platform = nullptr;
    Cpu::reset_fake();
    Psci::reset_fake();
  }

  void TearDown() override
  {
    Platform_base::platform = nullptr;
    set_stdio_uart(nullptr);
  }
};

TEST_F(Platform_layer, table_walk)
{
  enum Entry { Null, No, Yes };
  struct Case
  {
    char const *name;
    std::vector<Entry> table;
    int chosen;                      ///< index of the platform, -1: none
    std::vector<unsigned> probes;    ///< per entry (ignored for Null)
  };
  Case const cases[] = {
    { "empty table",                  {},                -1, {} },
    { "nobody says yes",              { No, No },        -1, { 1, 1 } },
    { "a null entry is skipped",      { Null, Yes },      1, { 0, 1 } },
    { "the first yes wins",           { Yes, Yes },       0, { 1, 0 } },
    { "no, null, yes",                { No, Null, Yes },  2, { 1, 0, 1 } },
    { "later entries are not asked",  { No, Yes, No },    1, { 1, 1, 0 } },
  };

  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      std::vector<Test_platform> plats;
      plats.reserve(c.table.size());
      std::vector<Platform_base *> table;
      for (Entry e : c.table)
        {
          plats.emplace_back(e == Yes);
          table.push_back(e == Null ? nullptr : &plats.back());
        }

      Platform_base::platform = nullptr;
      Platform_base::iterate_platforms(table.data(), table.data() + table.size());

      if (c.chosen < 0)
        EXPECT_EQ(Platform_base::platform, nullptr);
      else
        EXPECT_EQ(Platform_base::platform, table[c.chosen]);
      for (size_t i = 0; i < c.table.size(); ++i)
        {
          if (c.table[i] == Null)
            continue;
          EXPECT_EQ(plats[i].probes, c.probes[i]) << "entry " << i;
          EXPECT_EQ(plats[i].inits, int(i) == c.chosen ? 1u : 0u) << "entry " << i;
        }
    }
}

TEST_F(Platform_layer, default_address_translation_is_identity)
{
  Test_platform p(true);
  EXPECT_EQ(p.to_phys(0x41000000), 0x41000000ULL);
  EXPECT_EQ(p.to_phys(0xffffffff), 0xffffffffULL);
  EXPECT_EQ(p.to_virt(0x141000000ULL), 0x41000000U);
}

TEST_F(Platform_layer, without_a_platform_the_boot_hangs_up)
{
  // The message has no line end; the halt shows what stdout holds. The
  // death test sees only standard error, so stdout goes there.
  EXPECT_DEATH({
      fflush(stdout);
      dup2(2, 1);
      startup("primeload");
    }, "^No platform found, hangup\\.Cpu::halt");
}

/// A kernel entry that returns at once, at an address below 4 GiB.
class Returning_entry
{
public:
  enum : uint32_t { Addr = 0x3f000000 };

  Returning_entry()
  {
    void *p = mmap(reinterpret_cast<void *>(uintptr_t(Addr)), 0x1000,
                   PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ok = p == reinterpret_cast<void *>(uintptr_t(Addr));
    if (ok)
      *static_cast<uint8_t *>(p) = 0xc3;     // x86-64 ret
  }
  ~Returning_entry() { if (ok) munmap(reinterpret_cast<void *>(uintptr_t(Addr)), 0x1000); }

  bool ok;
};

TEST_F(Platform_layer, a_kernel_that_returns_ends_in_the_fatal_path)
{
#if defined(__x86_64__)
  Returning_entry entry;
  if (!entry.ok)
    GTEST_SKIP() << "no executable page at 0x3f000000";
  Test_platform p(true);
  auto r = catch_panic([&] { p.boot_kernel(Returning_entry::Addr); });
  EXPECT_TRUE(r.panicked);
  EXPECT_EQ(r.output, "\n\e[1mKey press reboots...\e[m\nRebooting.\n\n");
#else
  GTEST_SKIP() << "the returning entry is x86-64 code";
#endif
}

/// What the CPU had done when the jump to the kernel came.
struct Jump_seen
{
  static kx_umword_t entry;
  static unsigned ops_before;
  static void hook(kx_umword_t e) { entry = e; ops_before = Cpu::fake.n_ops; }
};
kx_umword_t Jump_seen::entry;
unsigned Jump_seen::ops_before;

TEST_F(Platform_layer, the_hand_over_cleans_the_data_cache_and_drops_stale_code_before_the_jump)
{
  // The kernel and its programs were copied by the loader: what the copy
  // wrote reaches memory, nothing fetched or predicted earlier survives,
  // and the barriers complete both before the first instruction.
  // The data cache is cleaned where it is on: only then can the copy have
  // left bytes in it.
  using Op = Cpu::Fake_regs::Op;
  struct Case { char const *name; kx_uint32_t sctlr; std::vector<Op> ops; };
  Case const cases[] = {
    { "caches off (QEMU, U-Boot, the Pi firmware)", 0x00c50078,
      { Op::Icache_inv_all, Op::Bp_inv_all, Op::Dsb, Op::Isb } },
    { "data and instruction cache on",              0x00c5187c,
      { Op::Dcache_clean_poc, Op::Icache_inv_all, Op::Bp_inv_all, Op::Dsb, Op::Isb } },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Cpu::reset_fake();
      Cpu::fake.sctlr = c.sctlr;
      Test_platform p(true);
      Loader_image::set_call_hook(&Jump_seen::hook);
      Jump_seen::entry = 0;
      auto r = catch_panic([&] { p.boot_kernel(0x40102000); });
      Loader_image::set_call_hook(nullptr);

      EXPECT_EQ(Jump_seen::entry, 0x40102000u);
      ASSERT_EQ(Jump_seen::ops_before, c.ops.size());
      EXPECT_EQ(std::vector<Op>(Cpu::fake.ops, Cpu::fake.ops + c.ops.size()), c.ops);
      EXPECT_TRUE(r.panicked) << "a kernel that comes back ends in the fatal path";
    }
}

/// The QEMU virt platform, reached through its table entry.
class Arm_virt : public Platform_layer
{
protected:
  Platform_base *plat = Platform_arm_virt_inst_p;
  Platform_dt_arm *dt_plat = static_cast<Platform_dt_arm *>(Platform_arm_virt_inst_p);
};

TEST_F(Arm_virt, says_yes_without_touching_devices)
{
  // No device is mapped here: an access would fault.
  EXPECT_TRUE(plat->probe());
}

TEST_F(Arm_virt, constructed_state)
{
  EXPECT_EQ(dt_plat->kernel_type, Platform_arm::Unknown);
  EXPECT_STREQ(dt_plat->mod_fdt._cmdline, ".fdt");
  EXPECT_EQ(&dt_plat->mod_fdt.dt, &dt_plat->dt);
  EXPECT_EQ(dt_plat->mod_fdt._next, nullptr);
  EXPECT_FALSE(dt_plat->dt.have_fdt());
  // The module source is the platform's own module image part.
  EXPECT_EQ(plat->modules(), static_cast<Boot_modules *>(dt_plat));
}

// The firmware's command line is the bootargs string of the tree the board
// will use, read without a word; a tree that fails its checks gives none and
// is reported once, when the boot opens it.
TEST_F(Arm_virt, firmware_cmdline_is_the_trees_bootargs)
{
  auto tree = [](bool chosen, char const *bootargs, char const *raw = nullptr, int raw_len = 0) {
    Fdt_builder b;
    b.begin("").str("compatible", "linux,dummy-virt");
    if (chosen)
      {
        b.begin("chosen");
        if (bootargs)
          b.str("bootargs", bootargs);
        if (raw)
          b.raw("bootargs", raw, size_t(raw_len));
        b.end();
      }
    b.end();
    return b.finish();
  };
  struct Case { std::vector<uint8_t> blob; char const *want; };
  std::vector<Case> cases;
  cases.push_back({ tree(true, "-verify +kernel -wait"), "-verify +kernel -wait" });
  cases.push_back({ tree(true, ""), "" });
  cases.push_back({ tree(true, nullptr), nullptr });
  cases.push_back({ tree(false, nullptr), nullptr });
  cases.push_back({ tree(true, nullptr, "-verify", 7), nullptr });   // no NUL
  cases.push_back({ tree(true, nullptr, "", 0), nullptr });          // empty property
  for (auto &c : cases)
    {
      Fdt_in_ram fdt(c.blob);
      boot_record.fdt = fdt.addr();
      char const *got = nullptr;
      EXPECT_EQ(output_of([&] { got = plat->firmware_cmdline(); }), "");
      EXPECT_STREQ(got, c.want);
      Internal_module_list mods;
      EXPECT_EQ(output_of([&] { plat->init_dt(mods); }), "");
      EXPECT_TRUE(dt_plat->dt.have_fdt());
    }

  // A structure that cannot be read to its end: no bootargs, one report.
  std::vector<uint8_t> bad = tree(true, "-verify");
  set_prop_len(bad, "/chosen", "bootargs", 0x7ffffff0);
  Fdt_in_ram fdt(bad);
  boot_record.fdt = fdt.addr();
  char const *got = "";
  EXPECT_EQ(output_of([&] { got = plat->firmware_cmdline(); }), "");
  EXPECT_EQ(got, nullptr);
  Internal_module_list mods;
  std::string const out = output_of([&] { plat->init_dt(mods); });
  EXPECT_EQ(out.rfind("DT: FDT structure check failed at structure offset", 0), 0u) << out;
  EXPECT_FALSE(dt_plat->dt.have_fdt());
  boot_record.fdt = 0;
  EXPECT_EQ(plat->firmware_cmdline(), nullptr);
  dt_plat->dt.init(0);
}

TEST_F(Arm_virt, the_walk_over_the_linked_table_chooses_and_initialises_it)
{
  SimRam uart_regs(0x09000000, 0x1000);   // the PL011's registers
  SimRam ram_start(0x40000000, 0x1000);   // no device tree at the start of RAM
  kuart = Kx_kernel_options::Uart{};
  kuart_flags = Kx_kernel_options::F_noserial;

  Platform_base::iterate_platforms();

  ASSERT_EQ(Platform_base::platform, plat);
  // (Packed fields: compared as copies.)
  EXPECT_EQ(unsigned(kuart.variant), 0u);
  EXPECT_EQ(uint32_t(kuart.base_baud), 23990400u);
  EXPECT_EQ(uint32_t(kuart.baud), 115200u);
  EXPECT_EQ(unsigned(kuart.irqno), 33u);
  EXPECT_EQ(unsigned(kuart.reg_shift), 0u);
  EXPECT_EQ(unsigned(kuart.access_type), unsigned(Kx_kernel_options::Uart_type_mmio));
  EXPECT_EQ(uint64_t(kuart.base_address), 0x09000000ULL);
  for (unsigned i = 0; i < sizeof(kuart._unused); ++i)
    EXPECT_EQ(unsigned(kuart._unused[i]), 0u);
  EXPECT_EQ(kuart_flags, 0x700000u | Kx_kernel_options::F_noserial);

  // The console is the PL011 at 0x09000000: a byte written lands in DR.
  ASSERT_NE(uart(), nullptr);
  console_write(1, "Q", 1);
  EXPECT_EQ(*uart_regs.ptr<volatile uint32_t>(0x09000000), uint32_t('Q'));
}

TEST_F(Arm_virt, device_tree_address_is_the_third_entry_register)
{
  Boot_args const keep_args = boot_args;
  Boot_record const keep = boot_record;
  record_entry(0, 0xffffffff, 0x48000000, 0);
  EXPECT_EQ(dt_plat->get_fdt_addr(), 0x48000000u);
  dt_plat->tree_moved(0x47f00000);
  EXPECT_EQ(dt_plat->get_fdt_addr(), 0x47f00000u);
  EXPECT_EQ(boot_args.r[2], 0x48000000u) << "the entry registers stay as they were";
  record_entry(0, 0xffffffff, 0, 0);
  EXPECT_EQ(dt_plat->get_fdt_addr(), 0u);
  boot_record = keep;
  boot_args = keep_args;
}

TEST_F(Arm_virt, the_fdt_module_covers_the_blob)
{
  kxutil_kxmod_mod m;
  memset(&m, 0xa5, sizeof(m));
  Dt none;
  Platform_dt<Platform_arm>::Dt_module without(none);
  without.set_region(&m);
  EXPECT_EQ(m.mod_start, 0u);
  EXPECT_EQ(m.mod_end, 0u);

  Fdt_builder b;
  b.begin("").cells("#address-cells", {2}).end();
  Fdt_in_ram tree(b.finish(), 0x48000000);
  Dt dt;
  dt.init(tree.addr());
  ASSERT_TRUE(dt.have_fdt());
  Platform_dt<Platform_arm>::Dt_module with(dt);
  with.set_region(&m);
  EXPECT_EQ(m.mod_start, 0x48000000u);
  EXPECT_EQ(m.mod_end, 0x48000000u + tree.size());
}

TEST_F(Arm_virt, the_boot_record_holds_the_tree_it_opens)
{
  Boot_args const keep_args = boot_args;
  Boot_record const keep = boot_record;
  Fdt_builder b;
  b.begin("").cells("#address-cells", {2}).end();
  Fdt_in_ram tree(b.finish(), 0x48000000);

  struct Case { char const *what; bool damaged; kx_umword_t size; };
  Case const cases[] = {
    { "a tree: its address and its size", false, tree.size() },
    { "a blob libfdt refuses: no size, nothing handed on", true, 0 },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      if (c.damaged)
        *kx_ptr<kx_uint32_t>(tree.addr()) = 0;
      record_entry(0, 0xffffffff, tree.addr(), 0);
      Internal_module_list mods;
      testing::internal::CaptureStdout();
      dt_plat->Platform_dt<Platform_arm>::init_dt(mods);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(boot_record.fdt, tree.addr());
      EXPECT_EQ(boot_record.fdt_size, c.size);
      EXPECT_EQ(mods.cnt, c.damaged ? 0u : 1u);
    }
  boot_record = keep;
  boot_args = keep_args;
}

TEST_F(Arm_virt, reset_through_psci_on_the_conduit_of_the_mode)
{
  struct Case { char const *name; uint32_t cpsr; Psci::Conduit conduit; };
  Case const cases[] = {
    { "supervisor mode: the hypervisor call", 0x1d3, Psci::Hvc },
    { "HYP mode: the secure monitor call",    0x1da, Psci::Smc },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Psci::reset_fake();
      Cpu::fake.cpsr = c.cpsr;
      plat->reboot();
      EXPECT_EQ(Psci::fake.calls, 1u);
      EXPECT_EQ(Psci::fake.last.fn, 0x84000009u);
      EXPECT_EQ(Psci::fake.last.conduit, c.conduit);
    }
}

TEST_F(Platform_layer, reboot_arch_asks_the_platform_then_resets)
{
  Platform_base::platform = Platform_arm_virt_inst_p;
  auto r = catch_panic([] { reboot_arch(); });
  EXPECT_TRUE(r.panicked);
  EXPECT_EQ(Psci::fake.calls, 1u);
  EXPECT_EQ(Psci::fake.last.fn, 0x84000009u);

  Psci::reset_fake();
  Platform_base::platform = nullptr;
  r = catch_panic([] { reboot_arch(); });
  EXPECT_TRUE(r.panicked) << "without a platform the reset still comes";
  EXPECT_EQ(Psci::fake.calls, 0u);
}

}
