/**
 * \brief  The demo payloads' console: the board's UART, polled.
 *
 * The build names it (DEMO_UART_BASE; DEMO_UART_16550 with DEMO_UART_SHIFT
 * for a 16550 with 32-bit registers 1 << DEMO_UART_SHIFT bytes apart,
 * otherwise a PL011); without a board, the QEMU virt PL011.
 *
 * Standard output and input of picolibc end here (stdio.c). Output sends
 * "\r" before every "\n"; nothing is buffered.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef DEMO_UART_BASE
#define DEMO_UART_BASE 0x09000000
#endif

enum { Demo_uart_base = DEMO_UART_BASE };

/// PL011: program 115200 8N1 (23990400 Hz reference clock) unless the UART
/// is already enabled for transmit and receive, as the loader leaves it.
/// 16550: nothing (the loader or the firmware set the line up).
void demo_console_init(void);

/// One byte, waiting while the transmit FIFO is full; "\n" goes out as "\r\n".
void demo_console_putc(char c);

/// One byte from the receiver, waiting until one arrives.
int demo_console_getc(void);

#ifdef __cplusplus
}
#endif
