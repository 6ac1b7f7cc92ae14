/**
 * \brief  The core over the whole simulated address space (sim_memory.h):
 *         physical addresses that host tests cannot map at their real
 *         place (page 0, the range AddressSanitizer keeps) and device
 *         models that take register accesses at a device's address.
 */
#include <fw_cfg_model.h>
#include <sim_memory.h>

#include <primeload/dt.h>
#include <kx/fw_cfg.h>
#include <primeload/memory.h>
#include <primeload/options.h>

#include <arch/mmio.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <functional>

#include "fdt_builder.h"
#include "panic_catcher.h"

namespace {

class Phys_window : public ::testing::Test
{
protected:
  void SetUp() override { ASSERT_TRUE(Sim_memory::map()); }
  void TearDown() override
  {
    Mmio::detach_all();
    Sim_memory::unmap();
  }

  /// f on a thread whose stack lies in the simulated memory at 0x30000000,
  /// as a device sees it (the fw_cfg client hands it local variables).
  static void on_window_stack(std::function<void()> const &f)
  {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstack(&attr, kx_ptr(0x30000000), 1u << 20), 0);
    pthread_t t;
    auto run = [](void *arg) -> void * {
      (*static_cast<std::function<void()> const *>(arg))();
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()> *>(&f)), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
  }
};

TEST_F(Phys_window, the_preset_fills_ram_that_the_host_could_not_map_in_place)
{
  // RAM at 0 (the Raspberry Pi 2) and above 0x7fff8000 (virt with 3 or 4
  // GiB): a used page in the middle keeps its bytes.
  for (kx_umword_t base : { 0x00000000u, 0x7fff8000u, 0xbcffc000u })
    {
      SCOPED_TRACE(testing::Message() << std::hex << base);
      setup_region_lists(~0ULL);
      ram.add(Region(base, base + 0x3fff, ".ram", Region::Ram));
      regions.add(Region(base + 0x1000, base + 0x1fff, ".used", Region::Boot));
      memset(kx_ptr(base), 0x55, 0x4000);

      output_of([] { fill_mem(0xaa); });

      uint8_t const *m = Sim_memory::at(base);
      EXPECT_EQ(m, reinterpret_cast<uint8_t *>(kx_phys_window) + base);
      EXPECT_EQ(m[0], 0xaa);
      EXPECT_EQ(m[0xfff], 0xaa);
      EXPECT_EQ(m[0x1000], 0x55);
      EXPECT_EQ(m[0x1fff], 0x55);
      EXPECT_EQ(m[0x2000], 0xaa);
      EXPECT_EQ(m[0x3fff], 0xaa);
    }
}

TEST_F(Phys_window, a_tree_above_the_sanitizer_boundary_is_read_in_place)
{
  Fdt_builder b;
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1})
   .begin("fw-cfg@9020000").str("compatible", "qemu,fw-cfg-mmio").cells("reg", {0x09020000, 0x18})
   .end().end();
  std::vector<uint8_t> blob = b.finish();
  memcpy(kx_ptr(0xc0000000), blob.data(), blob.size());

  Dt dt;
  dt.init(0xc0000000);
  ASSERT_TRUE(dt.have_fdt());
  EXPECT_EQ(kx_addr(dt.fdt()), 0xc0000000u);
  Dt::Node fw = dt.node_by_compatible("qemu,fw-cfg-mmio");
  kx_uint64_t base = 0;
  ASSERT_TRUE(fw.is_valid());
  ASSERT_TRUE(fw.get_reg(0, &base));
  EXPECT_EQ(base, 0x09020000u);
}

TEST_F(Phys_window, an_attached_model_takes_the_register_accesses_at_its_address)
{
  Fw_cfg_model dev(0x09020000);
  dev.add_memory(0, 0xffffffff);
  uint16_t item = dev.add_file("etc/ramfb", Fw_cfg_model::Bytes(28, 0), true);
  Mmio::attach(0x09020000, 0x18, &dev);

  bool present = false, found = false;
  kx_uint16_t selector = 0;
  kx_uint32_t size = 0;
  on_window_stack([&] {
    present = Fw_cfg::init_mmio(0x09020000);
    found = present && Fw_cfg::find_file("etc/ramfb", &selector, &size);
  });
  EXPECT_TRUE(present);
  EXPECT_TRUE(found);
  EXPECT_EQ(selector, item);
  EXPECT_EQ(size, 28u);
  // Every DMA record came from the stack in the window, and the device
  // answered each of them.
  ASSERT_FALSE(dev.requests().empty());
  for (auto const &r : dev.requests())
    {
      EXPECT_GE(r.record, 0x30000000u);
      EXPECT_LT(r.record, 0x30100000u);
      EXPECT_TRUE(r.answered);
    }
  // The register page in simulated memory saw none of it.
  EXPECT_EQ(*Sim_memory::at(0x09020000 + 8), 0);
}

}
