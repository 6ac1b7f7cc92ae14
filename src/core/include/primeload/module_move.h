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

/// Index a sorts before index b when a's payload starts strictly lower.
struct Mbi_mod_cmp
{
  Boot_modules const *m;

  bool operator () (unsigned a, unsigned b) const
  { return kx_addr(m->module(a).start) < kx_addr(m->module(b).start); }
};

/// Insert v before the first element that it sorts before (so equal keys
/// keep their insertion order). More than Max_mods elements stop the boot.
void mod_insert_sorted(unsigned v, Mbi_mod_cmp const &cmp);

/// The sum of all payload sizes, each rounded up to 4 KiB.
kx_umword_t calc_modules_size(Boot_modules const &mods);
