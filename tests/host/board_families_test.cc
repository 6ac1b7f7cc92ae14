/**
 * \brief  The i.MX and Versatile Express boards on Debian's own trees: the
 *         machine check of each board on every family's tree, the console
 *         each tree names (stdout-path, or the alias serial0 through nested
 *         "ranges") and its description for the kernel, the tree of an ELF
 *         boot found at the start of RAM, and each board's reset.
 */
#include <primeload/boot_record.h>
#include <primeload/koptions.h>
#include <primeload/libc_support.h>

#include <platform_dt_arm.h>

#include <arch/mmio.h>
#include <arch/psci.h>

#include <imx_uart_model.h>
#include <pl011_model.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fdt_builder.h"
#include "recording_regs.h"
#include "sim_ram.h"

extern Platform_base *const Platform_imx_imx6_inst_p;
extern Platform_base *const Platform_imx_imx7_inst_p;
extern Platform_base *const Platform_vexpress_a15_inst_p;
extern Platform_base *const Platform_vexpress_a9_inst_p;

namespace {

/// A tree as Debian ships it (build/dtb, scripts/setup.sh).
std::vector<uint8_t> debian_tree(std::string const &name)
{
  char const *dir = getenv("PRIMELOAD_DTB_DIR");
  std::vector<uint8_t> blob;
  FILE *f = dir ? fopen((std::string(dir) + "/" + name).c_str(), "rb") : nullptr;
  if (!f)
    return blob;
  uint8_t buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
    blob.insert(blob.end(), buf, buf + n);
  fclose(f);
  return blob;
}

class Families : public ::testing::Test
{
protected:
  Boot_record keep = boot_record;
  void SetUp() override
  {
    kuart = Kx_kernel_options::Uart{};
    kuart_flags = 0;
    Psci::reset_fake();
  }
  void TearDown() override
  {
    set_stdio_uart(nullptr);
    Mmio::detach_all();
    boot_record = keep;
  }

  /// The tree at r2, as QEMU hands a raw image over.
  void hand_over(Fdt_in_ram const &tree) { boot_record.fdt = tree.addr(); }
};

struct Board { char const *name; Platform_base *const *plat; };
Board const boards[] = {
  { "imx6", &Platform_imx_imx6_inst_p },
  { "imx7", &Platform_imx_imx7_inst_p },
  { "vexpress-a15", &Platform_vexpress_a15_inst_p },
  { "vexpress-a9", &Platform_vexpress_a9_inst_p },
};

TEST_F(Families, each_board_takes_its_familys_trees_and_no_other)
{
  struct Case { char const *tree; char const *board; };
  Case const cases[] = {
    { "imx6q-sabrelite.dtb", "imx6" },
    { "imx6qp-sabresd.dtb", "imx6" },
    { "imx6dl-sabresd.dtb", "imx6" },
    { "imx7d-sdb.dtb", "imx7" },
    { "imx7s-warp.dtb", "imx7" },
    { "vexpress-v2p-ca15-tc1.dtb", "vexpress-a15" },
    { "vexpress-v2p-ca15_a7.dtb", "vexpress-a15" },
    { "vexpress-v2p-ca9.dtb", "vexpress-a9" },
    { "sun8i-h3-orangepi-pc.dtb", nullptr },
    { "bcm2836-rpi-2-b.dtb", nullptr },
  };
  for (Case const &c : cases)
    {
      std::vector<uint8_t> const blob = debian_tree(c.tree);
      ASSERT_FALSE(blob.empty()) << c.tree << " in $PRIMELOAD_DTB_DIR (scripts/setup.sh)";
      Fdt_in_ram tree(blob);
      for (Board const &b : boards)
        {
          SCOPED_TRACE(std::string(b.name) + " on " + c.tree);
          hand_over(tree);
          EXPECT_EQ((*b.plat)->probe(), c.board && !strcmp(c.board, b.name));
        }
    }
}

TEST_F(Families, the_console_each_tree_names_is_described_to_the_kernel)
{
  struct Case
  {
    char const *board, *tree;
    kx_uint32_t base;
    unsigned variant, irq;
    kx_uint32_t clock;
  };
  Case const cases[] = {
    // stdout-path: UART2 on the SABRE Lite, UART1 on the SABRE boards.
    { "imx6", "imx6q-sabrelite.dtb", 0x021e8000, 3, 59, 80000000 },
    { "imx6", "imx6qp-sabresd.dtb", 0x02020000, 3, 58, 80000000 },
    { "imx6", "imx6dl-sabresd.dtb", 0x02020000, 3, 58, 80000000 },
    { "imx7", "imx7d-sdb.dtb", 0x30860000, 3, 58, 24000000 },
    // No stdout-path: the alias serial0.
    { "imx7", "imx7s-warp.dtb", 0x30860000, 3, 58, 24000000 },
    // serial0 through three nested "ranges"; its interrupt <5> through the
    // motherboard bus's interrupt-map to the GIC's SPI 5.
    { "vexpress-a15", "vexpress-v2p-ca15-tc1.dtb", 0x1c090000, 0, 37, 24000000 },
    { "vexpress-a15", "vexpress-v2p-ca15_a7.dtb", 0x1c090000, 0, 37, 24000000 },
    { "vexpress-a9", "vexpress-v2p-ca9.dtb", 0x10009000, 0, 37, 24000000 },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(std::string(c.board) + " on " + c.tree);
      Platform_base *plat = nullptr;
      for (Board const &b : boards)
        if (!strcmp(b.name, c.board))
          plat = *b.plat;
      std::string out;
      Imx_uart_model imx([&](char ch) { out += ch; }, [] { return -1; });
      Pl011_model pl011([&](char ch) { out += ch; }, [] { return -1; });
      Mmio::attach(c.base, 0x1000, c.variant == 3 ? static_cast<Kx::Io_register_block *>(&imx)
                                                  : &pl011);
      std::vector<uint8_t> const blob = debian_tree(c.tree);
      ASSERT_FALSE(blob.empty());
      Fdt_in_ram tree(blob);
      hand_over(tree);
      kuart = Kx_kernel_options::Uart{};
      kuart_flags = 0;

      ASSERT_TRUE(plat->probe());
      plat->init();
      EXPECT_EQ(unsigned(kuart.variant), c.variant);
      EXPECT_EQ(uint64_t(kuart.base_address), uint64_t(c.base));
      EXPECT_EQ(unsigned(kuart.irqno), c.irq);
      EXPECT_EQ(uint32_t(kuart.base_baud), c.clock);
      EXPECT_EQ(uint32_t(kuart.baud), 115200u);
      EXPECT_EQ(unsigned(kuart.reg_shift), 0u);
      EXPECT_EQ(kuart_flags, c.irq ? 0x700000u : 0x300000u);
      console_write(1, "ok\n", 3);
      EXPECT_EQ(out, "ok\r\n") << "the console is that UART";
      set_stdio_uart(nullptr);
      Mmio::detach_all();
    }
}

TEST_F(Families, an_interrupt_through_a_nexus_map)
{
  // A bus that maps its children's one-cell lines to the GIC (address
  // masked out), one of them through a second nexus, the UART's line found
  // through it; a line the map does not
  // name, a node without "interrupts" and a specifier of another kind give
  // none.
  struct Case { char const *name; int line; bool found; unsigned irq; };   // line -1: none
  Case const cases[] = {
    { "mapped line 5", 5, true, 37 },
    { "mapped line 2, a private interrupt", 2, true, 16 + 29 },
    { "mapped line 7, through a second nexus", 7, true, 32 + 40 },
    { "a line the map does not name", 9, false, 0 },
    { "no interrupts", -1, false, 0 },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Fdt_builder b;
      b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
         .cells("interrupt-parent", {1});
      b.begin("gic").cells("#interrupt-cells", {3}).cells("#address-cells", {0})
         .str("interrupt-controller", "").cells("phandle", {1}).end();
      b.begin("sub").cells("#interrupt-cells", {1}).cells("#address-cells", {0})
         .cells("interrupt-map", {7, 1, 0, 40, 4}).cells("phandle", {2}).end();
      b.begin("bus").cells("#address-cells", {1}).cells("#size-cells", {1}).cells("ranges", {})
         .cells("#interrupt-cells", {1}).cells("interrupt-map-mask", {0, 0x3f})
         .cells("interrupt-map", {0, 5, 1, 0, 5, 4,  0, 7, 2, 7,  0, 2, 1, 1, 29, 4})
         .begin("serial@9000").cells("reg", {0x9000, 0x1000});
      if (c.line >= 0)
        b.cells("interrupts", {uint32_t(c.line)});
      b.end().end();
      b.end();
      Fdt_in_ram tree(b.finish());
      Dt dt;
      dt.init(tree.addr());
      kx_uint16_t irq = 0;
      EXPECT_EQ(Platform_dt_arm::gic_irq_of(dt, dt.node_by_path("/bus/serial@9000"), &irq),
                c.found);
      EXPECT_EQ(irq, c.irq);
    }
}

TEST_F(Families, a_console_the_loader_cannot_drive_falls_back_to_the_boards)
{
  // stdout-path to a disabled UART, to a node that is not an i.MX UART,
  // and no console at all.
  struct Case { char const *name; char const *stdout_path; char const *status, *compatible; };
  Case const cases[] = {
    { "disabled", "/soc/serial@2020000", "disabled", "fsl,imx21-uart" },
    { "another kind", "/soc/serial@2020000", "okay", "arm,pl011" },
    { "none", nullptr, "okay", "fsl,imx21-uart" },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Fdt_builder b;
      b.begin("").strs("compatible", { "fsl,imx6q-sabrelite", "fsl,imx6q" })
         .cells("#address-cells", {1}).cells("#size-cells", {1});
      if (c.stdout_path)
        b.begin("chosen").str("stdout-path", c.stdout_path).end();
      b.begin("soc").str("compatible", "simple-bus")
         .cells("#address-cells", {1}).cells("#size-cells", {1}).cells("ranges", {})
         .begin("serial@2020000").strs("compatible", { c.compatible })
           .str("status", c.status).cells("reg", {0x02020000, 0x4000})
           .cells("interrupts", {0, 26, 4}).end()
       .end();
      b.end();
      std::string out;
      Imx_uart_model imx([&](char ch) { out += ch; }, [] { return -1; });
      Mmio::attach(0x021e8000, 0x1000, &imx);
      Fdt_in_ram tree(b.finish());
      hand_over(tree);
      kuart_flags = 0;

      ASSERT_TRUE(Platform_imx_imx6_inst_p->probe());
      Platform_imx_imx6_inst_p->init();
      EXPECT_EQ(uint64_t(kuart.base_address), 0x021e8000ULL) << "the board's UART2";
      EXPECT_EQ(kuart_flags, 0x300000u) << "no interrupt known";
      console_write(1, "x", 1);
      EXPECT_EQ(out, "x");
      set_stdio_uart(nullptr);
      Mmio::detach_all();
    }
}

TEST_F(Families, an_elf_boot_finds_the_tree_at_the_start_of_ram)
{
  // QEMU enters an ELF image with r2 = 0 and the tree at the RAM base
  // (0x10000000 on the i.MX6): the machine check reads that one.
  std::vector<uint8_t> const imx6 = debian_tree("imx6q-sabrelite.dtb");
  std::vector<uint8_t> const imx7 = debian_tree("imx7d-sdb.dtb");
  ASSERT_FALSE(imx6.empty());
  ASSERT_FALSE(imx7.empty());
  {
    Fdt_in_ram tree(imx6, 0x10000000);
    boot_record.fdt = 0;
    EXPECT_TRUE(Platform_imx_imx6_inst_p->probe());
    EXPECT_EQ(boot_record.fdt, 0x10000000u);
  }
  {
    Fdt_in_ram tree(imx7, 0x10000000);
    boot_record.fdt = 0;
    EXPECT_FALSE(Platform_imx_imx6_inst_p->probe()) << "another SoC's tree there";
  }
  {
    SimRam ram(0x10000000, 0x1000);
    boot_record.fdt = 0;
    EXPECT_TRUE(Platform_imx_imx6_inst_p->probe()) << "no tree anywhere: as before";
    EXPECT_EQ(boot_record.fdt, 0u);
  }
}

TEST_F(Families, reset_of_each_board)
{
  struct Case
  {
    char const *board, *tree;
    bool psci;              // the tree's /psci
    kx_uint32_t reg;        // the register written (after PSCI, if any)
    unsigned width;
    kx_uint32_t value;
  };
  Case const cases[] = {
    // WDOG1's WCR: one 16-bit write, the software reset asserted.
    { "imx6", "imx6q-sabrelite.dtb", false, 0x020bc000, 16, 0x0024 },
    { "imx7", "imx7d-sdb.dtb", false, 0x30280000, 16, 0x0024 },
    // SYS_CFGCTRL: start, write, reboot.
    { "vexpress-a15", "vexpress-v2p-ca15-tc1.dtb", false, 0x1c0100a4, 32, 0xc0900000 },
    { "vexpress-a9", "vexpress-v2p-ca9.dtb", false, 0x100000a4, 32, 0xc0900000 },
    // QEMU adds /psci to the tree of an i.MX7 raw image: PSCI first, the
    // watchdog where the call returns (as the host's stand-in does).
    { "imx7", "imx7d-sdb.dtb", true, 0x30280000, 16, 0x0024 },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(std::string(c.board) + " on " + c.tree + (c.psci ? " with /psci" : ""));
      Platform_dt_arm *plat = nullptr;
      for (Board const &b : boards)
        if (!strcmp(b.name, c.board))
          plat = static_cast<Platform_dt_arm *>(*b.plat);
      std::vector<uint8_t> blob = debian_tree(c.tree);
      ASSERT_FALSE(blob.empty());
      if (c.psci)
        {
          blob.resize(blob.size() + 256);
          fdt_open_into(blob.data(), blob.data(), int(blob.size()));
          int n = fdt_add_subnode(blob.data(), 0, "psci");
          fdt_setprop_string(blob.data(), n, "compatible", "arm,psci-1.0");
          fdt_setprop_string(blob.data(), n, "method", "smc");
        }
      Recording_regs dev;
      Mmio::attach(c.reg & ~0xfffu, 0x1000, &dev);
      Fdt_in_ram tree(blob);
      hand_over(tree);
      Psci::reset_fake();

      ASSERT_TRUE(plat->probe());
      Internal_module_list mods;
      plat->init_dt(mods);
      plat->reboot();
      if (c.psci)
        {
          EXPECT_EQ(Psci::fake.calls, 1u);
          EXPECT_EQ(Psci::fake.last.fn, kx_umword_t(Psci::System_reset));
          EXPECT_EQ(Psci::fake.last.conduit, Psci::Smc);
        }
      else
        EXPECT_EQ(Psci::fake.calls, 0u) << "no PSCI without /psci";
      Reg_access const w{Reg_access::Write, c.reg & 0xfffu, c.width, c.value, 1};
      EXPECT_EQ(dev.writes(), std::vector<Reg_access>{w});
      Mmio::detach_all();
    }
}

}
