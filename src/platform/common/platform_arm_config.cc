/**
 * \brief  Kernel configuration of the ARM platforms at the hand-over: the
 *         kernel's processor mode, the CPU identification in the KIP, and
 *         the CPU start-up code kept for the kernel.
 */
#include <platform_arm.h>

#include <primeload/kip.h>
#include <primeload/libc_support.h>
#include <primeload/memory.h>

#include <arch/cpu.h>
#include <arch/loader_image.h>

#include <stdio.h>

namespace {

/// The MIDR architecture field: above 6 (0xF) the CPUID scheme with the
/// ID_* registers.
kx_uint32_t midr_arch(kx_uint32_t midr)
{ return (midr >> Cpu::Midr_arch_shift) & Cpu::Midr_arch_mask; }

bool has_virtualization_extensions(kx_kip_cpuinfo const &ci)
{ return midr_arch(ci.MIDR) == 0xf && ((ci.ID_PFR[1] >> 12) & 0xf) != 0; }

void fill_cpuinfo(kx_kip_cpuinfo &ci)
{
  ci.MIDR   = Cpu::midr();
  ci.CTR    = Cpu::ctr();
  ci.TCMTR  = Cpu::tcmtr();
  ci.TLBTR  = Cpu::tlbtr();
  ci.MPIDR  = Cpu::mpidr();
  ci.REVIDR = Cpu::revidr();

  // Older identification schemes have no ID_* registers: those fields keep
  // what the kernel image has there.
  if (midr_arch(ci.MIDR) <= 6)
    return;

  ci.ID_PFR[0]  = Cpu::id_pfr0();
  ci.ID_PFR[1]  = Cpu::id_pfr1();
  ci.ID_DFR0    = Cpu::id_dfr0();
  ci.ID_AFR0    = Cpu::id_afr0();
  ci.ID_MMFR[0] = Cpu::id_mmfr0();
  ci.ID_MMFR[1] = Cpu::id_mmfr1();
  ci.ID_MMFR[2] = Cpu::id_mmfr2();
  ci.ID_MMFR[3] = Cpu::id_mmfr3();
  ci.ID_ISAR[0] = Cpu::id_isar0();
  ci.ID_ISAR[1] = Cpu::id_isar1();
  ci.ID_ISAR[2] = Cpu::id_isar2();
  ci.ID_ISAR[3] = Cpu::id_isar3();
  ci.ID_ISAR[4] = Cpu::id_isar4();
  ci.ID_ISAR[5] = Cpu::id_isar5();
}

}

void Platform_arm::setup_kernel_config_arm_common(kx_kernel_info_t *kip)
{
  kernel_type = kx_kip_kernel_has_feature(kip, "arm:hyp") ? EL2 : EL1;

  // Secondary CPUs wait in the start-up code until the kernel releases
  // them: it must stay where it is.
  kx_umword_t start = Loader_image::cpu_boot_start();
  mem_manager->regions->add(Region::start_size(start, Loader_image::cpu_boot_end() - start,
                                               ".cpu_boot", Region::Root, 0),
                            true);
}

void Platform_arm::setup_kernel_config(kx_kernel_info_t *kip)
{
  setup_kernel_config_arm_common(kip);

  kx_kip_cpuinfo &ci = kip->platform_info.arch.cpuinfo;
  fill_cpuinfo(ci);

  // Cannot fire in the boot as built: setup_kernel_config_arm_common()
  // above has just set the kind from the KIP.
  kx_assert(kernel_type != EL_Support::Unknown);

  bool in_hyp = Cpu::in_hyp_mode();
  if (kernel_type == EL2 && !in_hyp)
    {
      puts("  Detected HYP kernel, switching to HYP mode");
      // Where the board's emulated machine can enter the loader in HYP
      // mode, the way to do that, before the stop.
      char const *sw = facts().qemu_hyp_switch;
      auto hint = [sw]() {
        if (sw && *sw)
          printf("  (QEMU enters this board in HYP mode with '%s'.)\n", sw);
      };
      if (!has_virtualization_extensions(ci))
        {
          hint();
          panic("\nCPU does not support Virtualization Extensions\n");
        }
      if (!arm_switch_to_hyp())
        {
          hint();
          panic("\nNo switching functionality available on this platform.\n");
        }
      // Cannot fire in the boot as built: no board's arm_switch_to_hyp()
      // answers true, so the stop above comes first.
      if (!Cpu::in_hyp_mode())
        panic("\nFailed to switch to HYP as required by Corvax.OC.\n");
    }
  else if (kernel_type == EL1 && in_hyp)
    {
      puts("  Non-HYP kernel detected but running in HYP mode, switching back.");
      Cpu::leave_hyp_to_svc();
    }
}
