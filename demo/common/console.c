/*
 * The stdio streams of picolibc on the payloads' console (uart.c).
 */
#include <stdio.h>

#include <demo/console.h>

static int stream_put(char c, FILE *f)
{
  (void)f;
  demo_console_putc(c);
  return (unsigned char)c;
}

static int stream_get(FILE *f)
{
  (void)f;
  return demo_console_getc();
}

static FILE console_stream = FDEV_SETUP_STREAM(stream_put, stream_get, NULL, _FDEV_SETUP_RW);

FILE *const stdin = &console_stream;
FILE *const stdout = &console_stream;
FILE *const stderr = &console_stream;
