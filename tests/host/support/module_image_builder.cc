/*
 * Builds the image in two stages: a cursor first gives out addresses while strings and payloads
 * are written, then the header and records are filled in from those addresses. Layout is worked
 * out in absolute addresses at image_start, and a value is rebased only when it is stored: to the
 * header, to its record, or to link_start for the image info.
 */
#include "module_image_builder.h"

#include <cstring>

namespace {

// An aligned address stays put: 0x41012340 becomes 0x41013000, and 0x41013000 remains 0x41013000.
kx_umword_t page_up(kx_umword_t v) { return (v + 0xfff) & ~0xfffU; }

template <typename T> T *at(kx_umword_t addr) { return kx_ptr<T>(addr); }

}

std::vector<kx_uint8_t> payload_of(size_t n, kx_uint8_t fill)
{ return std::vector<kx_uint8_t>(n, fill); }

Built_image build_module_image(Test_image_plan const &plan)
{
  Built_image b {};
  // Distance from link address to memory address. With image_start 0x48000000 and link_start
  // 0x41000000 it is 0x7000000, so an end at 0x48012340 is stored as 0x41012340.
  kx_umword_t const off = plan.image_start - plan.link_start;
  kx_umword_t const end_of_binary = plan.image_start + plan.loader_size;

  b.module_data_start = page_up(end_of_binary);
  b.header = b.module_data_start + plan.header_offset;
  b.records = b.header + sizeof(Mod_header) + plan.records_gap;

  // Strings start behind the space for all records, which stays unwritten until every address is
  // known.
  kx_umword_t cursor = b.records + plan.mods.size() * sizeof(Mod_info);
  auto place = [&](std::string const &s) {
    kx_umword_t a = cursor;
    memcpy(at<char>(a), s.c_str(), s.size() + 1);
    cursor += s.size() + 1;
    return a;
  };

  static char const digest[] = "0123456789abcdef0123456789abcdef";
  b.mbi_cmdline = place(plan.cmdline);
  for (size_t i = 0; i < plan.mods.size(); ++i)
    {
      Built_image::Placed p {};
      p.record = b.records + i * sizeof(Mod_info);
      p.name = place(plan.mods[i].name);
      p.cmdline = place(plan.mods[i].cmdline);
      p.md5_compr = place(digest);
      p.md5_uncompr = place(digest);
      b.mods.push_back(p);
    }
  b.strings_end = cursor;

  for (size_t i = 0; i < plan.mods.size(); ++i)
    {
      // An empty payload still gets a page-aligned address; the next module then gets the same
      // one, since the cursor has not moved.
      cursor = page_up(cursor);
      b.mods[i].payload = cursor;
      auto const &data = plan.mods[i].payload;
      if (!data.empty())
        memcpy(at<kx_uint8_t>(cursor), data.data(), data.size());
      cursor += data.size();
    }
  b.end = cursor;

  // Header and records: relative fields are offsets from the header / from
  // the record itself.
  Mod_header h {};
  memcpy(h.magic, PRIMELOAD_MOD_HEADER_MAGIC, sizeof(h.magic));
  h.num_mods = static_cast<kx_uint32_t>(plan.mods.size());
  h.flags = plan.header_direct ? Mod_header_flag_direct_addressing
                               : Mod_header_flag_relative_addressing;
  kx_umword_t hbase = plan.header_direct ? 0 : b.header;
  h.mbi_cmdline = b.mbi_cmdline - hbase;
  h.mods = b.records - hbase;
  memcpy(at<Mod_header>(b.header), &h, sizeof(h));

  for (size_t i = 0; i < plan.mods.size(); ++i)
    {
      Test_module const &m = plan.mods[i];
      Built_image::Placed const &p = b.mods[i];
      // Base 0 leaves the addresses absolute. Otherwise a record at 0x41013040 with its payload at
      // 0x41014000 stores 0xfc0.
      kx_umword_t rbase = m.direct ? 0 : p.record;
      Mod_info r {};
      memcpy(r.magic, PRIMELOAD_MOD_INFO_MAGIC, sizeof(r.magic));
      r.flags = m.kind | (m.direct ? Mod_info_flag_direct_addressing
                                   : Mod_info_flag_relative_addressing);
      r.start = p.payload - rbase;
      r.size = static_cast<kx_uint32_t>(m.payload.size());
      r.size_uncompressed = r.size;
      r.name = p.name - rbase;
      r.cmdline = p.cmdline - rbase;
      r.md5sum_compr = p.md5_compr - rbase;
      r.md5sum_uncompr = p.md5_uncompr - rbase;
      memcpy(at<Mod_info>(p.record), &r, sizeof(r));
    }

  memcpy(b.info.magic, PRIMELOAD_IMAGE_INFO_MAGIC, sizeof(b.info.magic));
  b.info.version = Image_info_version;
  b.info.flags = Image_info_flag_arch_arm | Image_info_flag_arch_width_32bit;
  b.info.start_of_binary = plan.link_start;
  b.info.end_of_binary = end_of_binary - off;
  b.info.module_data_start = b.module_data_start - off;
  b.info.bin_addr_end_bin = plan.link_start + 0x40;
  // An offset from the image start, not a link address like the fields above: 0x13000 with the
  // default plan.
  b.info.module_header = b.header - plan.image_start;
  return b;
}
