/**
 * \brief  What every ARM platform shares on top of Platform_base.
 *
 * At the hand-over Platform_arm decides from the kernel's feature strings
 * whether the kernel runs in HYP mode (EL2) or in supervisor mode (EL1) and
 * brings the CPU there, copies the CPU's identification registers into the
 * kernel info page, and keeps the CPU start-up code of the entry (where
 * secondary CPUs wait) reserved for the kernel as ".cpu_boot".
 */
#pragma once

#include <primeload/platform_base.h>

class Platform_arm : public Platform_base
{
public:
  /// The processor mode the kernel runs in.
  enum EL_Support
  {
    EL2     = 0,   ///< HYP mode
    EL1     = 1,   ///< supervisor mode
    Unknown = 2,   ///< not decided yet (until the KIP is found)
  };

  EL_Support kernel_type = Unknown;

  /// Right after the KIP is found: kernel kind (setup_kernel_config_arm_common),
  /// the KIP's cpuinfo, the CPU mode switch. Stops the boot when the kernel
  /// cannot be run on this CPU.
  void setup_kernel_config(kx_kernel_info_t *kip) override;

  /// Just before boot_kernel(). Nothing to add on a plain ARM platform; the
  /// device-tree platforms fill the CPU release address here.
  void setup_kernel_options(Kx_kernel_options::Options *lko) override;

  /// After each program segment is copied: nothing to do on ARM.
  void module_load_hook(kx_umword_t addr, kx_umword_t file_size,
                        kx_umword_t mem_size, char const *name) override;

  /// Enter HYP mode from a lower mode; true on success. This version has no
  /// way to do that and answers false; a platform that can overrides it.
  /// (No board overrides it today: a board entered below HYP has no way up
  /// that the loader knows, firmware entering in HYP stays there.)
  virtual bool arm_switch_to_hyp();

  /// The part of setup_kernel_config() shared by all ARM platforms:
  /// kernel_type from the KIP's "arm:hyp" feature, ".cpu_boot" recorded.
  void setup_kernel_config_arm_common(kx_kernel_info_t *kip);
};

/// The CPU start-up code of the entry (its wait loop holds secondary CPUs):
/// [cpu_bootup_code_start, cpu_bootup_code_end).
extern "C" char const cpu_bootup_code_start[];
extern "C" char const cpu_bootup_code_end[];
