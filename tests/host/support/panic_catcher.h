/**
 * \brief  Checking the loader's fatal path in host tests.
 *
 *   EXPECT_PANIC(load_elf(bad_image), "ELF: bad magic");
 *
 * runs the statement with standard output captured and a reset hook that
 * brings control back here when the fatal path ends (panic, kx_assert, or
 * kx_exit). It fails unless the statement ends in the fatal path, and unless
 * the captured output contains the expected text. catch_panic() gives the
 * whole output for exact comparisons, output_of() the output of a statement
 * that must not end there.
 *
 * The fatal path waits for a key on the console UART: with no console set
 * (the default) it goes on at once; a test that sets a Fake_uart must
 * script a key for it.
 *
 * Standard output must not already be captured (captures do not nest).
 * The return jumps over the frames between the statement and the reset, so
 * objects with destructors in those frames are not destroyed; a test should
 * keep its fixtures outside the statement.
 */
#pragma once

#include <gtest/gtest.h>
#include <setjmp.h>
#include <string>

#include <primeload/libc_support.h>
#include <arch/reset_hook.h>

namespace Panic_catcher {

struct Result
{
  bool panicked = false;
  std::string output;
};

/// The jump target of the reset hook while a catch is active.
extern jmp_buf *active;

void reset_hook();

/// Install the reset hook and capture standard output; undone by finish().
void start(jmp_buf *target);
/// Stop capturing, remove the hook, return the output.
std::string finish();

}

/// Run f() until it returns or the fatal path resets the machine.
template <typename F>
Panic_catcher::Result catch_panic(F &&f)
{
  Panic_catcher::Result r;
  jmp_buf target;
  Panic_catcher::start(&target);
  if (setjmp(target) == 0)
    {
      f();
      r.panicked = false;
    }
  else
    r.panicked = true;
  r.output = Panic_catcher::finish();
  return r;
}

/// The output of f(), which must not end in the fatal path.
template <typename F>
std::string output_of(F &&f)
{
  Panic_catcher::Result r = catch_panic(f);
  EXPECT_FALSE(r.panicked) << r.output;
  return r.output;
}

#define EXPECT_PANIC(statement, expected_text)                              \
  do {                                                                      \
    Panic_catcher::Result pc_result_ = catch_panic([&] { statement; });     \
    EXPECT_TRUE(pc_result_.panicked)                                        \
      << "expected a panic from: " #statement "\noutput:\n"                 \
      << pc_result_.output;                                                 \
    EXPECT_NE(pc_result_.output.find(expected_text), std::string::npos)     \
      << "expected text: " << (expected_text)                               \
      << "\noutput:\n" << pc_result_.output;                                \
  } while (0)
