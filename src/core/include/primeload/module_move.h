/**
 * \brief  Ordering of the modules for their relocation.
 *
 * Boot_modules::move_modules() packs all payloads into one block; it sorts
 * the module indices by the payloads' current start addresses into
 * mod_sorter first. Declared here for the host tests.
 */
#pragma once

#include <primeload/boot_modules.h>

enum { Max_mods = 256 };

/// Module indices in ascending order of their payloads' start addresses.
extern kx_uint16_t mod_sorter[Max_mods];
/// One past the last used element of mod_sorter.
extern kx_uint16_t *mod_sorter_end;

/// The payloads' start addresses by module index, read once per sort, so
/// that comparisons need no call through Boot_modules.
extern kx_umword_t mod_sort_start[Max_mods];

/// Index a sorts before index b when a's payload starts strictly lower.
struct Mbi_mod_cmp
{
  kx_umword_t const *start;

  bool operator () (unsigned a, unsigned b) const
  { return start[a] < start[b]; }
};

/// Insert v behind the last element that it does not sort before (so equal
/// keys keep their insertion order), searching from the end: appending to
/// an ordered list costs one comparison. More than Max_mods elements stop
/// the boot.
void mod_insert_sorted(unsigned v, Mbi_mod_cmp const &cmp);

/// Sort the indices of all modules of mods into mod_sorter by their start
/// addresses (each read once into mod_sort_start).
void mod_sort(Boot_modules const &mods);

/// The sum of all payload sizes, each rounded up to 4 KiB.
kx_umword_t calc_modules_size(Boot_modules const &mods);
