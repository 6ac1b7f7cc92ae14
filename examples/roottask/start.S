@ Entry of the example root task. The demo kernel calls it as a routine on
@ the stack the KIP names (root_esp): r0 = the KIP, r1 = the boot
@ information record, r2 = the options page's console record (or 0). The C
@ code returns here, and this returns to the kernel.

        .syntax unified
        .arch   armv7-a
        .arm

        .section .text.start, "ax"
        .global _start
        .type   _start, %function
_start:
        push    {r4, lr}
        bl      example_main
        pop     {r4, pc}
        .size   _start, . - _start

        .section .note.GNU-stack, "", %progbits
