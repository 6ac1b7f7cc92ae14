/*
 * \brief  The standard streams of the target's C library.
 *
 * Standard output is line-buffered (256 bytes) in front of the console;
 * standard error is unbuffered; standard input reads keys from the console. Defined
 * in C: the library's C++ declarations of stdin/stdout/stderr do not allow a
 * C++ definition.
 */
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

/* The console's key input, whether there is a console, and the way of a
 * whole line to it (syscalls.cc). */
int (getchar)(void);
int console_present(void);
void console_line(char *line, size_t len);

/* Standard output: the library's stream, then the line it is building. A
 * line goes to the console whole at its "\n", which is not stored: the
 * console puts the line end in the two bytes kept free behind the text. A
 * line that fills the buffer goes out as it is, and the rest follows. */
enum { Out_size = 256 };

struct out_stream
{
  FILE file;
  char *pos;
  char buf[Out_size + 2];
};

static int out_flush(FILE *f);
static int out_put(char c, FILE *f);

static struct out_stream out = {
  FDEV_SETUP_STREAM(out_put, NULL, out_flush, _FDEV_SETUP_WRITE), out.buf, { 0 }
};

static int out_flush(FILE *f)
{
  struct out_stream *o = (struct out_stream *)f;
  unsigned n = (unsigned)(o->pos - o->buf);
  if (n)
    {
      o->pos = o->buf;
      write(1, o->buf, n);
    }
  return 0;
}

/* The line at its end (the put callback's result: the library looks only at
 * its sign). */
static __attribute__((noinline)) int out_line(FILE *f)
{
  struct out_stream *o = (struct out_stream *)f;
  char *const end = o->pos;
  o->pos = o->buf;
  console_line(o->buf, (size_t)(end - o->buf));
  return 0;
}

static int out_put(char c, FILE *f)
{
  struct out_stream *o = (struct out_stream *)f;
  if (c == '\n')
    return out_line(f);
  char *p = o->pos;
  *p++ = c;
  o->pos = p;
  if (p != o->buf + Out_size)
    return 0;
  return out_flush(f);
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
static FILE stderr_file = FDEV_SETUP_STREAM(err_put, NULL, NULL, _FDEV_SETUP_WRITE);

FILE *const stdin = &stdin_file;
FILE *const stdout = &out.file;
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
