/**
 * \brief  The two region lists of the boot and the free-RAM search.
 *
 * ram holds what RAM exists, regions what is used. Free memory is RAM minus
 * used regions and is found on demand; whoever takes memory records it in
 * regions at once, so that the next search skips it.
 */
#pragma once

#include <primeload/region.h>

extern Region_list ram;       ///< "RAM", 32 entries, the board's address limit
extern Region_list regions;   ///< "regions", 300 entries, no limits
extern kx_uint64_t mem_end;   ///< the RAM list's address limit: upper bound of the memory preset

enum : unsigned { Ram_list_entries = 32, Used_list_entries = 300 };

struct Memory
{
  Region_list *ram;
  Region_list *regions;

  /// Lowest address >= min_addr where size bytes, aligned to 2^align, lie
  /// in one RAM entry, end at or below max_addr and overlap no used region;
  /// 0 if there is none. Records nothing.
  kx_umword_t find_free_ram(kx_umword_t size, kx_umword_t min_addr = 0,
                            kx_umword_t max_addr = ~0U, unsigned align = 0) const;
  /// The same, the highest such address.
  kx_umword_t find_free_ram_rev(kx_umword_t size, kx_umword_t min_addr = 0,
                                kx_umword_t max_addr = ~0U, unsigned align = 0) const;
};

extern Memory *mem_manager;

/// Set up both lists (empty): regions without limits, ram with the size cap
/// ram_max_size (all ones: none) and the address limit ram_limit (the
/// board's, Board_facts::ram_limit; all ones: none), which mem_end takes.
void setup_region_lists(kx_uint64_t ram_max_size, kx_uint64_t ram_limit = ~0ULL);

/// RAM from the command line: every well-formed "-mem=SIZE@START" enters
/// [START, START + SIZE - 1] (".ram", type Ram) into ram. When none does,
/// the current platform's setup_memory_map() enters RAM and reserved ranges
/// instead; when some did, the platform still records the memory its
/// firmware's data occupies (reserve_firmware_regions(): the device tree).
/// "-mem=" options that start at or after mem_end (when not null) are not
/// used. Not to be confused with Platform_base::setup_memory_map().
void setup_memory_map(char const *cmdline, char const *mem_end = nullptr);

/// "  RAM: %016llx - %016llx: %lldkB" per entry, then the total if asked.
void dump_ram_map(bool show_total);

/// Set every byte of RAM below mem_end that no used region covers to
/// fill_value, one verbose_memset() per free range, in address order.
void fill_mem(kx_uint8_t fill_value);

/// Print "Presetting memory ..." and set [begin, end] (inclusive) to val.
void verbose_memset(kx_umword_t begin, kx_umword_t end, kx_uint8_t val);
