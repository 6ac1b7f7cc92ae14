/**
 * \brief  The Orange Pi PC board: the console the tree names (the 16550's
 *         address, stride, access width, clock, interrupt) as the loader
 *         drives it and describes it to the kernel, and the reset.
 */
#include <primeload/boot_record.h>
#include <primeload/koptions.h>
#include <primeload/libc_support.h>
#include <primeload/mbi.h>
#include <primeload/startup.h>

#include <platform_dt_arm.h>

#include <arch/mmio.h>
#include <arch/psci.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "fdt_builder.h"
#include "recording_regs.h"

/// The board's table entry (its class is local to its file).
extern Platform_base *const Platform_opi_pc_inst_p;

namespace {

using namespace Kx_kernel_options;

enum : uint32_t { Uart0 = 0x01c28000, Uart1 = 0x01c28400, Wdog0 = 0x01c20ca0 };

/// The H3 tree's parts the console is found by: /chosen, /aliases, the
/// UARTs on the soc bus. edit(uart0) adds or changes UART0's properties.
std::vector<uint8_t> h3_tree(char const *stdout_path,
                             std::function<void(Fdt_builder &)> const &uart0 = {},
                             char const *psci_method = nullptr)
{
  Fdt_builder b;
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
    .strs("compatible", {"xunlong,orangepi-pc", "allwinner,sun8i-h3"});
  if (stdout_path)
    b.begin("chosen").str("stdout-path", stdout_path).end();
  b.begin("aliases").str("serial0", "/soc/serial@1c28000").end();
  if (psci_method)
    b.begin("psci").strs("compatible", {"arm,psci-1.0"}).str("method", psci_method).end();
  b.begin("soc").cells("#address-cells", {1}).cells("#size-cells", {1}).empty("ranges")
      .begin("serial@1c28000").strs("compatible", {"snps,dw-apb-uart"})
        .cells("reg", {Uart0, 0x400});
  if (uart0)
    uart0(b);
  b.end()
      .begin("serial@1c28400").strs("compatible", {"snps,dw-apb-uart"})
        .cells("reg", {Uart1, 0x400}).cells("reg-shift", {2}).cells("reg-io-width", {4})
        .cells("interrupts", {0, 1, 4}).cells("clock-frequency", {48000000})
      .end()
    .end();
  b.end();
  return b.finish();
}

void debian_uart0(Fdt_builder &b)
{
  b.cells("interrupts", {0, 0, 4}).cells("reg-shift", {2}).cells("reg-io-width", {4})
   .cells("clocks", {3, 0x3e});
}

class Opi_pc : public ::testing::Test
{
protected:
  Platform_base *plat = Platform_opi_pc_inst_p;
  Boot_record keep_args = boot_record;
  Kx::Uart *keep_uart = uart();
  Recording_regs uarts;

  void SetUp() override
  {
    // Both UARTs idle (LSR: THRE and TEMT), wherever their registers lie.
    for (uint32_t lsr : {0x05u, 0x14u, 0x405u, 0x414u})
      uarts.set(lsr, 0x60);
    Mmio::attach(Uart0, 0x1000, &uarts);
    kuart = Uart{};
    kuart_flags = 0;
  }

  void TearDown() override
  {
    Mmio::detach_all();
    set_stdio_uart(keep_uart);
    boot_record = keep_args;
  }
};

TEST_F(Opi_pc, console_from_the_tree_or_the_h3_defaults)
{
  struct Case
  {
    char const *name;
    std::vector<uint8_t> tree;   // empty: no tree (r2 = 0)
    uint8_t variant;
    uint32_t base_baud, baud;
    uint16_t irqno;
    uint8_t reg_shift;
    uint64_t base;
    uint32_t flags;
    Reg_access first_byte;       // 'Q' on the console, at its model offset
  };
  Case const cases[] = {
    { "Debian's tree: UART0 by alias, 32-bit registers, the clock by reference only",
      h3_tree("serial0:115200n8", debian_uart0),
      Uart_variant_16550_mmio32, 24000000, 115200, 32, 2, Uart0, 0x700000, W32(0x0, 'Q') },
    { "UART1 by path, its own clock and line speed",
      h3_tree("/soc/serial@1c28400:9600"),
      Uart_variant_16550_mmio32, 48000000, 9600, 33, 2, Uart1, 0x700000, W32(0x400, 'Q') },
    { "byte registers side by side, no interrupt the loader can read",
      h3_tree("serial0", [](Fdt_builder &b) { b.cells("interrupts", {5}); }),
      Uart_variant_16550, 24000000, 115200, 0, 0, Uart0, 0x300000, W8(0x0, 'Q') },
    { "no tree", {},
      Uart_variant_16550_mmio32, 24000000, 115200, 32, 2, Uart0, 0x700000, W32(0x0, 'Q') },
    { "no stdout-path", h3_tree(nullptr, debian_uart0),
      Uart_variant_16550_mmio32, 24000000, 115200, 32, 2, Uart0, 0x700000, W32(0x0, 'Q') },
    { "16-bit registers: not this driver's, the defaults",
      h3_tree("serial0", [](Fdt_builder &b) { b.cells("reg-io-width", {2}); }),
      Uart_variant_16550_mmio32, 24000000, 115200, 32, 2, Uart0, 0x700000, W32(0x0, 'Q') },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      std::unique_ptr<Fdt_in_ram> tree;
      if (!c.tree.empty())
        tree.reset(new Fdt_in_ram(c.tree));
      boot_record.fdt = tree ? tree->addr() : 0;
      kuart = Uart{};
      kuart_flags = 0;

      plat->init();

      // (Packed fields: compared as copies.)
      EXPECT_EQ(unsigned(kuart.variant), unsigned(c.variant));
      EXPECT_EQ(uint32_t(kuart.base_baud), c.base_baud);
      EXPECT_EQ(uint32_t(kuart.baud), c.baud);
      EXPECT_EQ(unsigned(kuart.irqno), unsigned(c.irqno));
      EXPECT_EQ(unsigned(kuart.reg_shift), unsigned(c.reg_shift));
      EXPECT_EQ(unsigned(kuart.access_type), unsigned(Uart_type_mmio));
      EXPECT_EQ(uint64_t(kuart.base_address), c.base);
      EXPECT_EQ(kuart_flags, c.flags);

      // The loader's console is that UART, driven with that width.
      uarts.clear_trace();
      ASSERT_NE(uart(), nullptr);
      console_write(1, "Q", 1);
      ASSERT_FALSE(uarts.writes().empty());
      EXPECT_EQ(uarts.writes()[0], c.first_byte);
    }
}

TEST_F(Opi_pc, startup_programs_the_divisor_for_the_clock_and_speed)
{
  Fdt_in_ram tree(h3_tree("/soc/serial@1c28400:9600"));
  boot_record.fdt = tree.addr();
  uarts.clear_trace();

  plat->init();
  // 48 MHz / (16 * 115200) = 26, then 9600 baud: 312.5 -> 313 = 0x139.
  std::vector<Reg_access> const w = uarts.writes();
  std::vector<Reg_access> const expect = {
    W32(0x404, 0), W32(0x40c, 0x83), W32(0x400, 26), W32(0x404, 0), W32(0x40c, 0x03),
    W32(0x408, 0x07), W32(0x410, 0x03),
    W32(0x40c, 0x83), W32(0x400, 0x39), W32(0x404, 0x01), W32(0x40c, 0x03), W32(0x408, 0x01) };
  EXPECT_EQ(w, expect);
}

TEST_F(Opi_pc, reset_through_psci_then_the_watchdog)
{
  struct Case { char const *name; char const *method; Psci::Conduit conduit; };
  Case const cases[] = {
    { "the tree's method", "smc", Psci::Smc },
    { "the tree says hvc", "hvc", Psci::Hvc },
    { "no /psci node: SMC", nullptr, Psci::Smc },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Fdt_in_ram tree(h3_tree("serial0", debian_uart0, c.method));
      boot_record.fdt = tree.addr();
      plat->init();
      Internal_module_list mods;
      plat->init_dt(mods);

      Recording_regs wdt;
      Mmio::attach(Wdog0, 0x20, &wdt);
      Psci::reset_fake();
      plat->reboot();   // the fake firmware returns: no PSCI answered

      EXPECT_EQ(Psci::fake.calls, 1u);
      EXPECT_EQ(Psci::fake.last.conduit, c.conduit);
      EXPECT_EQ(Psci::fake.last.fn, kx_umword_t(Psci::System_reset));
      // System reset on time-out, enabled at the shortest interval, then
      // the restart with the key: the SoC resets half a second later.
      EXPECT_EQ(wdt.trace(), (std::vector<Reg_access>{
        W32(0x14, 1), W32(0x18, 1), W32(0x10, (0xa57 << 1) | 1) }));
      Mmio::detach_all();
      Mmio::attach(Uart0, 0x1000, &uarts);
    }
}

}
