/**
 * \brief  The number reader behind every numeric option.
 *
 * Digits are gathered in 64 bits and stop growing once the magnitude passes
 * 2^32: no text can make the accumulator wrap.
 */
#include <primeload/number.h>
#include <primeload/option_lookup.h>

namespace {

int digit_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 10;
  // 99 lies above the largest accepted base, 36, so any other character, the terminating NUL
  // included, ends the digit loop.
  return 99;
}

bool is_hex_prefix(char const *p)
{
  // Without a hex digit after the x there is no prefix: "0xg" reads as 0 and end points at the x.
  return p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16;
}

}

Number
read_number(char const *s, int base, Number_mode mode)
{
  Number n = { 0, s, false, false };
  if (base < 0 || base == 1 || base > 36)
    return n;

  char const *p = s;
  while (is_space(*p))
    ++p;

  bool neg = false;
  if (*p == '-' || *p == '+')
    neg = *p++ == '-';

  if ((base == 0 || base == 16) && is_hex_prefix(p))
    {
      p += 2;
      base = 16;
    }
  else if (base == 0)
    base = *p == '0' ? 8 : 10;

  kx_uint64_t const cap = kx_uint64_t{1} << 32;
  kx_uint64_t m = 0;
  for (int d; (d = digit_value(*p)) < base; ++p)
    {
      n.digits = true;
      if (m <= cap)
        m = m * base + d;
    }

  if (!n.digits)
    return n;
  n.end = p;

  if (mode == Number_unsigned)
    {
      if (m > 0xffffffffULL)
        {
          n.range = true;
          n.value = 0xffffffffU;
        }
      else
        n.value = neg ? 0U - static_cast<kx_uint32_t>(m) : static_cast<kx_uint32_t>(m);
      return n;
    }

  kx_uint64_t const limit = neg ? 0x80000000ULL : 0x7fffffffULL;
  if (m > limit)
    {
      n.range = true;
      m = limit;
    }
  n.value = neg ? 0U - static_cast<kx_uint32_t>(m) : static_cast<kx_uint32_t>(m);
  return n;
}
