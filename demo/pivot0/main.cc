/*
 * Demo pivot0: says where it runs and returns to the kernel.
 *
 * No C library and no data holding addresses: the position-independent
 * build must run unrelocated at any address, so everything here is reached
 * PC-relative. The console is the kernel's (its options page's UART
 * record, the fourth argument), else the board's (demo/console.h).
 */
#include <stdint.h>

#include <demo/console.h>

namespace {

void putc(char c)
{ demo_console_putc(c); }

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

extern "C" void pivot0_main(uint32_t kip, uint32_t mbi, uint32_t pc, void const *console)
{
  demo_console_use_record(console);
  puts("PIVOT0: running at ");
  puthex(pc & ~1u);
  puts("\nPIVOT0: kip=");
  puthex(kip);
  puts(" mbi=");
  puthex(mbi);
  puts("\nPIVOT0: returning\n");
}
