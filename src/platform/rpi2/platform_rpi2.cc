/**
 * \brief  The Raspberry Pi 2 Model B (BCM2836, four Cortex-A7), as QEMU's
 *         raspi2b models it and as the Pi's firmware starts it.
 *
 * RAM from 0 (the tree's memory node says how much: 960 MiB under QEMU);
 * the peripherals from 0x3f000000, seen by the tree as the bus addresses
 * from 0x7e000000 behind the /soc "ranges". The console is the PL011 that
 * the tree's /chosen/stdout-path names ("serial0:115200n8", the serial0
 * alias), 0x3f201000 only where the tree names none. Its clock is set by the
 * firmware (48 MHz on current firmware, config.txt "init_uart_clock"), so
 * the divisor the firmware programmed stays (the driver's reference clock
 * 0). Reset is the PM watchdog's full reset; there is no PSCI. The board's
 * facts (addresses, the root "compatible" it accepts) are in board.conf next
 * to this file.
 */
#include <board_facts.h>
#include <platform_dt_arm.h>

#include <primeload/koptions.h>
#include <primeload/libc_support.h>

#include <kx/io_register_block.h>
#include <kx/uart_pl011.h>

namespace {

enum : kx_umword_t
{
  Pl011_fallback = PRIMELOAD_BOARD_UART_BASE,
  /// The firmware's UART clock; only the kernel's description uses it.
  Pl011_clock    = PRIMELOAD_BOARD_UART_CLOCK,
  Console_baud   = 115200,
  /// The PL011's interrupt: bank 2 (the GPU interrupts 32-63), line 25.
  Uart_irq       = 57,
  Pm_fallback    = PRIMELOAD_BOARD_RESET_BASE,
};

/// The PM block's watchdog: every write carries the password; a full reset
/// after a short watchdog count.
enum : kx_uint32_t
{
  Pm_rstc             = 0x1c,
  Pm_wdog             = 0x24,
  Pm_password         = 0x5a000000,
  Pm_wdog_ticks       = 10,
  Pm_rstc_full_reset  = 0x20,
};

class Platform_rpi2 : public Platform_dt_arm
{
public:
  ~Platform_rpi2() override {}

  void init() override;
  void reboot() override;
  /// Nothing of the kernel's features depends on this board.
  void late_setup(kx_kernel_info_t *) override {}
  Board_facts const &facts() const override { return board_facts; }
  char const *tree_compatibles() const override { return "brcm,bcm2835-pm-wdt\0"; }

private:
  kx_umword_t _pm_base = Pm_fallback;
};

void Platform_rpi2::init()
{
  using namespace Kx_kernel_options;

  // The console and the reset block from the tree, opened here once for
  // the whole boot.
  Dt const &tree = open_dt_early();

  kx_uint64_t base = Pl011_fallback;
  kx_umword_t baud = Console_baud;
  stdout_uart(tree, &base, &baud);

  kx_uint64_t pm;
  if (tree.have_fdt())
    {
      Dt::Node n = tree.node_by_compatible("brcm,bcm2835-pm-wdt");
      if (n.is_valid() && n.get_reg(0, &pm))
        _pm_base = static_cast<kx_umword_t>(pm);
    }

  describe_kernel_uart(Uart_variant_pl011, base, Pl011_clock, baud, Uart_irq);

  static Kx::Io_register_block_mmio regs(static_cast<kx_umword_t>(base), 0);
  static Kx::Uart_pl011 console(0);   // keep the firmware's divisor
  console.startup(&regs);
  set_stdio_uart(&console);
}

void Platform_rpi2::reboot()
{
  Kx::Io_register_block_mmio pm(_pm_base, 0);
  pm.write32(Pm_wdog, Pm_password | Pm_wdog_ticks);
  pm.write32(Pm_rstc, Pm_password | Pm_rstc_full_reset);
}

Platform_rpi2 Platform_rpi2_inst;

}

PRIMELOAD_REGISTER_PLATFORM(Platform_rpi2);
