/**
 * \brief  ARM Versatile Express with a CoreTile (QEMU's vexpress-a15 and
 *         vexpress-a9: V2P-CA15 and V2P-CA9).
 *
 * One source for both: what differs (RAM, the motherboard's memory map
 * seen from the tile, the CPU, the counter, the root "compatible" entries)
 * is in the board's board.conf; the vexpress-a9 folder builds this file
 * with its own.
 *
 * Console on the motherboard's PL011 that the tree names: it has no
 * stdout-path, so its alias serial0, whose address the loader finds through
 * three nested "ranges" (the tile's bus, the motherboard bus, the I/O
 * FPGA's chip select); the board's fall-back UART0 where the tree names
 * none. The PL011 runs from the motherboard's 24 MHz oscillator (OSCCLK2),
 * so the loader programs 115200 8N1 itself.
 *
 * Entered in Secure SVC with no PSCI firmware: reset through the
 * motherboard's system registers, SYS_CFGCTRL := start | write | function
 * 9 (reboot). The secondary CPUs wait in the boot firmware's (QEMU's) pen
 * for SYS_FLAGS and an SGI; nothing here releases them.
 */
#include <board_facts.h>
#include <platform_dt_arm.h>

#include <primeload/koptions.h>
#include <primeload/libc_support.h>

#include <kx/io_register_block.h>
#include <kx/uart_pl011.h>

/// Host programs link every board: the class, and so its table entry, is
/// named for the board (a folder that builds this file names its own).
#ifndef PLATFORM_VEXPRESS
#define PLATFORM_VEXPRESS Platform_vexpress_a15
#endif

namespace {

enum : kx_umword_t
{
  Uart_fallback   = PRIMELOAD_BOARD_UART_BASE,
  Uart_clock      = PRIMELOAD_BOARD_UART_CLOCK,
  Console_baud    = 115200,
  Sysreg_fallback = PRIMELOAD_BOARD_RESET_BASE,
};

/// The system registers' configuration control: a write of a function to
/// the motherboard's controller.
enum : kx_uint32_t
{
  Sys_cfgctrl        = 0xa4,
  Sys_cfgctrl_reboot = 0xc0900000,   // start, write, function 9
};

class PLATFORM_VEXPRESS : public Platform_dt_arm
{
public:
  ~PLATFORM_VEXPRESS() override {}

  bool probe() override
  {
    // An ELF image: QEMU leaves r2 0 and the tree at the start of RAM.
    adopt_tree_at_ram_base();
    return Platform_dt_arm::probe();
  }

  void init() override;
  void reboot() override;
  void init_dt(Internal_module_list &mods) override;
  void late_setup(kx_kernel_info_t *) override {}
  Board_facts const &facts() const override { return board_facts; }
  char const *tree_compatibles() const override { return "arm,vexpress-sysreg\0"; }

private:
  kx_umword_t _sysreg = Sysreg_fallback;
};

void PLATFORM_VEXPRESS::init()
{
  using namespace Kx_kernel_options;

  Dt const &tree = open_dt_early();
  kx_uint64_t base = Uart_fallback;
  kx_umword_t baud = Console_baud;
  kx_uint16_t irq = 0;
  Dt::Node n;
  bool const named = console_uart(tree, &base, &baud, &n)
                     && n.stringlist_search("compatible", "arm,pl011") && n.is_enabled()
                     && !(base >> 32);
  if (!named)
    {
      base = Uart_fallback;
      baud = Console_baud;
    }
  bool const have_irq = named && gic_irq_of(tree, n, &irq);
  describe_kernel_uart(Uart_variant_pl011, base, Uart_clock, baud, irq);
  if (!have_irq)
    kuart_flags &= ~kx_uint32_t{F_uart_irq};

  // Static storage, set up anew by every init() (host tests run it for
  // several trees; a boot runs it once).
  static Kx::Io_register_block_mmio regs(Uart_fallback);
  static Kx::Uart_pl011 console(Uart_clock);
  regs = Kx::Io_register_block_mmio(static_cast<kx_umword_t>(base));
  console.startup(&regs);
  if (baud != Console_baud)
    console.change_mode(0, baud);
  set_stdio_uart(&console);
}

void PLATFORM_VEXPRESS::init_dt(Internal_module_list &mods)
{
  Platform_dt_arm::init_dt(mods);
  kx_uint64_t sysreg;
  Dt::Node n = dt.have_fdt() ? dt.node_by_compatible("arm,vexpress-sysreg") : Dt::Node();
  _sysreg = n.is_valid() && n.get_reg(0, &sysreg) && !(sysreg >> 32)
            ? static_cast<kx_umword_t>(sysreg) : kx_umword_t{Sysreg_fallback};
}

void PLATFORM_VEXPRESS::reboot()
{
  Kx::Io_register_block_mmio sys(_sysreg);
  sys.write<kx_uint32_t>(Sys_cfgctrl, Sys_cfgctrl_reboot);
}

PLATFORM_VEXPRESS PRIMELOAD_PLATFORM_INSTANCE(PLATFORM_VEXPRESS);

}

PRIMELOAD_REGISTER_PLATFORM(PLATFORM_VEXPRESS);
