/*
 * Demo pivot0: says where it runs and returns to the kernel.
 *
 * No C library and no data holding addresses: the position-independent
 * build must run unrelocated at any address, so everything here is reached
 * PC-relative and the console UART is a constant (demo/console.h).
 */
#include <stdint.h>

#include <demo/console.h>

namespace {

#ifdef DEMO_UART_16550
// 16550: wait for THRE in LSR, then THR.
enum : uint32_t { Uart_status = 5 << DEMO_UART_SHIFT, Uart_data = 0,
                  Tx_busy = 1u << 5, Tx_busy_when = 0 };
#else
// PL011: wait while TXFF in FR, then DR.
enum : uint32_t { Uart_status = 0x18, Uart_data = 0,
                  Tx_busy = 1u << 5, Tx_busy_when = Tx_busy };
#endif

void putc(char c)
{
  auto *const status = reinterpret_cast<volatile uint32_t *>(uint32_t{Demo_uart_base} + Uart_status);
  auto *const data = reinterpret_cast<volatile uint32_t *>(uint32_t{Demo_uart_base} + Uart_data);
  if (c == '\n')
    putc('\r');
  while ((*status & Tx_busy) == Tx_busy_when)
    ;
  *data = static_cast<uint8_t>(c);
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
