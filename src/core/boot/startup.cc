/**
 * \brief  The boot sequence.
 *
 * One function, in a fixed order: later steps rely on what earlier ones
 * recorded in the region lists. Every failure ends in panic(); a missing
 * platform ends in a wait for good (there is nothing to reset the machine
 * with).
 */
#include <primeload/startup.h>

#include <primeload/boot_modules.h>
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

Boot_args boot_args;
char const builtin_cmdline[] = "";
kx_umword_t _mod_addr;

namespace {

/// The loader's own image, [_start, _end): code, data, bss and the stack.
void init_regions(Platform_base *plat)
{
  kx_uint64_t const b = plat->to_phys(Loader_image::start());
  kx_uint64_t const e = plat->to_phys(Loader_image::end());
  regions.add(Region::start_size(b, static_cast<kx_umword_t>(e - b), ".primeload",
                                 Region::Boot, 0));
}

/// Record the regions a program will occupy, on a fresh view of its module.
void plan_program(Boot_modules *mods, int idx, Region::Type type,
                  kx_umword_t *offset, kx_umword_t min_align)
{
  add_elf_regions(mods->module(idx), type, offset, min_align);
}

char const *mod_cmdline(kxutil_kxmod_mod const *m)
{ return kx_ptr<char const>(static_cast<kx_umword_t>(m->cmdline)); }

}

void startup(char const *cmdline)
{
  // 1. The loader's command line.
  if (!cmdline || !*cmdline)
    cmdline = builtin_cmdline;

  // 2. "-noserial": no console from here on, and none for the kernel.
  if (check_arg(cmdline, "-noserial"))
    {
      set_stdio_uart(nullptr);
      kuart_flags |= Kx_kernel_options::F_noserial;
    }

  // 3. The platform.
  Platform_base *plat = Platform_base::platform;
  if (!plat)
    {
      printf("No platform found, hangup.");
      Cpu::halt();
    }

  // 4. "-wait".
  if (check_arg(cmdline, "-wait"))
    {
      puts("\nKx Primeloader is waiting for key input to continue...");
      if (console_getchar() == -1)
        puts("   ...no key input available.");
      else
        puts("    ...going on.");
    }

  // 5. Banner.
  puts("\nKx Primeloader");
  printf("  Build: #%s %s, %s\n", primeload_build_number, primeload_build_date,
         primeload_build_compiler);

  // "-verify": every payload against its digest, before anything moves.
  if (check_arg(cmdline, "-verify"))
    verify_modules();

  // 6. Device tree; the platform adds it as an internal module.
  Internal_module_list internal_mods;
  plat->init_dt(internal_mods);

  // 7.-9. Region lists, RAM, the RAM map.
  setup_region_lists(get_memory_max_size(cmdline), plat->facts().ram_limit);
  setup_memory_map(cmdline);
  dump_ram_map(true);

  // 10. Firmware hand-off.
  plat->exit_boot_services();

  // 11.-12. The loader's own image and the module data are in use.
  init_regions(plat);
  Boot_modules *mods = plat->modules();
  mods->reserve();

  // 13.-14. Module address and memory preset.
  _mod_addr = plat->facts().default_mod_addr;
  parse_modaddr(cmdline, &_mod_addr, plat->facts().ram_base);
  kx_uint8_t presetmem_value = 0;
  bool const presetmem = parse_presetmem(cmdline, &presetmem_value);

  // 15. The programs.
  int const idx_kern = mods->base_mod_idx(Mod_info_flag_mod_kernel);
  int const idx_pivot0 = mods->base_mod_idx(Mod_info_flag_mod_pivot0);
  int const idx_roottask = mods->base_mod_idx(Mod_info_flag_mod_roottask);
  if (idx_kern < 0)
    panic("No kernel module available");

  // 16. Their target ranges, before anything moves.
  kx_umword_t corvax_offset = 0, pivot0_offset = 0, roottask_offset = 0;
  plan_program(mods, idx_kern, Region::Kernel, &corvax_offset, 0x200000);
  if (idx_pivot0 < 0)
    puts("  WARNING: No pivot0 module specified -- setup might not boot!");
  else
    plan_program(mods, idx_pivot0, Region::Pivot0, &pivot0_offset, 0);
  if (idx_roottask < 0)
    puts("  WARNING: No roottask module specified -- setup might not boot!");
  else
    plan_program(mods, idx_roottask, Region::Root, &roottask_offset, 0);

  // The device tree inside the RAM the kernel is told of, before the
  // modules are moved and the tree is handed on.
  plat->keep_firmware_data_in_ram();

  // 17. The boot information record; the modules move into one block.
  kxutil_kxmod_info *mbi = mods->construct_mbi(_mod_addr, internal_mods);
  // The image's count was checked against Max_image_modules when it was
  // read; only more internal modules than one could pass 128 here.
  static_assert(Mbi_max_entries == 128, "the check below names the entry limit");
  kx_assert_fn(mbi->mods_count <= 128, "void startup(const char*)");
  kxutil_kxmod_mod *mb_mod
    = kx_ptr<kxutil_kxmod_mod>(static_cast<kx_umword_t>(mbi->mods_addr));

  // 18. Merge.
  regions.optimize();

  // 19. The kernel, from a fresh view (its module has moved).
  boot_info_t boot_info = {};
  boot_info.kernel_start = load_elf_module(mods->module(idx_kern), "[KERNEL]", corvax_offset);

  // 20.-21. Kernel info page; CPU mode, identification registers.
  kx_kernel_info_t *kxi = find_kip(mods->module(idx_kern), corvax_offset);
  plat->setup_kernel_config(kxi);

  // 22. pivot0 and the root task, in the mode the kernel needs.
  if (idx_pivot0 >= 0)
    boot_info.pivot0_start
      = load_elf_module(mods->module(idx_pivot0), "[PIVOT0]", pivot0_offset);
  if (idx_roottask >= 0)
    boot_info.roottask_start
      = load_elf_module(mods->module(idx_roottask), "[ROOTTASK]", roottask_offset);

  // 23. Late platform checks.
  plat->late_setup(kxi);

  // 24. The final map of used memory.
  regions.optimize();
  regions.dump();

  // 25. Kernel options page.
  Kx_kernel_options::Options *lko = find_kopts(mods->module(idx_kern), corvax_offset, kxi);

  // 26. Memory preset.
  if (presetmem)
    fill_mem(presetmem_value);

  // 27.-29. Kernel options, the "utest_opts=" placeholders, the KIP.
  char const *kernel_cmdline = mod_cmdline(mb_mod);
  kcmdline_parse(kernel_cmdline, lko);
  kopts_copy_uart(lko);
  search_and_setup_utest_feature(kxi, kernel_cmdline);
  init_kip(kxi, boot_info, mbi, ram, regions);

  // 30.-31. Hand-over.
  printf("  Starting kernel ");
  print_module_name(kernel_cmdline, "[KERNEL]");
  printf(" at %08lx\n", static_cast<unsigned long>(boot_info.kernel_start));

  plat->setup_kernel_options(lko);
  plat->boot_kernel(boot_info.kernel_start);
}
