/**
 * \brief  One access to a device register, as recording fakes and device
 *         models log it.
 */
#pragma once

#include <primeload/types.h>

struct Reg_access
{
  enum Kind { Read, Write };

  Kind kind;
  kx_umword_t offset;
  unsigned width;          ///< in bits
  kx_uint32_t value;
  unsigned long times = 1; ///< repeats of the same access in a row

  bool operator==(Reg_access const &o) const
  {
    return kind == o.kind && offset == o.offset && width == o.width
           && value == o.value && times == o.times;
  }
};
