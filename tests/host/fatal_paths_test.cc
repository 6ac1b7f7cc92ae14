/**
 * \brief  Fatal stops that QEMU's virt machine cannot bring about, reached
 *         through the platform's seams: the QEMU virt platform started
 *         without any device tree.
 *
 * (The other host-only stops have their tests next to their code: the
 * firmware configuration device without DMA or failing a transfer in
 * fw_cfg_test, the platform without a switch to HYP mode and the CPU
 * without the Virtualization Extensions in platform_arm_test, a blob that
 * fails the header check in dt_test.)
 */
#include <primeload/libc_support.h>
#include <primeload/mbi.h>
#include <primeload/memory.h>
#include <primeload/options.h>
#include <primeload/startup.h>

#include <platform_dt_arm.h>

#include <gtest/gtest.h>

#include <string>

#include "panic_catcher.h"

/// The QEMU virt platform's table entry (its class is local to its file).
extern Platform_base *const Platform_arm_virt_inst_p;

namespace {

/// The QEMU virt platform as the boot sequence finds it when the firmware
/// handed over no tree (r2 = 0) and there is none at the start of RAM
/// either: the platform's init() has nothing to move, init_dt() opens
/// nothing.
class Without_a_tree : public ::testing::Test
{
protected:
  Platform_base *plat = Platform_arm_virt_inst_p;
  Platform_dt_arm *dt_plat = static_cast<Platform_dt_arm *>(Platform_arm_virt_inst_p);
  Platform_base *keep_platform = nullptr;
  Boot_args keep_args{};

  void SetUp() override
  {
    keep_platform = Platform_base::platform;
    keep_args = boot_args;
    Platform_base::platform = plat;
    boot_args.r[2] = 0;
  }

  void TearDown() override
  {
    Platform_base::platform = keep_platform;
    boot_args = keep_args;
  }
};

TEST_F(Without_a_tree, ram_comes_only_from_mem_options)
{
  struct Case
  {
    char const *cmdline;
    bool panics;
    kx_uint64_t ram_begin, ram_end;   // the one RAM entry, if any
  };
  Case const cases[] =
  {
    { "primeload",                           true,  0, 0 },
    { "primeload -maxmem=64",                true,  0, 0 },
    // Ill-formed or empty "-mem=" values give no RAM: the platform's own
    // discovery runs, and finds no tree.
    { "primeload -mem=0@0x40000000",         true,  0, 0 },
    { "primeload -mem=16M",                  true,  0, 0 },
    { "primeload -mem=16M@0x40000000",       false, 0x40000000, 0x40ffffff },
  };

  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.cmdline);
      Internal_module_list mods;
      plat->init_dt(mods);
      ASSERT_FALSE(dt_plat->dt.have_fdt());
      EXPECT_EQ(mods.cnt, 0u) << "no .fdt module without a tree";

      setup_region_lists(get_memory_max_size(c.cmdline));
      auto r = catch_panic([&] { setup_memory_map(c.cmdline); });
      EXPECT_EQ(r.panicked, c.panics) << r.output;
      if (c.panics)
        {
          EXPECT_EQ(r.output.rfind("This platform needs a device tree, please provide one.\n", 0), 0u)
            << r.output;
          EXPECT_EQ(ram.begin(), ram.end());
        }
      else
        {
          EXPECT_EQ(r.output, "");
          ASSERT_EQ(ram.end() - ram.begin(), 1);
          EXPECT_EQ(ram.begin()->begin(), c.ram_begin);
          EXPECT_EQ(ram.begin()->end(), c.ram_end);
          // No blob: nothing of the firmware's is in use.
          EXPECT_EQ(regions.begin(), regions.end());
        }
    }
}

}
