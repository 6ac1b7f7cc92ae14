/**
 * \brief  The fake processor registers and firmware of the host build.
 */
#include <arch/cpu.h>
#include <arch/psci.h>

#include <stdio.h>
#include <stdlib.h>

namespace {

constexpr Cpu::Fake_regs cortex_a15_svc =
{
  0x412fc0f1, 0x8444c004, 0, 0, 0x80000000, 0,            // MIDR .. REVIDR
  0x00001131, 0x00011011, 0x02010555, 0,                  // ID_PFR0/1, DFR0, AFR0
  { 0x10201105, 0x20000000, 0x01240000, 0x02102211 },     // ID_MMFR0-3
  { 0x02101110, 0x13112111, 0x21232041, 0x11112131, 0x10011142, 0 },
  0x00c50078,                                             // SCTLR: MMU, caches off
  0,                                                      // TPIDRURW
  0x1d3,                                                  // CPSR: SVC, A/I/F masked
  0,
  {},
  0,
};

}

Cpu::Fake_regs Cpu::fake = cortex_a15_svc;
Psci::Fake_firmware Psci::fake;

void Cpu::reset_fake()
{
  fake = cortex_a15_svc;
}

namespace { void (*halt_hook)(); }

void Cpu::set_halt_hook(void (*hook)()) { halt_hook = hook; }

void Cpu::halt()
{
  fflush(stdout);
  if (halt_hook)
    halt_hook();
  fprintf(stderr, "Cpu::halt(): the loader stopped for good\n");
  abort();
}
