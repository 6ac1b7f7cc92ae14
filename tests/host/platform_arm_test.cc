/**
 * \brief  The ARM platform's kernel configuration: the kernel's processor
 *         mode, the CPU identification in the KIP, ".cpu_boot".
 *
 * The CPU is the host's fake (Cpu::fake): tests set its identification
 * registers and CPSR mode and read back what the configuration did to it.
 */
#include <primeload/kip.h>
#include <primeload/memory.h>

#include <platform_arm.h>

#include <arch/cpu.h>

#include <gtest/gtest.h>

#include "inert_platform.h"

#include <cstring>
#include <string>
#include <vector>

#include "panic_catcher.h"

namespace {

// Image_word is a marker that matches no register value the tests set, so a cpuinfo word that
// still holds it was not written.
enum : uint32_t
{
  Mode_svc = 0x13, Mode_hyp = 0x1a,
  Str_ofs = 0x800,
  Image_word = 0xfeedf00d,   // what the kernel image has in cpuinfo
};

/// A KIP whose feature strings (after the banner) are features, with every
/// cpuinfo word preset to Image_word.
kx_kernel_info_t *make_kip(void *page, std::vector<char const *> const &features)
{
  // Besides clearing strings of an earlier, longer feature list, the zero fill leaves an empty
  // string after the last feature.
  memset(page, 0, 0x1000);
  auto *k = static_cast<kx_kernel_info_t *>(page);
  k->magic = KX_KIP_MAGIC;
  k->version = KX_KIP_VERSION_CORVAX;
  // The field counts units of 16 bytes: 0x800 / 16 = 0x80.
  k->offset_version_strings = Str_ofs / 16;
  char *s = static_cast<char *>(page) + Str_ofs;
  strcpy(s, "Corvax banner");
  // Steps over the NUL too, so that the strings lie back to back.
  s += strlen(s) + 1;
  for (char const *f : features)
    {
      strcpy(s, f);
      s += strlen(s) + 1;
    }
  kx_uint32_t *ci = reinterpret_cast<kx_uint32_t *>(&k->platform_info.arch.cpuinfo);
  for (unsigned i = 0; i < sizeof(kx_kip_cpuinfo) / 4; ++i)
    ci[i] = Image_word;
  return k;
}

class Platform_arm_config : public ::testing::Test
{
protected:
  // Aligned because make_kip() casts it to the KIP structure. A test has one page, so each
  // make_kip() call overwrites the KIP before it.
  alignas(8) uint8_t page[0x1000];

  // Test bodies call this again between cases, since Cpu::fake is global and would carry one
  // case's registers into the next. It leaves page alone.
  void SetUp() override
  {
    Cpu::reset_fake();
    setup_region_lists(~0ULL);
  }

  void TearDown() override { Cpu::reset_fake(); }

};

// The kernel type comes from the feature strings alone, and the CPSR then decides whether the mode
// must change. Only the exact string "arm:hyp" counts: "xarm:hyp" and "arm:hypx" still give EL1.
TEST_F(Platform_arm_config, mode_follows_the_kernels_hyp_feature)
{
  struct Case
  {
    char const *what;
    std::vector<char const *> features;
    uint32_t cpsr;
    Platform_arm::EL_Support kernel_type;
    char const *output;
    // Leaving HYP replaces the mode bits 0x1a with 0x13 and sets the A bit (0x100), keeping the
    // rest: 0x8000009a becomes 0x80000193, with bit 31 and 0x80 intact.
    uint32_t cpsr_after;
    unsigned leaves;
  };
  Case const cases[] =
  {
    { "HYP kernel in HYP",     { "arm,smmu-v3", "arm:hyp" }, 0x1da, Platform_arm::EL2,
      "", 0x1da, 0 },
    { "SVC kernel in SVC",     { "arm,smmu-v3" },            0x1d3, Platform_arm::EL1,
      "", 0x1d3, 0 },
    { "SVC kernel in HYP",     { "xarm:hyp", "arm:hypx" },   0x1da, Platform_arm::EL1,
      "  Non-HYP kernel detected but running in HYP mode, switching back.\n", 0x1d3, 1 },
    { "SVC kernel in HYP, A clear, flags kept", {},          0x8000009a, Platform_arm::EL1,
      "  Non-HYP kernel detected but running in HYP mode, switching back.\n", 0x80000193, 1 },
  };

  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      SetUp();
      Inert_arm_platform plat;
      kx_kernel_info_t *kip = make_kip(page, c.features);
      Cpu::fake.cpsr = c.cpsr;

      auto r = catch_panic([&] { plat.setup_kernel_config(kip); });
      ASSERT_FALSE(r.panicked) << r.output;
      EXPECT_EQ(plat.kernel_type, c.kernel_type);
      EXPECT_EQ(r.output, c.output);
      EXPECT_EQ(Cpu::fake.cpsr, c.cpsr_after);
      EXPECT_EQ(Cpu::fake.leave_hyp_calls, c.leaves);
    }
}

// No case here sets the CPSR, so the test relies on reset_fake() leaving the CPU outside HYP mode.
TEST_F(Platform_arm_config, a_hyp_kernel_entered_in_svc_needs_a_switch)
{
  static char const detected[] = "  Detected HYP kernel, switching to HYP mode\n";
  // Built once for all the blocks below; the SetUp() calls between them do not clear it.
  kx_kernel_info_t *kip = make_kip(page, { "arm:hyp" });

  // The Cortex-A15 has the Virtualization Extensions, but the base
  // platform cannot switch.
  {
    Inert_arm_platform plat;
    EXPECT_PANIC(plat.setup_kernel_config(kip),
                 std::string(detected) + "\nNo switching functionality available on this platform.\n");
    // The type is already recorded when the panic comes.
    EXPECT_EQ(plat.kernel_type, Platform_arm::EL2);
  }

  // Without the extensions no switch is tried.
  struct Ve_case { char const *what; uint32_t midr, id_pfr1; };
  // The first row has the CPUID scheme (MIDR bits 19:16 are 0xf) but 0 in ID_PFR1 bits 15:12. The
  // second has 1 there, but its MIDR field is 7, so ID_PFR1 must not be believed.
  Ve_case const no_ve[] =
  {
    { "ID_PFR1 virtualization field 0", 0x412fc0f1, 0x00010011 },
    { "not the CPUID scheme",           0x4127c0f1, 0x00011011 },
  };
  for (Ve_case const &c : no_ve)
    {
      SCOPED_TRACE(c.what);
      SetUp();
      Cpu::fake.midr = c.midr;
      Cpu::fake.id_pfr1 = c.id_pfr1;
      Inert_arm_platform plat;
      auto r = catch_panic([&] { plat.setup_kernel_config(kip); });
      EXPECT_TRUE(r.panicked);
      // Position 0 pins the start of the output and leaves open what the fatal path prints after
      // it.
      EXPECT_EQ(r.output.find(std::string(detected) + "\nCPU does not support Virtualization Extensions\n"),
                0u) << r.output;
      EXPECT_EQ(r.output.find("No switching"), std::string::npos) << r.output;
    }

  // A board whose emulated machine has a switch for HYP entry names it,
  // one line before the stop; a board without one (above) prints nothing
  // more.
  struct Switch_board : Inert_arm_platform
  {
    // A copy, so that the shared facts stay unchanged; as a member it lives as long as the
    // reference facts() returns.
    Board_facts f = inert_board_facts;
    Switch_board() { f.qemu_hyp_switch = "-machine virtualization=on"; }
    Board_facts const &facts() const override { return f; }
  };
  SetUp();
  Cpu::fake.midr = no_ve[0].midr;
  Cpu::fake.id_pfr1 = no_ve[0].id_pfr1;
  Switch_board plat;
  EXPECT_PANIC(plat.setup_kernel_config(kip),
               std::string(detected)
               + "  (QEMU enters this board in HYP mode with '-machine virtualization=on'.)\n"
               + "\nCPU does not support Virtualization Extensions\n");
}

TEST_F(Platform_arm_config, cpuinfo_comes_from_the_identification_registers)
{
  Cpu::Fake_regs &f = Cpu::fake;
  // Each register gets its own value, so a word copied from the wrong register shows up.
  f.ctr = 0x100; f.tcmtr = 0x101; f.tlbtr = 0x102; f.mpidr = 0x80000103; f.revidr = 0x104;
  f.id_pfr0 = 0x200; f.id_pfr1 = 0x201; f.id_dfr0 = 0x202; f.id_afr0 = 0x203;
  for (unsigned i = 0; i < 4; ++i)
    f.id_mmfr[i] = 0x300 + i;
  for (unsigned i = 0; i < 6; ++i)
    f.id_isar[i] = 0x400 + i;

  struct Case { uint32_t midr; bool id_regs; };
  Case const cases[] =
  {
    { 0x412fc0f1, true },    // CPUID scheme
    { 0x4107b362, true },    // architecture field 7
    { 0x4106b362, false },   // 6: only the first six words
    { 0x41000000, false },
  };

  for (Case const &c : cases)
    {
      SCOPED_TRACE(::testing::Message() << std::hex << c.midr);
      // Only the region lists are set up anew: a full SetUp() would also reset the fake CPU and
      // lose the register values set above.
      setup_region_lists(~0ULL);
      f.midr = c.midr;
      Inert_arm_platform plat;
      // A new KIP per case puts Image_word back; otherwise the words copied in an earlier case
      // could hide a missing or unwanted copy.
      kx_kernel_info_t *kip = make_kip(page, {});
      auto r = catch_panic([&] { plat.setup_kernel_config(kip); });
      ASSERT_FALSE(r.panicked) << r.output;

      kx_kip_cpuinfo const &ci = kip->platform_info.arch.cpuinfo;
      EXPECT_EQ(ci.MIDR, c.midr);
      EXPECT_EQ(ci.CTR, 0x100u);
      EXPECT_EQ(ci.TCMTR, 0x101u);
      EXPECT_EQ(ci.TLBTR, 0x102u);
      EXPECT_EQ(ci.MPIDR, 0x80000103u);
      EXPECT_EQ(ci.REVIDR, 0x104u);

      // Flattens the ID words into one list of 2 + 1 + 1 + 4 + 6 = 14, in the order of from_cpu.
      std::vector<uint32_t> rest(ci.ID_PFR, ci.ID_PFR + 2);
      rest.push_back(ci.ID_DFR0);
      rest.push_back(ci.ID_AFR0);
      rest.insert(rest.end(), ci.ID_MMFR, ci.ID_MMFR + 4);
      rest.insert(rest.end(), ci.ID_ISAR, ci.ID_ISAR + 6);
      std::vector<uint32_t> const from_cpu =
        { 0x200, 0x201, 0x202, 0x203, 0x300, 0x301, 0x302, 0x303,
          0x400, 0x401, 0x402, 0x403, 0x404, 0x405 };
      if (c.id_regs)
        EXPECT_EQ(rest, from_cpu);
      else
        EXPECT_EQ(rest, std::vector<uint32_t>(14, Image_word));
    }
}

TEST_F(Platform_arm_config, cpu_startup_code_is_kept_as_a_root_region)
{
  Inert_arm_platform plat;
  kx_kernel_info_t *kip = make_kip(page, {});
  // An unrelated region comes first, so the entry has to be found by its name.
  regions.add(Region(0x40000000, 0x4000ffff, ".other", Region::Boot));
  plat.setup_kernel_config_arm_common(kip);
  EXPECT_EQ(plat.kernel_type, Platform_arm::EL1);

  kx_umword_t start = kx_addr(cpu_bootup_code_start);
  kx_umword_t size = kx_addr(cpu_bootup_code_end) - start;
  // An empty range would make the size comparison below meaningless.
  ASSERT_GT(size, 0u);

  Region const *found = nullptr;
  // The loop runs on after a match to catch a second entry; the name is tested first because
  // strcmp() must not get a null pointer.
  for (Region const &r : regions)
    if (r.name() && !strcmp(r.name(), ".cpu_boot"))
      {
        EXPECT_EQ(found, nullptr) << "recorded twice";
        found = &r;
      }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->begin(), start);
  EXPECT_EQ(found->size(), size);
  EXPECT_EQ(found->type(), Region::Root);
  EXPECT_EQ(found->sub_type(), 0);
}

}
