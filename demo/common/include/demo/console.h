/**
 * \brief  The demo payloads' console: a UART, polled.
 *
 * Which UART: the board's (its description names the payloads' console:
 * DEMO_UART_VARIANT, DEMO_UART_BASE, DEMO_UART_SHIFT from the build) until
 * demo_console_use() names another. The demo kernel takes the one its
 * options page describes (the UART the loader used) and hands that record
 * to pivot0 and the root task, so every payload prints where the loader
 * printed, whichever UART the device tree chose.
 *
 * The UART kinds are those of the options page's UART record (variant):
 * 0 a PL011, 2 a 16550 with 32-bit registers 1 << shift bytes apart, 3 an
 * i.MX UART. Standard output and input of picolibc end here (console.c).
 * Output sends "\r" before every "\n"; nothing is buffered.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef DEMO_UART_BASE            /* without a board: QEMU virt's PL011 */
#define DEMO_UART_BASE 0x09000000
#define DEMO_UART_VARIANT 0
#define DEMO_UART_SHIFT 0
#endif

enum
{
  Demo_uart_pl011 = 0,
  Demo_uart_16550_mmio32 = 2,
  Demo_uart_imx = 3,
};

/// The board's console for the payloads (the build's).
enum
{
  Demo_uart_base = DEMO_UART_BASE,
  Demo_uart_variant = DEMO_UART_VARIANT,
  Demo_uart_shift = DEMO_UART_SHIFT,
};

/// Can the payloads drive a UART of this variant (with this shift)?
int demo_console_known(unsigned variant, unsigned shift);

/// Print on this UART from now on; 0, and no change, when it is not one
/// the payloads drive or its base does not fit 32 bits.
int demo_console_use(unsigned variant, uint64_t base, unsigned shift);

/// The options page's UART record (28 bytes, packed: variant at 0,
/// reg_shift at 18, access_type at 19, base_address at 20) at rec, as
/// demo_console_use(); null or a record the payloads cannot use: 0.
int demo_console_use_record(void const *rec);

/// The UART in use.
unsigned demo_console_variant(void);
uint32_t demo_console_base(void);
unsigned demo_console_shift(void);

/// PL011 not yet enabled for transmit and receive: program 115200 8N1
/// (23990400 Hz reference clock). Other kinds: nothing (the loader or the
/// firmware set the line up).
void demo_console_init(void);

/// One byte, waiting while the transmitter is full; "\n" goes out as "\r\n".
void demo_console_putc(char c);

/// One byte from the receiver, waiting until one arrives.
int demo_console_getc(void);

#ifdef __cplusplus
}
#endif
