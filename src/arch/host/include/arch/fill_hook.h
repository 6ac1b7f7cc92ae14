/**
 * \brief  The host build's bulk fills: a hook a host program may install.
 *
 * The block step of the host build (src/arch/host/block_ops.cc) offers
 * every run of whole blocks it is to fill to this hook first. A program
 * whose memory is simulated (the dry run) may fill a long run in its own
 * way, without touching each page; the loader's code above the step stays
 * the same. Without a hook, or when the hook declines, the step fills the
 * run word by word.
 */
#pragma once

#include <primeload/types.h>

/// Fill bytes bytes (a multiple of 4) from dst on with the 32-bit pattern
/// and return true, or leave them and return false.
typedef bool (*Fill_hook)(kx_uint32_t *dst, kx_uint32_t pattern, kx_umword_t bytes);
void set_fill_hook(Fill_hook hook);
