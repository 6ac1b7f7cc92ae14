/**
 * \brief  The block step of the bulk copies and fills: 128 bytes a block
 *         through the floating-point registers d0-d15.
 *
 * One VLDM and one VSTM move 128 bytes; with the MMU and caches off they
 * need only word-aligned addresses. The blocks beyond a multiple of eight
 * go first, one a turn, then eight a turn (18 instructions a KiB copied,
 * 10 a KiB set). The entry code has enabled the FPU.
 * d8-d15 belong to the caller (AAPCS): naming them as clobbered has the
 * compiler save and restore them around the loop.
 *
 * memcpy, memmove and memset of the loader are defined here too, on the
 * same word and block loops, in place of the C library's byte loops: the
 * region lists, the device tree library and the programs' zeroed data use
 * them. They count nothing (block_op_stats counts the bulk operations).
 * strlen and strnlen likewise scan a word at a time (scan_length()).
 */
#include <primeload/block_ops.h>

#include <stddef.h>

#define BLOCK_REGS "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", \
                   "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15"

/// The loop over %[n] blocks, STEP being one block's instructions: the
/// blocks beyond a multiple of eight one a turn (counted in %[o]), then
/// eight a turn.
#define BLOCK_LOOP(STEP)                  \
  "ands   %[o], %[n], #7\n\t"             \
  "beq    2f\n"                           \
  "1:\n\t"                                \
  STEP                                    \
  "subs   %[o], %[o], #1\n\t"             \
  "bne    1b\n"                           \
  "2:\n\t"                                \
  "lsrs   %[n], %[n], #3\n\t"             \
  "beq    4f\n"                           \
  "3:\n\t"                                \
  ".rept  8\n\t"                          \
  STEP                                    \
  ".endr\n\t"                             \
  "subs   %[n], %[n], #1\n\t"             \
  "bne    3b\n"                           \
  "4:"

void
arch_copy_blocks_up(kx_uint32_t *&dst, kx_uint32_t const *&src, kx_umword_t blocks)
{
  kx_uint32_t *d = dst;
  kx_uint32_t const *s = src;
  kx_umword_t one;
  asm volatile(BLOCK_LOOP("vldmia %[s]!, {d0-d15}\n\t"
                          "vstmia %[d]!, {d0-d15}\n\t")
               : [d] "+r" (d), [s] "+r" (s), [n] "+r" (blocks), [o] "=&r" (one)
               :
               : BLOCK_REGS, "cc", "memory");
  dst = d;
  src = s;
}

void
arch_copy_blocks_down(kx_uint32_t *&dst, kx_uint32_t const *&src, kx_umword_t blocks)
{
  kx_uint32_t *d = dst;
  kx_uint32_t const *s = src;
  kx_umword_t one;
  asm volatile(BLOCK_LOOP("vldmdb %[s]!, {d0-d15}\n\t"
                          "vstmdb %[d]!, {d0-d15}\n\t")
               : [d] "+r" (d), [s] "+r" (s), [n] "+r" (blocks), [o] "=&r" (one)
               :
               : BLOCK_REGS, "cc", "memory");
  dst = d;
  src = s;
}

void
arch_set_blocks(kx_uint32_t *&dst, kx_uint32_t pattern, kx_umword_t blocks)
{
  kx_uint32_t *d = dst;
  kx_umword_t one;
  asm volatile("vmov     d0, %[p], %[p]\n\t"
               "vmov.f64 d1, d0\n\t"
               "vmov.f64 d2, d0\n\t"
               "vmov.f64 d3, d0\n\t"
               "vmov.f64 d4, d0\n\t"
               "vmov.f64 d5, d0\n\t"
               "vmov.f64 d6, d0\n\t"
               "vmov.f64 d7, d0\n\t"
               "vmov.f64 d8, d0\n\t"
               "vmov.f64 d9, d0\n\t"
               "vmov.f64 d10, d0\n\t"
               "vmov.f64 d11, d0\n\t"
               "vmov.f64 d12, d0\n\t"
               "vmov.f64 d13, d0\n\t"
               "vmov.f64 d14, d0\n\t"
               "vmov.f64 d15, d0\n\t"
               BLOCK_LOOP("vstmia %[d]!, {d0-d15}\n\t")
               : [d] "+r" (d), [n] "+r" (blocks), [o] "=&r" (one)
               : [p] "r" (pattern)
               : BLOCK_REGS, "cc", "memory");
  dst = d;
}

extern "C" void *
memmove(void *dst, void const *src, size_t size)
{
  move_bytes(dst, src, size);
  return dst;
}

extern "C" void *
memcpy(void *dst, void const *src, size_t size)
{
  move_bytes(dst, src, size);
  return dst;
}

extern "C" void *
memset(void *dst, int val, size_t size)
{
  set_bytes(dst, static_cast<kx_uint8_t>(val), size);
  return dst;
}

extern "C" size_t
strlen(char const *s)
{ return scan_length(s, ~kx_umword_t{0}); }

extern "C" size_t
strnlen(char const *s, size_t max)
{ return scan_length(s, max); }
