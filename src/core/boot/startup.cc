/**
 * \brief  The boot sequence.
 *
 * A fixed order of steps, each a function that takes the boot record and
 * fills its part of it: later steps rely on what earlier ones recorded
 * there and in the region lists. Every failure ends in panic(); a missing
 * platform ends in a wait for good (there is nothing to reset the machine
 * with).
 */
#include <primeload/startup.h>

#include <primeload/boot_modules.h>
#include <primeload/boot_record.h>
#include <primeload/exec.h>
#include <primeload/kip.h>
#include <primeload/koptions.h>
#include <primeload/libc_support.h>
#include <primeload/mbi.h>
#include <primeload/memory.h>
#include <primeload/options.h>
#include <primeload/platform_base.h>
#include <primeload/verify.h>

#include <arch/cpu.h>
#include <arch/loader_image.h>

#include <stdio.h>

// Kept as stored though nothing in the loader reads it back: a debugger
// (and the tests) read the entry registers here.
[[gnu::used]] Boot_args boot_args;
Boot_record boot_record;
char const builtin_cmdline[] = "";
kx_umword_t _mod_addr;

void record_entry(kx_umword_t r0, kx_umword_t r1, kx_umword_t r2, kx_umword_t r3)
{
  boot_args = Boot_args{ { r0, r1, r2, r3 } };
  boot_record = Boot_record{};
  boot_record.fdt = r2;
}

namespace {

/// 1.-2. The loader's command line: the firmware's bootargs first, then
/// the image's; "-noserial": no console from here on, and none for the
/// kernel; "-quiet": only the banner, warnings and a fatal path's lines
/// (the kernel's console stays as it is).
void read_cmdline(Boot_record &b, char const *cmdline)
{
  Platform_base *const plat = Platform_base::platform;
  b.cmdline = merge_cmdline(plat ? plat->firmware_cmdline() : nullptr,
                            cmdline && *cmdline ? cmdline : builtin_cmdline).line;
  if (check_arg(b.cmdline, "-noserial"))
    {
      set_stdio_uart(nullptr);
      kuart_flags |= Kx_kernel_options::F_noserial;
    }
  set_console_quiet(check_arg(b.cmdline, "-quiet") != nullptr);
}

/// 3. The platform; without one the loader waits for good.
Platform_base *platform_or_hang()
{
  Platform_base *plat = Platform_base::platform;
  if (!plat)
    {
      printf("No platform found, hangup.");
      Cpu::halt();
    }
  return plat;
}

/// 4.-5. "-wait", the banner, and "-verify": every payload against its
/// digest, before anything moves.
void greet(Boot_record const &b)
{
  if (check_arg(b.cmdline, "-wait"))
    {
      puts("\nKx Primeloader is waiting for key input to continue...");
      if (console_getchar() == -1)
        puts("   ...no key input available.");
      else
        puts("    ...going on.");
    }

  puts("\nKx Primeloader");
  printf("  Build: #%s %s, %s\n", primeload_build_number, primeload_build_date,
         primeload_build_compiler);
  warn_loader_cmdline();

  if (check_arg(b.cmdline, "-verify"))
    verify_modules();
}

/// 6. The device tree; the platform adds it as an internal module.
void open_tree(Boot_record &b, Platform_base *plat)
{
  b.internal_mods = Internal_module_list{};
  plat->init_dt(b.internal_mods);
}

/// 7.-10. Region lists, RAM, the RAM map, the firmware hand-off.
void setup_ram(Boot_record const &b, Platform_base *plat)
{
  setup_region_lists(get_memory_max_size(b.cmdline), plat->facts().ram_limit);
  setup_memory_map(b.cmdline, loader_cmdline().mem_end);
  dump_ram_map(true);
  plat->exit_boot_services();
}

/// 11.-12. The loader's own image, [_start, _end) (code, data, bss and the
/// stack), and the module data are in use.
void record_loader(Platform_base *plat)
{
  kx_uint64_t const s = plat->to_phys(Loader_image::start());
  kx_uint64_t const e = plat->to_phys(Loader_image::end());
  regions.add(Region::start_size(s, static_cast<kx_umword_t>(e - s), ".primeload",
                                 Region::Boot, 0));
  plat->modules()->reserve();
}

/// 13.-14. Module address and memory preset.
void read_memory_options(Boot_record &b, Platform_base *plat)
{
  _mod_addr = plat->facts().default_mod_addr;
  parse_modaddr(b.cmdline, &_mod_addr, plat->facts().ram_base);
  warn_mod_addr_outside_ram(b.cmdline, _mod_addr, plat->facts().ram_base);
  b.mod_addr = _mod_addr;
  b.presetmem_value = 0;
  b.presetmem = parse_presetmem(b.cmdline, &b.presetmem_value);
}

/// 15. The programs, by module kind.
void find_programs(Boot_record &b, Boot_modules *mods)
{
  b.kernel = Boot_record::Program{ mods->base_mod_idx(Mod_info_flag_mod_kernel), 0, 0, 0, 0 };
  b.pivot0 = Boot_record::Program{ mods->base_mod_idx(Mod_info_flag_mod_pivot0), 0, 0, 0, 0 };
  b.roottask = Boot_record::Program{ mods->base_mod_idx(Mod_info_flag_mod_roottask), 0, 0, 0, 0 };
  if (b.kernel.index < 0)
    panic("No kernel module available");
}

/// Record the regions program p will occupy, on a fresh view of its module.
void plan_program(Boot_modules *mods, Boot_record::Program &p, Region::Type type,
                  kx_umword_t min_align)
{
  Elf_place place;
  add_elf_regions(mods->module(static_cast<unsigned>(p.index)), type, &place, min_align);
  p.offset = place.offset;
  p.start = place.start;
  p.end = place.end;
  p.entry = place.entry;
}

/// 16. The programs' target ranges, before anything moves (a kernel that
/// has to move goes on a 2 MiB boundary); then the device tree inside the
/// RAM the kernel is told of, before the modules move and the tree is
/// handed on.
void plan_programs(Boot_record &b, Platform_base *plat)
{
  Boot_modules *mods = plat->modules();
  plan_program(mods, b.kernel, Region::Kernel, 0x200000);
  if (b.pivot0.index < 0)
    puts("  WARNING: No pivot0 module specified -- setup might not boot!");
  else
    plan_program(mods, b.pivot0, Region::Pivot0, 0);
  if (b.roottask.index < 0)
    puts("  WARNING: No roottask module specified -- setup might not boot!");
  else
    plan_program(mods, b.roottask, Region::Root, 0);

  plat->keep_firmware_data_in_ram();
}

/// 17.-18. The boot information record; the modules move into one block.
void build_mbi(Boot_record &b, Platform_base *plat)
{
  b.mbi = plat->modules()->construct_mbi(b.mod_addr, b.internal_mods);
  // The image's count was checked against Max_image_modules when it was
  // read; only more internal modules than one could pass 128 here.
  static_assert(Mbi_max_entries == 128, "the check below names the entry limit");
  kx_assert_fn(b.mbi->mods_count <= 128, "void startup(const char*)");
  // The kernel's command line is the first entry's.
  auto const *first = kx_ptr<kxutil_kxmod_mod>(static_cast<kx_umword_t>(b.mbi->mods_addr));
  b.kernel_cmdline = kx_ptr<char const>(static_cast<kx_umword_t>(first->cmdline));
  regions.optimize();
}

/// Copy program p to its place, from a fresh view (its module has moved).
void load_program(Boot_modules *mods, Boot_record::Program &p, char const *name)
{
  Elf_place const place{ p.offset, p.entry, p.start, p.end };
  p.entry = load_elf_module(mods->module(static_cast<unsigned>(p.index)), name, place);
}

/// 19.-21. The kernel; its info page; CPU mode, identification registers.
void load_kernel(Boot_record &b, Platform_base *plat)
{
  Boot_modules *mods = plat->modules();
  load_program(mods, b.kernel, "[KERNEL]");
  b.kip = find_kip(mods->module(static_cast<unsigned>(b.kernel.index)), b.kernel.offset);
  plat->setup_kernel_config(b.kip);
}

/// 22.-24. pivot0 and the root task, in the mode the kernel needs; the late
/// platform checks; the final map of used memory.
void load_programs(Boot_record &b, Platform_base *plat)
{
  Boot_modules *mods = plat->modules();
  if (b.pivot0.index >= 0)
    load_program(mods, b.pivot0, "[PIVOT0]");
  if (b.roottask.index >= 0)
    load_program(mods, b.roottask, "[ROOTTASK]");

  plat->late_setup(b.kip);
  regions.optimize();
  regions.dump();
}

/// 25.-27. The kernel options page, the memory preset, the kernel's options
/// and its UART.
void fill_kernel_options(Boot_record &b, Platform_base *plat)
{
  b.kopts = find_kopts(plat->modules()->module(static_cast<unsigned>(b.kernel.index)),
                       b.kernel.offset, b.kip);
  if (b.presetmem)
    fill_mem(b.presetmem_value);
  kcmdline_parse(b.kernel_cmdline, b.kopts);
  kopts_copy_uart(b.kopts);
  b.uart = &kuart;
  b.uart_flags = &kuart_flags;
}

/// 28.-29. The "utest_opts=" placeholders, the KIP completed. An absent
/// program's entry is 0.
void complete_kip(Boot_record const &b)
{
  search_and_setup_utest_feature(b.kip, b.kernel_cmdline);
  boot_info_t boot_info = {};
  boot_info.kernel_start = b.kernel.entry;
  boot_info.pivot0_start = b.pivot0.entry;
  boot_info.roottask_start = b.roottask.entry;
  init_kip(b.kip, boot_info, b.mbi, ram, regions);
}

/// 30.-31. Hand-over.
void enter_kernel(Boot_record const &b, Platform_base *plat)
{
  char const *name;
  int const len = module_name(b.kernel_cmdline, "[KERNEL]", &name);
  printf("  Starting kernel %.*s at %08lx\n", len, name,
         static_cast<unsigned long>(b.kernel.entry));

  plat->setup_kernel_options(b.kopts);
  plat->boot_kernel(b.kernel.entry);
}

}

// A function of its own even where it is called once: the place to stop a
// debugger at (make debug) and where the tests plant a fault.
[[gnu::noinline]] void startup(char const *cmdline)
{
  Boot_record &b = boot_record;
  read_cmdline(b, cmdline);
  Platform_base *plat = platform_or_hang();
  greet(b);
  open_tree(b, plat);
  setup_ram(b, plat);
  record_loader(plat);
  read_memory_options(b, plat);
  find_programs(b, plat->modules());
  plan_programs(b, plat);
  build_mbi(b, plat);
  load_kernel(b, plat);
  load_programs(b, plat);
  fill_kernel_options(b, plat);
  complete_kip(b);
  enter_kernel(b, plat);
}
