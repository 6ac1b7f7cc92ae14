/**
 * \brief  Host stand-in of the architecture's reset entry.
 *
 * The platform's reboot() runs as on the target (tests see its firmware
 * call in the fake registers); instead of waiting forever afterwards, the
 * runtime's host reset (the reset hook that tests install) takes over.
 */
#include <primeload/platform_arm.h>
#include <primeload/libc_support.h>

void reboot_arch()
{
  if (Platform_base::platform)
    Platform_base::platform->reboot();

  reboot();
}
