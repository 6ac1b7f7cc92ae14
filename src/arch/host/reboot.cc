/**
 * \brief  Host stand-in of the architecture's reset entry.
 *
 * The platform's reboot() runs as on the target (tests see its firmware
 * call in the fake registers); where the target would wait for the reset,
 * the reset hook that tests install takes over.
 */
#include <arch/reset_hook.h>

#include <primeload/fatal.h>
#include <primeload/platform_base.h>

#include <stdio.h>
#include <stdlib.h>

namespace {
Reset_hook reset_hook;
}

void set_reset_hook(Reset_hook hook) { reset_hook = hook; }

void reboot_arch()
{
  if (Platform_base::platform)
    Platform_base::platform->reboot();

  fflush(stdout);
  if (reset_hook)
    reset_hook();
  // No hook, or one that came back: nothing to return to.
  abort();
}
