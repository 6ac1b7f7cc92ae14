/**
 * \brief  Leaving HYP mode for supervisor mode, on the same stack.
 *
 * void arm_leave_hyp_to_svc(void): called in HYP mode, returns normally in
 * supervisor mode. Supervisor mode has its own banked sp and lr, so the
 * stack pointer travels in TPIDRURW (which keeps it afterwards) and the
 * return address in r3.
 *
 * The routine is ARM code, whatever the rest of the loader is built as:
 * MRS reads the CPSR with the T bit clear, so the exception return lands in
 * ARM state; callers in Thumb state reach it by BLX and return by BX. In
 * HYP mode the plain SPSR is SPSR_hyp (its banked form is for Monitor mode
 * only); ELR_hyp is reachable from HYP mode.
 */
	.syntax	unified
	.arch_extension virt
	.arm
	.text
	.balign	4
	.global	arm_leave_hyp_to_svc
	.type	arm_leave_hyp_to_svc, %function
arm_leave_hyp_to_svc:
	mov	r3, lr			@ lr_hyp is gone after the mode change
	mov	r1, sp
	mcr	p15, 0, r1, c13, c0, 2	@ TPIDRURW := sp
	mrs	r0, cpsr
	bic	r0, r0, #0x1f
	orr	r0, r0, #0x13		@ mode SVC
	orr	r0, r0, #0x100		@ A: asynchronous aborts masked
	msr	spsr_cxsf, r0		@ SPSR_hyp
	adr	r1, 1f
	msr	elr_hyp, r1
	eret
1:	mrc	p15, 0, r1, c13, c0, 2	@ sp_svc := the stack we came with
	mov	sp, r1
	mov	lr, r3
	bx	lr
	.size	arm_leave_hyp_to_svc, . - arm_leave_hyp_to_svc

	@ No code on the stack: the linker need not make it executable.
	.section .note.GNU-stack, "", %progbits
