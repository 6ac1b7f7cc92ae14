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

/// Print "<who> poweroff conduit=<c> source=<s>", power off; if that comes
/// back, print "<who> poweroff failed result=<r>" and wait forever. On a
/// board without PSCI (DEMO_PM_BASE: the Pi 2) the line is
/// "<who> poweroff reset=pm-watchdog" and the watchdog resets the board.
[[noreturn]] void power_off(char const *who, Conduit_choice c);

}
