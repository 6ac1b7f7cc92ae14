/**
 * \brief  The run-time ABI's 32-bit unsigned division, for the compiler's
 *         calls (and the 64-bit division's short way).
 *
 * Outside the link-time optimisation (loader.cmake): the compiler emits
 * these calls only when it generates the code, after the link-time step
 * has decided which functions are kept.
 */
#include <primeload/divide.h>

extern "C" {

/// r0: the quotient, r1: the remainder (a 64-bit result's low and high word).
unsigned long long __aeabi_uidivmod(unsigned n, unsigned d)
{
  Quotient_u32 const r = divide_u32(n, d);
  return r.quot | static_cast<unsigned long long>(r.rem) << 32;
}

unsigned __aeabi_uidiv(unsigned n, unsigned d)
{
  return static_cast<unsigned>(__aeabi_uidivmod(n, d));
}

}
