/**
 * \brief  Records of the module image inside the loader executable.
 *
 * Shared by the loader and the image tool (primeload-mkimage), which builds
 * the module data and fills image_info after linking. All fields are
 * little-endian; the records are packed.
 */
#pragma once

#include <primeload/types.h>

#define PRIMELOAD_IMAGE_INFO_MAGIC "<< Vexa Primeload Image Info >>"   // + NUL: 32 bytes
#define PRIMELOAD_MOD_HEADER_MAGIC "<< Vexa-primeload-modinfo-hdr >>"  // 32, no NUL
#define PRIMELOAD_MOD_INFO_MAGIC   "<< Vexa-primeload-modinfo-mod >>"  // 32, no NUL

enum Image_info_flags : kx_uint64_t
{
  Image_info_flag_arch_width_32bit = 0,
  Image_info_flag_arch_width_64bit = 1,
  Image_info_flag_arch_x86         = 0,
  Image_info_flag_arch_arm         = 2,
  Image_info_flag_arch_mips        = 4,
  Image_info_flag_arch_powerpc     = 6,
  Image_info_flag_arch_sparc       = 8,
  Image_info_flag_arch_riscv       = 10,
  Image_info_flag_arch_current     = Image_info_flag_arch_arm,
};

enum : kx_uint32_t { Image_info_version = 2 };

/// The boot information record for the root task has this many module
/// entries; the loader keeps one for the device tree, so an image holds at
/// most Max_image_modules modules. The loader checks the count when it
/// reads the module header, the image tool when it packs.
enum : kx_uint32_t { Mbi_max_entries = 128, Max_image_modules = Mbi_max_entries - 1 };

struct __attribute__((packed)) Image_info
{
  char        magic[32];
  kx_uint32_t crc32;
  kx_uint32_t version;
  kx_uint64_t flags;
  kx_uint64_t start_of_binary;
  kx_uint64_t end_of_binary;
  kx_uint64_t module_data_start;
  kx_uint64_t bin_addr_end_bin;
  kx_uint64_t module_header;
  kx_uint64_t attrs;
};
static_assert(sizeof(Image_info) == 96, "Image_info layout");

enum Mod_header_flags : kx_uint32_t
{
  Mod_header_flag_relative_addressing = 0,
  Mod_header_flag_direct_addressing   = 0x10,
};

struct __attribute__((packed)) Mod_header
{
  char        magic[32];
  kx_uint32_t num_mods;
  kx_uint32_t flags;
  kx_uint64_t mbi_cmdline;
  kx_uint64_t mods;
};
static_assert(sizeof(Mod_header) == 56, "Mod_header layout");

enum Mod_info_flags : kx_uint64_t
{
  Mod_info_flag_mod_unspec   = 0,
  Mod_info_flag_mod_kernel   = 1,
  Mod_info_flag_mod_pivot0   = 2,
  Mod_info_flag_mod_roottask = 3,
  Mod_info_flag_mod_mask     = 7,
  Mod_info_flag_relative_addressing = 0,
  Mod_info_flag_direct_addressing   = 0x10,
};

struct __attribute__((packed)) Mod_info
{
  char        magic[32];
  kx_uint64_t flags;
  kx_uint64_t start;
  kx_uint32_t size;
  kx_uint32_t size_uncompressed;
  kx_uint64_t name;
  kx_uint64_t cmdline;
  kx_uint64_t md5sum_compr;
  kx_uint64_t md5sum_uncompr;
  kx_uint64_t attrs;
};
static_assert(sizeof(Mod_info) == 96, "Mod_info layout");

/// Entry code: the image header's end-address word and the image end slot
/// (two 32-bit words, upper half first) are filled by the image tool.
enum : kx_uint32_t
{
  Image_header_magic        = 0x016F2818,
  Image_header_magic_offset = 0x24,
  Image_header_start_offset = 0x28,
  Image_header_end_offset   = 0x2C,
  Image_header_size         = 0x30,
};

/**
 * The image trailer: the last 16 bytes of every image the image tool
 * builds, right below the end address that the end slot holds, 8-byte
 * aligned. The entry code and init_modules_infos() look for it there before
 * they trust that address: an image cut short (a partial copy, a file
 * truncated on its way) lacks it. The magic as two little-endian words is
 * what the entry code compares.
 */
#define PRIMELOAD_IMAGE_TRAILER_MAGIC "PLIMGEND"   // 8 bytes, no NUL

struct __attribute__((packed)) Image_trailer
{
  char        magic[8];
  kx_uint32_t start;   ///< the image's first byte at its link address
  kx_uint32_t size;    ///< end address - start: the whole image, trailer included
};
static_assert(sizeof(Image_trailer) == 16, "Image_trailer layout");

/// The magic as the two little-endian words the entry code compares.
constexpr kx_uint32_t image_trailer_word(char const *m)
{
  return kx_uint32_t(kx_uint8_t(m[0])) | kx_uint32_t(kx_uint8_t(m[1])) << 8
         | kx_uint32_t(kx_uint8_t(m[2])) << 16 | kx_uint32_t(kx_uint8_t(m[3])) << 24;
}
enum : kx_uint32_t
{
  Image_trailer_magic_lo = image_trailer_word(PRIMELOAD_IMAGE_TRAILER_MAGIC),
  Image_trailer_magic_hi = image_trailer_word(PRIMELOAD_IMAGE_TRAILER_MAGIC + 4),
};

/**
 * The attribute block: the first bytes of the module data, which
 * image_info.attrs names by its offset from the image's start. The loader
 * never reads it; the image tool records there what tools need to know
 * about an image without decoding the loader in it (the board it was built
 * for, which build of the loader it holds, where the entry code keeps the
 * parts a simulation of the entry needs).
 *
 *   Image_attrs  "ATTR", then the block's size in bytes (this header
 *                included, a multiple of 8, so that the module header
 *                follows 8-byte aligned)
 *   entries      "key=value" texts, each NUL-terminated, packed; an empty
 *                text or the block's end ends them (zero bytes pad the rest)
 *
 * The keys the image tool writes are below. Offsets are from the image's
 * start, in hexadecimal with "0x" ("0x4e8").
 */
#define PRIMELOAD_ATTRS_MAGIC "ATTR"   // 4 bytes, no NUL

struct __attribute__((packed)) Image_attrs
{
  char        magic[4];
  kx_uint32_t size;
};
static_assert(sizeof(Image_attrs) == 8, "Image_attrs layout");

/// The board the loader was built for (its folder under src/platform).
#define PRIMELOAD_ATTR_BOARD "board"
/// The MD5 digest of the loader's loadable bytes as linked, 32 lowercase
/// hexadecimal digits: equal for two images of one loader build.
#define PRIMELOAD_ATTR_BUILD_ID "build-id"
/// The entry code's CPU start-up code [start, end), which every CPU runs at
/// the load address first, and the secondary CPUs' two-word wait loop in it.
#define PRIMELOAD_ATTR_CPU_BOOTUP_START "cpu_bootup_code_start"
#define PRIMELOAD_ATTR_CPU_BOOTUP_END "cpu_bootup_code_end"
#define PRIMELOAD_ATTR_CPU_WAIT_LOOP "cpu_wait_loop"

/**
 * The value of key in the attribute block at block, of which avail bytes
 * can be read: a NUL-terminated text inside the block, or null when the
 * block is not one (magic, size) or has no such entry.
 */
inline char const *image_attr(void const *block, kx_uint64_t avail, char const *key)
{
  char const *b = static_cast<char const *>(block);
  if (avail < sizeof(Image_attrs))
    return nullptr;
  for (unsigned i = 0; i < 4; ++i)
    if (b[i] != PRIMELOAD_ATTRS_MAGIC[i])
      return nullptr;
  kx_uint32_t size = 0;
  for (unsigned i = 0; i < 4; ++i)
    size |= kx_uint32_t(static_cast<unsigned char>(b[4 + i])) << (8 * i);
  if (size < sizeof(Image_attrs) || size > avail)
    return nullptr;

  for (kx_uint64_t at = sizeof(Image_attrs); at < size && b[at];)
    {
      kx_uint64_t end = at;
      while (end < size && b[end])
        ++end;
      if (end == size)
        return nullptr;   // an entry without its NUL
      kx_uint64_t k = 0;
      while (key[k] && at + k < end && b[at + k] == key[k])
        ++k;
      if (!key[k] && at + k < end && b[at + k] == '=')
        return b + at + k + 1;
      at = end + 1;
    }
  return nullptr;
}
