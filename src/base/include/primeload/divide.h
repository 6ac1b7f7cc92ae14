/**
 * \brief  32-bit unsigned division by shifting and subtracting.
 *
 * The run-time ABI's __aeabi_uidiv and __aeabi_uidivmod on the target (the
 * CPUs of some boards have no divide instruction): one step a quotient bit,
 * from the divisor's top bit aligned with the dividend's down. The loader
 * divides seldom, mostly by powers of two (taken apart at once) and with
 * small quotients, so a loop of a few instructions serves where the
 * compiler library unrolls all 32 steps.
 */
#pragma once

#include <primeload/types.h>

struct Quotient_u32
{
  kx_uint32_t quot;
  kx_uint32_t rem;
};

/// n / d and n % d. Division by zero gives what the compiler library's
/// division gives: quotient 0xffffffff (0 for 0 / 0), remainder 0.
inline Quotient_u32 divide_u32(kx_uint32_t n, kx_uint32_t d)
{
  if (!d)
    return { n ? ~kx_uint32_t{0} : 0, 0 };
  if (!(d & (d - 1)))       // a power of two (cell sizes): a shift and a mask
    return { n >> __builtin_ctz(d), n & (d - 1) };
  if (n < d)
    return { 0, n };
  int steps = __builtin_clz(d) - __builtin_clz(n);
  d <<= steps;
  kx_uint32_t q = 0;
  for (; steps >= 0; --steps, d >>= 1)
    {
      q <<= 1;
      if (n >= d)
        {
          n -= d;
          q |= 1;
        }
    }
  return { q, n };
}
