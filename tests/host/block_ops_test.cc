/**
 * Host tests of the bulk copies and fills: head bytes up to a word boundary,
 * whole blocks, words and tail bytes, both directions of an overlapping
 * copy, the fallback for ends that cannot both be word-aligned, the
 * string length scan, and the byte counts.
 */
#include <primeload/block_ops.h>

#include <gtest/gtest.h>

#include <string.h>
#include <vector>

namespace {

enum { Buf = 4 * Block_bytes + 64 };

/// A buffer whose every byte tells its position, aligned to a block.
struct Arena
{
  alignas(Block_bytes) unsigned char bytes[Buf];

  Arena()
  {
    for (size_t i = 0; i < Buf; ++i)
      bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  }
};

struct Copy_case
{
  char const *what;
  size_t dst, src, size;
};

Copy_case const copy_cases[] = {
  { "nothing",                                  8,   64,  0 },
  { "a single byte",                            9,   65,  1 },
  { "bytes only, below a word",                 1,   65,  3 },
  { "words and bytes, below a block",           4,  200,  Block_bytes - 1 },
  { "exactly one block, aligned",               0,  256,  Block_bytes },
  { "head, blocks, words, tail",                3,  259,  2 * Block_bytes + 13 },
  { "onto itself",                             32,   32,  Block_bytes },
  { "down, overlapping by all but a word",      0,    4,  3 * Block_bytes + 6 },
  { "down, overlapping, unaligned head",        2,   70,  3 * Block_bytes + 1 },
  { "up, overlapping by all but a word",        4,    0,  3 * Block_bytes + 6 },
  { "up, overlapping, unaligned head",         70,    2,  3 * Block_bytes + 1 },
  { "up, overlapping by one block and a bit",  Block_bytes + 9, 5, 3 * Block_bytes },
  { "up, no overlap: end meets the target",   260,    4,  256 },
  { "ends never word-aligned together, down",   1,   66,  2 * Block_bytes },
  { "ends never word-aligned together, up",    66,    1,  2 * Block_bytes },
};

TEST(BlockOps, CopyMatchesMemmoveAndTouchesNothingElse)
{
  for (Copy_case const &c : copy_cases)
    {
      SCOPED_TRACE(c.what);
      Arena got, want;
      memmove(want.bytes + c.dst, want.bytes + c.src, c.size);
      block_copy(got.bytes + c.dst, got.bytes + c.src, static_cast<kx_umword_t>(c.size));
      for (size_t i = 0; i < Buf; ++i)
        ASSERT_EQ(got.bytes[i], want.bytes[i]) << "at byte " << i;
    }
}

TEST(BlockOps, CopyBetweenSeparateBuffers)
{
  // A module moved to another place: every length from a few bytes to a
  // few blocks, with the source and destination both on a word boundary.
  Arena from;
  for (kx_umword_t size : {4u, 124u, 128u, 132u, 511u, 512u})
    {
      SCOPED_TRACE(size);
      std::vector<unsigned char> to(size + 8, 0xEE);
      block_copy(to.data() + 4, from.bytes + 4, size);
      EXPECT_EQ(memcmp(to.data() + 4, from.bytes + 4, size), 0);
      for (size_t i : {size_t(0), size_t(3), size_t(size + 4), size_t(size + 7)})
        EXPECT_EQ(to[i], 0xEE) << "written outside at " << i;
    }
}

struct Fill_case
{
  char const *what;
  size_t at, size;
  kx_uint8_t val;
};

Fill_case const fill_cases[] = {
  { "nothing",                         5, 0,                    0x55 },
  { "bytes only",                      1, 2,                    0xAA },
  { "head bytes and words",            3, 61,                   0x01 },
  { "exactly two blocks",              0, 2 * Block_bytes,      0xFF },
  { "head, blocks, words, tail",       1, 3 * Block_bytes + 10, 0x55 },
};

TEST(BlockOps, FillAndClearSetExactlyTheirBytes)
{
  for (Fill_case const &c : fill_cases)
    {
      SCOPED_TRACE(c.what);
      Arena filled, cleared, want_filled, want_cleared;
      memset(want_filled.bytes + c.at, c.val, c.size);
      memset(want_cleared.bytes + c.at, 0, c.size);
      block_fill(filled.bytes + c.at, c.val, static_cast<kx_umword_t>(c.size));
      block_clear(cleared.bytes + c.at, static_cast<kx_umword_t>(c.size));
      for (size_t i = 0; i < Buf; ++i)
        {
          ASSERT_EQ(filled.bytes[i], want_filled.bytes[i]) << "fill, at byte " << i;
          ASSERT_EQ(cleared.bytes[i], want_cleared.bytes[i]) << "clear, at byte " << i;
        }
    }
}

TEST(BlockOps, ScanLengthStopsAtTheFirstNulOrAtItsBound)
{
  // Every start offset against a word (NULs in front of it in its word),
  // every NUL position around the word steps, and bounds before, at and
  // after the NUL: the length is the byte count before the NUL, never more
  // than the bound.
  Arena a;
  for (size_t i = 0; i < Buf; ++i)
    a.bytes[i] = static_cast<unsigned char>(0x80 | (i & 0x7F));   // no NUL, high bits set
  for (size_t start = 0; start < 4; ++start)
    for (size_t nul = 0; nul < 20; ++nul)
      {
        Arena s = a;
        char const *p = reinterpret_cast<char const *>(s.bytes + 64 + start);
        s.bytes[64 + start + nul] = 0;
        s.bytes[64 + start + nul + 1] = 0x01;   // a byte below 0x80 right behind
        for (size_t b = 64; b < 64 + start; ++b)
          s.bytes[b] = 0;                        // NULs before the start, in its word
        for (kx_umword_t max = 0; max < 24; ++max)
          {
            SCOPED_TRACE(testing::Message() << "start " << start << " nul " << nul
                                            << " max " << max);
            ASSERT_EQ(scan_length(p, max), max < nul ? max : nul);
          }
        ASSERT_EQ(scan_length(p, ~kx_umword_t{0}), nul);
      }
}

TEST(BlockOps, CountsEveryByteByKind)
{
  Arena a;
  Block_op_stats const before = block_op_stats;

  block_copy(a.bytes, a.bytes + 300, 200);
  block_copy(a.bytes + 8, a.bytes + 8, 40);    // onto itself: still asked for
  block_clear(a.bytes + 1, 77);
  block_fill(a.bytes + 2, 0x55, 500);
  block_fill(a.bytes + 2, 0x55, 0);

  EXPECT_EQ(block_op_stats.copied - before.copied, 240u);
  EXPECT_EQ(block_op_stats.cleared - before.cleared, 77u);
  EXPECT_EQ(block_op_stats.filled - before.filled, 500u);
}

}
