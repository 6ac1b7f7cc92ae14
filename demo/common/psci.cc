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

void power_off(char const *who, Conduit_choice c)
{
#ifdef DEMO_PM_BASE
  /* No PSCI: the PM watchdog's full reset (QEMU ends under -no-reboot). */
  (void)c;
  printf("%s poweroff reset=pm-watchdog\n", who);
  volatile uint32_t *const pm = reinterpret_cast<volatile uint32_t *>(DEMO_PM_BASE);
  pm[0x24 / 4] = 0x5a000000 | 10;     /* PM_WDOG: password, 10 ticks */
  pm[0x1c / 4] = 0x5a000000 | 0x20;   /* PM_RSTC: password, full reset */
  printf("%s poweroff failed result=%ld\n", who, 0L);
#else
  printf("%s poweroff conduit=%s source=%s\n", who, conduit_name(c.conduit), c.source);
  int32_t r = psci_system_off(c.conduit);
  printf("%s poweroff failed result=%ld\n", who, (long)r);
#endif
  for (;;)
    asm volatile ("wfi");
}

}
