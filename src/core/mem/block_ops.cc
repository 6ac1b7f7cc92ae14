/**
 * \brief  Bulk copies and fills: accounting, alignment and direction.
 *
 * Bytes up to the first word boundary, then whole blocks through the
 * build's block step, then words, then bytes. A copy whose two ends cannot
 * both be word-aligned at once goes byte by byte.
 *
 * On the target these loops are memcpy, memmove, memset, strlen and strnlen
 * themselves: the compiler must not turn a byte loop back into a call of
 * one of them.
 */
#include <primeload/block_ops.h>

#include <stdio.h>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif

Block_op_stats block_op_stats;

namespace {

/// A word that may alias anything: the operations see plain bytes.
typedef kx_uint32_t __attribute__((__may_alias__)) Word;

inline bool word_aligned(void const *p)
{ return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

/// Four words from s to d, all read before any is written, so that it holds
/// for ranges that overlap in either direction.
inline void copy_four_words(unsigned char *d, unsigned char const *s)
{
  Word const *sw = reinterpret_cast<Word const *>(s);
  Word const w0 = sw[0], w1 = sw[1], w2 = sw[2], w3 = sw[3];
  Word *dw = reinterpret_cast<Word *>(d);
  dw[0] = w0;
  dw[1] = w1;
  dw[2] = w2;
  dw[3] = w3;
}

void
move_up(unsigned char *d, unsigned char const *s, kx_umword_t size)
{
  for (; size && !word_aligned(d); --size)
    *d++ = *s++;

  if (kx_umword_t blocks = size / Block_bytes)
    {
      kx_uint32_t *dw = reinterpret_cast<kx_uint32_t *>(d);
      kx_uint32_t const *sw = reinterpret_cast<kx_uint32_t const *>(s);
      arch_copy_blocks_up(dw, sw, blocks);
      d = reinterpret_cast<unsigned char *>(dw);
      s = reinterpret_cast<unsigned char const *>(sw);
      size %= Block_bytes;
    }

  for (; size >= 16; size -= 16, d += 16, s += 16)
    copy_four_words(d, s);

  for (; size >= 4; size -= 4, d += 4, s += 4)
    *reinterpret_cast<Word *>(d) = *reinterpret_cast<Word const *>(s);

  for (; size; --size)
    *d++ = *s++;
}

/// d and s point one past the end of both ranges.
void
move_down(unsigned char *d, unsigned char const *s, kx_umword_t size)
{
  for (; size && !word_aligned(d); --size)
    *--d = *--s;

  if (kx_umword_t blocks = size / Block_bytes)
    {
      kx_uint32_t *dw = reinterpret_cast<kx_uint32_t *>(d);
      kx_uint32_t const *sw = reinterpret_cast<kx_uint32_t const *>(s);
      arch_copy_blocks_down(dw, sw, blocks);
      d = reinterpret_cast<unsigned char *>(dw);
      s = reinterpret_cast<unsigned char const *>(sw);
      size %= Block_bytes;
    }

  for (; size >= 16; size -= 16)
    {
      d -= 16;
      s -= 16;
      copy_four_words(d, s);
    }

  for (; size >= 4; size -= 4)
    {
      d -= 4;
      s -= 4;
      *reinterpret_cast<Word *>(d) = *reinterpret_cast<Word const *>(s);
    }

  for (; size; --size)
    *--d = *--s;
}

}

void
move_bytes(void *dst, void const *src, kx_umword_t size)
{
  uintptr_t const d = reinterpret_cast<uintptr_t>(dst);
  uintptr_t const s = reinterpret_cast<uintptr_t>(src);
  if (d == s || size == 0)
    return;

  unsigned char *db = static_cast<unsigned char *>(dst);
  unsigned char const *sb = static_cast<unsigned char const *>(src);
  // Downwards only where an upward copy would overwrite source bytes that
  // it has not read yet.
  bool const down = d > s && d - s < size;

  if ((d ^ s) & 3)
    {
      if (down)
        for (db += size, sb += size; size; --size)
          *--db = *--sb;
      else
        for (; size; --size)
          *db++ = *sb++;
      return;
    }

  if (down)
    move_down(db + size, sb + size, size);
  else
    move_up(db, sb, size);
}

void
set_bytes(void *dst, kx_uint8_t val, kx_umword_t size)
{
  unsigned char *d = static_cast<unsigned char *>(dst);
  for (; size && !word_aligned(d); --size)
    *d++ = val;

  kx_uint32_t const pattern = val * 0x01010101U;
  if (kx_umword_t blocks = size / Block_bytes)
    {
      kx_uint32_t *dw = reinterpret_cast<kx_uint32_t *>(d);
      arch_set_blocks(dw, pattern, blocks);
      d = reinterpret_cast<unsigned char *>(dw);
      size %= Block_bytes;
    }

  for (; size >= 4; size -= 4, d += 4)
    *reinterpret_cast<Word *>(d) = pattern;

  for (; size; --size)
    *d++ = val;
}

namespace {

/// The bytes of w that are 0 have their top bit set in the result; the
/// lowest set bit is exact (bits above it may be set by a borrow).
inline kx_uint32_t nul_bytes(kx_uint32_t w)
{ return (w - 0x01010101U) & ~w & 0x80808080U; }

/// Which byte of a word (in memory order) the lowest bit of nul_bytes()
/// marks: the loader is little-endian, memory order is significance order.
inline kx_umword_t first_nul(kx_uint32_t nuls)
{
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bytes in significance order");
  return static_cast<kx_umword_t>(__builtin_ctz(nuls)) >> 3;
}

}

kx_umword_t
scan_length(char const *s, kx_umword_t max)
{
  kx_umword_t n = 0;
  kx_umword_t const off = reinterpret_cast<uintptr_t>(s) & 3;
  if (off && max >= 4 - off)
    {
      // The aligned word that holds s, its bytes before s read as 0xff.
      kx_uint32_t const w = *reinterpret_cast<Word const *>(s - off)
                            | ((1U << (8 * off)) - 1);
      if (kx_uint32_t const z = nul_bytes(w))
        return first_nul(z) - off;
      n = 4 - off;
    }

  if (!off || n)
    for (; max - n >= 4; n += 4)
      if (kx_uint32_t const z = nul_bytes(*reinterpret_cast<Word const *>(s + n)))
        return n + first_nul(z);

  for (; n < max && s[n]; ++n)
    ;
  return n;
}

void
block_copy(void *dst, void const *src, kx_umword_t size)
{
  block_op_stats.copied += size;
  move_bytes(dst, src, size);
}

void
block_clear(void *dst, kx_umword_t size)
{
  block_op_stats.cleared += size;
  set_bytes(dst, 0, size);
}

void
block_fill(void *dst, kx_uint8_t val, kx_umword_t size)
{
  block_op_stats.filled += size;
  set_bytes(dst, val, size);
}

void
block_op_stats_print()
{
  printf("  Block operations: copied %llu cleared %llu filled %llu bytes\n",
         static_cast<unsigned long long>(block_op_stats.copied),
         static_cast<unsigned long long>(block_op_stats.cleared),
         static_cast<unsigned long long>(block_op_stats.filled));
}
