/**
 * \brief  The boot record: what the boot has decided so far, filled step by
 *         step and handed from one step to the next.
 *
 * One static record. The second-stage entry starts it with the entry
 * registers (record_entry(): the device tree's address is r2, once); the
 * steps that move the tree change that address, and the boot sequence
 * fills the rest as it goes: the programs' places, the boot information
 * record, the kernel's info and options pages. Tools and tests read what a
 * boot did from here, not from the region lists' names.
 */
#pragma once

#include <primeload/mbi.h>
#include <primeload/types.h>

struct kx_kernel_info_t;
struct kxutil_kxmod_info;
struct kxutil_kxmod_mod;
namespace Kx_kernel_options { struct Options; struct Uart; }

struct Boot_record
{
  /// One of the three programs.
  struct Program
  {
    int index;            ///< its module's index; -1: the image has none
    kx_umword_t offset;   ///< what it is moved by from where it is linked (wraps for a move down)
    kx_umword_t start;    ///< its place: the first byte of its segments, as loaded
    kx_umword_t end;      ///< the last byte of its segments, as loaded
    kx_umword_t entry;    ///< its entry address as loaded (a virtual one translated)
  };

  char const *cmdline;    ///< the loader's command line (builtin_cmdline when the image has none)

  kx_umword_t fdt;        ///< the device tree handed on: r2 at entry, or where it was moved (0: none)
  kx_umword_t fdt_size;   ///< its total size once the tree is opened (0: no usable tree)

  Internal_module_list internal_mods;   ///< the loader's own entries of the information record

  kx_umword_t mod_addr;   ///< where the modules are moved to (at or above)
  bool presetmem;         ///< "-presetmem=" given
  kx_uint8_t presetmem_value;

  Program kernel, pivot0, roottask;

  kxutil_kxmod_info *mbi; ///< the boot information record
  char const *kernel_cmdline;           ///< the record's first entry's command line
  kx_kernel_info_t *kip;
  Kx_kernel_options::Options *kopts;
  /// The kernel's UART description, copied into the options page with its
  /// flags (kuart and kuart_flags, filled by the platform's init()).
  Kx_kernel_options::Uart const *uart;
  kx_uint32_t const *uart_flags;
};

extern Boot_record boot_record;

/// What the entry code hands over: boot_args := r0-r3, and a fresh boot
/// record whose device tree is the one r2 names.
void record_entry(kx_umword_t r0, kx_umword_t r1, kx_umword_t r2, kx_umword_t r3);
