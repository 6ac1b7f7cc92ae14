/**
 * \brief  Fatal stops that QEMU's virt machine cannot bring about, reached
 *         through the platform's seams: the QEMU virt platform started
 *         without any device tree, and a switch to HYP mode that reports
 *         success but leaves the CPU in SVC.
 *
 * (The other host-only stops have their tests next to their code: the
 * firmware configuration device without DMA or failing a transfer in
 * fw_cfg_test, the platform without a switch to HYP mode and the CPU
 * without the Virtualization Extensions in platform_arm_test, a blob that
 * fails the header check in dt_test.)
 */
#include <primeload/boot_record.h>
#include <primeload/kip.h>
#include <primeload/libc_support.h>
#include <primeload/mbi.h>
#include <primeload/memory.h>
#include <primeload/options.h>
#include <primeload/startup.h>

#include <platform_arm.h>

#include <platform_dt_arm.h>

#include <arch/cpu.h>

#include <gtest/gtest.h>

#include "inert_platform.h"

#include <cstring>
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
  Boot_record keep_args{};

  void SetUp() override
  {
    keep_platform = Platform_base::platform;
    keep_args = boot_record;
    Platform_base::platform = plat;
    boot_record.fdt = 0;
  }

  void TearDown() override
  {
    Platform_base::platform = keep_platform;
    boot_record = keep_args;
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
          // (After the warning of an ill-formed "-mem=".)
          EXPECT_NE(r.output.find("This platform needs a device tree, please provide one.\n"),
                    std::string::npos) << r.output;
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

/* ---------------------------------------------------------------------- */


/// A KIP page whose kernel asks for HYP mode ("arm:hyp").
kx_kernel_info_t *hyp_kip(void *page)
{
  memset(page, 0, 0x1000);
  auto *k = static_cast<kx_kernel_info_t *>(page);
  k->magic = KX_KIP_MAGIC;
  k->version = KX_KIP_VERSION_CORVAX;
  k->offset_version_strings = 0x800 / 16;
  static char const strings[] = "Corvax\0arm:hyp\0";
  memcpy(static_cast<char *>(page) + 0x800, strings, sizeof(strings));
  return k;
}

/// An ARM platform whose switch to HYP mode says it worked; whether the
/// CPU really is in HYP mode afterwards is the test's choice.
class Switching_platform : public Inert_arm_platform
{
public:
  explicit Switching_platform(bool really) : _really(really) {}

  bool arm_switch_to_hyp() override
  {
    ++calls;
    if (_really)
      Cpu::fake.cpsr = (Cpu::fake.cpsr & ~Cpu::Cpsr_mode_mask) | Cpu::Cpsr_mode_hyp;
    return true;
  }

  unsigned calls = 0;

private:
  bool _really;
};

TEST(Hyp_switch, a_switch_that_leaves_the_cpu_outside_hyp_stops_the_boot)
{
  static char const detected[] = "  Detected HYP kernel, switching to HYP mode\n";
  struct Case { char const *what; bool really; bool panics; std::string output; };
  Case const cases[] =
  {
    { "still in SVC after the switch", false, true,
      std::string(detected) + "\nFailed to switch to HYP as required by Corvax.OC.\n\n" },
    { "in HYP after the switch", true, false, detected },
  };

  alignas(8) static uint8_t page[0x1000];
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Cpu::reset_fake();            // a Cortex-A15 in SVC: it has the extensions
      setup_region_lists(~0ULL);
      Switching_platform plat(c.really);
      kx_kernel_info_t *kip = hyp_kip(page);
      auto r = catch_panic([&] { plat.setup_kernel_config(kip); });
      EXPECT_EQ(r.panicked, c.panics) << r.output;
      EXPECT_EQ(plat.calls, 1u);
      EXPECT_EQ(plat.kernel_type, Platform_arm::EL2);
      // The message, then the exit path.
      EXPECT_EQ(r.output.substr(0, c.output.size()), c.output);
      if (c.panics)
        EXPECT_NE(r.output.find("Key press reboots...", c.output.size()), std::string::npos)
          << r.output;
      else
        EXPECT_EQ(r.output, c.output);
    }
  Cpu::reset_fake();
}



}
