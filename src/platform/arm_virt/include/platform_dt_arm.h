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
#include <primeload/koptions.h>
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

  // mod_fdt only binds its reference to dt, which is built right after it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
  Platform_dt() : mod_fdt(dt) {}
#pragma GCC diagnostic pop

  /// The platform's own module image part.
  Boot_modules *modules() override { return this; }

  /// Open the tree the firmware handed over; hand it on as ".fdt".
  void init_dt(Internal_module_list &mods) override
  {
    dt.init(get_fdt_addr());
    if (dt.have_fdt())
      mods.push_front(&mod_fdt);
  }

  /// RAM, firmware-reserved memory and the blob itself, from the tree.
  void setup_memory_map() override
  {
    dt.check_for_dt();
    dt.setup_memory();
  }

  /// With "-mem=" the tree gives no RAM, but the blob is still in use.
  void reserve_firmware_regions() override { dt.add_dtb_region(); }

  /// Where the firmware left the device tree (0: none).
  virtual kx_umword_t get_fdt_addr() const = 0;
};

class Platform_dt_arm : public Platform_dt<Platform_arm>
{
public:
  /// Word 2 of boot_args: r2 at entry, or where init() moved the tree.
  kx_umword_t get_fdt_addr() const override { return boot_args.r[2]; }

  /// Secondary CPUs' release address from the tree (all ones: none).
  void setup_kernel_options(Kx_kernel_options::Options *lko) override
  {
    kopts_set_core_spin_addr(lko, dt.have_fdt() ? dt.cpu_release_addr() : ~0ULL);
  }
};
