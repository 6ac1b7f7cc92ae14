/**
 * \brief  Host stand-in of the CPU start-up code's bounds.
 *
 * On the target the entry code (crt0.S) holds the CPU start-up code between
 * cpu_bootup_code_start and cpu_bootup_code_end. The host build has no such
 * code; a block of 0x60 bytes between the two labels stands in for it, so
 * that code which records or inspects that range runs unchanged.
 */
asm(".pushsection .rodata\n"
    ".balign 4\n"
    ".global cpu_bootup_code_start\n"
    "cpu_bootup_code_start:\n"
    ".space 0x60\n"
    ".global cpu_bootup_code_end\n"
    "cpu_bootup_code_end:\n"
    ".popsection\n");
