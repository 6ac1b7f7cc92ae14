/*
 * The board this loader is built for, as a text in a section of its own
 * that is not loaded (no address, no byte in the image): the image tool
 * reads it from the loader ELF and records it in the image's attribute
 * block, where tools and scripts find it. Beside it, also not loaded, the
 * board's module address (the loader's default for "-modaddr"), which the
 * image tool places large payloads at.
 */
#include <board_facts.h>

	.section .primeload_board, "", %progbits
	.asciz	PRIMELOAD_BOARD_NAME

	.section .primeload_module_address, "", %progbits
	.word	PRIMELOAD_BOARD_MODULE_ADDRESS
