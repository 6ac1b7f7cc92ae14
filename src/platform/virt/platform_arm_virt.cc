/**
 * \brief  The QEMU virt machine (32-bit ARM).
 *
 * Console on the PL011 at 0x09000000 (reference clock 23990400 Hz, not
 * 24 MHz), the kernel's UART description, a device tree at the start of RAM
 * moved below the loader, the fw_cfg device and the ramfb frame buffer, the
 * SMMU check, reset through PSCI with the conduit the device tree names.
 * The board's facts (addresses, clock, the root "compatible" it accepts)
 * are in board.conf next to this file.
 */
#include <board_facts.h>
#include <platform_dt_arm.h>

#include <primeload/block_ops.h>
#include <kx/fw_cfg.h>
#include <primeload/kip.h>
#include <primeload/koptions.h>
#include <primeload/libc_support.h>
#include <primeload/ramfb.h>

#include <libfdt.h>
#include <stdio.h>
#include <string.h>

#include <kx/io_register_block.h>
#include <kx/uart_pl011.h>

#include <arch/cpu.h>
#include <arch/loader_image.h>
#include <arch/psci.h>

namespace {

enum : kx_umword_t
{
  Ram_base     = PRIMELOAD_BOARD_RAM_BASE,
  Pl011_base   = PRIMELOAD_BOARD_UART_BASE,
  Pl011_clock  = PRIMELOAD_BOARD_UART_CLOCK,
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
  void reboot() override;
  Board_facts const &facts() const override { return board_facts; }
  char const *tree_compatibles() const override
  { return "qemu,fw-cfg-mmio\0arm,smmu-v3\0"; }
  void init_dt(Internal_module_list &mods) override;
  void late_setup(kx_kernel_info_t *kip) override;
  kxutil_kxmod_info *construct_mbi(kx_umword_t mod_addr,
                                   Internal_module_list const &mods) override;

  void psci_method(Psci_method m) { _psci_method = m; }

private:
  Psci::Conduit psci_conduit() const;
  void move_dt_below_loader();

  Psci_method _psci_method = Psci_method::Auto;
};

void Platform_arm_virt::init()
{
  describe_kernel_uart(Kx_kernel_options::Uart_variant_pl011, Pl011_base, Pl011_clock,
                       Console_baud, Uart_irq);

  static Kx::Io_register_block_mmio regs(Pl011_base, 0);
  static Kx::Uart_pl011 console(kuart.base_baud);
  console.startup(&regs);
  set_stdio_uart(&console);

  move_dt_below_loader();
}

/// A tree at the very start of RAM (QEMU puts it there when it boots an ELF
/// file or when no -kernel is given) goes right below the loader, so that
/// the start of RAM is free (below the address the image was entered at,
/// when the entry code moved it up from there). It moves only where it fits
/// between the start of RAM and that place. A tree handed over in r2 wins: a firmware that passes
/// one (U-Boot's bootz) may have edited it, and QEMU's copy at the start of
/// RAM is then a stale left-over.
void Platform_arm_virt::move_dt_below_loader()
{
  kx_umword_t const r2 = get_fdt_addr();
  if (r2 && r2 != Ram_base && fdt_check_header(kx_ptr(r2)) == 0)
    return;

  void *const at = kx_ptr(Ram_base);
  if (fdt_check_header(at) != 0)
    return;

  // Below the loader, and below where it was entered when the entry code
  // moved it up: secondary CPUs may still run the entry code there.
  kx_umword_t below = Loader_image::start();
  if (Loader_image::load_address() < below)
    below = Loader_image::load_address();
  kx_umword_t const dst = move_tree_below(Ram_base, Ram_base, below);
  if (!dst)
    {
      printf("  WARNING: device tree at %lx (%lu bytes) does not fit below the loader;"
             " it stays where it is.\n",
             static_cast<unsigned long>(Ram_base),
             static_cast<unsigned long>(fdt_totalsize(at)));
      tree_moved(Ram_base);
      return;
    }
  tree_moved(dst);
}

void Platform_arm_virt::init_dt(Internal_module_list &mods)
{
  Platform_dt_arm::init_dt(mods);

  // The tree says how the PSCI firmware is reached.
  Psci::Conduit c;
  if (psci_conduit_of(dt, &c))
    _psci_method = c == Psci::Hvc ? Psci_method::Hvc : Psci_method::Smc;
}

kxutil_kxmod_info *
Platform_arm_virt::construct_mbi(kx_umword_t mod_addr, Internal_module_list const &mods)
{
  kxutil_kxmod_info *mbi = Boot_modules_image_mode::construct_mbi(mod_addr, mods);

  if (dt.have_fdt())
    {
      Dt::Node fw = dt.node_by_compatible("qemu,fw-cfg-mmio");
      kx_uint64_t base;
      if (fw.is_valid() && fw.get_reg(0, &base))
        Fw_cfg::init_mmio(static_cast<kx_umword_t>(base));
    }

  setup_ramfb(mbi);
  return mbi;
}

void Platform_arm_virt::late_setup(kx_kernel_info_t *kip)
{
  // The search by compatible string walks the whole tree: only for a
  // kernel that asks for the SMMU.
  bool const uses = kx_kip_kernel_has_feature(kip, "arm,smmu-v3");
  bool const have = uses && dt.have_fdt() && dt.node_by_compatible("arm,smmu-v3").is_valid();
  if (uses && !have)
    panic("Error: Microkernel uses SMMU-v3 but QEMU missing '-M virt,iommu=smmuv3'");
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
