/**
 * \brief  The boot information record for the root task.
 *
 * One block in free RAM, taken in whole pages: the header, one entry per
 * module (the kernel, pivot0 and the root task first, then the other image
 * modules, then the loader's internal modules), then copies of the command
 * lines, each padded to 4 bytes. Building it also moves the modules into
 * their packed block; the entries describe them at their new places.
 */

#include <primeload/boot_modules.h>
#include <primeload/libc_support.h>
#include <primeload/mbi.h>
#include <primeload/memory.h>
#include <primeload/options.h>

#include <stdio.h>
#include <string.h>
#include <sys/types.h>

namespace {

/// Boot-loader memory that the root task may read, write and execute.
enum : kx_int16_t { Mbi_rights = 7 };

char const *const Mbi_reg = ".mbi_rt";

inline kx_umword_t round_wordsize(kx_umword_t v) { return (v + 3) & ~3U; }

/// Bytes a command line takes in the string area (none for no line),
/// with more words after a blank where extra is not null.
kx_umword_t
string_space(char const *s, char const *extra = nullptr)
{
  kx_umword_t n = s ? static_cast<kx_umword_t>(strlen(s)) + 1 : 0;
  if (extra)
    n += static_cast<kx_umword_t>(strlen(extra)) + 1;   // the blank, or the NUL without s
  return round_wordsize(n);
}

char const *
mod_cmdline(Mod_info const &m)
{ return kx_ptr<char const>(static_cast<kx_umword_t>(m.cmdline)); }

/// Copy s (if any), and a blank and extra where extra is not null, to the
/// string area at *strings and point cmdline at it.
void
put_cmdline(kxutil_kxmod_mod *e, char const *s, char **strings, char const *extra = nullptr)
{
  if (!s && !extra)
    return;

  char *p = *strings;
  if (s)
    p = stpcpy(p, s);
  if (extra)
    {
      if (s)
        *p++ = ' ';
      strcpy(p, extra);
    }
  e->cmdline = kx_addr(*strings);
  *strings += string_space(s, extra);
}

/// The words the firmware's bootargs give the kernel (after the marker).
char const *
kernel_extra(kx_uint64_t kind)
{ return kind == Mod_info_flag_mod_kernel ? loader_cmdline().kernel_args : nullptr; }

}

bool
Boot_modules::is_base_module(kx_uint64_t kind)
{
  return kind == Mod_info_flag_mod_kernel || kind == Mod_info_flag_mod_pivot0
         || kind == Mod_info_flag_mod_roottask;
}

kxutil_kxmod_info *
Boot_modules_image_mode::construct_mbi(kx_umword_t mod_addr,
                                       Internal_module_list const &internal_mods)
{
  unsigned num_mods = aligned_mod_header()->num_mods;
  Mod_info const *const module_infos = aligned_module_infos();
  unsigned mod_count = num_mods + internal_mods.cnt;
  kx_assert(mod_count >= 1);

  kx_umword_t size = sizeof(kxutil_kxmod_info) + sizeof(kxutil_kxmod_mod) * mod_count;
  for (unsigned i = 0; i < num_mods; ++i)
    size += string_space(mod_cmdline(module_infos[i]),
                         kernel_extra(module_infos[i].flags & Mod_info_flag_mod_mask));
  for (Internal_module_base const *im = internal_mods.root; im; im = im->_next)
    size += string_space(im->_cmdline);

  kx_umword_t rounded = kx_page_round_up(size);
  kx_umword_t block = mem_manager->find_free_ram(rounded, 0, ~0U, Kx_page_shift);
  if (!block)
    panic("fatal: could not allocate MBI memory: %lu bytes\n",
          static_cast<unsigned long>(rounded));

  regions.add(Region::start_size(block, rounded, Mbi_reg, Region::Root, Mbi_rights));

  memset(kx_ptr(block), 0, size);

  // The block is whole pages, so header and entries (48 and 32 bytes) lie
  // on 8-byte boundaries: their packed fields go in words.
  kxutil_kxmod_info *mbi = static_cast<kxutil_kxmod_info *>(
    __builtin_assume_aligned(kx_ptr<kxutil_kxmod_info>(block), 8));
  kxutil_kxmod_mod *entry = static_cast<kxutil_kxmod_mod *>(
    __builtin_assume_aligned(kx_ptr<kxutil_kxmod_mod>(block + sizeof(kxutil_kxmod_info)), 8));
  char *strings = reinterpret_cast<char *>(entry + mod_count);
  mbi->mods_count = mod_count;
  mbi->mods_addr = kx_addr(entry);

  for (unsigned i = 0; i < num_mods; ++i)
    // Cannot fire in the boot as built: the module data's check refused an
    // empty payload when the modules were recorded (reserve()).
    if (module_infos[i].size == 0)
      panic("Module %zd '%s' empty, modules must not have zero size.",
            static_cast<ssize_t>(i),
            kx_ptr<char const>(static_cast<kx_umword_t>(module_infos[i].name)));

  move_modules(mod_addr);

  // The kernel, pivot0 and the root task first: the root task finds them
  // there, and the first entry's command line is the kernel's.
  for (int base_pass = 1; base_pass >= 0; --base_pass)
    for (unsigned i = 0; i < num_mods; ++i)
      {
        Mod_info const &m = module_infos[i];
        kx_uint64_t kind = m.flags & Mod_info_flag_mod_mask;
        if (is_base_module(kind) != static_cast<bool>(base_pass))
          continue;

        put_cmdline(entry, mod_cmdline(m), &strings, kernel_extra(kind));
        entry->mod_start = m.start;
        entry->mod_end = m.start + m.size;
        entry->flags = kind;
        ++entry;
      }

  for (Internal_module_base const *im = internal_mods.root; im; im = im->_next)
    {
      put_cmdline(entry, im->_cmdline, &strings);
      im->set_region(entry);
      entry->flags = 0;
      ++entry;
    }

  return mbi;
}
