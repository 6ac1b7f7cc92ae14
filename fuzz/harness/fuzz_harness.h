/**
 * \brief  Common harness of the fuzz targets over the host build of the
 *         loader core.
 *
 * Every target defines LLVMFuzzerTestOneInput(). It is linked either with
 * libFuzzer (clang, -fsanitize=fuzzer) or with the replay driver
 * (replay_main.cc), which feeds it the files of a corpus, so that the
 * default GCC build runs the same code over the seeds and the regression
 * inputs.
 *
 * What counts as a finding: a sanitizer report, a crash, a hang, and an
 * internal consistency check (kx_assert) that a target has not declared as
 * the expected reaction to bad input. What does not: a controlled stop of
 * the boot through panic() -- the host's reset hook brings control back to
 * the entry of the input (Fuzz::guarded()).
 *
 * Memory at physical addresses (module data, ELF files, device trees, RAM)
 * lives in Fuzz::Phys_window mappings at their real addresses, below
 * 0x7fff8000 (AddressSanitizer's low application range on x86-64). Input
 * bytes placed into a window are fenced: everything in the window outside
 * them is poisoned, so a read one byte past the input is reported.
 */
#pragma once

#include <primeload/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <setjmp.h>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size);

namespace Fuzz {

/**
 * Run f() until it returns (true) or the loader's fatal path ends in the
 * reset hook (false). The jump back skips the frames in between: no object
 * with a destructor may live there, which holds for the loader core.
 * Guards do not nest.
 */
template <typename F>
bool guarded(F &&f);

/// Once per process: standard output goes to /dev/null unless the
/// environment has PRIMELOAD_FUZZ_VERBOSE=1 (for reproducing a finding).
void init_process();

/**
 * Declare an internal consistency check (its expression text, exactly as
 * printed by kx_assert) as an expected reaction to bad input for this
 * target: it then ends the input like a panic. Any other failed check is a
 * finding and aborts.
 */
void expect_assertion(char const *expr);

/// Read little-endian values from the input; missing bytes read as 0.
struct Reader
{
  uint8_t const *data;
  size_t size;
  size_t pos = 0;

  uint8_t u8() { return pos < size ? data[pos++] : 0; }
  uint16_t u16() { uint16_t v = u8(); return static_cast<uint16_t>(v | u8() << 8); }
  uint32_t u32() { uint32_t v = u16(); return v | uint32_t{u16()} << 16; }
  /// Copy n bytes (zero-filled past the end of the input).
  void bytes(void *dst, size_t n)
  {
    size_t have = pos < size ? (size - pos < n ? size - pos : n) : 0;
    memcpy(dst, data + pos, have);
    memset(static_cast<uint8_t *>(dst) + have, 0, n - have);
    pos += have;
  }
  uint8_t const *rest() const { return data + (pos < size ? pos : size); }
  size_t rest_size() const { return pos < size ? size - pos : 0; }
};

/**
 * Anonymous memory mapped once at [base, base + size) and kept for the life
 * of the process.
 */
class Phys_window
{
public:
  Phys_window(kx_umword_t base, kx_umword_t size);

  kx_umword_t base() const { return _base; }
  kx_umword_t size() const { return _size; }
  kx_umword_t end() const { return _base + _size; }   ///< exclusive

  bool holds(kx_umword_t addr, size_t len) const
  { return addr >= _base && addr <= end() && len <= end() - addr; }

  /// Copy len bytes to addr and poison the rest of the window; what an
  /// earlier input left there is cleared first (code built without the
  /// sanitizer, libfdt, would read it unnoticed). Returns false (and places
  /// nothing) when they do not fit.
  bool place(kx_umword_t addr, void const *src, size_t len);

  /// Make the whole window accessible again, contents unchanged.
  void unpoison();
  /// Make the whole window accessible and zero.
  void clear();

private:
  kx_umword_t _base, _size;
  kx_umword_t _dirty_begin = 0, _dirty_end = 0;   ///< last place()
};

/* ------------------------------------------------------------------ */

namespace Detail {
/// Install the reset hook that jumps to target; disarm() removes it.
void arm(jmp_buf *target);
void disarm();
}

}

template <typename F>
bool Fuzz::guarded(F &&f)
{
  jmp_buf target;
  Detail::arm(&target);
  if (setjmp(target) != 0)
    {
      Detail::disarm();
      return false;
    }
  f();
  Detail::disarm();
  return true;
}
