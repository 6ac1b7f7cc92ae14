/*
 * \brief  A few instructions of UART output for assembly code that runs
 *         before the C runtime (the exception report of vectors.S).
 *
 * The board says which UART its console is and where, in its board.conf:
 *
 *   BOARD_UART_KIND    pl011, 16550 or imx
 *   BOARD_UART_BASE    the register base
 *   BOARD_UART_SHIFT   16550 only: registers 1 << shift bytes apart
 *                      (0: byte accesses; 2: 32-bit accesses)
 *
 * which reach this file through the generated <board_facts.h> as
 * PRIMELOAD_BOARD_UART_KIND_PL011, _16550 or _IMX, PRIMELOAD_BOARD_UART_BASE
 * and PRIMELOAD_BOARD_UART_SHIFT. The UART is used as the firmware (or the
 * loader's own driver) left it: nothing is set up here. Every wait for room
 * in the transmitter is bounded, so a dead UART costs time, never a hang.
 * The macro uses the local labels 1 and 2: a caller's own loop around it
 * needs labels of another name.
 */
#pragma once

#include <board_facts.h>

#define PRIMELOAD_EARLY_UART_BASE PRIMELOAD_BOARD_UART_BASE
#define PRIMELOAD_EARLY_UART_REG_SHIFT PRIMELOAD_BOARD_UART_SHIFT

/* Polls of the status register per character before it is sent anyway. */
#define EARLY_UART_POLLS 0xffff

#if defined(PRIMELOAD_BOARD_UART_KIND_PL011)
/* PL011: FR at 0x18, TXFF (bit 5) while the FIFO is full; DR at 0. */
.macro	early_uart_putc rc, rbase, rcnt, rt
	movw	\rbase, #:lower16:PRIMELOAD_EARLY_UART_BASE
	movt	\rbase, #:upper16:PRIMELOAD_EARLY_UART_BASE
	movw	\rcnt, #EARLY_UART_POLLS
1:	ldr	\rt, [\rbase, #0x18]
	tst	\rt, #0x20
	beq	2f
	subs	\rcnt, \rcnt, #1
	bne	1b
2:	str	\rc, [\rbase]
.endm

#elif defined(PRIMELOAD_BOARD_UART_KIND_16550)
/* 16550: LSR (register 5) has THRE (bit 5) when THR (register 0) takes a
   byte. Registers 1 << shift bytes apart, 32-bit accesses from shift 2 on. */
#define EARLY_UART_LSR (5 << PRIMELOAD_EARLY_UART_REG_SHIFT)
.macro	early_uart_putc rc, rbase, rcnt, rt
	movw	\rbase, #:lower16:PRIMELOAD_EARLY_UART_BASE
	movt	\rbase, #:upper16:PRIMELOAD_EARLY_UART_BASE
	movw	\rcnt, #EARLY_UART_POLLS
#if PRIMELOAD_EARLY_UART_REG_SHIFT >= 2
1:	ldr	\rt, [\rbase, #EARLY_UART_LSR]
#else
1:	ldrb	\rt, [\rbase, #EARLY_UART_LSR]
#endif
	tst	\rt, #0x20
	bne	2f
	subs	\rcnt, \rcnt, #1
	bne	1b
#if PRIMELOAD_EARLY_UART_REG_SHIFT >= 2
2:	str	\rc, [\rbase]
#else
2:	strb	\rc, [\rbase]
#endif
.endm

#elif defined(PRIMELOAD_BOARD_UART_KIND_IMX)
/* i.MX UART: USR1 (0x94) has TRDY (bit 13) when UTXD (0x40) takes a byte. */
.macro	early_uart_putc rc, rbase, rcnt, rt
	movw	\rbase, #:lower16:PRIMELOAD_EARLY_UART_BASE
	movt	\rbase, #:upper16:PRIMELOAD_EARLY_UART_BASE
	movw	\rcnt, #EARLY_UART_POLLS
1:	ldr	\rt, [\rbase, #0x94]
	tst	\rt, #0x2000
	bne	2f
	subs	\rcnt, \rcnt, #1
	bne	1b
2:	str	\rc, [\rbase, #0x40]
.endm

#else
#error "the board names no early UART kind (BOARD_UART_KIND pl011, 16550 or imx in its board.conf)"
#endif
