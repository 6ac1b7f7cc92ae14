/**
 * \brief  Block copy between 8-byte aligned addresses.
 *
 * Kept on its own so that a platform can put a tuned variant (FPU register
 * blocks, say) in its place.
 */

#include <primeload/exec.h>

namespace {

/// A 64-bit word that may alias anything: segments are plain bytes.
typedef kx_uint64_t __attribute__((__may_alias__)) Word;

}

void
memcpy_aligned(void *dst_aligned, void const *src_aligned, kx_umword_t size)
{
  Word *d = static_cast<Word *>(dst_aligned);
  Word const *s = static_cast<Word const *>(src_aligned);
  kx_umword_t words = size / 8;

  // Eight words a step, all loads before the stores.
  for (kx_umword_t blocks = words / 8; blocks; --blocks, d += 8, s += 8)
    {
      Word w0 = s[0], w1 = s[1], w2 = s[2], w3 = s[3];
      Word w4 = s[4], w5 = s[5], w6 = s[6], w7 = s[7];
      d[0] = w0; d[1] = w1; d[2] = w2; d[3] = w3;
      d[4] = w4; d[5] = w5; d[6] = w6; d[7] = w7;
    }

  for (kx_umword_t rest = words % 8; rest; --rest)
    *d++ = *s++;

  unsigned char *db = reinterpret_cast<unsigned char *>(d);
  unsigned char const *sb = reinterpret_cast<unsigned char const *>(s);
  for (kx_umword_t rest = size % 8; rest; --rest)
    *db++ = *sb++;
}
