@ PSCI calls through either conduit: r0 = function id, result in r0.

        .syntax unified
        .arch   armv7-a
        .arch_extension sec
        .arch_extension virt
        .arm

        .section .text.demo_psci_hvc, "ax"
        .global demo_psci_hvc
        .type   demo_psci_hvc, %function
demo_psci_hvc:
        push    {r4-r7, lr}
        mov     r1, #0
        mov     r2, #0
        mov     r3, #0
        hvc     #0
        pop     {r4-r7, pc}
        .size   demo_psci_hvc, . - demo_psci_hvc

        .section .text.demo_psci_smc, "ax"
        .global demo_psci_smc
        .type   demo_psci_smc, %function
demo_psci_smc:
        push    {r4-r7, lr}
        mov     r1, #0
        mov     r2, #0
        mov     r3, #0
        smc     #0
        pop     {r4-r7, pc}
        .size   demo_psci_smc, . - demo_psci_smc

        @ No code on the stack: the linker need not make it executable.
        .section .note.GNU-stack, "", %progbits
