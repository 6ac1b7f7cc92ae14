/**
 * \brief  Powering the machine off through PSCI.
 *
 * The conduit (HVC or SMC) is what the device tree's /psci "method" names:
 * "hvc" on QEMU's default virt machine, "smc" with virtualization=on. An SMC
 * from SVC mode on the default machine is undefined and hangs the guest, so
 * the tree decides; without a usable tree the CPU mode does (HYP: smc,
 * otherwise hvc).
 */
#pragma once

#include <stdint.h>

namespace Demo {

enum : uint32_t { Psci_system_off = 0x84000008 };

enum class Conduit { Hvc, Smc };

struct Conduit_choice
{
  Conduit conduit;
  char const *source;   ///< "fdt" or "mode"
};

/// Conduit from /psci "method" of the tree at fdt (may be null or invalid).
Conduit_choice psci_conduit(void const *fdt);

inline char const *conduit_name(Conduit c)
{ return c == Conduit::Smc ? "smc" : "hvc"; }

/// SYSTEM_OFF through conduit c; returns only if the firmware refuses.
int32_t psci_system_off(Conduit c);

/// How the board powers off where the tree has no /psci (the build's
/// DEMO_RESET and DEMO_RESET_BASE, from the board's description).
#ifndef DEMO_RESET
#define DEMO_RESET 0
#define DEMO_RESET_BASE 0
#endif
enum Reset_kind
{
  Reset_psci = 0,             ///< PSCI SYSTEM_OFF, conduit by the CPU mode
  Reset_bcm2836_pm = 1,       ///< the BCM2836 PM block's watchdog
  Reset_imx_wdog = 2,         ///< the i.MX watchdog WDOG1
  Reset_vexpress_sysreg = 3,  ///< the Versatile Express system registers
};
Reset_kind const Reset = Reset_kind(DEMO_RESET);
uint32_t const Reset_base = DEMO_RESET_BASE;

/// Power off. With a conduit from the tree's /psci, or on a board whose
/// way is PSCI: print "<who> poweroff conduit=<c> source=<s>" and call
/// SYSTEM_OFF. Otherwise the board's device: "<who> poweroff reset=<kind>"
/// (pm-watchdog, imx-wdog, vexpress-sysreg). If that comes back, print
/// "<who> poweroff failed result=<r>" and wait forever. Nothing here runs
/// an HVC or SMC without a reason: an HVC is undefined on a CPU without the
/// Virtualization Extensions (the Cortex-A9), so a board without PSCI
/// names its device.
[[noreturn]] void power_off(char const *who, Conduit_choice c);

}
