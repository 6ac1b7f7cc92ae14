/**
 * \brief  ARMv7-A processor access: CP15 registers, CPSR, barriers.
 *
 * The host build has a header of the same name (src/arch/host) whose
 * registers are plain variables that tests set; code that includes
 * <arch/cpu.h> runs unchanged on both.
 */
#pragma once

#include <primeload/types.h>

namespace Cpu {

enum : kx_uint32_t
{
  Cpsr_mode_mask = 0x1f,
  Cpsr_mode_svc  = 0x13,
  Cpsr_mode_hyp  = 0x1a,
  Cpsr_a         = 1U << 8,

  Sctlr_m = 1U << 0,    ///< MMU
  Sctlr_c = 1U << 2,    ///< data cache
  Sctlr_i = 1U << 12,   ///< instruction cache

  Midr_arch_shift = 16, ///< MIDR bits 16-19: architecture (0xF: CPUID scheme)
  Midr_arch_mask  = 0xf,
};

/// mrc p15, opc1, <value>, cN, cM, opc2
template <unsigned OPC1, unsigned CRN, unsigned CRM, unsigned OPC2>
inline kx_uint32_t cp15_read()
{
  kx_uint32_t v;
  asm volatile ("mrc p15, %c1, %0, c%c2, c%c3, %c4"
                : "=r" (v) : "i" (OPC1), "i" (CRN), "i" (CRM), "i" (OPC2));
  return v;
}

/// mcr p15, opc1, value, cN, cM, opc2
template <unsigned OPC1, unsigned CRN, unsigned CRM, unsigned OPC2>
inline void cp15_write(kx_uint32_t v)
{
  asm volatile ("mcr p15, %c1, %0, c%c2, c%c3, %c4"
                : : "r" (v), "i" (OPC1), "i" (CRN), "i" (CRM), "i" (OPC2)
                : "memory");
}

// Identification registers.
inline kx_uint32_t midr()    { return cp15_read<0, 0, 0, 0>(); }
inline kx_uint32_t ctr()     { return cp15_read<0, 0, 0, 1>(); }
inline kx_uint32_t tcmtr()   { return cp15_read<0, 0, 0, 2>(); }
inline kx_uint32_t tlbtr()   { return cp15_read<0, 0, 0, 3>(); }
inline kx_uint32_t mpidr()   { return cp15_read<0, 0, 0, 5>(); }
inline kx_uint32_t revidr()  { return cp15_read<0, 0, 0, 6>(); }
inline kx_uint32_t id_pfr0() { return cp15_read<0, 0, 1, 0>(); }
inline kx_uint32_t id_pfr1() { return cp15_read<0, 0, 1, 1>(); }
inline kx_uint32_t id_dfr0() { return cp15_read<0, 0, 1, 2>(); }
inline kx_uint32_t id_afr0() { return cp15_read<0, 0, 1, 3>(); }
inline kx_uint32_t id_mmfr0() { return cp15_read<0, 0, 1, 4>(); }
inline kx_uint32_t id_mmfr1() { return cp15_read<0, 0, 1, 5>(); }
inline kx_uint32_t id_mmfr2() { return cp15_read<0, 0, 1, 6>(); }
inline kx_uint32_t id_mmfr3() { return cp15_read<0, 0, 1, 7>(); }
inline kx_uint32_t id_isar0() { return cp15_read<0, 0, 2, 0>(); }
inline kx_uint32_t id_isar1() { return cp15_read<0, 0, 2, 1>(); }
inline kx_uint32_t id_isar2() { return cp15_read<0, 0, 2, 2>(); }
inline kx_uint32_t id_isar3() { return cp15_read<0, 0, 2, 3>(); }
inline kx_uint32_t id_isar4() { return cp15_read<0, 0, 2, 4>(); }
inline kx_uint32_t id_isar5() { return cp15_read<0, 0, 2, 5>(); }

// System control.
inline kx_uint32_t sctlr() { return cp15_read<0, 1, 0, 0>(); }
inline void sctlr(kx_uint32_t v) { cp15_write<0, 1, 0, 0>(v); asm volatile ("isb" ::: "memory"); }

/// User read/write thread ID register (TPIDRURW).
inline kx_uint32_t tpidrurw() { return cp15_read<0, 13, 0, 2>(); }
inline void tpidrurw(kx_uint32_t v) { cp15_write<0, 13, 0, 2>(v); }

inline kx_uint32_t cpsr()
{
  kx_uint32_t v;
  asm volatile ("mrs %0, cpsr" : "=r" (v));
  return v;
}

/// The current mode, CPSR bits 0-4.
inline kx_uint32_t mode() { return cpsr() & Cpsr_mode_mask; }
inline bool in_hyp_mode() { return mode() == Cpsr_mode_hyp; }

inline void dsb() { asm volatile ("dsb" ::: "memory"); }
inline void isb() { asm volatile ("isb" ::: "memory"); }
inline void wfi() { asm volatile ("wfi" ::: "memory"); }

/// ICIALLU: the whole instruction cache invalidated (to the point of
/// unification).
inline void icache_invalidate_all() { cp15_write<0, 7, 5, 0>(0); }
/// BPIALL: the branch predictor invalidated.
inline void bp_invalidate_all() { cp15_write<0, 7, 5, 6>(0); }
/// Every data or unified cache level up to the point of coherency cleaned
/// by set and way (DCCSW), then a DSB: what was written with the data cache
/// on is in memory. Nothing is invalidated. (cache.cc)
void dcache_clean_to_poc();

/**
 * HYP to supervisor mode, on the same stack, returning normally.
 *
 * The stack pointer goes through TPIDRURW (supervisor mode has its own banked
 * sp and lr); SPSR_hyp is CPSR with mode SVC and the A bit set, all other
 * bits kept; ELR_hyp is the instruction after the ERET. TPIDRURW keeps the
 * stack pointer afterwards. Call only in HYP mode. (ARM code in hyp_leave.S:
 * the exception return must land in the state MRS reports, which is ARM.)
 */
extern "C" void arm_leave_hyp_to_svc();

/// HVBAR as it was at entry (vectors.S); it cannot be written outside HYP.
extern "C" void arm_restore_entry_hvbar();

inline void leave_hyp_to_svc()
{
  arm_restore_entry_hvbar();
  arm_leave_hyp_to_svc();
}

/// Nothing left to do: wait for good.
[[noreturn]] inline void halt()
{
  for (;;)
    wfi();
}

}
