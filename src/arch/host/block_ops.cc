/**
 * \brief  The block step of the bulk copies and fills on the host: plain
 *         word loops over Block_bytes bytes a turn.
 */
#include <primeload/block_ops.h>

#include <arch/fill_hook.h>

namespace {
/// A word that may alias anything: the operations see plain bytes.
typedef kx_uint32_t __attribute__((__may_alias__)) Word;
enum : kx_umword_t { Block_words = Block_bytes / 4 };
Fill_hook fill_hook;
}

void set_fill_hook(Fill_hook hook) { fill_hook = hook; }

void
arch_copy_blocks_up(kx_uint32_t *&dst, kx_uint32_t const *&src, kx_umword_t blocks)
{
  Word *d = dst;
  Word const *s = src;
  for (kx_umword_t n = blocks * Block_words; n; --n)
    *d++ = *s++;
  dst = d;
  src = s;
}

void
arch_copy_blocks_down(kx_uint32_t *&dst, kx_uint32_t const *&src, kx_umword_t blocks)
{
  Word *d = dst;
  Word const *s = src;
  for (kx_umword_t n = blocks * Block_words; n; --n)
    *--d = *--s;
  dst = d;
  src = s;
}

void
arch_set_blocks(kx_uint32_t *&dst, kx_uint32_t pattern, kx_umword_t blocks)
{
  if (fill_hook && fill_hook(dst, pattern, blocks * Block_bytes))
    {
      dst += blocks * Block_words;
      return;
    }
  Word *d = dst;
  for (kx_umword_t n = blocks * Block_words; n; --n)
    *d++ = pattern;
  dst = d;
}
