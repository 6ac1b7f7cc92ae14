/**
 * 64-bit unsigned division of the run-time ABI, __aeabi_uldivmod, with a
 * short way for operands that fit 32 bits.
 *
 * The C library's printf converts every integer as a 64-bit value, one
 * division by the base per digit, and the loader prints mostly 32-bit
 * addresses and sizes. Here a division whose numerator and divisor both fit
 * 32 bits costs a few instructions: a shift and a mask for a power of two
 * (16, hexadecimal digits, is tried first), a multiplication by the
 * reciprocal for 10 (decimal digits), the 32-bit division of the run-time
 * library for any other divisor. Everything else, division by zero included, goes to the
 * compiler library's __udivmoddi4, exactly as its own __aeabi_uldivmod does.
 *
 *   in:  r1:r0 numerator, r3:r2 divisor
 *   out: r1:r0 quotient,  r3:r2 remainder
 */
	.syntax	unified
	.arm
	.text
	.global	__aeabi_uldivmod
	.type	__aeabi_uldivmod, %function
__aeabi_uldivmod:
	orrs	ip, r1, r3
	bne	.Lwide			@ a high word is set
	@ Both high words are 0 from here on: r1 and r3 already hold the
	@ high words of quotient and remainder on the short ways.
	cmp	r2, #16
	bne	.Lnot_hex
	and	r2, r0, #15		@ remainder
	lsr	r0, r0, #4		@ quotient
	bx	lr

.Lnot_hex:
	cmp	r2, #0
	beq	.Lwide			@ division by zero
	sub	ip, r2, #1
	tst	r2, ip
	bne	.Lnot_pow2
	and	ip, r0, ip		@ remainder: the low bits
	clz	r2, r2
	rsb	r2, r2, #31		@ log2 of the divisor
	lsr	r0, r0, r2
	mov	r2, ip
	bx	lr

.Lnot_pow2:
	cmp	r2, #10
	bne	.Lnarrow
	ldr	ip, =0xcccccccd		@ ceil(2^35 / 10)
	umull	ip, r2, r0, ip		@ r2: the high word of the product
	lsr	r2, r2, #3		@ quotient
	add	ip, r2, r2, lsl #2	@ quotient * 5
	sub	ip, r0, ip, lsl #1	@ remainder
	mov	r0, r2
	mov	r2, ip
	bx	lr

.Lnarrow:
	push	{r4, lr}
	mov	r1, r2
	bl	__aeabi_uidivmod	@ r0 quotient, r1 remainder
	mov	r2, r1
	mov	r1, #0
	mov	r3, #0
	pop	{r4, pc}

.Lwide:
	push	{r4, lr}
	sub	sp, sp, #16		@ the remainder at sp + 8, its address at sp
	add	ip, sp, #8
	str	ip, [sp]
	bl	__udivmoddi4
	ldrd	r2, r3, [sp, #8]
	add	sp, sp, #16
	pop	{r4, pc}
	.ltorg
	.size	__aeabi_uldivmod, . - __aeabi_uldivmod

	.section .note.GNU-stack, "", %progbits
