/**
 * \brief  A bound on polling loops, counted in polls (not in time).
 *
 *   Kx::Poll_timeout_counter c(3000001);
 *   while (c.test(regs->read32(FR) & BUSY))
 *     ;
 *
 * reads the register at most 3,000,001 times while the condition holds;
 * timed_out() then tells whether the loop gave up.
 */
#pragma once

#include <primeload/types.h>

namespace Kx {

class Poll_timeout_counter
{
public:
  explicit Poll_timeout_counter(kx_uint32_t polls) { set(polls); }

  void set(kx_uint32_t polls) { _c = polls; }

  /// False at once when the awaited condition no longer holds; otherwise
  /// count one poll and tell whether polls are left. A spent counter stays
  /// spent (it does not wrap around).
  bool test(bool condition)
  {
    if (!condition || _c == 0)
      return false;
    return --_c != 0;
  }

  bool timed_out() const { return _c == 0; }

private:
  kx_uint32_t _c;
};

}
