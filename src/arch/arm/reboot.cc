/**
 * \brief  The architecture's reset entry, the end of the fatal path.
 */
#include <primeload/fatal.h>
#include <primeload/platform_base.h>

#include <arch/cpu.h>

void reboot_arch()
{
  if (Platform_base::platform)
    Platform_base::platform->reboot();

  // The firmware did not reset the machine, or there is no platform.
  Cpu::halt();
}
