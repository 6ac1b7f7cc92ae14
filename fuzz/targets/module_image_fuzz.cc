/**
 * \brief  Fuzz target: discovery of the module image (init_modules_infos)
 *         over arbitrary module data, then reserve() and module access.
 *
 * Input: the Image_info record (96 bytes, as the image tool would have
 * written it), a 16-bit little-endian shift, then the image itself. The
 * image runs at 0x41000000 + shift and ends with the input; the rest of its
 * window, 1 MiB below and everything above, is poisoned, and nothing is
 * mapped further out. So the check of the module data has to keep every
 * read inside the image: a read beyond it is reported.
 *
 * After a successful discovery the target checks what the discovery
 * promises (every address absolute, every string and payload inside the
 * image), then records the module data with reserve() (nothing it records
 * may reach outside the image) and reads every module back.
 */
#include "fuzz_harness.h"
#include "inert_platform.h"

#include <primeload/boot_modules.h>
#include <primeload/memory.h>
#include <primeload/platform_base.h>

#include <initializer_list>

#include <cstdio>
#include <cstdlib>

namespace {

enum : kx_umword_t
{
  Window_base = 0x40F00000,
  Window_size = 0x00200000,
  Image_base  = 0x41000000,   ///< the loader's link address
  Max_image   = Window_base + Window_size - Image_base - 0x10000,
};

Inert_platform fuzz_platform;   // identity address translation
Boot_modules_image_mode modules;
Image_info info;

[[noreturn]] void broken(char const *what, unsigned idx, kx_uint64_t addr)
{
  fflush(stdout);
  fprintf(stderr, "fuzz: module image accepted, but %s of record %u at 0x%llx "
          "is not inside the image\n", what, idx, static_cast<unsigned long long>(addr));
  abort();
}

/// A NUL-terminated string inside [lo, hi).
bool string_inside(kx_uint64_t a, kx_umword_t lo, kx_umword_t hi)
{
  if (a < lo || a >= hi)
    return false;
  return strnlen(kx_ptr<char const>(static_cast<kx_umword_t>(a)), hi - a) < hi - a;
}

/// What init_modules_infos() promises when it returns.
void check_discovery(kx_umword_t image_start, kx_umword_t image_end)
{
  if (kx_addr(mod_header) != image_start + static_cast<kx_umword_t>(info.module_header))
    broken("the header", 0, kx_addr(mod_header));
  if (!(mod_header->flags & Mod_header_flag_direct_addressing))
    broken("the header's addressing", 0, mod_header->flags);
  if (!string_inside(mod_header->mbi_cmdline, image_start, image_end))
    broken("the loader command line", 0, mod_header->mbi_cmdline);

  unsigned idx = 0;
  for (Mod_info const *m = module_infos; m != mod_end_iter(); ++m, ++idx)
    {
      if (kx_addr(m) < image_start || kx_addr(m + 1) > image_end)
        broken("the record", idx, kx_addr(m));
      if (!(m->flags & Mod_info_flag_direct_addressing))
        broken("the addressing", idx, m->flags);
      kx_uint64_t const strings[] = { m->name, m->cmdline, m->md5sum_compr, m->md5sum_uncompr };
      for (kx_uint64_t s : strings)
        if (!string_inside(s, image_start, image_end))
          broken("a string", idx, s);
      if (m->start < image_start || m->start > image_end || m->size > image_end - m->start)
        broken("the payload", idx, m->start);
    }
}

/// reserve() records the module data: nothing outside the image.
void check_reserved(kx_umword_t image_start, kx_umword_t image_end)
{
  unsigned idx = 0;
  for (Region const *r = regions.begin(); r < regions.end(); ++r, ++idx)
    if (r->begin() < image_start || r->end() >= image_end)
      {
        fflush(stdout);
        fprintf(stderr, "fuzz: reserve() recorded '%s' [0x%llx, 0x%llx] outside the image "
                "[0x%x, 0x%x)\n", r->name() ? r->name() : "?",
                static_cast<unsigned long long>(r->begin()),
                static_cast<unsigned long long>(r->end()), image_start, image_end);
        abort();
      }
}

void use_modules()
{
  unsigned n = modules.num_modules();
  for (unsigned i = 0; i < n; ++i)
    {
      Boot_modules::Module m = modules.module(i);
      if (m.end < m.start)
        broken("the module's end", i, kx_addr(m.end));
      print_module_name(m.cmdline, "[MODULE]");
    }
  for (int kind : { -1, 0, 1, 2, 3, 7 })
    {
      int i = modules.base_mod_idx(kind);
      if (i >= 0 && static_cast<unsigned>(i) >= n)
        broken("base_mod_idx's answer", static_cast<unsigned>(i), 0);
    }
}

}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  Fuzz::init_process();
  // Misaligned headers and record arrays stop the boot through these two.
  Fuzz::expect_assertion("((unsigned long)mod_header & 7ul) == 0");
  Fuzz::expect_assertion("((unsigned long)module_infos & 7ul) == 0");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
  static Fuzz::Phys_window window(Window_base, Window_size);
  LLVMFuzzerInitialize(nullptr, nullptr);

  Fuzz::Reader in{data, size};
  in.bytes(&info, sizeof(info));
  kx_umword_t const image_start = Image_base + in.u16();
  size_t const image_size = in.rest_size();
  if (image_size > Max_image)
    return 0;
  if (!window.place(image_start, in.rest(), image_size))
    return 0;
  kx_umword_t const image_end = image_start + static_cast<kx_umword_t>(image_size);

  Platform_base::platform = &fuzz_platform;
  mod_header = nullptr;
  module_infos = nullptr;
  modinfo_max_payload_addr = 0;
  setup_region_lists(~0ULL);

  if (!Fuzz::guarded([&] { init_modules_infos(&info, image_start, image_end); }))
    return 0;

  check_discovery(image_start, image_end);
  use_modules();
  if (Fuzz::guarded([&] { modules.reserve(); }))
    check_reserved(image_start, image_end);
  use_modules();
  return 0;
}
