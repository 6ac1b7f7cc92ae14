/**
 * The floor of the boot benchmark: the least a loader must do for a boot.
 *
 * It copies as many bytes as the loader copied, sets as many bytes as the
 * loader cleared and filled, both with the best block operation this CPU
 * has (VLDM/VSTM of d0-d15, 128 bytes an instruction pair, eight pairs a
 * turn: 18 instructions per KiB copied, 10 per KiB set), and enters the
 * kernel. QEMU
 * loads it as an ELF file at 0x41000000 (where the loader runs), the kernel
 * with its generic loader, and writes the six parameter words below with
 * "-device loader,addr=...,data=...,data-len=4" before the CPU starts:
 *
 *   0x40fff000  copy destination      0x40fff00c  fill destination
 *   0x40fff004  copy source           0x40fff010  fill size in bytes
 *   0x40fff008  copy size in bytes    0x40fff014  kernel entry
 *
 * All addresses are word-aligned. The kernel is entered like the loader
 * enters it: r0 = r1 = 0, r2 = the device tree QEMU left at the start of
 * RAM, MMU and caches off, FPU on.
 */
	.syntax	unified
	.arm
	.section .text.start, "ax"
	.global	_start
	.type	_start, %function
_start:
	/* FPU: CP10/CP11 full access, then FPEXC.EN. */
	mrc	p15, 0, r4, c1, c0, 2
	orr	r4, r4, #(0xf << 20)
	mcr	p15, 0, r4, c1, c0, 2
	isb
	mov	r4, #(1 << 30)
	vmsr	fpexc, r4

	ldr	r8, =0x40fff000
	ldm	r8, {r0, r1, r2, r5, r6, r7}

	/* Copy: turns of 1 KiB, then blocks of 128 bytes, then words, then
	   bytes. */
	lsrs	r3, r2, #10
	beq	20f
19:
	.rept	8
	vldmia	r1!, {d0-d15}
	vstmia	r0!, {d0-d15}
	.endr
	subs	r3, r3, #1
	bne	19b
20:	ubfx	r3, r2, #7, #3
	cmp	r3, #0
	beq	2f
1:	vldmia	r1!, {d0-d15}
	vstmia	r0!, {d0-d15}
	subs	r3, r3, #1
	bne	1b
2:	ubfx	r3, r2, #2, #5
	cmp	r3, #0
	beq	4f
3:	ldr	r4, [r1], #4
	str	r4, [r0], #4
	subs	r3, r3, #1
	bne	3b
4:	ands	r3, r2, #3
	beq	6f
5:	ldrb	r4, [r1], #1
	strb	r4, [r0], #1
	subs	r3, r3, #1
	bne	5b

	/* Fill: the same steps with zeros. */
6:	mov	r4, #0
	vmov	d0, r4, r4
	vmov.f64 d1, d0
	vmov.f64 d2, d0
	vmov.f64 d3, d0
	vmov.f64 d4, d0
	vmov.f64 d5, d0
	vmov.f64 d6, d0
	vmov.f64 d7, d0
	vmov.f64 d8, d0
	vmov.f64 d9, d0
	vmov.f64 d10, d0
	vmov.f64 d11, d0
	vmov.f64 d12, d0
	vmov.f64 d13, d0
	vmov.f64 d14, d0
	vmov.f64 d15, d0
	lsrs	r3, r6, #10
	beq	22f
21:
	.rept	8
	vstmia	r5!, {d0-d15}
	.endr
	subs	r3, r3, #1
	bne	21b
22:	ubfx	r3, r6, #7, #3
	cmp	r3, #0
	beq	8f
7:	vstmia	r5!, {d0-d15}
	subs	r3, r3, #1
	bne	7b
8:	ubfx	r3, r6, #2, #5
	cmp	r3, #0
	beq	10f
9:	str	r4, [r5], #4
	subs	r3, r3, #1
	bne	9b
10:	ands	r3, r6, #3
	beq	12f
11:	strb	r4, [r5], #1
	subs	r3, r3, #1
	bne	11b

12:	mov	r0, #0
	mov	r1, #0
	mov	r2, #0x40000000
	bx	r7
	.ltorg
	.size	_start, . - _start

	@ No code on the stack: the linker need not make it executable.
	.section .note.GNU-stack, "", %progbits
