/**
 * \brief  Bulk copies and fills of the loader, with a count of their bytes.
 *
 * The few large memory operations of a boot go through these: the module
 * moves and the rest of their last page, the program segments, the device
 * tree moved below the loader, the frame buffer cleared, the free RAM
 * preset. The head and tail bytes, the direction of an overlapping copy and
 * the word steps are common code (src/core/mem/block_ops.cc); the bulk in
 * between goes in blocks of 128 bytes through a step of the build: the
 * floating-point registers on ARM (src/arch/arm/block_ops.cc), a plain word
 * loop on the host, so host tests run the same logic as the loader.
 *
 * block_op_stats counts the bytes handed to each kind of operation since
 * reset. It lives in the loader's uninitialised data, so that it reads 0
 * until the first operation, and stays readable in memory after the kernel
 * has been entered.
 */
#pragma once

#include <primeload/types.h>

struct Block_op_stats
{
  kx_uint64_t copied;   ///< bytes copied by block_copy()
  kx_uint64_t cleared;  ///< bytes set to 0 by block_clear()
  kx_uint64_t filled;   ///< bytes set by block_fill()
};

extern Block_op_stats block_op_stats;

/// Copy size bytes from src to dst. The two ranges may overlap.
void block_copy(void *dst, void const *src, kx_umword_t size);

/// Set size bytes from dst on to 0.
void block_clear(void *dst, kx_umword_t size);

/// Set size bytes from dst on to val.
void block_fill(void *dst, kx_uint8_t val, kx_umword_t size);

/// The copy and the fill without the count: what the target build's
/// memcpy, memmove and memset run on (src/arch/arm/block_ops.cc), so that
/// every copy of the loader, small or large, goes in words and blocks.
void move_bytes(void *dst, void const *src, kx_umword_t size);
void set_bytes(void *dst, kx_uint8_t val, kx_umword_t size);

/// The bytes before the first NUL of s, at most max: what the target
/// build's strlen and strnlen run on (src/arch/arm/block_ops.cc). Whole
/// aligned words as long as max leaves room for one, the first of them
/// read from the word boundary below s (an aligned word never crosses a
/// page or a device boundary), then bytes: nothing at or beyond s + max is
/// read.
kx_umword_t scan_length(char const *s, kx_umword_t max);

/// Print the counts as one progress line:
/// "  Block operations: copied N cleared N filled N bytes".
void block_op_stats_print();

/**
 * The block step behind the operations, one per build. Each handles whole
 * blocks of Block_bytes bytes between word-aligned addresses and advances
 * its pointers past them; blocks is never 0. The copy upwards reads and
 * writes in ascending order (safe for dst below src), the copy downwards
 * starts one past the end of both ranges and goes down (safe for dst above
 * src). The fill writes pattern, a byte repeated four times.
 */
enum : kx_umword_t { Block_bytes = 128 };

void arch_copy_blocks_up(kx_uint32_t *&dst, kx_uint32_t const *&src, kx_umword_t blocks);
void arch_copy_blocks_down(kx_uint32_t *&dst, kx_uint32_t const *&src, kx_umword_t blocks);
void arch_set_blocks(kx_uint32_t *&dst, kx_uint32_t pattern, kx_umword_t blocks);
