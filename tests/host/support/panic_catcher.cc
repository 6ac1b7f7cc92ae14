/*
 * Brackets a statement between start() and finish(); the hook leaves by longjmp, so finish() must
 * run on that path too.
 */
#include "panic_catcher.h"

#include <cstdio>

namespace Panic_catcher {

jmp_buf *active;

void reset_hook()
{
  if (!active)
    {
      fprintf(stderr, "reset hook called with no catch active\n");
      abort();
    }
  longjmp(*active, 1);
}

void start(jmp_buf *target)
{
  // Text buffered before the capture would otherwise land in it.
  fflush(stdout);
  active = target;
  set_reset_hook(reset_hook);
  testing::internal::CaptureStdout();
}

std::string finish()
{
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  set_reset_hook(nullptr);
  active = nullptr;
  return out;
}

}
