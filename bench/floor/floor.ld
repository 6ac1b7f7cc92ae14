/* The floor program, linked where the loader runs. */
ENTRY(_start)
SECTIONS
{
  . = 0x41000000;
  .text : { *(.text.start) *(.text*) }
  /DISCARD/ : { *(.ARM.attributes) *(.comment) }
}
