/**
 * \brief  Fuzz target: the ELF walk over an arbitrary file, as the boot
 *         sequence drives it: add_elf_regions() plans the program (moving
 *         it when it is position independent and its place is taken),
 *         load_elf_module() copies it into simulated RAM, then the kernel's
 *         header searches walk the file once more.
 *
 * Input: one configuration byte, then the ELF file.
 *   bits 0-1  the program: 0 kernel (min_align 2 MiB), 1 pivot0, 2 root
 *             task, 3 kernel with min_align 0
 *   bit 2     the module has no name (regions are named ".[Unknown]")
 *   bit 3     the first MiB of RAM is already taken (by another program)
 *
 * The file lies at 0x30000000 outside RAM, as a module the relocation has
 * already put out of every program's way, and is recorded as a ".Module"
 * region; the rest of its window is poisoned, so any read past the file is
 * reported. RAM is [0x40000000, 0x40ffffff], with the loader's image and a
 * device tree recorded as used.
 */
#include "fuzz_harness.h"
#include "inert_platform.h"

#include <primeload/exec.h>
#include <primeload/memory.h>
#include <primeload/platform_base.h>

#include <cstdlib>
#include <initializer_list>

namespace {

enum : kx_umword_t
{
  Ram_base    = 0x40000000,
  Ram_size    = 0x01000000,
  File_base   = 0x30000000,
  File_window = 0x00400000,
};

Inert_platform fuzz_platform;

struct Program
{
  Region::Type type;
  kx_umword_t min_align;
  char const *alt_name;
};

Program const programs[] =
{
  { Region::Kernel, 0x200000, "[KERNEL]" },
  { Region::Pivot0, 0,        "[PIVOT0]" },
  { Region::Root,   0,        "[ROOTTASK]" },
  { Region::Kernel, 0,        "[KERNEL]" },
};

char const Name[] = "fuzzprog -arg";

}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  Fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
  static Fuzz::Phys_window ram_window(Ram_base, Ram_size);
  static Fuzz::Phys_window file_window(File_base, File_window);
  LLVMFuzzerInitialize(nullptr, nullptr);

  Fuzz::Reader in{data, size};
  uint8_t const config = in.u8();
  size_t const file_size = in.rest_size();
  if (!file_size || !file_window.place(File_base, in.rest(), file_size))
    return 0;

  Program const &prog = programs[config & 3];
  Boot_modules::Module mod;
  mod.start = kx_ptr<char const>(File_base);
  mod.end = mod.start + file_size;
  mod.cmdline = (config & 4) ? nullptr : Name;

  Platform_base::platform = &fuzz_platform;
  setup_region_lists(~0ULL);
  bool const ready = Fuzz::guarded([&] {
    ram.add(Region::start_size(Ram_base, Ram_size, ".ram", Region::Ram));
    if (config & 8)
      regions.add(Region::start_size(Ram_base, 0x100000, "pivot0", Region::Pivot0));
    regions.add(Region::start_size(0x40100000, 0x80000, ".loader", Region::Boot));
    regions.add(Region::start_size(0x40f00000, 0x10000, ".dtb", Region::Root));
    regions.add(Region::start_size(File_base, static_cast<kx_umword_t>(file_size),
                                   Boot_modules::Mod_reg, Region::Root, 0));
  });
  if (!ready)
    abort();   // the fixture itself must fit

  Elf_place place{};
  if (!Fuzz::guarded([&] { add_elf_regions(mod, prog.type, &place, prog.min_align); }))
    return 0;
  if (!Fuzz::guarded([&] { load_elf_module(mod, prog.alt_name, place); }))
    return 0;

  // The kernel's info page and options page are found through the file.
  for (kx_umword_t kind : { kx_umword_t{Sectype_kind_kip}, kx_umword_t{Sectype_kind_kopts} })
    {
      Hdr_info hi;
      hi.mod = mod;
      hi.hdr_type = kind;
      hi.start = hi.size = 0;
      char const *msg = nullptr;
      Fuzz::guarded([&] { exec_load_elf(kx_exec_find_hdr, &hi, &msg, nullptr); });
    }
  return 0;
}
