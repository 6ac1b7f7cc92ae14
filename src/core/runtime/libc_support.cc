/**
 * \brief  Runtime support: console path, fatal-error path, static
 *         constructors and the back end of the stream library.
 *
 * Everything printed by the loader reaches the console UART through
 * console_write(): the target's write() is a thin wrapper around it (as are
 * getchar(), exit() and _exit() around console_getchar() and kx_exit()).
 * The host build keeps the host's libc (printf goes to the host's standard
 * output) and runs this same code; the fatal path ends in reboot_arch(),
 * which on the host calls the reset hook that tests install
 * (src/arch/host/reboot.cc) instead of resetting a machine.
 */
#include <primeload/libc_support.h>

#include <kx/iostream.h>
#include <kx/uart.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <primeload/platform_arm.h>

namespace {

/// The console; null: output is dropped and there is no key input.
Kx::Uart *stdio_uart;

/// Stream output shares the console path with printf (it bypasses the
/// standard output buffer, though).
class PrimeloadIOBackend : public Kx::IOBackend
{
public:
  PrimeloadIOBackend() { int_mode = 10; }

private:
  void write(char const *str, kx_umword_t len) override
  { console_write(1, str, len); }
};

/// Plain storage: no static constructor touches it; iostream_init() builds
/// the back end in place.
alignas(PrimeloadIOBackend) unsigned char _iob[sizeof(PrimeloadIOBackend)];
int _initialized;

}

void set_stdio_uart(Kx::Uart *u) { stdio_uart = u; }
Kx::Uart *uart() { return stdio_uart; }

int console_write(int fd, const void *buf, size_t count)
{
  if (!stdio_uart)
    return static_cast<int>(count);

  if (fd != 1 && fd != 2)
    {
      errno = EBADF;
      return -1;
    }

  // CR before every LF: the bytes up to a line end go to the driver as
  // they stand in the caller's buffer, the line end as "\r\n". The driver
  // waits for the UART to drain once per call, not once per byte.
  char const *s = static_cast<char const *>(buf);
  char const *const end = s + count;
  while (s < end)
    {
      char const *nl = static_cast<char const *>(memchr(s, '\n', end - s));
      char const *const stop = nl ? nl : end;
      if (stop > s)
        stdio_uart->write(s, stop - s, true);
      if (!nl)
        break;
      stdio_uart->write("\r\n", 2, true);
      s = nl + 1;
    }

  return static_cast<int>(count);
}

int console_getchar()
{
  if (!stdio_uart)
    return -1;

  int c;
  while ((c = stdio_uart->get_char(false)) == -1)
    ;
  return c;
}

void reboot()
{
  reboot_arch();
}

void kx_exit(int)
{
  puts("\n\e[1mKey press reboots...\e[m");
  console_getchar();
  puts("Rebooting.\n");
  reboot();
}

void panic(const char *fmt, ...)
{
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
  printf("%s:%d: %s: Assertion `%s' failed.\n", file, line,
         function ? function : "?function?", assertion);
  panic("Assertion");
}

void call_ctors(Ctor_func const *start, Ctor_func const *end)
{
  for (Ctor_func const *f = start; f < end; ++f)
    if (*f)
      (*f)();
}


void Kx::iostream_init()
{
  if (_initialized)
    return;

  _initialized = 1;
  IOBackend *iob = new (_iob) PrimeloadIOBackend();
  new (&cerr) BasicOStream(iob);
  new (&cout) BasicOStream(iob);
}
