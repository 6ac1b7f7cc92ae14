/*
 * The payloads' console UART, polled: a PL011, a 16550 with 32-bit
 * registers or an i.MX UART. No C library (pivot0 has none), no pointer in
 * data (pivot0 and the root task run it unrelocated).
 */

#include <demo/console.h>

/* No pointer in here: the position-independent root task prints through it
   before its relocations are applied. */
static struct
{
  uint32_t base;
  uint8_t variant, shift;
} console = { Demo_uart_base, Demo_uart_variant, Demo_uart_shift };

static inline volatile uint32_t *reg(unsigned offset)
{
  return (volatile uint32_t *)(console.base + offset);
}

/* PL011 registers and bits. */
enum
{
  Pl011_dr   = 0x00,
  Pl011_fr   = 0x18,
  Pl011_ibrd = 0x24,
  Pl011_fbrd = 0x28,
  Pl011_lcrh = 0x2c,
  Pl011_cr   = 0x30,
  Pl011_imsc = 0x38,

  Fr_rxfe = 1u << 4,
  Fr_txff = 1u << 5,

  Lcrh_fen   = 1u << 4,
  Lcrh_wlen8 = 3u << 5,

  Cr_uarten = 1u << 0,
  Cr_txe    = 1u << 8,
  Cr_rxe    = 1u << 9,
};

/* 16550 register numbers (times the stride) and line status bits. */
enum
{
  Uart_rbr = 0,
  Uart_thr = 0,
  Uart_lsr = 5,

  Lsr_dr   = 1u << 0,
  Lsr_thre = 1u << 5,
};

/* i.MX UART registers and bits. */
enum
{
  Imx_urxd = 0x00,
  Imx_utxd = 0x40,
  Imx_usr1 = 0x94,
  Imx_usr2 = 0x98,

  Usr1_trdy = 1u << 13,
  Usr2_rdr  = 1u << 0,
};

int demo_console_known(unsigned variant, unsigned shift)
{
  switch (variant)
    {
    case Demo_uart_pl011:
    case Demo_uart_imx:
      return shift == 0;
    case Demo_uart_16550_mmio32:
      return shift >= 2 && shift <= 4;
    default:
      return 0;
    }
}

int demo_console_use(unsigned variant, uint64_t base, unsigned shift)
{
  if (!demo_console_known(variant, shift) || !base || base >> 32)
    return 0;
  console.base = (uint32_t)base;
  console.variant = (uint8_t)variant;
  console.shift = (uint8_t)shift;
  return 1;
}

int demo_console_use_record(void const *rec)
{
  if (!rec)
    return 0;
  /* Byte by byte: the record's fields are unaligned, and with the MMU off
     an unaligned load faults. */
  unsigned char const *r = (unsigned char const *)rec;
  uint64_t base = 0;
  for (int i = 7; i >= 0; --i)
    base = base << 8 | r[20 + i];
  if (r[19] != 2)                       /* Uart_type_mmio */
    return 0;
  return demo_console_use(r[0], base, r[18]);
}

unsigned demo_console_variant(void) { return console.variant; }
uint32_t demo_console_base(void) { return console.base; }
unsigned demo_console_shift(void) { return console.shift; }

void demo_console_init(void)
{
  if (console.variant != Demo_uart_pl011)
    return;

  uint32_t const on = Cr_uarten | Cr_txe | Cr_rxe;
  if ((*reg(Pl011_cr) & on) == on)
    return;

  /* 23990400 / (16 * 115200) = 13.0156: IBRD 13, FBRD round(0.0156 * 64) = 1 */
  *reg(Pl011_cr) = 0;
  *reg(Pl011_imsc) = 0;
  *reg(Pl011_ibrd) = 13;
  *reg(Pl011_fbrd) = 1;
  *reg(Pl011_lcrh) = Lcrh_wlen8 | Lcrh_fen;
  *reg(Pl011_cr) = on;
}

static void raw_putc(char c)
{
  switch (console.variant)
    {
    case Demo_uart_16550_mmio32:
      while (!(*reg(Uart_lsr << console.shift) & Lsr_thre))
        ;
      *reg(Uart_thr) = (uint8_t)c;
      break;
    case Demo_uart_imx:
      while (!(*reg(Imx_usr1) & Usr1_trdy))
        ;
      *reg(Imx_utxd) = (uint8_t)c;
      break;
    default:
      while (*reg(Pl011_fr) & Fr_txff)
        ;
      *reg(Pl011_dr) = (uint8_t)c;
      break;
    }
}

int demo_console_getc(void)
{
  switch (console.variant)
    {
    case Demo_uart_16550_mmio32:
      while (!(*reg(Uart_lsr << console.shift) & Lsr_dr))
        ;
      return (int)(*reg(Uart_rbr) & 0xff);
    case Demo_uart_imx:
      while (!(*reg(Imx_usr2) & Usr2_rdr))
        ;
      return (int)(*reg(Imx_urxd) & 0xff);
    default:
      while (*reg(Pl011_fr) & Fr_rxfe)
        ;
      return (int)(*reg(Pl011_dr) & 0xff);
    }
}

void demo_console_putc(char c)
{
  if (c == '\n')
    raw_putc('\r');
  raw_putc(c);
}

