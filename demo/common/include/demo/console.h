/**
 * \brief  The demo payloads' console: the QEMU virt PL011, polled.
 *
 * Standard output and input of picolibc end here (stdio.c). Output sends
 * "\r" before every "\n"; nothing is buffered.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { Demo_pl011_base = 0x09000000 };

/// Program 115200 8N1 (23990400 Hz reference clock) unless the UART is
/// already enabled for transmit and receive, as the loader leaves it.
void demo_console_init(void);

/// One byte, waiting while the transmit FIFO is full; "\n" goes out as "\r\n".
void demo_console_putc(char c);

/// One byte from the receiver, waiting until one arrives.
int demo_console_getc(void);

#ifdef __cplusplus
}
#endif
