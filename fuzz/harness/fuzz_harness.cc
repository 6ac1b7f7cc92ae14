/**
 * \brief  Common harness of the fuzz targets: the guard around one input,
 *         internal checks, quiet standard output, fenced physical windows.
 */
#include "fuzz_harness.h"

#include <primeload/libc_support.h>
#include <arch/reset_hook.h>

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Returns control from the loader's fatal path to the input that caused it, and separates expected
// assertion failures from findings. arm() stores the jump target and installs reset_hook(), which
// uses that target once. Failed assertions enter through the wrapper, which passes declared ones
// to the real handler and aborts on the others. Phys_window maps memory at fixed addresses and
// uses AddressSanitizer poisoning to fence each placed input.
jmp_buf *active;

void reset_hook()
{
  if (!active)
    {
      // The fatal path ran outside of an input: a bug in the target.
      fprintf(stderr, "fuzz: the loader's fatal path ran with no input active\n");
      abort();
    }
  jmp_buf *t = active;
  // Cleared before the jump, so that a later reset with no new arm() reaches the abort above
  // instead of jumping into a frame that may be gone.
  active = nullptr;
  longjmp(*t, 1);
}

enum { Max_expected = 16 };
// Holds the callers' pointers, not copies, so the strings must stay valid as long as checks can
// fail.
char const *expected[Max_expected];
unsigned num_expected;

bool is_expected(char const *expr)
{
  for (unsigned i = 0; i < num_expected; ++i)
    if (!strcmp(expected[i], expr))
      return true;
  return false;
}

}

void Fuzz::Detail::arm(jmp_buf *target)
{
  active = target;
  set_reset_hook(reset_hook);
}

void Fuzz::Detail::disarm()
{
  active = nullptr;
  set_reset_hook(nullptr);
}

void Fuzz::init_process()
{
  static bool done;
  if (done)
    return;
  done = true;

  char const *v = getenv("PRIMELOAD_FUZZ_VERBOSE");
  if (!(v && *v == '1'))
    if (!freopen("/dev/null", "w", stdout))
      {
        perror("fuzz: /dev/null");
        abort();
      }
}

void Fuzz::expect_assertion(char const *expr)
{
  // Declaring the same text again for each input therefore takes up no further slot.
  if (is_expected(expr))
    return;
  if (num_expected == Max_expected)
    {
      fprintf(stderr, "fuzz: too many expected assertions\n");
      abort();
    }
  expected[num_expected++] = expr;
}

/*
 * Every failed kx_assert of the core reaches kx_assert_fail(); the fuzz
 * executables are linked with --wrap for it, so the check comes here first.
 */
extern "C" [[noreturn]] void
__real__Z14kx_assert_failPKcS0_iS0_(char const *, char const *, int, char const *);

extern "C" [[noreturn]] void
__wrap__Z14kx_assert_failPKcS0_iS0_(char const *assertion, char const *file,
                                     int line, char const *function)
{
  if (assertion && is_expected(assertion))
    __real__Z14kx_assert_failPKcS0_iS0_(assertion, file, line, function);

  fflush(stdout);
  fprintf(stderr, "fuzz: internal check failed: %s:%d: %s: Assertion `%s'\n",
          file, line, function ? function : "?", assertion ? assertion : "?");
  abort();
}

/* ------------------------------------------------------ physical windows */

Fuzz::Phys_window::Phys_window(kx_umword_t base, kx_umword_t size)
: _base(base), _size(size)
{
  void *want = kx_ptr(base);
  void *p = mmap(want, size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  // MAP_FIXED_NOREPLACE refuses to replace an existing mapping. Comparing with the wanted address
  // catches that failure and also a kernel that treats the address as a mere hint.
  if (p != want)
    {
      fprintf(stderr, "fuzz: cannot map %#x+%#x\n", base, size);
      abort();
    }
}

void Fuzz::Phys_window::unpoison()
{ ASAN_UNPOISON_MEMORY_REGION(kx_ptr(_base), _size); }

void Fuzz::Phys_window::clear()
{
  unpoison();
  memset(kx_ptr(_base), 0, _size);
}

bool Fuzz::Phys_window::place(kx_umword_t addr, void const *src, size_t len)
{
  if (!holds(addr, len))
    return false;

  // Must come before the clearing and the copy, which would otherwise touch bytes poisoned by the
  // previous call and be reported themselves.
  unpoison();
  if (_dirty_end > _dirty_begin)
    memset(kx_ptr(_dirty_begin), 0, _dirty_end - _dirty_begin);
  if (len)
    memcpy(kx_ptr(addr), src, len);
  _dirty_begin = addr;
  _dirty_end = addr + static_cast<kx_umword_t>(len);
  // Poisons what lies before the input, then what lies after it; either part may be empty.
  ASAN_POISON_MEMORY_REGION(kx_ptr(_base), addr - _base);
  kx_umword_t const e = addr + static_cast<kx_umword_t>(len);
  ASAN_POISON_MEMORY_REGION(kx_ptr(e), end() - e);
  return true;
}
