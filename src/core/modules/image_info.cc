/**
 * \brief  The image-information record inside the loader's data.
 *
 * The link leaves it with its magic and everything else 0; the image tool
 * (primeload-mkimage) finds it by symbol or by the magic and fills in the
 * rest after it has appended the module data. It has its own section so
 * that the link script can keep it in the initialised data, and it must be
 * constant-initialised: no constructor may touch it at run time.
 */
#include <primeload/boot_modules.h>

extern "C" {

Image_info image_info __attribute__((section(".image_info"), used)) =
{
  PRIMELOAD_IMAGE_INFO_MAGIC, // magic, with its NUL: 32 bytes
  0,                          // crc32
  0,                          // version
  0,                          // flags
  0,                          // start_of_binary
  0,                          // end_of_binary
  0,                          // module_data_start
  0,                          // bin_addr_end_bin
  0,                          // module_header
  0,                          // attrs
};

}

static_assert(sizeof(PRIMELOAD_IMAGE_INFO_MAGIC) == sizeof(Image_info::magic),
              "the image-info magic fills its field exactly, NUL included");
