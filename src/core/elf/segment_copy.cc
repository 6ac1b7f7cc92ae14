/**
 * \brief  The copy of a program segment's file bytes when both ends are
 *         8-byte aligned.
 *
 * No copy loop of its own: the bytes go through the loader's block copy
 * (block_copy(), src/core/mem/block_ops.cc), which moves whole blocks of
 * 128 bytes at a time on the target and counts what it copied.
 */

#include <primeload/block_ops.h>
#include <primeload/exec.h>

void
memcpy_aligned(void *dst_aligned, void const *src_aligned, kx_umword_t size)
{
  block_copy(dst_aligned, src_aligned, size);
}
