/**
 * \brief  Basic types of the loader core.
 *
 * The machine word is 32 bits on the target and in the host build alike, so
 * that wrap-around in address arithmetic behaves the same in host tests.
 * Print machine words with "%lx"/"%lu" through a cast to unsigned long, and
 * 64-bit values with "%llx" through a cast to unsigned long long.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

// kx_ptr() and kx_addr(): the one place where a physical address becomes a
// pointer (identity on the target, a window of simulated RAM on the host).
#include <arch/phys.h>

typedef uint8_t  kx_uint8_t;
typedef uint16_t kx_uint16_t;
typedef uint32_t kx_uint32_t;
typedef uint64_t kx_uint64_t;
typedef int16_t  kx_int16_t;
typedef int32_t  kx_int32_t;
typedef int64_t  kx_int64_t;

/// Machine word: addresses and sizes as the loader sees them (32-bit).
typedef uint32_t kx_umword_t;
typedef int32_t  kx_mword_t;

/// Physical address as stored in region bounds and shared records (64-bit).
typedef uint64_t kx_paddr_t;

/// The page: the unit in which the loader takes, moves and frees memory.
enum : kx_umword_t { Kx_page_shift = 12, Kx_page_mask = (1U << Kx_page_shift) - 1 };

/// v rounded up to the next page boundary, in v's own width (a machine word
/// wraps to 0 above the last page).
template <typename T>
constexpr T kx_page_round_up(T v)
{ return (v + Kx_page_mask) & ~T{Kx_page_mask}; }
