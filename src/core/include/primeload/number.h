/**
 * \brief  Numbers in option texts, read the same on every build.
 *
 * One reader with two modes, both with the syntax of strtoul()/strtol():
 * leading white space, one optional sign, then digits in the given base
 * (base 0: "0x" or "0X" and a hex digit mean 16, a leading "0" means 8,
 * otherwise 10; base 16 also takes the "0x" prefix). What a 32-bit machine's
 * C library gives is the result on the host too:
 *
 *  - Number_unsigned (strtoul): a magnitude above 0xFFFFFFFF reads as
 *    0xFFFFFFFF, whatever the sign; a negative number wraps modulo 2^32.
 *  - Number_signed (strtol): the value saturates at -2^31 and 2^31 - 1.
 *
 * Without digits the value is 0 and end is the text itself.
 */
#pragma once

#include <primeload/types.h>

enum Number_mode { Number_unsigned, Number_signed };

struct Number
{
  kx_uint32_t value;  ///< the 32-bit result (signed mode: its two's complement)
  char const *end;    ///< the first character not read
  bool digits;        ///< at least one digit was read
  bool range;         ///< the magnitude did not fit and was saturated

  kx_int32_t as_signed() const { return static_cast<kx_int32_t>(value); }
};

Number read_number(char const *s, int base, Number_mode mode);
