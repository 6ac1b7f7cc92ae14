/**
 * \brief  The boot information record handed to the root task.
 *
 * A multiboot-style block in free RAM: the header, mods_count module entries,
 * then the command-line strings (each NUL-terminated, padded to 4 bytes).
 * Addresses are 64-bit values whose upper 32 bits are 0.
 */
#pragma once

#include <primeload/types.h>

enum : kx_uint64_t { Kxmod_info_flag_vbe = 0x800 };

struct __attribute__((packed)) kxutil_kxmod_info
{
  kx_uint64_t flags;
  kx_uint64_t cmdline;
  kx_uint64_t mods_addr;
  kx_uint32_t mods_count;
  kx_uint32_t _pad;
  kx_uint64_t vbe_ctrl_info;
  kx_uint64_t vbe_mode_info;
};
static_assert(sizeof(kxutil_kxmod_info) == 48, "kxutil_kxmod_info layout");

struct __attribute__((packed)) kxutil_kxmod_mod
{
  kx_uint64_t flags;
  kx_uint64_t mod_start;
  kx_uint64_t mod_end;
  kx_uint64_t cmdline;
};
static_assert(sizeof(kxutil_kxmod_mod) == 32, "kxutil_kxmod_mod layout");

/// A block of memory that the loader itself hands to the root task as a
/// module (the device tree on this platform).
class Internal_module_base
{
public:
  Internal_module_base *_next = nullptr;
  char const *_cmdline = nullptr;

  /// Fill mod_start and mod_end of m.
  virtual void set_region(kxutil_kxmod_mod *m) const = 0;

protected:
  ~Internal_module_base() = default;
};

/// Singly linked; does not own its elements.
class Internal_module_list
{
public:
  Internal_module_base *root = nullptr;
  kx_uint32_t cnt = 0;

  void push_front(Internal_module_base *m)
  {
    m->_next = root;
    root = m;
    ++cnt;
  }
};
