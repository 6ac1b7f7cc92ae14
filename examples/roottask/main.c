/*
 * A root task of one's own: it prints every entry of the boot information
 * record, read through the offsets docs/payloads.md gives, on the console
 * the kernel options page describes, and returns to the kernel.
 *
 * Nothing of the loader is included: every layout is the document's, every
 * field read a byte at a time (little-endian), so no alignment is assumed.
 *
 *   EXAMPLE kip addr=0x<8> platform="<name>" user_ptr=0x<8>
 *   EXAMPLE record addr=0x<8> flags=0x<x> mods_addr=0x<8> mods_count=<dec>
 *   EXAMPLE module <i> kind=<dec> start=0x<8> end=0x<8> cmdline="<text>"|none
 *   EXAMPLE done | EXAMPLE FAIL <what>
 */
#include <stdint.h>

/* --- little-endian fields at physical addresses (the MMU is off) --- */

static uint32_t u8_at(uint32_t a) { return *(volatile uint8_t const *)a; }
static uint32_t u32_at(uint32_t a)
{ return u8_at(a) | u8_at(a + 1) << 8 | u8_at(a + 2) << 16 | u8_at(a + 3) << 24; }
static uint64_t u64_at(uint32_t a) { return u32_at(a) | (uint64_t)u32_at(a + 4) << 32; }

/* The KIP (docs/payloads.md, "The kernel info page"). */
enum { Kip_magic = 0x4BE6784B, Kip_user_ptr = 224, Kip_platform_name = 240 };

/* The boot information record: a 48-byte header, then 32-byte entries. */
enum
{
  Mbi_flags = 0, Mbi_mods_addr = 16, Mbi_mods_count = 24, Mbi_header_size = 48,
  Mod_flags = 0, Mod_start = 8, Mod_end = 16, Mod_cmdline = 24, Mod_entry_size = 32,
};

/* The options page's console record: variant, reg_shift, base_address. */
enum { Uart_variant = 0, Uart_reg_shift = 18, Uart_base_address = 20 };

/* --- console: transmit only, polled --- */

static uint32_t uart_base, uart_shift, uart_variant;

static void putc_raw(char c)
{
  volatile uint8_t *const b = (volatile uint8_t *)uart_base;
  switch (uart_variant)
    {
    case 0:   /* PL011: wait while FR.TXFF, then DR */
      while (*(volatile uint32_t *)(b + 0x18) & (1u << 5))
        ;
      *(volatile uint32_t *)b = (uint8_t)c;
      break;
    case 1:   /* 16550, byte registers: wait for LSR.THRE, then THR */
      while (!(b[5u << uart_shift] & (1u << 5)))
        ;
      b[0] = (uint8_t)c;
      break;
    case 2:   /* 16550, 32-bit registers */
      while (!(*(volatile uint32_t *)(b + (5u << uart_shift)) & (1u << 5)))
        ;
      *(volatile uint32_t *)b = (uint8_t)c;
      break;
    case 3:   /* i.MX: wait for USR1.TRDY, then UTXD */
      while (!(*(volatile uint32_t *)(b + 0x94) & (1u << 13)))
        ;
      *(volatile uint32_t *)(b + 0x40) = (uint8_t)c;
      break;
    }
}

static void put(char c)
{
  if (c == '\n')
    putc_raw('\r');
  putc_raw(c);
}

static void puts_(char const *s) { while (*s) put(*s++); }

static void hex(uint64_t v, int digits)
{
  while (digits < 16 && (v >> (4 * digits)))
    ++digits;                               /* never cut a value */
  while (digits--)
    put("0123456789abcdef"[(v >> (4 * digits)) & 0xf]);
}

static void dec(uint32_t v)
{
  char buf[10];
  int n = 0;
  do
    buf[n++] = (char)('0' + v % 10);
  while (v /= 10);
  while (n)
    put(buf[--n]);
}

/* A text in double quotes: '"' and '\' escaped, other bytes outside
   0x20-0x7e as \xNN; at most max bytes. */
static void quoted(uint32_t a, uint32_t max)
{
  put('"');
  for (uint32_t i = 0; i < max; ++i)
    {
      uint32_t c = u8_at(a + i);
      if (!c)
        break;
      if (c == '"' || c == '\\')
        {
          put('\\');
          put((char)c);
        }
      else if (c < 0x20 || c > 0x7e)
        {
          puts_("\\x");
          hex(c, 2);
        }
      else
        put((char)c);
    }
  put('"');
}

void example_main(uint32_t kip, uint32_t mbi, uint32_t uart)
{
  if (!uart)
    return;                                 /* nowhere to print */
  uart_variant = u8_at(uart + Uart_variant);
  uart_shift = u8_at(uart + Uart_reg_shift);
  uart_base = (uint32_t)u64_at(uart + Uart_base_address);

  if (!kip || u32_at(kip) != Kip_magic)
    {
      puts_("EXAMPLE FAIL no KIP\n");
      return;
    }
  puts_("EXAMPLE kip addr=0x");
  hex(kip, 8);
  puts_(" platform=");
  quoted(kip + Kip_platform_name, 16);
  puts_(" user_ptr=0x");
  hex(u32_at(kip + Kip_user_ptr), 8);
  put('\n');

  /* The record is the KIP's user_ptr; the demo kernel passes it in r1 too. */
  if (mbi != u32_at(kip + Kip_user_ptr) || !mbi)
    {
      puts_("EXAMPLE FAIL r1 is not the KIP's user_ptr\n");
      return;
    }

  uint64_t const mods = u64_at(mbi + Mbi_mods_addr);
  uint32_t const count = u32_at(mbi + Mbi_mods_count);
  puts_("EXAMPLE record addr=0x");
  hex(mbi, 8);
  puts_(" flags=0x");
  hex(u64_at(mbi + Mbi_flags), 1);
  puts_(" mods_addr=0x");
  hex(mods, 8);
  puts_(" mods_count=");
  dec(count);
  put('\n');
  if (mods != mbi + Mbi_header_size)
    {
      puts_("EXAMPLE FAIL the entries do not follow the header\n");
      return;
    }

  for (uint32_t i = 0; i < count; ++i)
    {
      uint32_t const e = (uint32_t)mods + i * Mod_entry_size;
      uint64_t const cmdline = u64_at(e + Mod_cmdline);
      puts_("EXAMPLE module ");
      dec(i);
      puts_(" kind=");
      dec((uint32_t)u64_at(e + Mod_flags));
      puts_(" start=0x");
      hex(u64_at(e + Mod_start), 8);
      puts_(" end=0x");
      hex(u64_at(e + Mod_end), 8);
      puts_(" cmdline=");
      if (cmdline)
        quoted((uint32_t)cmdline, 4096);
      else
        puts_("none");
      put('\n');
    }
  puts_("EXAMPLE done\n");
}
