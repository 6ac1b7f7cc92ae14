/*
 * Demo pivot0: says where it runs and returns to the kernel.
 *
 * No C library and no data holding addresses: the position-independent
 * build must run unrelocated at any address, so everything here is reached
 * PC-relative and the PL011 is a constant.
 */
#include <stdint.h>

namespace {

enum : uint32_t { Pl011_base = 0x09000000, Uart_fr = 0x18, Fr_txff = 1u << 5 };

void putc(char c)
{
  auto *const fr = reinterpret_cast<volatile uint32_t *>(Pl011_base + Uart_fr);
  auto *const dr = reinterpret_cast<volatile uint32_t *>(Pl011_base);
  if (c == '\n')
    putc('\r');
  while (*fr & Fr_txff)
    ;
  *dr = static_cast<uint8_t>(c);
}

void puts(char const *s)
{
  while (*s)
    putc(*s++);
}

void puthex(uint32_t v)
{
  puts("0x");
  for (int shift = 28; shift >= 0; shift -= 4)
    putc("0123456789abcdef"[(v >> shift) & 0xf]);
}

}

extern "C" void pivot0_main(uint32_t kip, uint32_t mbi, uint32_t pc)
{
  puts("PIVOT0: running at ");
  puthex(pc & ~1u);
  puts("\nPIVOT0: kip=");
  puthex(kip);
  puts(" mbi=");
  puthex(mbi);
  puts("\nPIVOT0: returning\n");
}
