/**
 * \brief  NXP i.MX6 and i.MX7 boards (QEMU's sabrelite and mcimx7d-sabre).
 *
 * One source for the family: every fact that differs between the SoCs
 * (RAM, the fall-back console, WDOG1, the CPU, the root "compatible"
 * entries) is in the board's board.conf; the i.MX7 folder builds this file
 * with its own.
 *
 * Console on the i.MX UART that the tree's /chosen/stdout-path names, or
 * without one its alias serial0 (UART2 on the SABRE Lite, UART1 on most
 * other boards); the board's fall-back UART where the tree names none the
 * loader can drive. The UART's clock comes from the clock controller, whose
 * set-up the loader does not know: the line stays as the boot ROM or the
 * firmware programmed it (the driver's clock 0), the board's UART clock
 * only goes to the kernel's description.
 *
 * Reset: PSCI SYSTEM_RESET where the tree has /psci (QEMU adds one for an
 * i.MX7 raw image, which it enters in non-secure HYP mode), otherwise, and
 * where that returns, WDOG1: one 16-bit write to WCR with the software
 * reset asserted. An i.MX6 is entered in Secure SVC on a Cortex-A9: no
 * Virtualization Extensions, so an "arm:hyp" kernel is refused
 * (Platform_arm::setup_kernel_config()), and nothing here issues an HVC.
 */
#include <board_facts.h>
#include <platform_dt_arm.h>

#include <primeload/koptions.h>
#include <primeload/libc_support.h>

#include <kx/io_register_block.h>
#include <kx/uart_imx.h>

#include <arch/psci.h>

#include <libfdt.h>

/// Host programs link every board: the class, and so its table entry, is
/// named for the board (a folder that builds this file names its own).
#ifndef PLATFORM_IMX
#define PLATFORM_IMX Platform_imx_imx6
#endif

namespace {

enum : kx_umword_t
{
  Uart_fallback  = PRIMELOAD_BOARD_UART_BASE,
  /// The UART's module clock; only the kernel's description uses it.
  Uart_clock     = PRIMELOAD_BOARD_UART_CLOCK,
  Console_baud   = 115200,
  Wdog_fallback  = PRIMELOAD_BOARD_RESET_BASE,
};

/// WDOG1's control register: 16 bits wide. Enabled (WDE), WDOG_B not
/// asserted (WDA), the software reset (SRS, active low) asserted.
enum : kx_uint32_t
{
  Wdog_wcr       = 0x0,
  Wdog_wcr_reset = 0x0024,
};

/// The console the tree names, or the board's fall-back.
struct Console
{
  kx_uint64_t base = Uart_fallback;
  kx_umword_t baud = Console_baud;
  kx_uint16_t irq = 0;
  bool have_irq = false;
};

Console console_of(Dt const &tree)
{
  Console c;
  Dt::Node n;
  kx_uint64_t base;
  kx_umword_t baud = Console_baud;
  if (!Platform_dt_arm::console_uart(tree, &base, &baud, &n)
      || !(n.stringlist_search("compatible", "fsl,imx21-uart")
          || n.stringlist_search("compatible", "fsl,imx6q-uart"))
      || !n.is_enabled() || base >> 32)
    return c;

  c.base = base;
  c.baud = baud;
  c.have_irq = Platform_dt_arm::gic_irq_of(tree, n, &c.irq);
  return c;
}

class PLATFORM_IMX : public Platform_dt_arm
{
public:
  ~PLATFORM_IMX() override {}

  bool probe() override;
  void init() override;
  void reboot() override;
  void init_dt(Internal_module_list &mods) override;
  void late_setup(kx_kernel_info_t *) override {}
  Board_facts const &facts() const override { return board_facts; }
  char const *tree_compatibles() const override { return "fsl,imx21-wdt\0"; }

private:
  /// The tree's /psci conduit, when it has one.
  bool _have_psci = false;
  Psci::Conduit _psci = Psci::Smc;
  kx_umword_t _wdog = Wdog_fallback;
};

bool PLATFORM_IMX::probe()
{
  // An ELF image: QEMU leaves r2 0 and the tree at the start of RAM.
  adopt_tree_at_ram_base();
  return Platform_dt_arm::probe();
}

void PLATFORM_IMX::init()
{
  using namespace Kx_kernel_options;

  Console const c = console_of(open_dt_early());
  describe_kernel_uart(Uart_variant_imx, c.base, Uart_clock, c.baud, c.irq);
  if (!c.have_irq)
    kuart_flags &= ~kx_uint32_t{F_uart_irq};

  // Static storage, set up anew by every init() (host tests run it for
  // several trees; a boot runs it once).
  static Kx::Io_register_block_mmio regs(Uart_fallback);
  static Kx::Uart_imx console(0);   // keep the firmware's line
  regs = Kx::Io_register_block_mmio(static_cast<kx_umword_t>(c.base));
  console.startup(&regs);
  set_stdio_uart(&console);
}

void PLATFORM_IMX::init_dt(Internal_module_list &mods)
{
  Platform_dt_arm::init_dt(mods);
  _have_psci = psci_conduit_of(dt, &_psci);

  kx_uint64_t wdog;
  Dt::Node n = dt.have_fdt() ? dt.node_by_compatible("fsl,imx21-wdt") : Dt::Node();
  _wdog = n.is_valid() && n.get_reg(0, &wdog) && !(wdog >> 32)
          ? static_cast<kx_umword_t>(wdog) : kx_umword_t{Wdog_fallback};
}

void PLATFORM_IMX::reboot()
{
  if (_have_psci)
    Psci::call(_psci, Psci::System_reset);

  // No PSCI, or it returned: WDOG1 resets the SoC at once.
  Kx::Io_register_block_mmio wdog(_wdog);
  wdog.write<kx_uint16_t>(Wdog_wcr, Wdog_wcr_reset);
}

PLATFORM_IMX PRIMELOAD_PLATFORM_INSTANCE(PLATFORM_IMX);

}

PRIMELOAD_REGISTER_PLATFORM(PLATFORM_IMX);
