/**
 * \brief  The boot sequence.
 *
 * One function, in a fixed order: later steps rely on what earlier ones
 * recorded. Every failure ends in panic(); a missing platform ends in a
 * wait for good (there is nothing to reset the machine with).
 */
#include <primeload/startup.h>

#include <primeload/koptions.h>
#include <primeload/libc_support.h>
#include <primeload/options.h>
#include <primeload/platform_base.h>

#include <arch/cpu.h>

#include <stdio.h>

Boot_args boot_args;
char const builtin_cmdline[] = "";
kx_umword_t _mod_addr = 0x41100000;

void startup(char const *cmdline)
{
  if (!cmdline || !*cmdline)
    cmdline = builtin_cmdline;

  if (check_arg(cmdline, "-noserial"))
    {
      set_stdio_uart(nullptr);
      kuart_flags |= Kx_kernel_options::F_noserial;
    }

  Platform_base *plat = Platform_base::platform;
  if (!plat)
    {
      printf("No platform found, hangup.");
      Cpu::halt();
    }

  if (check_arg(cmdline, "-wait"))
    {
      puts("\nKx Primeloader is waiting for key input to continue...");
      // The console's key input (getchar() of the target is the same call).
      if (console_getchar() == -1)
        puts("   ...no key input available.");
      else
        puts("    ...going on.");
    }

  puts("\nKx Primeloader");
  printf("  Build: #%s %s, %s\n", primeload_build_number, primeload_build_date,
         primeload_build_compiler);

  panic("startup: device tree set-up not built yet");
}
