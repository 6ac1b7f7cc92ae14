/*
 * \brief  The loader's own exception vectors: an abort or an undefined
 *         instruction while the loader runs is reported, never hung on.
 *
 * The entry code points the vector base of the mode it runs in at this
 * table first thing (VBAR; HVBAR as well when entered in HYP mode, where
 * HYP's own exceptions go), keeping the values it found, and points it
 * again at the moved copy once it runs at its link address. Interrupts stay
 * masked throughout the boot, so only faults ever arrive here.
 *
 * A fault prints one line on the board's console with the few instructions
 * of early_uart.h (no stack, no C runtime), such as
 *
 *   Exception: data abort at pc 0x40010254, address 0x41011ffc, status 0x00000008
 *
 * and, while the loader still runs from where it was loaded (the
 * self-relocation): for an abort while the entry code reads the image
 * trailer, that the image is damaged or cut (its end slot names what
 * cannot be read); for another abort at or above the link address (the
 * copy's first store there), that the machine may have no RAM there. Then
 * it stops: before the C runtime is up in an
 * endless wait with everything masked, afterwards through the fatal path
 * (key press, reset).
 *
 * Everything here is addressed relative to the program counter: the table
 * and its handlers work from the load address as well as from the link
 * address. The words that keep the entry values lie in this section too,
 * so that the self-relocation takes them along.
 *
 * Before the jump to the kernel the vector bases get their entry values
 * back (arm_restore_entry_vectors); HVBAR already when the loader leaves
 * HYP mode, since it cannot be written afterwards (arm_restore_entry_hvbar).
 */
#include "early_uart.h"

	.syntax	unified
	.arch	armv7-a
	.arch_extension virt
	.arm

	.equ	MODE_MASK,	0x1f
	.equ	MODE_HYP,	0x1a
	.equ	SCTLR_V,	1 << 13		@ high vectors: VBAR unused

	/* Kinds, in vector order. */
	.equ	EXC_UNDEF,	1
	.equ	EXC_PABT,	3
	.equ	EXC_DABT,	4

	.section .text.vectors, "ax", %progbits

	.balign	32
	.global	exception_vectors
	.type	exception_vectors, %function
exception_vectors:
	b	exc_reset			@ 0x00
	b	exc_undef			@ 0x04 undefined instruction
	b	exc_call			@ 0x08 SVC (HVC in HYP)
	b	exc_pabt			@ 0x0c prefetch abort
	b	exc_dabt			@ 0x10 data abort
	b	exc_trap			@ 0x14 HYP trap
	b	exc_irq				@ 0x18
	b	exc_fiq				@ 0x1c

exc_reset:	mov	r11, #0
		b	exc_report
exc_undef:	mov	r11, #EXC_UNDEF
		b	exc_report
exc_call:	mov	r11, #2
		b	exc_report
exc_pabt:	mov	r11, #EXC_PABT
		b	exc_report
exc_dabt:	mov	r11, #EXC_DABT
		b	exc_report
exc_trap:	mov	r11, #5
		b	exc_report
exc_irq:	mov	r11, #6
		b	exc_report
exc_fiq:	mov	r11, #7
		b	exc_report

/*
 * In: r11 = the kind (vector number). Never returns.
 * r4 = PC of the faulting instruction, r5 = fault address, r6 = status.
 */
exc_report:
	cpsid	aif
	mrs	r10, cpsr
	and	r10, r10, #MODE_MASK
	mov	r5, #0
	mov	r6, #0
	cmp	r10, #MODE_HYP
	bne	1f

	/* Taken in HYP mode: the return address is the instruction itself. */
	mrs	r4, elr_hyp
	mrc	p15, 4, r6, c5, c2, 0		@ HSR
	cmp	r11, #EXC_DABT
	mrceq	p15, 4, r5, c6, c0, 0		@ HDFAR
	cmp	r11, #EXC_PABT
	mrceq	p15, 4, r5, c6, c0, 2		@ HIFAR
	b	2f

	/* Taken to an abort or undefined mode: the banked lr, ahead by 8
	   for a data abort, by 4 (by 2 from Thumb code for an undefined
	   instruction) otherwise. */
1:	sub	r4, lr, #4
	cmp	r11, #EXC_DABT
	subeq	r4, lr, #8
	mrceq	p15, 0, r5, c6, c0, 0		@ DFAR
	mrceq	p15, 0, r6, c5, c0, 0		@ DFSR
	cmp	r11, #EXC_PABT
	mrceq	p15, 0, r5, c6, c0, 2		@ IFAR
	mrceq	p15, 0, r6, c5, c0, 1		@ IFSR
	cmp	r11, #EXC_UNDEF
	bne	2f
	mrs	r7, spsr
	tst	r7, #0x20			@ T
	subne	r4, lr, #2

2:	adrl	r0, msg_exception
	bl	early_puts
	adrl	r0, exc_names
	add	r0, r0, r11, lsl #5
	bl	early_puts
	adrl	r0, msg_at_pc
	bl	early_puts
	mov	r0, r4
	bl	early_puthex
	cmp	r11, #EXC_PABT
	cmpne	r11, #EXC_DABT
	bne	3f
	adrl	r0, msg_address
	bl	early_puts
	mov	r0, r5
	bl	early_puthex
	adrl	r0, msg_status
	bl	early_puts
	mov	r0, r6
	bl	early_puthex
3:	adrl	r0, msg_crlf
	bl	early_puts

	/* Still at the load address: the self-relocation. */
	adr	r7, exception_vectors
	movw	r8, #:lower16:exception_vectors
	movt	r8, #:upper16:exception_vectors
	cmp	r7, r8
	beq	4f
	cmp	r11, #EXC_PABT
	cmpne	r11, #EXC_DABT
	bne	halt
	/* The trailer read (crt0.S), as it runs at the load address. */
	sub	r10, r7, r8
	movw	r9, #:lower16:crt_trailer_read_start
	movt	r9, #:upper16:crt_trailer_read_start
	add	r9, r9, r10
	cmp	r4, r9
	blo	6f
	movw	r9, #:lower16:crt_trailer_read_end
	movt	r9, #:upper16:crt_trailer_read_end
	add	r9, r9, r10
	cmp	r4, r9
	bhs	6f
	adrl	r0, msg_cut_image
	bl	early_puts
	b	halt
6:	movw	r9, #:lower16:_start
	movt	r9, #:upper16:_start
	cmp	r5, r9
	blo	halt
	adrl	r0, msg_no_ram
	bl	early_puts
	mov	r0, r9
	bl	early_puthex
	adrl	r0, msg_no_ram_end
	bl	early_puts
	b	halt

	/* At the link address: the fatal path once the C runtime is up. */
4:	ldr	r0, exception_runtime_up
	cmp	r0, #0
	beq	halt
	movw	r0, #:lower16:crt0_stack_high
	movt	r0, #:upper16:crt0_stack_high
	mov	sp, r0
	bl	exception_fatal_path

halt:	cpsid	aif
5:	wfi
	b	5b

/* r0 = NUL-terminated string. Clobbers r0-r3, r8. */
early_puts:
	ldrb	r1, [r0], #1
	cmp	r1, #0
	bxeq	lr
	early_uart_putc r1, r2, r3, r8
	b	early_puts

/* r0 = value, as 8 lower-case hexadecimal digits. Clobbers r1-r3, r8, r12. */
early_puthex:
	mov	r12, #28
.Lhex_digit:
	lsr	r1, r0, r12
	and	r1, r1, #0xf
	cmp	r1, #10
	addlo	r1, r1, #'0'
	addhs	r1, r1, #('a' - 10)
	early_uart_putc r1, r2, r3, r8
	subs	r12, r12, #4
	bpl	.Lhex_digit
	bx	lr

/*
 * exception_vectors_install: keep the entry values of the vector bases and
 * point them at this table as it runs now (VBAR, SCTLR.V cleared; HVBAR in
 * HYP mode). Called by the boot CPU first thing in the CPU start-up code,
 * which it passes twice when it moves itself: the second time (the entry
 * values kept, and copied along) it only points them again.
 * exception_vectors_repoint: point them at this table again (after the
 * self-relocation, at the link address). Both keep r0-r3; clobber r4-r6.
 */
	.global	exception_vectors_install
exception_vectors_install:
	adr	r6, entry_vbar
	ldr	r4, [r6, #(installed - entry_vbar)]
	cmp	r4, #0
	bne	exception_vectors_repoint	@ the second pass, after the copy
	mov	r4, #1
	str	r4, [r6, #(installed - entry_vbar)]
	mrc	p15, 0, r4, c12, c0, 0		@ VBAR
	str	r4, [r6, #(entry_vbar - entry_vbar)]
	mrc	p15, 0, r4, c1, c0, 0		@ SCTLR
	and	r5, r4, #SCTLR_V
	str	r5, [r6, #(entry_sctlr_v - entry_vbar)]
	bic	r4, r4, #SCTLR_V
	mcr	p15, 0, r4, c1, c0, 0
	isb
	mrs	r4, cpsr
	and	r4, r4, #MODE_MASK
	cmp	r4, #MODE_HYP
	bne	exception_vectors_repoint
	mrc	p15, 4, r4, c12, c0, 0		@ HVBAR
	str	r4, [r6, #(entry_hvbar - entry_vbar)]
	mov	r4, #1
	str	r4, [r6, #(hvbar_ours - entry_vbar)]
	/* fall through */

	.global	exception_vectors_repoint
exception_vectors_repoint:
	adr	r4, exception_vectors
	mcr	p15, 0, r4, c12, c0, 0		@ VBAR
	ldr	r5, hvbar_ours
	cmp	r5, #0
	beq	1f
	/* (A branch, not a condition: a CPU without HYP mode never even
	   decodes the HVBAR access.) */
	mcr	p15, 4, r4, c12, c0, 0		@ HVBAR
1:	isb
	bx	lr

/*
 * void arm_restore_entry_hvbar(void): HVBAR := its entry value, if it was
 * changed. Call in HYP mode only, or after HVBAR was restored. Clobbers r0
 * and r1 only.
 * void arm_restore_entry_vectors(void): that, if still in HYP mode, and VBAR
 * and SCTLR.V as they were at entry. From here on a fault goes wherever the
 * firmware's vectors send it.
 */
	.global	arm_restore_entry_hvbar
	.type	arm_restore_entry_hvbar, %function
arm_restore_entry_hvbar:
	ldr	r0, hvbar_ours
	cmp	r0, #0
	bxeq	lr
	ldr	r0, entry_hvbar
	mcr	p15, 4, r0, c12, c0, 0		@ HVBAR
	isb
	adr	r1, hvbar_ours
	mov	r0, #0
	str	r0, [r1]
	bx	lr
	.size	arm_restore_entry_hvbar, . - arm_restore_entry_hvbar

	.global	arm_restore_entry_vectors
	.type	arm_restore_entry_vectors, %function
arm_restore_entry_vectors:
	mrs	r0, cpsr
	and	r0, r0, #MODE_MASK
	cmp	r0, #MODE_HYP
	mov	r2, lr
	bleq	arm_restore_entry_hvbar
	mov	lr, r2
	ldr	r0, entry_vbar
	mcr	p15, 0, r0, c12, c0, 0		@ VBAR
	mrc	p15, 0, r0, c1, c0, 0		@ SCTLR
	ldr	r1, entry_sctlr_v
	orr	r0, r0, r1
	mcr	p15, 0, r0, c1, c0, 0
	isb
	bx	lr
	.size	arm_restore_entry_vectors, . - arm_restore_entry_vectors

/* Entry values, and whether the C runtime's fatal path is there (set by
   __main once the platform and its console are up). */
	.balign	4
entry_vbar:		.word	0
installed:		.word	0
entry_sctlr_v:		.word	0
entry_hvbar:		.word	0
hvbar_ours:		.word	0
	.global	exception_runtime_up
exception_runtime_up:	.word	0

msg_exception:	.asciz	"\r\nException: "
msg_at_pc:	.asciz	" at pc 0x"
msg_address:	.asciz	", address 0x"
msg_status:	.asciz	", status 0x"
msg_crlf:	.asciz	"\r\n"
msg_cut_image:	.asciz	"  The image end slot names an end that cannot be read: the image is damaged or cut short.\r\n"
msg_no_ram:	.asciz	"  The loader is linked at 0x"
msg_no_ram_end:	.asciz	": the machine may have no RAM there (see the README for each board's minimum RAM).\r\n"

	/* One 32-byte slot per kind, in vector order. */
	.balign	32
exc_names:
	.asciz	"unexpected reset"
	.org	exc_names + 1 * 32
	.asciz	"undefined instruction"
	.org	exc_names + 2 * 32
	.asciz	"supervisor call"
	.org	exc_names + 3 * 32
	.asciz	"prefetch abort"
	.org	exc_names + 4 * 32
	.asciz	"data abort"
	.org	exc_names + 5 * 32
	.asciz	"hypervisor trap"
	.org	exc_names + 6 * 32
	.asciz	"interrupt"
	.org	exc_names + 7 * 32
	.asciz	"fast interrupt"
	.org	exc_names + 8 * 32

	@ No code on the stack: the linker need not make it executable.
	.section .note.GNU-stack, "", %progbits
