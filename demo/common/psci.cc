/*
 * PSCI conduit from the device tree, and SYSTEM_OFF.
 */
#include <stdio.h>
#include <string.h>

#include <libfdt.h>

#include <demo/cpu.h>
#include <demo/psci.h>

// Picks the PSCI conduit from the device tree, or from the CPU mode when the tree names none, and
// turns the machine off through it. The choice is a separate step from its use, so a caller can
// read the tree early and hand the result to power_off much later.
extern "C" int32_t demo_psci_hvc(uint32_t fn);
extern "C" int32_t demo_psci_smc(uint32_t fn);

namespace Demo {

Conduit_choice psci_conduit(void const *fdt)
{
  if (fdt && fdt_check_header(fdt) == 0)
    {
      int node = fdt_path_offset(fdt, "/psci");
      int len = 0;
      char const *m = node >= 0
        ? static_cast<char const *>(fdt_getprop(fdt, node, "method", &len))
        : nullptr;
      // Comparing four bytes takes in the NUL, so only the exact text "hvc" matches; the length
      // test keeps a shorter property from being read past its end.
      if (m && len >= 4 && memcmp(m, "hvc", 4) == 0)
        return { Conduit::Hvc, "fdt" };
      if (m && len >= 4 && memcmp(m, "smc", 4) == 0)
        return { Conduit::Smc, "fdt" };
    }
  return { cpu_mode() == Mode_hyp ? Conduit::Smc : Conduit::Hvc, "mode" };
}

int32_t psci_system_off(Conduit c)
{
  return c == Conduit::Smc ? demo_psci_smc(Psci_system_off)
                           : demo_psci_hvc(Psci_system_off);
}

namespace {

volatile uint32_t *reg32(uint32_t addr)
{ return reinterpret_cast<volatile uint32_t *>(addr); }

volatile uint16_t *reg16(uint32_t addr)
{ return reinterpret_cast<volatile uint16_t *>(addr); }

}

void power_off(char const *who, Conduit_choice c)
{
  int32_t r = 0;
  if (c.source[0] == 'f' || Reset == Reset_psci)
    {
      printf("%s poweroff conduit=%s source=%s\n", who, conduit_name(c.conduit), c.source);
      r = psci_system_off(c.conduit);
    }
  else if (Reset == Reset_bcm2836_pm)
    {
      /* The PM watchdog's full reset (QEMU ends under -no-reboot). */
      printf("%s poweroff reset=pm-watchdog\n", who);
      *reg32(Reset_base + 0x24) = 0x5a000000 | 10;     /* PM_WDOG: password, 10 ticks */
      *reg32(Reset_base + 0x1c) = 0x5a000000 | 0x20;   /* PM_RSTC: password, full reset */
    }
  else if (Reset == Reset_imx_wdog)
    {
      /* WDOG1's WCR, 16 bits wide: enabled (WDE) with the software reset
         (SRS) asserted, WDOG_B not (WDA). */
      printf("%s poweroff reset=imx-wdog\n", who);
      *reg16(Reset_base) = 0x0024;
    }
  else if (Reset == Reset_vexpress_sysreg)
    {
      /* SYS_CFGCTRL: start, write, function 8 (shut down). */
      printf("%s poweroff reset=vexpress-sysreg\n", who);
      *reg32(Reset_base + 0xa4) = 0xc0800000;
    }
  printf("%s poweroff failed result=%ld\n", who, (long)r);
  for (;;)
    asm volatile ("wfi");
}

}
