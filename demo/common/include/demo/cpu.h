/**
 * \brief  ARMv7-A registers the demo payloads read.
 *
 * Header-only accessors; every payload runs with the MMU and caches off, in
 * SVC or HYP mode, on the one CPU the loader started.
 */
#pragma once

#include <stdint.h>

namespace Demo {

enum Cpu_mode : uint32_t
{
  Mode_usr = 0x10, Mode_fiq = 0x11, Mode_irq = 0x12, Mode_svc = 0x13,
  Mode_mon = 0x16, Mode_abt = 0x17, Mode_hyp = 0x1a, Mode_und = 0x1b,
  Mode_sys = 0x1f,
};

inline uint32_t cpsr()
{
  uint32_t v;
  asm volatile ("mrs %0, cpsr" : "=r"(v));
  return v;
}

inline uint32_t cpu_mode() { return cpsr() & 0x1f; }

/// Lower-case name of a CPSR mode field ("svc", "hyp", ...), "?" otherwise.
inline char const *mode_name(uint32_t mode)
{
  switch (mode & 0x1f)
    {
    case Mode_usr: return "usr";
    case Mode_fiq: return "fiq";
    case Mode_irq: return "irq";
    case Mode_svc: return "svc";
    case Mode_mon: return "mon";
    case Mode_abt: return "abt";
    case Mode_hyp: return "hyp";
    case Mode_und: return "und";
    case Mode_sys: return "sys";
    default:       return "?";
    }
}

#define DEMO_CP15_READ(name, op1, crn, crm, op2)                        \
  inline uint32_t name()                                                \
  {                                                                     \
    uint32_t v;                                                         \
    asm volatile ("mrc p15, " #op1 ", %0, " #crn ", " #crm ", " #op2    \
                  : "=r"(v));                                           \
    return v;                                                           \
  }

DEMO_CP15_READ(midr,   0, c0, c0, 0)
DEMO_CP15_READ(ctr,    0, c0, c0, 1)
DEMO_CP15_READ(tcmtr,  0, c0, c0, 2)
DEMO_CP15_READ(tlbtr,  0, c0, c0, 3)
DEMO_CP15_READ(mpidr,  0, c0, c0, 5)
DEMO_CP15_READ(revidr, 0, c0, c0, 6)
DEMO_CP15_READ(vbar,   0, c12, c0, 0)
DEMO_CP15_READ(hvbar,  4, c12, c0, 0)   // HYP mode only

#undef DEMO_CP15_READ

/// Generic timer physical count (CNTPCT).
inline uint64_t cntpct()
{
  uint32_t lo, hi;
  asm volatile ("isb; mrrc p15, 0, %0, %1, c14" : "=r"(lo), "=r"(hi));
  return (uint64_t)hi << 32 | lo;
}

}
