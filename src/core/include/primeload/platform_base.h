/**
 * \brief  The platform interface.
 *
 * Everything the loader does that depends on the machine goes through one
 * Platform_base. Each platform source file defines one static instance and
 * puts a pointer to it into the platform table (PRIMELOAD_REGISTER_PLATFORM);
 * at entry iterate_platforms() makes the first one whose probe() says yes the
 * current platform and initialises it.
 *
 * The operations, in slot order. "Required" operations are pure virtual:
 * every board provides them (or inherits them from the shared platform
 * classes it derives from, src/platform/common), so a board that forgets one
 * does not build. "Optional" operations have a default that fits most boards.
 */
#pragma once

#include <primeload/types.h>

class Boot_modules;
class Internal_module_list;
struct kx_kernel_info_t;
namespace Kx_kernel_options { struct Options; }

/// What the core takes from the board it runs on. The build generates one
/// constant instance a board (board_facts in <board_facts.h>) from the
/// board's description, src/platform/<board>/board.conf.
struct Board_facts
{
  char const *name;              ///< the board's build name ("virt", "rpi2")
  char const *kip_name;          ///< the KIP's platform name, at most 15 characters
  kx_umword_t ram_base;          ///< the address "-modaddr" counts from
  kx_umword_t default_mod_addr;  ///< the module address without "-modaddr"
  kx_uint64_t ram_limit;         ///< RAM at or above this address is not used
  /// The tree root's "compatible" entries the board accepts, any one of
  /// them: each NUL-terminated, the list ends with an empty entry.
  char const *compatibles;
  /// The emulator's switch that enters the loader in HYP mode ("" where
  /// the board's emulated machine has none).
  char const *qemu_hyp_switch;
};

class Platform_base
{
public:
  virtual ~Platform_base() = default;

  /// Required. Called once by iterate_platforms() when the platform is
  /// chosen, before the boot sequence; console output works afterwards.
  virtual void init() = 0;

  /// Required. Boot sequence, when no "-mem=" option gave RAM: enter RAM into
  /// ram and firmware-reserved ranges into regions.
  virtual void setup_memory_map() = 0;

  /// Optional. Right after the RAM map is printed. Default: nothing.
  /// (No board overrides it: none has firmware services to end.)
  virtual void exit_boot_services() {}

  /// Required. The module source (reserve, program lookup, boot info record).
  virtual Boot_modules *modules() = 0;

  /// Required. Is this the machine we run on? Must not touch devices it
  /// cannot be sure exist.
  virtual bool probe() = 0;

  /// Optional. Loader address to physical address. Default: identity.
  /// (No board overrides it: every board runs with the MMU off.)
  virtual kx_uint64_t to_phys(kx_umword_t addr) { return addr; }

  /// Optional. Physical address to loader address. Default: low 32 bits.
  /// (No board overrides it, as to_phys.)
  virtual kx_umword_t to_virt(kx_uint64_t phys) { return static_cast<kx_umword_t>(phys); }

  /// Required. Reset the machine; may return if the firmware refuses, the
  /// caller then waits forever.
  virtual void reboot() = 0;

  /// Required. Boot sequence, right after the banner: open the device tree,
  /// add internal modules.
  virtual void init_dt(Internal_module_list &) = 0;

  /// Required. After pivot0 and the root task are loaded: the board's checks
  /// of the kernel's features against the machine.
  virtual void late_setup(kx_kernel_info_t *) = 0;

  /// Required. Right after the kernel info page is found: kernel kind, CPU
  /// mode, identification registers.
  virtual void setup_kernel_config(kx_kernel_info_t *) = 0;

  /// Required. Just before boot_kernel().
  virtual void setup_kernel_options(Kx_kernel_options::Options *) = 0;

  /// Required. After each program segment is copied.
  virtual void module_load_hook(kx_umword_t addr, kx_umword_t file_size,
                                kx_umword_t mem_size, char const *name) = 0;

  /// Optional. Enter the kernel; should it return: exit(-100).
  /// (No board overrides it: every board enters the kernel the same way.)
  virtual void boot_kernel(kx_umword_t entry) { enter_kernel(entry); }

  /// Optional. Boot sequence, when "-mem=" options replaced setup_memory_map():
  /// record in regions what the firmware's own data occupies (a device tree
  /// the loader still reads and hands on), so that nothing is placed there.
  /// Default: nothing.
  virtual void reserve_firmware_regions() {}

  /// Optional. Boot sequence, once the loader, the module data and the
  /// programs' targets are recorded: move firmware data the loader hands on
  /// (a device tree) into the RAM it describes, where it lies outside.
  /// Default: nothing.
  virtual void keep_firmware_data_in_ram() {}

  /// Required. The board's facts (module address, RAM limit, KIP name).
  virtual Board_facts const &facts() const = 0;

  /// Optional. Boot sequence, before the first option look-up: the command
  /// line the firmware hands over (a device tree's /chosen "bootargs"),
  /// read without a word; null when there is none. Default: none.
  virtual char const *firmware_cmdline() { return nullptr; }

  /// The default hand-over: call entry as a routine without arguments;
  /// should it return, exit(-100). (Every virtual operation is defined in
  /// this header or pure, so the class has no key function: host tests,
  /// which are built with RTTI unlike the core, get its type information.)
  static void enter_kernel(kx_umword_t entry);

  /// Walk the platform table; the first that probes yes becomes platform.
  static void iterate_platforms();
  /// The same over an explicit table (tests).
  static void iterate_platforms(Platform_base *const *begin, Platform_base *const *end);

  static Platform_base *platform;
};

/// Table entry for a platform instance, collected between __PLATFORMS_BEGIN
/// and __PLATFORMS_END by the link script (section "primeload_platforms"; a
/// name that is a C identifier, so that the host linker's
/// __start_primeload_platforms/__stop_primeload_platforms bound it too).
/// Use it at namespace scope outside any unnamed namespace: the entry has
/// external linkage (cls##_inst_p), the instance may be local to its file.
/// cls may itself be a macro naming the class (a file several boards build):
/// it is expanded before the names are pasted.
#define PRIMELOAD_REGISTER_PLATFORM(cls) PRIMELOAD_REGISTER_PLATFORM_(cls)
/// The instance's name, cls##_inst, with cls expanded first.
#define PRIMELOAD_PLATFORM_INSTANCE(cls) PRIMELOAD_PLATFORM_INSTANCE_(cls)
#define PRIMELOAD_PLATFORM_INSTANCE_(cls) cls##_inst
#define PRIMELOAD_REGISTER_PLATFORM_(cls) \
  extern Platform_base *const cls##_inst_p; \
  Platform_base *const cls##_inst_p \
    __attribute__((section("primeload_platforms"), used)) = &cls##_inst

extern "C" Platform_base *const __PLATFORMS_BEGIN[];
extern "C" Platform_base *const __PLATFORMS_END[];
