/**
 * \brief  A set of module records and payloads in simulated RAM.
 *
 *   Sim_module_set set(0x41010000, {{0x41016000, 0x8AA64}, {0x410A1000, 0x645C}});
 *
 * writes a module header, its records (direct addressing) and their strings
 * at the given address, fills every payload with its own byte pattern, and
 * points mod_header and module_infos at them, as init_modules_infos() leaves
 * them. The used-regions list then gets what reserve() records: ".modinfo"
 * over header, records and strings, and one ".Module" Boot region per
 * non-empty payload with the record's index as subtype. The rest of each
 * payload's last page is filled with 0xEE first, so a test can see whether a
 * move clears it. The simulated RAM and the region lists must be set up
 * before.
 */
#pragma once

#include <primeload/boot_modules.h>
#include <primeload/memory.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct Sim_module
{
  uint32_t start;
  uint32_t size;
  uint64_t kind = Mod_info_flag_mod_unspec;
  char const *name = nullptr;     ///< default "mod<index>"
  char const *cmdline = nullptr;  ///< null: the record has none
};

class Sim_module_set
{
public:
  Sim_module_set(uint32_t info_addr, std::vector<Sim_module> const &mods,
                 bool record_regions = true)
  : _mods(mods)
  {
    char *base = ptr<char>(info_addr);
    Mod_header *h = reinterpret_cast<Mod_header *>(base);
    Mod_info *recs = reinterpret_cast<Mod_info *>(base + sizeof(Mod_header));
    char *str = reinterpret_cast<char *>(recs + mods.size());

    auto put = [&str](char const *s) {
      uint64_t a = reinterpret_cast<uintptr_t>(str);
      strcpy(str, s);
      str += strlen(s) + 1;
      return a;
    };

    memset(h, 0, sizeof(*h));
    memcpy(h->magic, PRIMELOAD_MOD_HEADER_MAGIC, sizeof(h->magic));
    h->num_mods = static_cast<uint32_t>(mods.size());
    h->flags = Mod_header_flag_direct_addressing;
    h->mbi_cmdline = put("primeload");
    h->mods = reinterpret_cast<uintptr_t>(recs);

    for (size_t i = 0; i < mods.size(); ++i)
      {
        Mod_info &r = recs[i];
        memset(&r, 0, sizeof(r));
        memcpy(r.magic, PRIMELOAD_MOD_INFO_MAGIC, sizeof(r.magic));
        r.flags = mods[i].kind | Mod_info_flag_direct_addressing;
        r.start = mods[i].start;
        r.size = r.size_uncompressed = mods[i].size;
        std::string n = mods[i].name ? mods[i].name : "mod" + std::to_string(i);
        r.name = put(n.c_str());
        r.cmdline = mods[i].cmdline ? put(mods[i].cmdline) : 0;
        r.md5sum_compr = r.md5sum_uncompr = put("00000000000000000000000000000000");
      }
    _info = Region(info_addr, reinterpret_cast<uintptr_t>(str) - 1, ".modinfo", Region::Boot, 0);

    for (Sim_module const &m : mods)
      {
        uint32_t page_end = (m.start + m.size + 0xfff) & ~0xfffU;
        memset(ptr<char>(m.start), 0xEE, page_end - m.start);
      }
    for (size_t i = 0; i < mods.size(); ++i)
      for (uint32_t o = 0; o < mods[i].size; ++o)
        *ptr<uint8_t>(mods[i].start + o) = pattern(static_cast<unsigned>(i), o);

    mod_header = h;
    module_infos = recs;

    if (record_regions)
      {
        regions.add(_info);
        for (size_t i = 0; i < mods.size(); ++i)
          if (mods[i].size)
            regions.add(Boot_modules::mod_region(static_cast<unsigned>(i), mods[i].start,
                                                 mods[i].size, Region::Boot));
      }
  }

  /// The byte at offset o of payload i.
  static uint8_t pattern(unsigned i, uint32_t o)
  { return static_cast<uint8_t>(1 + (i * 37 + o + o / 251) % 251); }

  /// Payload i at the place its record names now holds exactly its bytes,
  /// and (if moved) the rest of its last page is zero.
  testing::AssertionResult intact(unsigned i, bool moved = true) const
  {
    uint32_t start = static_cast<uint32_t>(module_infos[i].start);
    uint32_t size = _mods[i].size;
    for (uint32_t o = 0; o < size; ++o)
      if (*ptr<uint8_t>(start + o) != pattern(i, o))
        return testing::AssertionFailure()
               << "module " << i << " at " << hex(start) << ": byte " << hex(o)
               << " is " << hex(*ptr<uint8_t>(start + o));
    uint32_t page_end = moved ? (start + size + 0xfff) & ~0xfffU : start + size;
    for (uint32_t a = start + size; a < page_end; ++a)
      if (*ptr<uint8_t>(a))
        return testing::AssertionFailure()
               << "module " << i << ": page tail byte at " << hex(a) << " is "
               << hex(*ptr<uint8_t>(a));
    return testing::AssertionSuccess();
  }

  /// The region that reserve() records for header, records and strings.
  Region const &info_region() const { return _info; }

  char const *name(unsigned i) const
  { return ptr<char const>(static_cast<uint32_t>(module_infos[i].name)); }

private:
  template <typename T> static T *ptr(uint32_t a)
  { return reinterpret_cast<T *>(static_cast<uintptr_t>(a)); }

  static std::string hex(uint32_t v)
  {
    char b[16];
    snprintf(b, sizeof(b), "%#x", v);
    return b;
  }

  std::vector<Sim_module> _mods;
  Region _info;
};
