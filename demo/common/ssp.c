/*
 * Stack protector support for the Debian armhf libraries (libfdt, libmd are
 * built with -fstack-protector-strong). Defined here so that the C
 * library's version, which needs a constructor and _exit, stays out.
 */
#include <stdint.h>

#include <demo/console.h>

uintptr_t __stack_chk_guard = 0x5d3a7c91;

__attribute__((noreturn)) void __stack_chk_fail(void)
{
  char const *s = "DEMO stack smashing detected\n";
  while (*s)
    demo_console_putc(*s++);
  for (;;)
    __asm__ volatile ("wfi");
}
