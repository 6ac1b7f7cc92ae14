/**
 * \brief  The Orange Pi PC (Allwinner H3; QEMU's orangepi-pc).
 *
 * Console on the UART that the tree's /chosen/stdout-path names (UART0, a
 * 16550-compatible DesignWare UART at 0x01c28000 with 32-bit registers 4
 * bytes apart), with its "reg-shift", "reg-io-width" and "clock-frequency"
 * where the tree has them and the H3's values where it does not (the tree
 * names the UART's clock only by reference: the H3 feeds it 24 MHz). Reset
 * through PSCI on the conduit of the tree's /psci node (QEMU answers PSCI
 * itself; on the real board U-Boot's PSCI does), and where that returns,
 * through the H3's watchdog.
 *
 * The firmware (QEMU, or U-Boot's bootz) enters the loader in HYP mode: an
 * ordinary kernel is entered in SVC after the loader leaves HYP, an
 * "arm:hyp" kernel in HYP (Platform_arm::setup_kernel_config()). The
 * board's facts (addresses, clock, the root "compatible" it accepts) are in
 * board.conf next to this file.
 */
#include <board_facts.h>
#include <platform_dt_arm.h>

#include <primeload/koptions.h>
#include <primeload/libc_support.h>

#include <kx/io_register_block.h>
#include <kx/uart_16550.h>

#include <arch/psci.h>

namespace {

enum : kx_umword_t
{
  Uart0_base    = PRIMELOAD_BOARD_UART_BASE,
  Uart0_shift   = PRIMELOAD_BOARD_UART_SHIFT,
  Uart0_irq     = 32,          // GIC SPI 0
  Uart_clock    = PRIMELOAD_BOARD_UART_CLOCK,   // the H3's APB2 clock, as the boot ROM leaves it
  Console_baud  = 115200,
  Watchdog_base = 0x01c20ca0,  // WDOG0 of the timer block
};

/// The H3's watchdog (the sun6i kind), register offsets and values.
enum : kx_umword_t
{
  Wdog_ctrl = 0x10, Wdog_cfg = 0x14, Wdog_mode = 0x18,
};
enum : kx_uint32_t
{
  Wdog_ctrl_restart    = (0xa57u << 1) | 1,   // key and restart
  Wdog_cfg_system      = 1,                   // a time-out resets the system
  Wdog_mode_enable_min = 1,                   // enabled, shortest interval (0.5 s)
};

/// What the console is, from the tree or the H3's defaults.
struct Console
{
  kx_uint64_t base = Uart0_base;
  kx_umword_t baud = Console_baud;
  kx_uint32_t shift = Uart0_shift;
  kx_uint32_t width = 4;
  kx_uint32_t clock = Uart_clock;
  kx_uint32_t irq = Uart0_irq;
  bool have_irq = true;
};

/// A one-cell property as get_props() read it (4 to 7 bytes), or dflt.
kx_uint32_t cell(void const *data, int len, kx_uint32_t dflt)
{
  return data && len / 4 == 1 ? fdt32_to_cpu(*static_cast<fdt32_t const *>(data)) : dflt;
}

/// The console the tree names; the defaults without one. A UART the tree
/// names with a register layout this driver cannot use is not taken.
Console console_of(Dt const &tree)
{
  Console c;
  Dt::Node n;
  kx_uint64_t base;
  kx_umword_t baud = Console_baud;
  if (!Platform_dt_arm::stdout_uart(tree, &base, &baud, &n))
    return c;

  // The UART's properties in one pass over them.
  static char const *const names[4] = {
    "reg-shift", "reg-io-width", "clock-frequency", "interrupts" };
  void const *data[4];
  int len[4];
  n.get_props(names, 4, data, len);
  kx_uint32_t const shift = cell(data[0], len[0], 0);
  kx_uint32_t const width = cell(data[1], len[1], 1);
  if (shift > 4 || (width != 1 && width != 4) || base >> 32)
    return c;

  c.base = base;
  c.baud = baud;
  c.shift = shift;
  c.width = width;
  c.clock = cell(data[2], len[2], Uart_clock);

  // GIC interrupt specifier: <kind number flags>, kind 0 a shared
  // peripheral interrupt (from 32), kind 1 a private one (from 16).
  auto const *irq = static_cast<fdt32_t const *>(data[3]);
  c.have_irq = irq && len[3] / 4 == 3 && fdt32_to_cpu(irq[0]) <= 1;
  c.irq = c.have_irq ? fdt32_to_cpu(irq[1]) + (fdt32_to_cpu(irq[0]) ? 16 : 32) : 0;
  return c;
}

class Platform_opi_pc : public Platform_dt_arm
{
public:
  ~Platform_opi_pc() override {}

  void init() override;
  void reboot() override;
  Board_facts const &facts() const override { return board_facts; }
  void init_dt(Internal_module_list &mods) override;
  void late_setup(kx_kernel_info_t *) override {}

private:
  /// The tree's /psci method; without one SMC, as U-Boot's and QEMU's PSCI
  /// on this SoC are reached.
  Psci::Conduit _psci = Psci::Smc;
};

void Platform_opi_pc::init()
{
  using namespace Kx_kernel_options;

  Console const c = console_of(open_dt_early());

  kuart.variant = c.width == 4 ? Uart_variant_16550_mmio32 : Uart_variant_16550;
  kuart.base_baud = c.clock;
  kuart.baud = c.baud;
  kuart.irqno = static_cast<kx_uint16_t>(c.irq);
  kuart.reg_shift = static_cast<kx_uint8_t>(c.shift);
  kuart.access_type = Uart_type_mmio;
  kuart.base_address = c.base;
  kuart_flags |= F_uart_baud | F_uart_base;
  if (c.have_irq)
    kuart_flags |= F_uart_irq;

  // Static storage, set up anew by every init() (host tests run it for
  // several trees; a boot runs it once).
  static Kx::Io_register_block_mmio regs(Uart0_base);
  static Kx::Uart_16550 console(Uart_clock);
  regs = Kx::Io_register_block_mmio(static_cast<kx_umword_t>(c.base),
                                    static_cast<kx_uint8_t>(c.shift));
  console = Kx::Uart_16550(c.clock, c.width == 4 ? Kx::Uart_16550::Access::Word
                                                 : Kx::Uart_16550::Access::Byte);
  console.startup(&regs);
  if (c.baud != Console_baud)
    console.change_mode(0, c.baud);
  set_stdio_uart(&console);
}

void Platform_opi_pc::init_dt(Internal_module_list &mods)
{
  Platform_dt_arm::init_dt(mods);
  _psci = Psci::Smc;
  psci_conduit_of(dt, &_psci);
}

void Platform_opi_pc::reboot()
{
  Psci::call(_psci, Psci::System_reset);

  // Still here: no PSCI firmware took the call. The watchdog resets the
  // SoC half a second after it is armed.
  Kx::Io_register_block_mmio wdt(Watchdog_base);
  wdt.write<kx_uint32_t>(Wdog_cfg, Wdog_cfg_system);
  wdt.write<kx_uint32_t>(Wdog_mode, Wdog_mode_enable_min);
  wdt.write<kx_uint32_t>(Wdog_ctrl, Wdog_ctrl_restart);
}

Platform_opi_pc Platform_opi_pc_inst;

}

PRIMELOAD_REGISTER_PLATFORM(Platform_opi_pc);
