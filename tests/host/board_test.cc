/**
 * \brief  What every device-tree board shares: the machine check on the
 *         tree's root "compatible", the tree moved off an unaligned address,
 *         the board's facts.
 */
#include <primeload/startup.h>

#include <platform_dt_arm.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fdt_builder.h"
#include "sim_ram.h"

/// The boards' table entries (their classes are local to their files).
extern Platform_base *const Platform_arm_virt_inst_p;
extern Platform_base *const Platform_opi_pc_inst_p;

namespace {

/// A tree with only a root "compatible" list.
std::vector<uint8_t> tree_of(std::initializer_list<char const *> compatible)
{
  Fdt_builder b;
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
  if (compatible.size())
    b.strs("compatible", compatible);
  b.end();
  return b.finish();
}

class Board : public ::testing::Test
{
protected:
  Boot_args keep = boot_args;
  void TearDown() override { boot_args = keep; }
};

TEST_F(Board, probe_checks_the_root_compatible_of_the_tree_r2_names)
{
  enum Tree { None, Virt, Rpi2, Opi_pc, No_compatible, Not_a_tree };
  struct Case { char const *name; Platform_base *board; Tree tree; bool yes; };
  Case const cases[] = {
    { "virt without a tree (ELF boot, -mem=)", Platform_arm_virt_inst_p, None,          true },
    { "virt on QEMU's virt tree",              Platform_arm_virt_inst_p, Virt,          true },
    { "virt on the Pi 2 tree",                 Platform_arm_virt_inst_p, Rpi2,          false },
    { "virt on a root without compatible",     Platform_arm_virt_inst_p, No_compatible, false },
    { "virt on a blob that is no tree",        Platform_arm_virt_inst_p, Not_a_tree,    true },
    { "virt on the Orange Pi PC tree",         Platform_arm_virt_inst_p, Opi_pc,        false },
    { "opi-pc on the Orange Pi PC tree",       Platform_opi_pc_inst_p,   Opi_pc,        true },
    { "opi-pc without a tree",                 Platform_opi_pc_inst_p,   None,          true },
    { "opi-pc on QEMU's virt tree",            Platform_opi_pc_inst_p,   Virt,          false },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      std::vector<uint8_t> blob;
      switch (c.tree)
        {
        case None: break;
        case Virt: blob = tree_of({ "linux,dummy-virt" }); break;
        case Rpi2: blob = tree_of({ "raspberrypi,2-model-b", "brcm,bcm2836" }); break;
        case Opi_pc: blob = tree_of({ "xunlong,orangepi-pc", "allwinner,sun8i-h3" }); break;
        case No_compatible: blob = tree_of({}); break;
        case Not_a_tree: blob.assign(64, 0x5a); break;
        }
      SimRam ram(Fdt_in_ram::Base, Fdt_in_ram::Size);
      if (!blob.empty())
        memcpy(ram.ptr(Fdt_in_ram::Base), blob.data(), blob.size());
      boot_args.r[2] = blob.empty() ? 0u : uint32_t(Fdt_in_ram::Base);

      EXPECT_EQ(c.board->probe(), c.yes);
      EXPECT_EQ(boot_args.r[2], blob.empty() ? 0u : uint32_t(Fdt_in_ram::Base))
        << "an aligned tree stays where it is";
    }
}

/// A device-tree board whose RAM starts where the test says.
struct Low_ram_board : Platform_dt_arm
{
  Board_facts f;
  explicit Low_ram_board(kx_umword_t base) : f(Platform_arm_virt_inst_p->facts())
  { f.ram_base = base; }
  Board_facts const &facts() const override { return f; }
  void init() override {}
  void reboot() override {}
  void late_setup(kx_kernel_info_t *) override {}
};

TEST_F(Board, a_tree_off_an_8_byte_boundary_is_moved_below_the_loader)
{
  enum : uint32_t { Loader = 0x41000000 };
  std::vector<uint8_t> const blob = tree_of({ "linux,dummy-virt" });
  uint32_t const moved = (Loader - uint32_t(blob.size())) & ~0xfffU;

  struct Case { char const *name; uint32_t at; uint32_t ram_base; bool ok; uint32_t to; };
  Case const cases[] = {
    { "4 bytes off",                         0x48000004, 0x40000000,     true,  moved },
    { "1 byte off",                          0x48000001, 0x40000000,     true,  moved },
    { "aligned: stays",                      0x48000008, 0x40000000,     true,  0x48000008 },
    { "no room between RAM and the loader",  0x48000004, Loader - 0x800, false, 0x48000004 },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      SimRam low(0x40000000, Loader - 0x40000000);
      SimRam high(0x48000000, 0x100000);
      memcpy(high.ptr(c.at), blob.data(), blob.size());
      boot_args.r[2] = c.at;
      Low_ram_board plat(c.ram_base);

      EXPECT_EQ(plat.place_tree_aligned(Loader), c.ok);
      EXPECT_EQ(boot_args.r[2], c.to);
      EXPECT_EQ(memcmp(kx_ptr<void const>(boot_args.r[2]), blob.data(), blob.size()), 0);
    }
}

TEST_F(Board, facts)
{
  struct Case
  {
    Platform_base *board;
    char const *name, *kip_name;
    uint32_t ram_base, mod_addr;
    uint64_t ram_limit;
    char const *compatible;
  };
  Case const cases[] = {
    { Platform_arm_virt_inst_p, "virt", "arm_virt", 0x40000000, 0x41100000, 0xBD000000,
      "linux,dummy-virt" },
    { Platform_opi_pc_inst_p, "opi-pc", "opi_pc", 0x40000000, 0x41100000, 0xBD000000,
      "allwinner,sun8i-h3" },
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Board_facts const &f = c.board->facts();
      EXPECT_STREQ(f.name, c.name);
      EXPECT_STREQ(f.kip_name, c.kip_name);
      EXPECT_EQ(f.ram_base, c.ram_base);
      EXPECT_EQ(f.default_mod_addr, c.mod_addr);
      EXPECT_EQ(f.ram_limit, c.ram_limit);
      EXPECT_STREQ(f.compatible, c.compatible);
    }
}

}
