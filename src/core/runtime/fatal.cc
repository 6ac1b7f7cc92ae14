/**
 * \brief  The fatal path: the message, "Key press reboots...", one key,
 *         then the architecture's reset (reboot_arch()).
 *
 * Every stop of the boot ends here; a quiet console (-quiet) prints the
 * fatal path whole from its first line.
 */
#include <primeload/fatal.h>
#include <primeload/libc_support.h>

#include <stdarg.h>
#include <stdio.h>

void reboot()
{
  reboot_arch();
}

void kx_exit(int)
{
  console_fatal();
  puts("\n\e[1mKey press reboots...\e[m");
  console_getchar();
  puts("Rebooting.\n");
  reboot();
}

void panic(const char *fmt, ...)
{
  console_fatal();
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  putchar('\n');
  kx_exit(1);
}

void kx_assert_fail(const char *assertion, const char *file, int line,
                    const char *function)
{
  console_fatal();
  printf("%s:%d: %s: Assertion `%s' failed.\n", file, line,
         function ? function : "?function?", assertion);
  panic("Assertion");
}
