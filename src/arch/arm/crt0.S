/*
 * \brief  Entry code of the loader: image header, CPU sort, self-relocation,
 *         floating point, stack, then __main.
 *
 * Why assembly: this code runs before the loader may trust RAM at its link
 * address. It is entered wherever the firmware put the image, on every CPU
 * at once, with no stack, caches in any state and the MMU off; it must not
 * write anything before it knows that the machine is the board's (the
 * board check on the tree's root "compatible") and how far the image
 * reaches (the end slot, vouched for by the image trailer), and it moves
 * the image to its link address by code that the copy itself may
 * overwrite. Everything after the copy, from __main on, is C++. The
 * constants it shares with the C++ side (the image header, the trailer, the
 * tree's header and tags) come from <asm_constants.h>, generated from their
 * C++ definitions; the board's from <board_facts.h>.
 *
 * Runs in ARM state with the MMU off, from wherever the firmware put the
 * image. r0-r3 are the boot registers of the ARM Linux boot protocol (r2:
 * device tree) and reach __main unchanged, except that r2 follows the device
 * tree when the relocation has to move it out of the way.
 *
 * Layout of this section (it is the first thing at the link address):
 *
 *   0x00  eight NOPs, a branch to 0x30, magic, start and end address
 *   0x30  the relocation code: used once at the load address and left
 *         behind by the copy (which starts at cpu_bootup_code_start)
 *   cpu_bootup_code_start .. cpu_bootup_code_end: the CPU start-up code; it
 *         holds the loop in which secondary CPUs wait for the rest of their
 *         life (recorded as ".cpu_boot" and handed to the kernel)
 *   cpu_bootup_code_end: floating point, stack, __main; then the image end
 *         slot crt_end_bin
 *
 * Every CPU first sorts itself (MIDR, MPIDR) at the load address; only the
 * boot CPU goes on to the copy. A secondary CPU never waits in a place that
 * the copy or the rest of the boot writes: it waits in the start-up code at
 * the link address. Getting it there from the load address:
 *
 *  - image at its link address: it jumps to the wait loop directly;
 *  - the two words of the wait loop at the link address lie outside the
 *    image at the load address (a move down by more than the entry code, or
 *    a move up that does not overlap): the CPU writes the two words itself,
 *    from immediates, and jumps. The boot CPU's copy writes the same two
 *    values there later (it copies them from the intact image), so the words
 *    never hold anything but the wait loop once the secondary runs them;
 *  - otherwise (a move up that overlaps, or a move down by less than the
 *    entry code): the CPU polls the two words at the link address until
 *    they hold the wait loop, and jumps. It polls from the relocation code
 *    at the load address, which a move up never overwrites (the copy starts
 *    at the linked cpu_bootup_code_start, above it). The words are written
 *    only by the copy, and only with the wait loop, so whatever the poll
 *    sees as the wait loop stays the wait loop.
 *
 * What a secondary runs at the load address must still be there when it
 * gets there. A move up never overwrites the entry code at the load
 * address, nor does a move down without overlap. A move down over itself
 * overwrites the load address once the copy has done (load - link - 0x30 -
 * the relocation code) bytes: a secondary that enters after that finds the
 * moved image there, not this code. (The load address is free RAM after the
 * boot CPU's copy. The boot records it in crt_load_address, and the first
 * thing that would soon land there, the device tree moved below the loader,
 * goes below it instead; the kernel's placement may still reuse it much
 * later, so a secondary that is that late after a move up finds other
 * bytes.)
 *
 * The wait-loop words are written as data below (.word), so that the values
 * compared and stored by secondaries and the copied code are the same by
 * construction.
 */
#include <asm_constants.h>
#include <board_facts.h>

	.syntax unified
	.arch	armv7-a
	.fpu	vfpv3-d16
	.arm

	.equ	WAIT_LOOP_WFI,	0xe320f003	@ wfi
	.equ	WAIT_LOOP_B,	0xeafffffd	@ b <the wfi before>
	/* The image trailer (Image_trailer in module_image.h), as offsets
	   from the image's end. */
	.equ	TRAILER_MAGIC_LO_AT, TRAILER_MAGIC_OFFSET - TRAILER_SIZE
	.equ	TRAILER_MAGIC_HI_AT, TRAILER_MAGIC_OFFSET + 4 - TRAILER_SIZE
	.equ	TRAILER_START_AT, TRAILER_START_OFFSET - TRAILER_SIZE
	.equ	TRAILER_SIZE_AT, TRAILER_SIZE_OFFSET - TRAILER_SIZE

	/*
	 * The relocation copies blocks of seven registers: r0-r3 carry the
	 * boot registers and three more hold source, destination and limit.
	 * A round is a few blocks, unrolled; the move down's round is as long
	 * as its loop fits the image header.
	 */
	.equ	COPY_BLOCK,	28
	.equ	COPY_DOWN_ROUND, 3 * COPY_BLOCK
	.equ	COPY_UP_ROUND,	8 * COPY_BLOCK
#define COPY_REGS_DOWN	r6, r7, r9, r10, r11, r12, lr
#define COPY_REGS_UP	r4, r6, r7, r10, r11, r12, lr

	.equ	SCTLR_C,	1 << 2
	.equ	SCTLR_I,	1 << 12
	.equ	CPACR_CP10_11,	0xf << 20
	.equ	FPEXC_EN,	1 << 30

/* \rd := linked address of \sym */
.macro	linkaddr rd, sym
	movw	\rd, #:lower16:\sym
	movt	\rd, #:upper16:\sym
.endm

/*
 * \rd := the farthest end the relocation may copy to: the lower word of the
 * image end slot, or _end when the slot is below it (an image that the
 * image tool did not process carries 0 there). Rounded up to a word. A
 * secondary CPU decides with it where it may wait; the boot CPU copies up
 * to checked_image_end, which is never farther. \rt is clobbered.
 */
.macro	image_end rd, rt
	ldr	\rd, crt_end_bin_lsb
	linkaddr \rt, _end
	cmp	\rd, \rt
	movlo	\rd, \rt
	add	\rd, \rd, #3
	bic	\rd, \rd, #3
.endm

/*
 * On into the moved image: nothing fetched or predicted from the old bytes
 * at the link address survives (the copy ran with the caches off, its
 * stores are in memory).
 */
.macro	enter_moved
	mcr	p15, 0, r12, c7, c5, 0		@ ICIALLU
	mcr	p15, 0, r12, c7, c5, 6		@ BPIALL
	dsb
	isb
	linkaddr r11, cpu_bootup_code_start
	bx	r11
.endm

/* Branch to \fail unless the word at [\rp, #\off] is \value (\rv, \rt clobbered). */
.macro	expect_word rp, off, value, rv, rt, fail
	ldr	\rt, [\rp, #\off]
	linkaddr \rv, \value
	cmp	\rt, \rv
	bne	\fail
.endm

/*
 * \rd := end of what the boot CPU's relocation copies, as linked: the image
 * end slot when the image trailer below that end, in the image as loaded
 * at \rload, names this image (magic, link address, size); otherwise _end,
 * so that only the loader itself is moved and the module image check in C
 * reports the cut. \rt1, \rt2 and \rt3 are clobbered.
 */
.macro	checked_image_end rd, rload, rt1, rt2, rt3
	ldr	\rd, crt_end_bin_lsb
	linkaddr \rt1, _end
	add	\rt1, \rt1, #TRAILER_SIZE
	cmp	\rd, \rt1
	blo	91f				@ no room for loader and trailer
	tst	\rd, #3
	bne	91f
	linkaddr \rt1, _start
	sub	\rt2, \rd, \rt1			@ rt2 = size
	adds	\rt3, \rload, \rt2		@ rt3 = end as loaded
	bcs	91f
	/* A fault in here: the end slot names what cannot be read, a
	   damaged or cut image (the exception report says so). */
	.global	crt_trailer_read_start
crt_trailer_read_start:
	expect_word \rt3, TRAILER_MAGIC_LO_AT, TRAILER_MAGIC_LO, \rd, \rt1, 91f
	expect_word \rt3, TRAILER_MAGIC_HI_AT, TRAILER_MAGIC_HI, \rd, \rt1, 91f
	expect_word \rt3, TRAILER_START_AT, _start, \rd, \rt1, 91f
	ldr	\rt1, [\rt3, #TRAILER_SIZE_AT]
	.global	crt_trailer_read_end
crt_trailer_read_end:
	cmp	\rt1, \rt2
	addeq	\rd, \rd, \rt2			@ _start + size: the slot's end
	beq	92f
91:	linkaddr \rd, _end
	add	\rd, \rd, #3
	bic	\rd, \rd, #3
92:
.endm

	.section .text.entry, "ax", %progbits

	.global	_start
	.type	_start, %function
_start:
	.rept	8
	.word	0xe320f000			@ nop
	.endr
	b	reloc_entry			@ 0x20
	.if	. - _start != IMAGE_HEADER_MAGIC_OFFSET
	.error	"the image header's magic is not where the C++ side reads it"
	.endif
	.word	IMAGE_HEADER_MAGIC		@ 0x24: magic
	.word	_start				@ 0x28: start address
	.word	0				@ 0x2c: end address (image tool)

	.org	IMAGE_HEADER_SIZE
reloc_entry:
	b	cpu_bootup_code_start		@ sort first, at the load address

/*
 * Boot CPU, image not at its link address.
 * In:  r4 = cpu_bootup_code_start as it runs, r5 = as linked.
 * Keeps r0, r1, r3; r2 is the device tree (moved if in the way).
 * r6 = load address, r7 = link address, r8 = end (linked), r9 = end of the
 * image at the load address.
 *
 * Caches: with the data cache on (a firmware that left it so), every data
 * cache level up to the point of coherency is cleaned and invalidated by
 * set and way first, so that what the firmware wrote (the image itself)
 * is in memory and no line is left to be written back over the copy later.
 * Then the instruction cache is invalidated and both caches are switched
 * off; after the copy (which runs with the data cache off: its stores reach
 * memory) the instruction cache and the branch predictor are invalidated
 * again and a DSB and an ISB are issued before the jump into the copy, so
 * that nothing fetched or predicted from the old bytes at the link address
 * survives.
 */
relocate:
	bl	check_board
	adrl	r4, cpu_bootup_code_start	@ (the check may clobber r4, r5)
	linkaddr r5, cpu_bootup_code_start
	mrc	p15, 0, r6, c1, c0, 0		@ SCTLR
	tst	r6, #SCTLR_C
	beq	16f
	/* r6 level, r7 CLIDR (then the set/way operand), r8 LoC, r9 CCSIDR,
	   r10 way, r11 way shift, r12 log2 line length, lr set */
	mov	r6, #0
10:	mrc	p15, 1, r7, c0, c0, 1		@ CLIDR
	ubfx	r8, r7, #24, #3			@ level of coherency
	cmp	r6, r8
	bhs	15f
	add	r9, r6, r6, lsl #1
	lsr	r10, r7, r9
	and	r10, r10, #7			@ this level's cache type
	cmp	r10, #2
	blo	14f				@ none, or instructions only
	lsl	r9, r6, #1
	mcr	p15, 2, r9, c0, c0, 0		@ CSSELR: this level's data cache
	isb
	mrc	p15, 1, r9, c0, c0, 0		@ CCSIDR
	and	r12, r9, #7
	add	r12, r12, #4
	ubfx	r10, r9, #3, #10		@ ways - 1
	clz	r11, r10
11:	ubfx	lr, r9, #13, #15		@ sets - 1
12:	lsl	r7, r6, #1
	orr	r7, r7, r10, lsl r11
	orr	r7, r7, lr, lsl r12
	mcr	p15, 0, r7, c7, c14, 2		@ DCCISW
	subs	lr, lr, #1
	bge	12b
	subs	r10, r10, #1
	bge	11b
14:	add	r6, r6, #1
	b	10b
15:	mov	r6, #0
	mcr	p15, 2, r6, c0, c0, 0		@ CSSELR back to level 1
	dsb
	isb
16:	mov	r6, #0
	mcr	p15, 0, r6, c7, c5, 0		@ ICIALLU
	mrc	p15, 0, r6, c1, c0, 0
	bic	r6, r6, #SCTLR_C
	bic	r6, r6, #SCTLR_I
	mcr	p15, 0, r6, c1, c0, 0
	isb

	adr	r6, _start
	/* Where the image was entered, for the C code (the copy takes the word
	   along to the link address). */
	linkaddr r10, crt_load_address
	linkaddr r11, _start
	sub	r10, r10, r11
	str	r6, [r6, r10]
	checked_image_end r8, r6, r7, r9, r10
	linkaddr r7, _start
	sub	r9, r8, r7
	add	r9, r9, r6

	/*
	 * A device tree that the copy (or the copy loop placed at the link
	 * address) would overwrite goes first to the next page boundary above
	 * both the source and the destination of the copy.
	 */
	cmp	r2, #0
	beq	copy
	tst	r2, #3
	bne	copy
	ldr	r10, [r2]
	rev	r10, r10
	linkaddr r11, FDT_MAGIC_VALUE
	cmp	r10, r11
	bne	copy
	ldr	r10, [r2, #4]			@ totalsize, big-endian
	rev	r10, r10
	add	r10, r10, #3
	bic	r10, r10, #3
	add	r11, r2, r10			@ r11 = end of the blob
	cmp	r11, r7				@ blob ends at or below the link address
	bls	copy
	cmp	r2, r8				@ blob starts at or above the end
	bhs	copy
	cmp	r8, r9
	movhs	r12, r8
	movlo	r12, r9
	movw	lr, #0xfff
	add	r12, r12, lr
	bic	r12, r12, lr			@ r12 = new place of the blob
	add	lr, r12, r10
	/* the new place is above the old one: copy from the top down */
1:	ldr	r10, [r11, #-4]!
	str	r10, [lr, #-4]!
	cmp	r11, r2
	bhi	1b
	mov	r2, r12

copy:
	cmp	r7, r6
	bhi	copy_up

	/*
	 * Move down: the copy runs upwards and may overwrite this code, so the
	 * copy loop runs from the link address (the linked image header, which
	 * is neither source nor destination of the copy). It moves whole
	 * rounds; the last words follow from copy_down_tail, which is in the
	 * moved image by then. The image is far longer than a round.
	 */
	sub	r8, r8, #COPY_DOWN_ROUND	@ the last start of a whole round
	adr	r10, copy_down_loop
	mov	lr, r7
	add	r12, r10, #(copy_down_loop_end - copy_down_loop)
2:	ldr	r9, [r10], #4
	str	r9, [lr], #4
	cmp	r10, r12
	blo	2b
	dsb
	isb
	bx	r7

copy_down_loop:
1:	.rept	COPY_DOWN_ROUND / COPY_BLOCK
	ldm	r4!, {COPY_REGS_DOWN}
	stm	r5!, {COPY_REGS_DOWN}
	.endr
	cmp	r5, r8
	bls	1b
	dsb
	isb
	/* Runs at _start: the branch is placed for that. */
	b	copy_down_tail + (copy_down_loop - _start)
copy_down_loop_end:
	.if (copy_down_loop_end - copy_down_loop) > 0x30
	.error "the copy loop does not fit the image header"
	.endif

	/*
	 * Move up: copy downwards from the end, whole rounds, then the words
	 * left at the start. This code lies below the destination (which
	 * starts at the linked cpu_bootup_code_start) and is never
	 * overwritten.
	 */
copy_up:
	add	r5, r5, #COPY_UP_ROUND		@ the lowest end of a whole round
	cmp	r8, r5
	blo	4f
3:	.rept	COPY_UP_ROUND / COPY_BLOCK
	ldmdb	r9!, {COPY_REGS_UP}
	stmdb	r8!, {COPY_REGS_UP}
	.endr
	cmp	r8, r5
	bhs	3b
4:	sub	r5, r5, #COPY_UP_ROUND
5:	cmp	r8, r5
	ldrhi	r12, [r9, #-4]!
	strhi	r12, [r8, #-4]!
	bhi	5b
	enter_moved

/*
 * The machine check before the first write: when r2 names a device tree
 * (word aligned, with the tree's magic) that this code can read, its root
 * node must list one of this board's root "compatible" entries
 * (board_compatibles). An image for another board stops here, silent,
 * having written nothing: its link address may not even be RAM on this
 * machine. Without a tree the check is left to the platform's probe in C;
 * so is a tree this code cannot read, which is no verdict on the board: r2
 * goes on unchanged and the C side, with a console, reports the damaged
 * tree. Readable means what libfdt reads: a version with the structure
 * block's size (17 on), the structure and strings blocks inside the tree,
 * the structure block word aligned, every step of the walk forward and
 * inside the structure block, every property's value inside it, every
 * name inside the strings block and ended there.
 * In: r2. Keeps r0-r3; r4-r12 are scratch. Returns when the board matches
 * or the tree cannot be read.
 */
check_board:
	cmp	r2, #0
	bxeq	lr
	tst	r2, #3
	bxne	lr
	ldr	r6, [r2]
	rev	r6, r6
	linkaddr r7, FDT_MAGIC_VALUE
	cmp	r6, r7
	bxne	lr				@ no tree
	ldr	r10, [r2, #FDT_OFF_VERSION]
	rev	r10, r10
	cmp	r10, #FDT_SIZE_VERSION
	bxlo	lr				@ no block sizes to bound a walk by
	ldr	r11, [r2, #FDT_OFF_TOTALSIZE]
	rev	r11, r11			@ r11 = totalsize
	cmp	r11, #FDT_HEADER_SIZE
	bxlo	lr
	adds	r12, r2, r11
	bxcs	lr				@ the tree wraps round
	/* r6, r9: the structure block's start and end */
	ldr	r6, [r2, #FDT_OFF_DT_STRUCT]
	rev	r6, r6
	ldr	r9, [r2, #FDT_OFF_SIZE_DT_STRUCT]
	rev	r9, r9
	adds	r10, r6, r9
	bxcs	lr
	cmp	r10, r11
	bxhi	lr				@ the block runs out of the tree
	add	r6, r6, r2
	add	r9, r10, r2
	tst	r6, #3
	bxne	lr
	/* r7, r8: the strings block's start and end */
	ldr	r7, [r2, #FDT_OFF_DT_STRINGS]
	rev	r7, r7
	ldr	r8, [r2, #FDT_OFF_SIZE_DT_STRINGS]
	rev	r8, r8
	adds	r10, r7, r8
	bxcs	lr
	cmp	r10, r11
	bxhi	lr
	add	r7, r7, r2
	add	r8, r10, r2

	/* The root node: its tag, its name, then its properties. */
	add	r10, r6, #FDT_TAG_SIZE
	cmp	r10, r9
	bxhi	lr
	ldr	r10, [r6], #FDT_TAG_SIZE
	rev	r10, r10
	cmp	r10, #FDT_TAG_BEGIN_NODE
	bxne	lr				@ no root node
1:	cmp	r6, r9				@ the name, inside the block,
	bxhs	lr
	ldrb	r10, [r6], #1
	cmp	r10, #0
	bne	1b
	add	r6, r6, #3			@ then to the next word
	bic	r6, r6, #3
2:	add	r10, r6, #FDT_TAG_SIZE		@ the next tag, inside the block
	cmp	r10, r9
	bxhi	lr
	ldr	r10, [r6], #FDT_TAG_SIZE
	rev	r10, r10
	cmp	r10, #FDT_TAG_NOP
	beq	2b
	cmp	r10, #FDT_TAG_BEGIN_NODE	@ a child or the root's end: the
	cmpne	r10, #FDT_TAG_END_NODE		@ root has no "compatible"
	beq	wrong_board
	cmp	r10, #FDT_TAG_PROP
	bxne	lr				@ no tag a root may hold
	add	r10, r6, #(FDT_PROP_HEADER_SIZE - FDT_TAG_SIZE)
	cmp	r10, r9
	bxhi	lr
	ldr	r11, [r6], #4			@ r11 = value length
	rev	r11, r11
	ldr	r10, [r6], #4			@ name offset
	rev	r10, r10
	sub	r12, r9, r6
	cmp	r11, r12
	bxhi	lr				@ the value runs out of the block
	sub	r12, r8, r7
	cmp	r10, r12
	bxhs	lr				@ the name lies outside the strings
	add	r10, r10, r7
	adr	r12, str_compatible
3:	cmp	r10, r8
	bxhs	lr				@ the name is not ended in them
	ldrb	r4, [r10], #1
	ldrb	r5, [r12], #1
	cmp	r4, r5
	bne	4f
	cmp	r5, #0
	bne	3b
	b	5f				@ "compatible"
4:	cmp	r4, #0				@ another property: its name to its
	beq	41f				@ end, inside the strings
40:	cmp	r10, r8
	bxhs	lr
	ldrb	r4, [r10], #1
	cmp	r4, #0
	bne	40b
41:	add	r6, r6, r11			@ past its value (inside the block:
	add	r6, r6, #3			@ every step goes forward)
	bic	r6, r6, #3
	b	2b

	/* "compatible": r6, r9 = its list; any entry one of the board's. */
5:	add	r9, r6, r11
6:	cmp	r6, r9				@ r6: the tree's next entry
	bhs	wrong_board
	adr	r11, board_compatibles
7:	ldrb	r8, [r11]			@ the board's next entry (an empty
	cmp	r8, #0				@ one ends the board's list)
	beq	10f
	mov	r10, r6
8:	cmp	r10, r9
	bhs	10f
	ldrb	r12, [r10], #1
	ldrb	r8, [r11], #1
	cmp	r12, r8
	bne	9f
	cmp	r8, #0
	bne	8b
	bx	lr				@ it names this board
9:	cmp	r8, #0				@ not this one: past its NUL, to the
	beq	7b				@ board's next entry
	ldrb	r8, [r11], #1
	b	9b
10:	cmp	r6, r9				@ none of the board's: past the
	bhs	wrong_board			@ tree entry's NUL, to its next
	ldrb	r12, [r6], #1
	cmp	r12, #0
	bne	10b
	b	6b

wrong_board:
	wfi
	b	wrong_board

str_compatible:
	.asciz	"compatible"
board_compatibles:				@ each NUL-terminated, then an empty one
	.asciz	PRIMELOAD_BOARD_COMPATIBLES
	.balign	4

/*
 * Secondary CPU, image not at its link address. In: r5 = linked wait loop.
 * See the top of this file.
 */
cpu_secondary_moved:
	adr	r6, cpu_secondary_moved		@ too far from _start for adr
	linkaddr r7, _start
	linkaddr r10, cpu_secondary_moved
	sub	r10, r10, r7
	sub	r6, r6, r10			@ load address
	image_end r8, r9
	sub	r9, r8, r7
	add	r9, r9, r6			@ r9 = end of the image at the load address
	add	r10, r5, #8
	cmp	r10, r6
	bls	4f				@ wait loop below the loaded image
	cmp	r5, r9
	bhs	4f				@ wait loop above the loaded image
	linkaddr r10, WAIT_LOOP_WFI
	linkaddr r11, WAIT_LOOP_B
5:	ldr	r12, [r5]
	cmp	r12, r10
	bne	5b
	ldr	r12, [r5, #4]
	cmp	r12, r11
	bne	5b
	b	cpu_enter_wait

4:	linkaddr r10, WAIT_LOOP_WFI
	linkaddr r11, WAIT_LOOP_B
	str	r10, [r5]
	str	r11, [r5, #4]
	/* fall through */

/* In: r5 = the wait loop at its link address. */
cpu_enter_wait:
	mov	r4, #0
	mcr	p15, 0, r4, c7, c5, 0		@ ICIALLU
	mrc	p15, 0, r4, c1, c0, 0
	orr	r4, r4, #SCTLR_I
	mcr	p15, 0, r4, c1, c0, 0
	dsb
	isb
	bx	r5

/*
 * CPU start-up code. Every CPU passes here first at the load address; the
 * boot CPU passes again at the link address after the copy.
 */
	.balign	8
	.global	cpu_bootup_code_start
cpu_bootup_code_start:
	mrc	p15, 0, r4, c0, c0, 0		@ MIDR
	ubfx	r5, r4, #4, #12			@ primary part number
	movw	r6, #0xb02			@ ARM11 MPCore
	cmp	r5, r6
	beq	6f
	and	r6, r5, #0xf00
	cmp	r6, #0xc00			@ Cortex parts
	cmpne	r6, #0xd00
	bne	7f				@ unknown kind: not sorted
6:	mrc	p15, 0, r6, c0, c0, 5		@ MPIDR
	tst	r6, #0xf
	bne	cpu_secondary

	/* The boot CPU: the loader's exception vectors first (vectors.S). */
7:	bl	exception_vectors_install
	adr	r4, cpu_bootup_code_start
	linkaddr r5, cpu_bootup_code_start
	cmp	r4, r5
	bne	relocate
	b	cpu_bootup_code_end

cpu_secondary:
	cpsid	if				@ IRQ and FIQ masked, mode kept
	linkaddr r5, cpu_wait_loop
	adr	r4, cpu_wait_loop
	cmp	r4, r5
	bne	cpu_secondary_moved
	b	cpu_enter_wait

	.balign	4
cpu_wait_loop:
	.word	WAIT_LOOP_WFI
	.word	WAIT_LOOP_B

	.global	cpu_bootup_code_end
cpu_bootup_code_end:
	/* The boot CPU: interrupts and asynchronous aborts masked, whatever
	   the firmware left; the loader installs no handler for them. */
	cpsid	aif
	/* At the link address now: the vectors of this copy. */
	bl	exception_vectors_repoint
	/* Floating point: CP10/CP11 full access; FPEXC.EN if that stuck. */
	mrc	p15, 0, r4, c1, c0, 2		@ CPACR
	orr	r4, r4, #CPACR_CP10_11
	mcr	p15, 0, r4, c1, c0, 2
	isb
	mrc	p15, 0, r4, c1, c0, 2
	and	r4, r4, #CPACR_CP10_11
	cmp	r4, #CPACR_CP10_11
	bne	8f
	vmrs	r4, fpexc
	orr	r4, r4, #FPEXC_EN
	vmsr	fpexc, r4
8:	linkaddr r4, crt0_stack_high
	mov	sp, r4
	bl	__main
9:	b	9b

/*
 * The end of a move down, reached from the copy loop in the image header
 * once the whole rounds are in place (this code among them): the words
 * left, fewer than a round, then on in the moved image.
 * In: r4, r5 = next source and destination word, r8 = end - one round.
 */
copy_down_tail:
	add	r8, r8, #COPY_DOWN_ROUND
1:	cmp	r5, r8
	ldrlo	r12, [r4], #4
	strlo	r12, [r5], #4
	blo	1b
	enter_moved

/*
 * The image end slot: end address of the whole image (module data
 * included), upper word first. Filled by the image tool. It lies behind
 * cpu_bootup_code_start, so the copy takes it along: the module image check
 * reads it at the link address.
 */
	.balign	8
	.global	crt_end_bin
	.global	crt_end_bin_lsb
	.type	crt_end_bin, %object
	.type	crt_end_bin_lsb, %object
crt_end_bin:
	.word	0
crt_end_bin_lsb:
	.word	0
	.size	crt_end_bin, 8
	.size	crt_end_bin_lsb, 4

/*
 * The address the image was entered at when the entry code moved it (0:
 * entered at its link address). Secondary CPUs may still be running the
 * entry code there for a while after the move, so the boot puts nothing
 * there early (the device tree's move below the loader keeps below it).
 */
	.global	crt_load_address
	.type	crt_load_address, %object
crt_load_address:
	.word	0
	.size	crt_load_address, 4

	.size	_start, . - _start

/* The one stack of the loader. */
	.section .bss.crt0_stack, "aw", %nobits
	.balign	8
	.global	crt0_stack_low
	.global	crt0_stack_high
crt0_stack_low:
	.space	0x2000
crt0_stack_high:

	@ No code on the stack: the linker need not make it executable.
	.section .note.GNU-stack, "", %progbits
