/**
 * \brief  The loader's checks of the module image, shared with the image
 *         tool: one function gives both the same verdict in the same words.
 *
 * The loader runs the checks of its entry (init_modules_infos()) and stops
 * with the verdict's text; the later checks it makes with its own lists
 * (the module-info area and the payloads recorded as used memory, the
 * kernel looked up by kind) are modelled here for the image itself, so
 * that primeload-mkimage --inspect says before a boot what the loader
 * would say during it.
 */
#pragma once

#include <primeload/module_image.h>

/// Where an address field of the header or a record points to: the field
/// itself in direct addressing, otherwise base (the header's or the
/// record's own address) + field.
inline kx_uint64_t module_field_addr(bool direct, kx_uint64_t base, kx_uint64_t field)
{ return direct ? field : base + field; }

struct Module_image_verdict
{
  /// Where the loader stops, in the order it meets the faults.
  enum Stage
  {
    Sound,      ///< it takes the image
    Entry,      ///< at entry (init_modules_infos): text is its panic message
    Assertion,  ///< at entry, an alignment assertion: text is the expression
    Reserve,    ///< recording the module data (reserve): text is its panic
                ///< message ("region overlap", or an empty module's)
    Programs,   ///< looking for the kernel: text is its panic message
  } stage;
  /// The loader's message, one line without its line end.
  char text[320];
  /// Reserve overlaps: the new region and the one it overlaps, as the
  /// loader's overlap report names them ([begin, end], inclusive).
  struct Range { kx_uint64_t begin, end; char const *name; int record; } added, used;
  /// One past the NUL of the highest string the header and the records
  /// name (valid from Assertion on).
  kx_uint64_t strings_end;
  /// The first record of a program kind (kernel, pivot0, root task), -1 if
  /// none: the boot information record lists it first, where the kernel
  /// belongs.
  int first_program;
};

/**
 * Checks the module image of the image [image_start, image_end) whose bytes
 * start at image (its first byte is at image_start), described by info
 * (already moved to where the image runs). With whole false, only what the
 * loader checks at entry (init_modules_infos), before anything is changed:
 * image_info post-processed; the header, the record array, every string
 * with its NUL and every payload inside the module data; payloads on 4 KiB
 * boundaries; at most Max_image_modules records. With whole true also the
 * alignment assertions, the module-info area and the payloads against the
 * loader's image [start_of_binary, end_of_binary) and each other, empty
 * payloads, and a kernel record. True when the loader takes the image.
 */
bool check_module_image(Image_info const *info, kx_umword_t image_start,
                        kx_uint64_t image_end, unsigned char const *image, bool whole,
                        Module_image_verdict *v);

/**
 * The image trailer (Image_trailer) right below image_end of the image that
 * starts at link_start, its bytes at image: there and describing this
 * image. Otherwise the image was cut short (or changed after the tool made
 * it), and v holds the loader's message (stage Entry).
 */
bool check_image_trailer(unsigned char const *image, kx_umword_t link_start,
                         kx_uint64_t image_end, Module_image_verdict *v);
