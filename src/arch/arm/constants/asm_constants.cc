/**
 * \brief  The constants the entry code shares with the C++ side, taken
 *         from their C++ definitions.
 *
 * Never linked: the build compiles this file to assembly text with the
 * loader's compiler and flags, and cmake/asm_constants.cmake turns each
 * marker line into a #define of <asm_constants.h>, which crt0.S includes. A
 * change of a record here or in libfdt reaches the entry code with the next
 * build; nothing is typed twice.
 */
#include <primeload/module_image.h>

#include <libfdt.h>
#include <stddef.h>

#define CONSTANT(name, value) \
  asm volatile("\n@@constant " #name " %c0" : : "i"(static_cast<long long>(value)))

void asm_constants()
{
  // The image header of the ARM Linux boot protocol.
  CONSTANT(IMAGE_HEADER_MAGIC, Image_header_magic);
  CONSTANT(IMAGE_HEADER_MAGIC_OFFSET, Image_header_magic_offset);
  CONSTANT(IMAGE_HEADER_START_OFFSET, Image_header_start_offset);
  CONSTANT(IMAGE_HEADER_END_OFFSET, Image_header_end_offset);
  CONSTANT(IMAGE_HEADER_SIZE, Image_header_size);

  // The image trailer below the image's end.
  CONSTANT(TRAILER_SIZE, sizeof(Image_trailer));
  CONSTANT(TRAILER_MAGIC_LO, Image_trailer_magic_lo);
  CONSTANT(TRAILER_MAGIC_HI, Image_trailer_magic_hi);
  CONSTANT(TRAILER_MAGIC_OFFSET, offsetof(Image_trailer, magic));
  CONSTANT(TRAILER_START_OFFSET, offsetof(Image_trailer, start));
  CONSTANT(TRAILER_SIZE_OFFSET, offsetof(Image_trailer, size));

  // The device tree's header and tags, as libfdt reads them.
  CONSTANT(FDT_MAGIC_VALUE, FDT_MAGIC);
  CONSTANT(FDT_HEADER_SIZE, sizeof(struct fdt_header));
  CONSTANT(FDT_OFF_TOTALSIZE, offsetof(struct fdt_header, totalsize));
  CONSTANT(FDT_OFF_DT_STRUCT, offsetof(struct fdt_header, off_dt_struct));
  CONSTANT(FDT_OFF_DT_STRINGS, offsetof(struct fdt_header, off_dt_strings));
  CONSTANT(FDT_OFF_VERSION, offsetof(struct fdt_header, version));
  CONSTANT(FDT_OFF_SIZE_DT_STRINGS, offsetof(struct fdt_header, size_dt_strings));
  CONSTANT(FDT_OFF_SIZE_DT_STRUCT, offsetof(struct fdt_header, size_dt_struct));
  CONSTANT(FDT_SIZE_VERSION, 17);   // the first with size_dt_struct
  CONSTANT(FDT_TAG_BEGIN_NODE, FDT_BEGIN_NODE);
  CONSTANT(FDT_TAG_END_NODE, FDT_END_NODE);
  CONSTANT(FDT_TAG_PROP, FDT_PROP);
  CONSTANT(FDT_TAG_NOP, FDT_NOP);
  CONSTANT(FDT_TAG_END, FDT_END);
  CONSTANT(FDT_TAG_SIZE, FDT_TAGSIZE);
  CONSTANT(FDT_PROP_HEADER_SIZE, sizeof(struct fdt_property));
}
