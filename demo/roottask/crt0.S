@ Demo root task entry. The demo kernel calls it as a plain routine on the
@ stack the KIP names (root_esp): r0 = KIP, r1 = boot information record.
@
@ The position-independent build relocates itself first: the loader only
@ moves it, so every R_ARM_RELATIVE entry of .rel.dyn (GOT slots, address
@ constants in data and in the C library's literal pools) still holds the
@ link-time address and gets the load offset added here. The fixed build
@ has an empty table and a load offset of 0.

        .syntax unified
        .arch   armv7-a
        .arm

        .equ    R_ARM_RELATIVE, 23

        .section .text.start, "ax"
        .global _start
        .type   _start, %function
_start:
        push    {r4-r10, lr}
        mov     r6, r0
        mov     r7, r1
        mov     r9, r2                          @ the kernel's console record, or 0

        adr     r4, _start                      @ where we run
        ldr     r5, .Llink_start                @ where we were linked
        subs    r8, r4, r5                      @ load offset
        beq     .Lrelocated

        adr     r0, .Lrel_start
        ldr     r1, [r0]
        add     r1, r1, r0                      @ first entry
        adr     r0, .Lrel_end
        ldr     r2, [r0]
        add     r2, r2, r0                      @ end of the table
1:      cmp     r1, r2
        bhs     .Lrelocated
        ldmia   r1!, {r3, r12}                  @ r_offset, r_info
        and     r12, r12, #0xff
        cmp     r12, #R_ARM_RELATIVE
        bne     .Lbad_relocation
        ldr     r0, [r3, r8]
        add     r0, r0, r8
        str     r0, [r3, r8]
        b       1b

.Lrelocated:
        adr     r0, .Lbss_start
        ldr     r1, [r0]
        add     r1, r1, r0
        adr     r0, .Lbss_end
        ldr     r2, [r0]
        add     r2, r2, r0
        mov     r0, #0
2:      cmp     r1, r2
        strlo   r0, [r1], #4
        blo     2b

        mov     r0, r9                          @ print where the kernel prints
        bl      demo_console_use_record
        mov     r0, r6                          @ KIP
        mov     r1, r7                          @ boot information record
        mov     r2, r4                          @ entry address
        mov     r3, r8                          @ load offset
        bl      roottask_main
        pop     {r4-r10, pc}

.Lbad_relocation:
        @ The console code reaches its data PC-relative: it runs unrelocated.
        mov     r0, r9
        bl      demo_console_use_record
        adr     r4, .Lbad_text
3:      ldrb    r0, [r4], #1
        cmp     r0, #0
        beq     4f
        bl      demo_console_putc
        b       3b
4:      pop     {r4-r10, pc}
        .ltorg

.Llink_start:   .word   _start
.Lrel_start:    .word   __rel_dyn_start - .Lrel_start
.Lrel_end:      .word   __rel_dyn_end - .Lrel_end
.Lbss_start:    .word   __bss_start - .Lbss_start
.Lbss_end:      .word   __bss_end - .Lbss_end
.Lbad_text:     .asciz  "ROOTTASK start FAIL relocation type other than R_ARM_RELATIVE\n"
        .balign 4
        .size   _start, . - _start

        @ No code on the stack: the linker need not make it executable.
        .section .note.GNU-stack, "", %progbits
