/**
 * \brief  Builds module images in simulated RAM for host tests.
 *
 * Lays the module data out as the image tool does (header, records right
 * after it, the strings, then page-aligned payloads), at the addresses the
 * test asks for, and fills an Image_info that describes it. Each record, and
 * the header, can use relative or direct addressing, so that tests can mix
 * both. The memory at [image_start, end) must be mapped (SimRam).
 *
 * The digest strings are placeholders of 32 hex digits: the loader does not
 * read them.
 */
#pragma once

#include <primeload/module_image.h>

#include <string>
#include <vector>

struct Test_module
{
  kx_uint64_t kind = Mod_info_flag_mod_unspec;
  std::string name;
  std::string cmdline;
  std::vector<kx_uint8_t> payload;
  bool direct = false;   ///< absolute addresses in this record
};

struct Test_image_plan
{
  kx_umword_t image_start = 0x41000000;   ///< where the image is in memory
  kx_umword_t link_start = 0x41000000;    ///< start_of_binary as written
  kx_umword_t loader_size = 0x12340;      ///< _end - _start
  kx_umword_t header_offset = 0;          ///< header's place in the module data
  kx_umword_t records_gap = 0;            ///< bytes between header and records
  bool header_direct = false;
  std::string cmdline = "primeload";
  std::vector<Test_module> mods;
};

struct Built_image
{
  Image_info info;              ///< as the image tool leaves it
  kx_umword_t module_data_start;
  kx_umword_t header;
  kx_umword_t records;
  kx_umword_t end;              ///< one past the last payload byte
  kx_umword_t mbi_cmdline;
  kx_umword_t strings_end;      ///< one past the last string's NUL
  struct Placed
  {
    kx_umword_t record, name, cmdline, md5_compr, md5_uncompr, payload;
  };
  std::vector<Placed> mods;     ///< absolute addresses, per record
};

/// Writes the image into memory (it must be mapped) and returns its layout.
/// Addresses in direct records and headers are absolute addresses at
/// image_start; relative ones need no fixing when the image is elsewhere.
Built_image build_module_image(Test_image_plan const &plan);

/// A payload of n bytes, all fill.
std::vector<kx_uint8_t> payload_of(size_t n, kx_uint8_t fill = 0xa5);
