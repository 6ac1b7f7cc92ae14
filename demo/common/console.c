/*
 * The board's console UART, polled (a PL011, or a 16550 with 32-bit
 * registers), and the stdio streams of picolibc on top.
 */
#include <stdio.h>

#include <demo/console.h>

static inline volatile uint32_t *reg(unsigned offset)
{
  return (volatile uint32_t *)(Demo_uart_base + offset);
}

#ifdef DEMO_UART_16550

/* 16550 register numbers, times the stride, and line status bits. */
enum
{
  Uart_rbr = 0 << DEMO_UART_SHIFT,
  Uart_thr = 0 << DEMO_UART_SHIFT,
  Uart_lsr = 5 << DEMO_UART_SHIFT,

  Lsr_dr   = 1u << 0,
  Lsr_thre = 1u << 5,
};

/* The loader (or the firmware) has set the line up. */
void demo_console_init(void) {}

static void raw_putc(char c)
{
  while (!(*reg(Uart_lsr) & Lsr_thre))
    ;
  *reg(Uart_thr) = (uint8_t)c;
}

int demo_console_getc(void)
{
  while (!(*reg(Uart_lsr) & Lsr_dr))
    ;
  return (int)(*reg(Uart_rbr) & 0xff);
}

#else

enum
{
  Uart_dr   = 0x00,
  Uart_fr   = 0x18,
  Uart_ibrd = 0x24,
  Uart_fbrd = 0x28,
  Uart_lcrh = 0x2c,
  Uart_cr   = 0x30,
  Uart_imsc = 0x38,

  Fr_rxfe = 1u << 4,
  Fr_txff = 1u << 5,

  Lcrh_fen  = 1u << 4,
  Lcrh_wlen8 = 3u << 5,

  Cr_uarten = 1u << 0,
  Cr_txe    = 1u << 8,
  Cr_rxe    = 1u << 9,
};

void demo_console_init(void)
{
  uint32_t const on = Cr_uarten | Cr_txe | Cr_rxe;
  if ((*reg(Uart_cr) & on) == on)
    return;

  /* 23990400 / (16 * 115200) = 13.0156: IBRD 13, FBRD round(0.0156 * 64) = 1 */
  *reg(Uart_cr) = 0;
  *reg(Uart_imsc) = 0;
  *reg(Uart_ibrd) = 13;
  *reg(Uart_fbrd) = 1;
  *reg(Uart_lcrh) = Lcrh_wlen8 | Lcrh_fen;
  *reg(Uart_cr) = on;
}

static void raw_putc(char c)
{
  while (*reg(Uart_fr) & Fr_txff)
    ;
  *reg(Uart_dr) = (uint8_t)c;
}

int demo_console_getc(void)
{
  while (*reg(Uart_fr) & Fr_rxfe)
    ;
  return (int)(*reg(Uart_dr) & 0xff);
}

#endif

void demo_console_putc(char c)
{
  if (c == '\n')
    raw_putc('\r');
  raw_putc(c);
}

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
