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

/// A machine-word address as a pointer. In the host build simulated RAM is
/// mapped at the real physical addresses, so the same cast works there.
template <typename T = void>
inline T *kx_ptr(kx_umword_t addr)
{ return reinterpret_cast<T *>(static_cast<uintptr_t>(addr)); }

/// A pointer as a machine-word address (the low 32 bits).
inline kx_umword_t kx_addr(const volatile void *p)
{ return static_cast<kx_umword_t>(reinterpret_cast<uintptr_t>(p)); }
