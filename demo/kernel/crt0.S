@ Demo kernel entry. The loader calls it as a plain routine, with no
@ register set up, in SVC mode (HYP for an "arm:hyp" kernel), MMU and caches
@ off. A boot firmware such as U-Boot's bootm enters it the same way, with
@ a device tree address in r2.

        .syntax unified
        .arch   armv7-a
        .fpu    vfpv3-d16
        .arch_extension virt
        .arm

        .section .text.start, "ax"
        .global _start
        .type   _start, %function
_start:
        @ The board's counter before anything else (DEMO_TIMER_BASE from its
        @ description): the generic timer's CNTPCT (under QEMU's -icount
        @ shift=0 16 guest instructions a tick from reset), or on a
        @ Cortex-A9, which has none, the global timer at DEMO_TIMER_BASE
        @ (upper word read twice, so that a carry between the reads shows).
#ifndef DEMO_TIMER_BASE
#define DEMO_TIMER_BASE 0
#endif
        .if     DEMO_TIMER_BASE
        movw    r0, #:lower16:DEMO_TIMER_BASE
        movt    r0, #:upper16:DEMO_TIMER_BASE
0:      ldr     r5, [r0, #4]
        ldr     r4, [r0]
        ldr     r1, [r0, #4]
        cmp     r1, r5
        bne     0b
        .else
        mrrc    p15, 0, r4, r5, c14
        .endif
        mrs     r6, cpsr
        mov     r7, r2

        ldr     sp, =__kernel_stack_top

        @ Floating point: picolibc may use the VFP registers. CP10 and CP11
        @ for PL0/PL1 (CPACR), in HYP mode also untrapped for PL2 (HCPTR).
        mrc     p15, 0, r0, c1, c0, 2
        orr     r0, r0, #(0xf << 20)
        mcr     p15, 0, r0, c1, c0, 2
        isb
        and     r0, r6, #0x1f
        cmp     r0, #0x1a
        bne     1f
        mrc     p15, 4, r0, c1, c1, 2
        bic     r0, r0, #(3 << 10)              @ TCP10, TCP11
        bic     r0, r0, #(1 << 15)              @ TASE
        bic     r0, r0, #(1 << 31)              @ TCPAC
        mcr     p15, 4, r0, c1, c1, 2
        isb
1:      mov     r0, #(1 << 30)                  @ FPEXC.EN
        vmsr    fpexc, r0

        @ .bss; the KIP and the options page lie in segments of their own
        @ and keep what the loader wrote.
        ldr     r0, =__bss_start
        ldr     r1, =__bss_end
        mov     r2, #0
2:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     2b

        mov     r0, r4                          @ the count, low word
        mov     r1, r5                          @ the count, high word
        mov     r2, r6                          @ CPSR at entry
        mov     r3, r7                          @ r2 at entry
        bl      kernel_main
3:      wfi
        b       3b
        .size   _start, . - _start

@ void call_on_stack(uint32_t entry, uint32_t sp, uint32_t a0,
@                    uint32_t a1, uint32_t a2)
@ Calls entry(a0, a1, a2) as a plain routine on the stack sp (ARM or Thumb
@ entry by bit 0) and returns to the kernel's own stack afterwards.
        .text
        .global call_on_stack
        .type   call_on_stack, %function
call_on_stack:
        push    {r4, lr}
        mov     r4, sp
        mov     r12, r0
        mov     r0, r2
        ldr     r2, [sp, #8]                    @ a2, the fifth argument
        mov     sp, r1
        mov     r1, r3
        blx     r12
        mov     sp, r4
        pop     {r4, pc}
        .size   call_on_stack, . - call_on_stack

        @ No code on the stack: the linker need not make it executable.
        .section .note.GNU-stack, "", %progbits
