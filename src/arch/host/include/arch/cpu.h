/**
 * \brief  Host stand-in for the ARMv7-A processor access.
 *
 * The same interface as src/arch/arm/include/arch/cpu.h, over plain
 * variables: Cpu::fake holds the register values that the accessors return
 * and that writes change. Tests set them (MIDR, ID_PFR1, the CPSR mode, ...)
 * and Cpu::reset_fake() puts back a Cortex-A15 in supervisor mode, the CPU
 * of QEMU's virt machine as the loader finds it there.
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

  Sctlr_m = 1U << 0,
  Sctlr_c = 1U << 2,
  Sctlr_i = 1U << 12,

  Midr_arch_shift = 16,
  Midr_arch_mask  = 0xf,
};

struct Fake_regs
{
  kx_uint32_t midr, ctr, tcmtr, tlbtr, mpidr, revidr;
  kx_uint32_t id_pfr0, id_pfr1, id_dfr0, id_afr0;
  kx_uint32_t id_mmfr[4];
  kx_uint32_t id_isar[6];
  kx_uint32_t sctlr;
  kx_uint32_t tpidrurw;
  kx_uint32_t cpsr;
  unsigned leave_hyp_calls;   ///< how often leave_hyp_to_svc() ran

  /// The cache and barrier operations in the order they ran (the first
  /// Max_ops of them; n_ops counts all).
  enum Op { Dsb, Isb, Icache_inv_all, Bp_inv_all, Dcache_clean_poc };
  enum { Max_ops = 16 };
  Op ops[Max_ops];
  unsigned n_ops;
  void record(Op op) { if (n_ops < Max_ops) ops[n_ops] = op; ++n_ops; }
};

extern Fake_regs fake;

/// Cortex-A15 register values, supervisor mode (CPSR 0x1d3).
void reset_fake();

inline kx_uint32_t midr()     { return fake.midr; }
inline kx_uint32_t ctr()      { return fake.ctr; }
inline kx_uint32_t tcmtr()    { return fake.tcmtr; }
inline kx_uint32_t tlbtr()    { return fake.tlbtr; }
inline kx_uint32_t mpidr()    { return fake.mpidr; }
inline kx_uint32_t revidr()   { return fake.revidr; }
inline kx_uint32_t id_pfr0()  { return fake.id_pfr0; }
inline kx_uint32_t id_pfr1()  { return fake.id_pfr1; }
inline kx_uint32_t id_dfr0()  { return fake.id_dfr0; }
inline kx_uint32_t id_afr0()  { return fake.id_afr0; }
inline kx_uint32_t id_mmfr0() { return fake.id_mmfr[0]; }
inline kx_uint32_t id_mmfr1() { return fake.id_mmfr[1]; }
inline kx_uint32_t id_mmfr2() { return fake.id_mmfr[2]; }
inline kx_uint32_t id_mmfr3() { return fake.id_mmfr[3]; }
inline kx_uint32_t id_isar0() { return fake.id_isar[0]; }
inline kx_uint32_t id_isar1() { return fake.id_isar[1]; }
inline kx_uint32_t id_isar2() { return fake.id_isar[2]; }
inline kx_uint32_t id_isar3() { return fake.id_isar[3]; }
inline kx_uint32_t id_isar4() { return fake.id_isar[4]; }
inline kx_uint32_t id_isar5() { return fake.id_isar[5]; }

inline kx_uint32_t sctlr() { return fake.sctlr; }
inline void sctlr(kx_uint32_t v) { fake.sctlr = v; }

inline kx_uint32_t tpidrurw() { return fake.tpidrurw; }
inline void tpidrurw(kx_uint32_t v) { fake.tpidrurw = v; }

inline kx_uint32_t cpsr() { return fake.cpsr; }
inline kx_uint32_t mode() { return cpsr() & Cpsr_mode_mask; }
inline bool in_hyp_mode() { return mode() == Cpsr_mode_hyp; }

inline void dsb() { fake.record(Fake_regs::Dsb); }
inline void isb() { fake.record(Fake_regs::Isb); }
inline void icache_invalidate_all() { fake.record(Fake_regs::Icache_inv_all); }
inline void bp_invalidate_all() { fake.record(Fake_regs::Bp_inv_all); }
/// On the target a DSB ends the clean; here it is one recorded operation.
inline void dcache_clean_to_poc() { fake.record(Fake_regs::Dcache_clean_poc); }
inline void wfi() {}

/// As on the target: mode SVC, A bit set, the other CPSR bits kept.
inline void leave_hyp_to_svc()
{
  fake.cpsr = (fake.cpsr & ~Cpsr_mode_mask) | Cpsr_mode_svc | Cpsr_a;
  ++fake.leave_hyp_calls;
}

/// The target waits forever; a host program cannot go on either. A program
/// that must see it happen installs a hook, which must not return;
/// without one the program aborts.
[[noreturn]] void halt();
void set_halt_hook(void (*hook)());

}
