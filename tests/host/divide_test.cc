// The target's 32-bit unsigned division (the run-time ABI's __aeabi_uidiv
// and __aeabi_uidivmod): quotient and remainder as the C operators give
// them, and the compiler library's result for a zero divisor.
#include <primeload/divide.h>

#include <gtest/gtest.h>

#include <random>

namespace {

void expect_like_the_operators(kx_uint32_t n, kx_uint32_t d)
{
  Quotient_u32 const r = divide_u32(n, d);
  EXPECT_EQ(r.quot, n / d) << n << " / " << d;
  EXPECT_EQ(r.rem, n % d) << n << " % " << d;
}

TEST(Divide, edges)
{
  kx_uint32_t const values[] = { 0, 1, 2, 3, 7, 10, 16, 255, 0x7fffffff, 0x80000000,
                                 0x80000001, 0xfffffffe, 0xffffffff };
  for (kx_uint32_t n : values)
    for (kx_uint32_t d : values)
      if (d)
        expect_like_the_operators(n, d);
}

TEST(Divide, every_alignment_of_the_divisor)
{
  // Each distance between the two top bits, with full and sparse bit patterns.
  for (int nb = 0; nb < 32; ++nb)
    for (int db = 0; db <= nb; ++db)
      {
        kx_uint32_t const n_top = kx_uint32_t{1} << nb, d_top = kx_uint32_t{1} << db;
        expect_like_the_operators(n_top, d_top);
        expect_like_the_operators(n_top | (n_top - 1), d_top);
        expect_like_the_operators(n_top, d_top | (d_top - 1));
        expect_like_the_operators(n_top | 1, d_top | (d_top >> 1));
      }
}

TEST(Divide, random_operands)
{
  std::mt19937 rng(12345);
  for (int i = 0; i < 100000; ++i)
    {
      kx_uint32_t const n = rng();
      kx_uint32_t const d = rng() >> (rng() % 32);
      if (d)
        expect_like_the_operators(n, d);
    }
}

TEST(Divide, by_zero_gives_all_ones_or_zero)
{
  Quotient_u32 const some = divide_u32(12345, 0);
  EXPECT_EQ(some.quot, 0xffffffffu);
  EXPECT_EQ(some.rem, 0u);
  Quotient_u32 const none = divide_u32(0, 0);
  EXPECT_EQ(none.quot, 0u);
  EXPECT_EQ(none.rem, 0u);
}

}
