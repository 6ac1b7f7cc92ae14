@ Demo pivot0 entry. The demo kernel calls it as a plain routine on the
@ stack the KIP names (pivot0_esp): r0 = KIP, r1 = boot information record.
@ Only PC-relative code: the same object runs wherever the loader puts it.

        .syntax unified
        .arch   armv7-a
        .thumb

        .section .text.start, "ax"
        .global _start
        .type   _start, %function
        .thumb_func
_start:
        mov     r3, r2                  @ the console record, or 0
        adr     r2, _start              @ where this copy runs
        b.w     pivot0_main             @ pivot0_main(kip, mbi, pc, console)
        .size   _start, . - _start

        @ No code on the stack: the linker need not make it executable.
        .section .note.GNU-stack, "", %progbits
