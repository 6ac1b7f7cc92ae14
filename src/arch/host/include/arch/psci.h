/**
 * \brief  Host stand-in for PSCI firmware calls: they are recorded.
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

struct Fake_call
{
  Conduit conduit;
  kx_umword_t fn, a1, a2, a3;
};

/// Calls made so far, and the last one.
struct Fake_firmware
{
  unsigned calls;
  Fake_call last;
  kx_umword_t result;   ///< what every call returns
};

extern Fake_firmware fake;

inline void reset_fake() { fake = Fake_firmware{}; }

inline kx_umword_t call(Conduit conduit, kx_umword_t fn, kx_umword_t a1 = 0,
                        kx_umword_t a2 = 0, kx_umword_t a3 = 0)
{
  ++fake.calls;
  fake.last = Fake_call{conduit, fn, a1, a2, a3};
  return fake.result;
}

}
