// The number reader behind the loader options, the kernel options and the
// frame-buffer resolution: strtoul()/strtol() of a 32-bit machine, on the
// host as on the target.
#include <primeload/number.h>

#include <gtest/gtest.h>

#include <string>

#include "param_name.h"

namespace {

// Feeds read_number() a table of texts and compares the value, the end pointer and the two flags
// with what is expected. Each row becomes a gtest case of its own through Read_number. The rows
// pin down the corner cases: prefixes, octal, signs, text without digits, and values that saturate
// at the 32-bit limits.
struct Number_case
{
  char const *what;
  char const *text;
  int base;
  Number_mode mode;
  // The raw 32-bit pattern in both modes: signed -1 is written 0xffffffff.
  kx_uint32_t value;
  int used;      ///< characters read; 0: none (no digits)
  // Tells a saturated value from a real one: 4294967295 and 4294967296 both give 0xffffffff but
  // differ here.
  bool range;
};

constexpr Number_mode U = Number_unsigned;
constexpr Number_mode S = Number_signed;

// A minus sign negates modulo 2^32 in unsigned mode: "-4294967295" gives 2^32 - 4294967295 = 1.
Number_case const cases[] = {
  { "prefixed_hex", "0x100 rest", 0, U, 0x100, 5, false },
  { "upper_case_prefix_base_16", "0X1f", 16, U, 0x1f, 4, false },
  { "leading_zero_is_octal", "010", 0, U, 8, 3, false },
  { "octal_stops_at_nine", "09", 0, U, 0, 1, false },
  { "base_10_stops_at_the_x", "0x100", 10, U, 0, 1, false },
  { "prefix_without_hex_digit_reads_the_zero", "0xg", 0, U, 0, 1, false },
  { "white_space_and_plus", " \t+12abc", 10, U, 12, 5, false },
  { "largest_word", "4294967295", 10, U, 0xffffffff, 10, false },
  { "one_past_the_word_saturates", "4294967296", 10, U, 0xffffffff, 10, true },
  { "huge_does_not_wrap", "123456789012345678901234567890", 10, U, 0xffffffff, 30, true },
  { "minus_one_wraps", "-1", 0, U, 0xffffffff, 2, false },
  { "minus_word_wraps_to_one", "-4294967295", 10, U, 1, 11, false },
  { "minus_beyond_the_word_saturates", "-4294967296", 10, U, 0xffffffff, 11, true },
  { "empty", "", 0, U, 0, 0, false },
  { "sign_and_blank", "- 5", 0, U, 0, 0, false },
  { "two_signs", "+-5", 0, U, 0, 0, false },
  { "letters_only", "abc", 10, U, 0, 0, false },
  { "signed_minus_one", "-1", 0, S, 0xffffffff, 2, false },
  { "signed_largest", "0x7fffffff", 0, S, 0x7fffffff, 10, false },
  { "signed_saturates_high", "2147483648", 0, S, 0x7fffffff, 10, true },
  { "signed_smallest", "-2147483648", 0, S, 0x80000000, 11, false },
  { "signed_saturates_low", "-2147483649", 0, S, 0x80000000, 11, true },
  { "signed_huge", "99999999999999999999999", 0, S, 0x7fffffff, 23, true },
  { "signed_hex_word_saturates", "0xffffffff", 0, S, 0x7fffffff, 10, true },
};

class Read_number : public testing::TestWithParam<Number_case> {};

TEST_P(Read_number, value_end_and_range)
{
  Number_case const &c = GetParam();
  Number n = read_number(c.text, c.base, c.mode);
  EXPECT_EQ(n.value, c.value);
  EXPECT_EQ(n.end - c.text, c.used);
  // Without digits nothing is consumed: for "- 5" the end is the start of the text, not behind the
  // sign.
  EXPECT_EQ(n.digits, c.used != 0);
  EXPECT_EQ(n.range, c.range);
}

INSTANTIATE_TEST_SUITE_P(Number, Read_number, testing::ValuesIn(cases),
                         Name_from_what());

TEST(Number, signed_value_reads_back_as_int32)
{
  // Saturation comes first, so this reads as INT32_MIN and not as a wrapped positive number.
  EXPECT_EQ(read_number("-2147483649", 0, Number_signed).as_signed(), INT32_MIN);
  EXPECT_EQ(read_number("-17", 0, Number_signed).as_signed(), -17);
}

}
