/**
 * \brief  The device-tree platforms: Platform_dt and Platform_dt_arm.
 *
 * Platform_dt<BASE> adds to an architecture's platform base the flattened
 * device tree (dt), the module image as the source of boot modules (its
 * Boot_modules_image_mode part) and the loader-internal module ".fdt" that
 * hands the tree to the root task. Platform_dt_arm adds the ARM way of
 * receiving the tree: the third entry register (the boot record's tree), the
 * machine check on the tree's root "compatible", the tree's placement and
 * the console named by the tree's /chosen/stdout-path.
 *
 * Every device-tree board derives from Platform_dt_arm and adds what is its
 * own (src/platform/<board>/): init() with its console, reboot(),
 * late_setup() and its Board_facts.
 */
#pragma once

#include <primeload/boot_modules.h>
#include <primeload/boot_record.h>
#include <primeload/dt.h>
#include <primeload/koptions.h>
#include <primeload/mbi.h>
#include <primeload/startup.h>

#include <platform_arm.h>

#include <arch/loader_image.h>
#include <arch/psci.h>

#include <string.h>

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

  // The tree first: mod_fdt refers to it.
  Dt dt;
  Dt_module mod_fdt;

  Platform_dt() : mod_fdt(dt) {}

  /// The platform's own module image part.
  Boot_modules *modules() override { return this; }

  /// The tree, opened before the console exists: for a board's init()
  /// that looks up its console in it. init_dt() then takes it as it is,
  /// with no second walk over it.
  Dt const &open_dt_early()
  {
    dt.expect_compatibles(tree_compatibles());
    dt.init(get_fdt_addr());
    _dt_early = dt.have_fdt() ? get_fdt_addr() : 0;
    return dt;
  }

  /// Open the tree the firmware handed over (unless init() has opened it
  /// where it still lies); hand it on as ".fdt".
  void init_dt(Internal_module_list &mods) override
  {
    if (!_dt_early || _dt_early != get_fdt_addr() || kx_addr(dt.fdt()) != _dt_early)
      {
        dt.expect_compatibles(tree_compatibles());
        dt.init(get_fdt_addr());
      }
    _dt_early = 0;
    boot_record.fdt_size = dt.have_fdt() ? dt.fdt_size() : 0;
    if (dt.have_fdt())
      mods.push_front(&mod_fdt);
  }

  /// /chosen "bootargs" of the tree the board will use, when the tree
  /// passes the checks of opening it and the property is a string.
  /// Silent: a tree that fails is reported when init_dt() opens it.
  char const *firmware_cmdline() override
  {
    // A tree that init() has opened where it still lies is not walked again.
    kx_umword_t const at = get_fdt_addr();
    bool const open_here = at && dt.have_fdt() && kx_addr(dt.fdt()) == at;
    if (!open_here)
      {
        dt.expect_compatibles(tree_compatibles());
        if (!dt.open(at))
          return nullptr;
      }
    Dt::Node chosen = dt.node_by_path("/chosen");
    int len = 0;
    char const *s = chosen.is_valid()
      ? static_cast<char const *>(fdt_getprop(dt.fdt(), chosen.offset(), "bootargs", &len))
      : nullptr;
    return s && len > 0 && strnlen(s, static_cast<size_t>(len)) < static_cast<size_t>(len)
           ? s : nullptr;
  }

  /// RAM, firmware-reserved memory and the blob itself, from the tree.
  void setup_memory_map() override
  {
    dt.check_for_dt();
    dt.setup_memory();
  }

  /// With "-mem=" the tree gives no RAM, but the blob is still in use.
  void reserve_firmware_regions() override { dt.add_dtb_region(); }

  /// The tree inside the RAM the kernel is told of (Dt::move_into_ram()).
  void keep_firmware_data_in_ram() override
  {
    if (kx_umword_t a = dt.move_into_ram())
      tree_moved(a);
  }

  /// The tree now lies at a: nothing more to do by default.
  virtual void tree_moved(kx_umword_t) {}

  /// Where the firmware left the device tree (0: none).
  virtual kx_umword_t get_fdt_addr() const = 0;

  /// The compatible strings the board looks its devices up by
  /// (Dt::node_by_compatible()), for the walk of opening the tree to
  /// record: each NUL-terminated, the list ends with an empty one.
  virtual char const *tree_compatibles() const { return ""; }

protected:
  /// Where open_dt_early() opened the tree; 0: not opened early.
  kx_umword_t _dt_early = 0;
};

class Platform_dt_arm : public Platform_dt<Platform_arm>
{
public:
  /// The boot record's tree: r2 at entry, or where the tree was moved to.
  kx_umword_t get_fdt_addr() const override { return boot_record.fdt; }
  void tree_moved(kx_umword_t a) override { boot_record.fdt = a; }

  /// Opens the tree; then says why the console look-up of init() (if any)
  /// fell back to the board's default although the tree names a console.
  void init_dt(Internal_module_list &mods) override;

  /// Secondary CPUs' release address from the tree (all ones: none).
  void setup_kernel_options(Kx_kernel_options::Options *lko) override
  {
    kopts_set_core_spin_addr(lko, dt.have_fdt() ? dt.cpu_release_addr() : ~0ULL);
  }

  /// Is this the board? Without a tree (r2 = 0: an ELF boot, or RAM from
  /// "-mem=") yes. With one, yes only when the root's "compatible" lists one
  /// of the board's (Board_facts::compatibles), so that an image for another
  /// board never writes to this machine's device addresses. A tree at an
  /// address that is not a multiple of 8 is first moved
  /// (place_tree_aligned()). A blob that fails the header check names no
  /// tree, and a root whose properties cannot be read (a length that wraps
  /// or leaves the structure block, a name outside the strings) gives no
  /// verdict: yes (opening the tree reports it later), as in the entry code.
  bool probe() override;

  /// libfdt reads the tree with word and double-word accesses, which fault
  /// on unaligned addresses with the MMU off: a tree at an address that is
  /// not a multiple of 8 is moved below `below` (the loader's first byte:
  /// move_tree_below()) and the boot record follows it. False when it
  /// does not fit there (the tree stays unread: no platform).
  bool place_tree_aligned(kx_umword_t below = Loader_image::start());

  /// The UART that the tree names as the console: /chosen "stdout-path"
  /// (a path, or an alias of /aliases; options after a ':'), its first
  /// "reg" entry translated through the buses' "ranges". False when the tree
  /// names none or its address does not translate; *baud is the speed of the
  /// options ("115200n8"), left as it is when they give none. *node, where
  /// given, receives the UART's node (for its other properties). An alias
  /// is resolved once and must give an absolute path; one that is missing
  /// or gives another path, or a path that names no node, is remembered
  /// and said by init_dt(), when the console exists.
  static bool stdout_uart(Dt const &tree, kx_uint64_t *base, kx_umword_t *baud,
                          Dt::Node *node = nullptr);

  /// The console UART the tree names: stdout_uart(), or for a tree
  /// without a "stdout-path" the alias serial0 (its first "reg" entry
  /// translated likewise; *baud left as it is).
  static bool console_uart(Dt const &tree, kx_uint64_t *base, kx_umword_t *baud,
                           Dt::Node *node = nullptr);

  /// The GIC interrupt number of n's first "interrupts" specifier, through
  /// the "interrupt-map" of a nexus on the way (its interrupt parent, found
  /// as Linux does): a shared peripheral interrupt <0 n flags> is 32 + n, a
  /// private one <1 n flags> 16 + n; false for any other.
  static bool gic_irq_of(Dt const &tree, Dt::Node const &n, kx_uint16_t *irq);

  /// QEMU enters an ELF image with r2 = 0 and leaves the tree at the
  /// start of RAM: where r2 names no tree and a tree's header is there,
  /// the boot record's tree becomes that one.
  void adopt_tree_at_ram_base();

  /// The PSCI conduit the tree's /psci "method" names ("smc" or "hvc");
  /// false, and *conduit left alone, when the tree names none.
  static bool psci_conduit_of(Dt const &tree, Psci::Conduit *conduit);
};

/// The console as the kernel's options page gets it (kuart): a memory-mapped
/// UART of that variant at base, with its reference clock, line speed,
/// interrupt and register shift; kuart_flags gains the bits that say the
/// speed, the base and the interrupt are valid.
void describe_kernel_uart(kx_uint8_t variant, kx_uint64_t base, kx_uint32_t clock,
                          kx_uint32_t baud, kx_uint16_t irq, kx_uint8_t reg_shift = 0);

/// Move the device tree at src (its magic and total size read a byte at a
/// time, at any alignment) to the highest 4 KiB boundary where it ends at
/// or below `below` and starts at or above ram_base (the source and the
/// destination may overlap). Returns the new address, or 0 (nothing moved)
/// when it does not fit or src holds no tree.
kx_umword_t move_tree_below(kx_umword_t src, kx_umword_t ram_base, kx_umword_t below);
