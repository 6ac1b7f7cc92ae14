/**
 * \brief  The device-tree platforms: Platform_dt and Platform_dt_arm.
 *
 * Platform_dt<BASE> adds to an architecture's platform base the flattened
 * device tree (dt), the module image as the source of boot modules (its
 * Boot_modules_image_mode part) and the loader-internal module ".fdt" that
 * hands the tree to the root task. Platform_dt_arm adds the ARM way of
 * receiving the tree: the third entry register (word 2 of boot_args).
 */
#pragma once

#include <primeload/boot_modules.h>
#include <primeload/dt.h>
#include <primeload/mbi.h>
#include <primeload/platform_arm.h>
#include <primeload/startup.h>

template <typename BASE>
class Platform_dt : public BASE, public Boot_modules_image_mode
{
public:
  /// The device tree blob as an internal module of the boot information
  /// record; its command line is ".fdt".
  class Dt_module : public Internal_module_base
  {
  public:
    explicit Dt_module(Dt const &tree) : dt(tree) { _cmdline = ".fdt"; }

    /// [blob, blob + totalsize); 0 and 0 without a tree.
    void set_region(kxutil_kxmod_mod *m) const override
    {
      kx_umword_t const a = kx_addr(dt.fdt());
      m->mod_start = a;
      m->mod_end = a + dt.fdt_size();
    }

    Dt const &dt;
  };

  Dt_module mod_fdt;
  Dt dt;

  Platform_dt() : mod_fdt(dt) {}

  /// The platform's own module image part.
  Boot_modules *modules() override { return this; }

  /// Where the firmware left the device tree (0: none).
  virtual kx_umword_t get_fdt_addr() const = 0;
};

class Platform_dt_arm : public Platform_dt<Platform_arm>
{
public:
  /// Word 2 of boot_args: r2 at entry, or where init() moved the tree.
  kx_umword_t get_fdt_addr() const override { return boot_args.r[2]; }
};
