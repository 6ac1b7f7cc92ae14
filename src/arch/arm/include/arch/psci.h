/**
 * \brief  Calls into PSCI firmware (power state coordination).
 *
 * The conduit is the instruction that reaches the firmware: SMC for a
 * secure monitor, HVC for a hypervisor (QEMU's virt machine without
 * virtualization=on answers PSCI on HVC; an SMC there is undefined).
 */
#pragma once

#include <primeload/types.h>

namespace Psci {

enum Conduit { Smc, Hvc };

enum : kx_umword_t
{
  System_off   = 0x84000008,
  System_reset = 0x84000009,
};

/// Function fn with three arguments; returns the firmware's r0.
inline kx_umword_t call(Conduit conduit, kx_umword_t fn, kx_umword_t a1 = 0,
                        kx_umword_t a2 = 0, kx_umword_t a3 = 0)
{
  register kx_umword_t r0 asm("r0") = fn;
  register kx_umword_t r1 asm("r1") = a1;
  register kx_umword_t r2 asm("r2") = a2;
  register kx_umword_t r3 asm("r3") = a3;
  if (conduit == Hvc)
    asm volatile (".arch_extension virt\n\thvc #0"
                  : "+r" (r0), "+r" (r1), "+r" (r2), "+r" (r3) : : "memory");
  else
    asm volatile (".arch_extension sec\n\tsmc #0"
                  : "+r" (r0), "+r" (r1), "+r" (r2), "+r" (r3) : : "memory");
  return r0;
}

}
