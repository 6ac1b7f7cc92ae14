/**
 * \brief  The console path and the back end of the stream library.
 *
 * Everything printed by the loader reaches the console UART through
 * console_write(): the target's write() is a thin wrapper around it (as are
 * getchar(), exit() and _exit() around console_getchar() and kx_exit()).
 * The host build keeps the host's libc (printf goes to the host's standard
 * output) and runs this same code; the fatal path ends in reboot_arch(),
 * which on the host calls the reset hook that tests install
 * (src/arch/host/reboot.cc) instead of resetting a machine. The fatal path
 * is runtime/fatal.cc, the static constructors runtime/ctors.cc.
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

/// The beginnings (after leading blanks) of the lines a quiet boot shows.
struct Quiet_line { char const *text; unsigned len; };
#define QUIET_LINE(s) { s, sizeof(s) - 1 }
Quiet_line const Quiet_lines[] = {
  QUIET_LINE("Kx Primeloader"), QUIET_LINE("Build:"),
  QUIET_LINE("...no key input available."), QUIET_LINE("...going on."),
  QUIET_LINE("WARNING:"), QUIET_LINE("Warning:"), QUIET_LINE("DT:"), QUIET_LINE("DT["),
  QUIET_LINE("Dropping"), QUIET_LINE("Limiting"),
};
#undef QUIET_LINE

/// "-quiet": which lines reach the UART. A line is judged once by its
/// first characters; a line head split across writes waits in head until
/// they decide.
struct Quiet_filter
{
  enum State { Off, Undecided, Pass, Drop };
  State state = Off;
  char head[32];
  unsigned len = 0;

  /// Pass or Drop for a line that begins with the n characters at p
  /// (complete: that is the whole line), or Undecided while more
  /// characters could still decide.
  static State judge(char const *p, unsigned n, bool complete)
  {
    unsigned b = 0;
    while (b < n && p[b] == ' ')
      ++b;
    bool const more = !complete && n < sizeof(head);
    if (b == n)
      return more ? Undecided : Pass;   // an empty line, or blanks so far
    unsigned const have = n - b;
    bool could = false;
    for (Quiet_line const &q : Quiet_lines)
      if (q.text[0] == p[b])
        {
          unsigned const m = have < q.len ? have : q.len;
          if (!memcmp(p + b, q.text, m))
            {
              if (m == q.len)
                return Pass;
              could = true;
            }
        }
    return could && more ? Undecided : Drop;
  }
};

Quiet_filter quiet;

/// count bytes to the UART, CR before every LF: the bytes up to a line end
/// go to the driver as they stand in the caller's buffer, the line end as
/// "\r\n". The driver waits for the UART to drain once per call, not once
/// per byte.
void send(char const *s, size_t count)
{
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
}

/// The same through the "-quiet" filter.
void send_quiet(char const *s, size_t count)
{
  Quiet_filter &q = quiet;
  char const *const end = s + count;
  while (s < end)
    {
      char const *const nl = static_cast<char const *>(memchr(s, '\n', end - s));
      char const *const stop = nl ? nl + 1 : end;   // the rest of this line here
      if (q.state == Quiet_filter::Undecided && q.len)
        {
          // A head kept back: judged with what follows, and sent first.
          unsigned const room = sizeof(q.head) - q.len;
          unsigned const take = static_cast<unsigned>(stop - s) < room ? static_cast<unsigned>(stop - s) : room;
          memcpy(q.head + q.len, s, take);
          q.len += take;
          s += take;
          bool const whole = nl && s == stop;
          Quiet_filter::State const j = Quiet_filter::judge(q.head, q.len - whole, whole);
          if (j == Quiet_filter::Undecided)
            continue;
          if (j == Quiet_filter::Pass)
            send(q.head, q.len);
          q.len = 0;
          q.state = whole ? Quiet_filter::Undecided : j;
          continue;
        }
      if (q.state == Quiet_filter::Undecided)
        {
          Quiet_filter::State const j
            = Quiet_filter::judge(s, static_cast<unsigned>(stop - s) - (nl != nullptr), nl);
          if (j == Quiet_filter::Undecided)
            {
              // Too little of the line to tell (it goes on in a later write).
              memcpy(q.head, s, stop - s);
              q.len = static_cast<unsigned>(stop - s);
              return;
            }
          q.state = j;
        }

      if (q.state == Quiet_filter::Pass)
        send(s, stop - s);
      if (nl)
        q.state = Quiet_filter::Undecided;
      s = stop;
    }
}

}

void set_stdio_uart(Kx::Uart *u) { stdio_uart = u; }
Kx::Uart *uart() { return stdio_uart; }

void set_console_quiet(bool on)
{
  quiet.state = on ? Quiet_filter::Undecided : Quiet_filter::Off;
  quiet.len = 0;
}

void console_fatal()
{
  // What a quiet line kept back so far belongs to the line now printed.
  if (quiet.state == Quiet_filter::Undecided && quiet.len && stdio_uart)
    send(quiet.head, quiet.len);
  set_console_quiet(false);
}

int console_write(int fd, const void *buf, size_t count)
{
  if (!stdio_uart)
    return static_cast<int>(count);

  if (fd != 1 && fd != 2)
    {
      errno = EBADF;
      return -1;
    }

  if (quiet.state == Quiet_filter::Off)
    send(static_cast<char const *>(buf), count);
  else
    send_quiet(static_cast<char const *>(buf), count);
  return static_cast<int>(count);
}

void console_write_line(char *line, size_t len)
{
  if (!stdio_uart)
    return;

  if (quiet.state == Quiet_filter::Off)
    {
      line[len] = '\r';
      line[len + 1] = '\n';
      stdio_uart->write(line, len + 2, true);
    }
  else
    {
      line[len] = '\n';
      send_quiet(line, len + 1);
    }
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

void Kx::iostream_init()
{
  if (_initialized)
    return;

  _initialized = 1;
  IOBackend *iob = new (_iob) PrimeloadIOBackend();
  new (&cerr) BasicOStream(iob);
  new (&cout) BasicOStream(iob);
}
