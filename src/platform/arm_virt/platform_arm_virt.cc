/**
 * \brief  The QEMU virt machine (32-bit ARM).
 *
 * Console on the PL011 at 0x09000000 (reference clock 23990400 Hz, not
 * 24 MHz), the kernel's UART description, reset through PSCI.
 */
#include <platform_dt_arm.h>

#include <primeload/koptions.h>
#include <primeload/libc_support.h>

#include <kx/io_register_block.h>
#include <kx/uart_pl011.h>

#include <arch/cpu.h>
#include <arch/psci.h>

namespace {

enum : kx_umword_t
{
  Pl011_base   = 0x09000000,
  Pl011_clock  = 23990400,
  Console_baud = 115200,
  Uart_irq     = 33,
};

class Platform_arm_virt : public Platform_dt_arm
{
public:
  /// How reboot() reaches the PSCI firmware. Auto: HVC below HYP mode,
  /// SMC in HYP mode (QEMU answers on HVC on its default machine, where an
  /// SMC is undefined, and on SMC with virtualization=on). The device
  /// tree's /psci "method" is the authority where it is read.
  enum class Psci_method { Auto, Smc, Hvc };

  ~Platform_arm_virt() override {}

  void init() override;
  bool probe() override { return true; }
  void reboot() override;

  void psci_method(Psci_method m) { _psci_method = m; }

private:
  Psci::Conduit psci_conduit() const;

  Psci_method _psci_method = Psci_method::Auto;
};

void Platform_arm_virt::init()
{
  using namespace Kx_kernel_options;

  kuart.variant = 0;
  kuart.base_baud = Pl011_clock;
  kuart.baud = Console_baud;
  kuart.irqno = Uart_irq;
  kuart.reg_shift = 0;
  kuart.access_type = Uart_type_mmio;
  kuart.base_address = Pl011_base;
  kuart_flags |= F_uart_baud | F_uart_base | F_uart_irq;

  static Kx::Io_register_block_mmio regs(Pl011_base, 0);
  static Kx::Uart_pl011 console(kuart.base_baud);
  console.startup(&regs);
  set_stdio_uart(&console);
}

Psci::Conduit Platform_arm_virt::psci_conduit() const
{
  switch (_psci_method)
    {
    case Psci_method::Smc: return Psci::Smc;
    case Psci_method::Hvc: return Psci::Hvc;
    case Psci_method::Auto: break;
    }
  return Cpu::in_hyp_mode() ? Psci::Smc : Psci::Hvc;
}

void Platform_arm_virt::reboot()
{
  Psci::call(psci_conduit(), Psci::System_reset);
}

Platform_arm_virt Platform_arm_virt_inst;

}

PRIMELOAD_REGISTER_PLATFORM(Platform_arm_virt);
