/*
 * Link script of the loader.
 *
 * One image at 0x41000000, in this order: the entry code with the image
 * header (its first 48 bytes), the rest of the code, read-only data, the
 * initialised data (with image_info and the constructor and platform
 * tables), the uninitialised data with the entry stack, then _end. The
 * image tool (primeload-mkimage) appends the module data on the next 4 KiB
 * boundary after _end; in a plain link that area is empty.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

PHDRS
{
  text PT_LOAD FLAGS(5);   /* R X */
  data PT_LOAD FLAGS(6);   /* R W */
}

SECTIONS
{
  . = 0x41000000;

  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  } :text

  .rodata : {
    *(.rodata .rodata.*)
  } :text

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } :text
  .ARM.exidx : {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } :text

  .data : ALIGN(8) {
    /* The image-information record, filled by the image tool. */
    KEEP(*(.image_info))

    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;

    __CTORS_BEGIN = .;
    KEEP(*(SORT(.ctors.*)))
    KEEP(*(.ctors))
    __CTORS_END = .;

    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;

    /* Platform table: one pointer per platform, in link order. */
    __PLATFORMS_BEGIN = .;
    KEEP(*(primeload_platforms))
    __PLATFORMS_END = .;

    *(.data .data.*)
    *(.got .got.*)
    . = ALIGN(8);
  } :data

  .bss (NOLOAD) : ALIGN(8) {
    _bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(8);
    _bss_end = .;
  } :data

  _end = .;

  /* The module data, appended by the image tool. */
  _module_data_start = ALIGN(_end, 0x1000);
  _module_data_end = _module_data_start;

  /* Nothing of this must end up in the image. */
  /DISCARD/ : {
    *(.fini_array .fini_array.* .dtors .dtors.*)
    *(.note.GNU-stack)
  }

  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .comment 0 : { *(.comment) }
  .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_str 0 : { *(.debug_str) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_line_str 0 : { *(.debug_line_str) }
}

ASSERT(_start == 0x41000000, "the entry code must come first, at the link address")
ASSERT(crt0_stack_high - crt0_stack_low == 0x2000, "the entry stack is 8 KiB")
ASSERT(cpu_bootup_code_end > cpu_bootup_code_start, "CPU start-up code missing")
