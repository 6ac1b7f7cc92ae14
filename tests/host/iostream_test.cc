// Number writers and format modifiers of the stream back end.
#include <gtest/gtest.h>

#include <kx/iostream.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Checks how the stream back end turns integers into text. The back end under test hands its
// output to a virtual write, which is overridden here to store each call as one string, so cases
// compare both the text and the number of calls. The base comes either from an argument or from
// int_mode, which modifiers change.
struct Text_backend : Kx::IOBackend
{
  Text_backend() { int_mode = 10; }
  void write(char const *s, kx_umword_t len) override { pieces.emplace_back(s, len); }
  using Kx::IOBackend::write;

  std::vector<std::string> pieces;
};

struct Padded_case
{
  unsigned long long u;
  // A len of 0 asks for no padding; a larger one is the exact width, so 0xabc at 2 gives bc.
  unsigned char base, len;
  char pad;
  char const *text;
};

class Padded_writer : public testing::TestWithParam<Padded_case> {};

TEST_P(Padded_writer, WritesOnePiece)
{
  Padded_case const &c = GetParam();
  Text_backend b;
  b.write(c.u, c.base, c.len, c.pad);
  EXPECT_EQ(b.pieces, std::vector<std::string>{c.text});
}

// A width of 40 yields 30 characters, here 14 zeros and 16 digits f.
INSTANTIATE_TEST_SUITE_P(Iostream, Padded_writer, testing::Values(
  Padded_case{0xabc, 16, 8, '0', "00000abc"},
  Padded_case{0xabc, 16, 2, '0', "bc"},            // least significant digits kept
  Padded_case{0xabc, 16, 0, '0', "abc"},
  Padded_case{0xabc, 16, 3, '0', "abc"},
  Padded_case{0, 16, 0, '0', "0"},
  Padded_case{0, 10, 4, ' ', "   0"},
  Padded_case{5, 2, 4, '.', ".101"},
  Padded_case{~0ULL, 16, 40, '0', "00000000000000ffffffffffffffff"},   // len caps at 30
  Padded_case{~0ULL, 2, 0, '0', "111111111111111111111111111111"},     // 30 digits at most
  Padded_case{~0ULL, 10, 0, '0', "18446744073709551615"},
  Padded_case{123, 0, 0, '0', "123"},             // a base outside 2..16 counts as 10
  Padded_case{123, 17, 0, '0', "123"}));

TEST(Iostream, ModeWriters)
{
  struct Case { bool hex; bool is_signed; long long v; char const *text; };
  // LLONG_MIN has no positive counterpart in long long, so a plain negation would overflow.
  Case const cases[] = {
    { false, false, 0, "0" },
    { true, false, 0, "0" },
    { true, false, 0xdeadbeef, "deadbeef" },
    { false, false, -1LL, "18446744073709551615" },   // as unsigned long long
    { true, false, -1LL, "ffffffffffffffff" },
    { false, true, 0, "0" },
    { false, true, -42, "-42" },
    { true, true, -255, "-ff" },
    { false, true, LLONG_MAX, "9223372036854775807" },
    { false, true, LLONG_MIN, "-9223372036854775808" },
  };

  for (Case const &c : cases)
    {
      Text_backend b;
      // The modifier must add no piece, or the vector would hold two.
      b.write(c.hex ? Kx::hex : Kx::dec);
      // The 5 adds no padding: 0 still gives 0.
      if (c.is_signed)
        b.write(c.v, 5);
      else
        b.write(static_cast<unsigned long long>(c.v), 5);
      EXPECT_EQ(b.pieces, std::vector<std::string>{c.text}) << c.text;
    }
}

TEST(Iostream, Modifiers)
{
  EXPECT_EQ(Kx::hex.mod, 16);
  EXPECT_EQ(Kx::dec.mod, 10);

  Text_backend b;
  b.write(Kx::hex);
  EXPECT_EQ(b.int_mode, 16);
  b.write(Kx::IOModifier(8));    // unknown: no change
  EXPECT_EQ(b.int_mode, 16);
  b.write(Kx::IOModifier(10));   // compared by value
  EXPECT_EQ(b.int_mode, 10);
  EXPECT_TRUE(b.pieces.empty());
}

}
