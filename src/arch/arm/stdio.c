/*
 * \brief  The standard streams of the target's C library.
 *
 * Standard output is line-buffered (256 bytes) in front of write(); standard
 * error is unbuffered; standard input reads keys from the console. Defined
 * in C: the library's C++ declarations of stdin/stdout/stderr do not allow a
 * C++ definition.
 */
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

/* The console's key input, and whether there is a console (syscalls.cc). */
int (getchar)(void);
int console_present(void);

static char out_buf[256];
static unsigned out_len;

static int out_flush(FILE *f)
{
  (void)f;
  if (out_len)
    {
      unsigned n = out_len;
      out_len = 0;
      write(1, out_buf, n);
    }
  return 0;
}

static int out_put(char c, FILE *f)
{
  out_buf[out_len++] = c;
  if (c == '\n' || out_len == sizeof(out_buf))
    out_flush(f);
  return (unsigned char)c;
}

static int err_put(char c, FILE *f)
{
  (void)f;
  write(2, &c, 1);
  return (unsigned char)c;
}

static int in_get(FILE *f)
{
  (void)f;
  int c = (getchar)();
  return c < 0 ? _FDEV_EOF : c;
}

static FILE stdin_file = FDEV_SETUP_STREAM(NULL, in_get, NULL, _FDEV_SETUP_READ);
static FILE stdout_file = FDEV_SETUP_STREAM(out_put, NULL, out_flush, _FDEV_SETUP_WRITE);
static FILE stderr_file = FDEV_SETUP_STREAM(err_put, NULL, NULL, _FDEV_SETUP_WRITE);

FILE *const stdin = &stdin_file;
FILE *const stdout = &stdout_file;
FILE *const stderr = &stderr_file;

/*
 * printf, puts and putchar (the compiler turns many a printf into one of
 * the other two) format nothing when there is no console ("-noserial"):
 * the bytes would be dropped anyway. They report the whole length as
 * written, as write() does without a console, where they can tell it.
 */
int printf(const char *fmt, ...)
{
  if (!console_present())
    return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(stdout, fmt, ap);
  va_end(ap);
  return n;
}

int puts(const char *s)
{
  if (!console_present())
    return 0;
  if (fputs(s, stdout) < 0)
    return EOF;
  return putc('\n', stdout) == EOF ? EOF : 0;
}

int (putchar)(int c)
{
  if (!console_present())
    return (unsigned char)c;
  return putc(c, stdout);
}
