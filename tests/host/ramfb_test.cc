// ramfb set-up against the fw_cfg device model, over simulated RAM: the
// resolution file, the frame buffer's place and contents, the 28 bytes
// written to "etc/ramfb", the VBE block and the boot information record.
#include <kx/fw_cfg.h>
#include <primeload/mbi.h>
#include <primeload/memory.h>
#include <primeload/ramfb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fake_fw_cfg.h"
#include "low_stack.h"
#include "panic_catcher.h"
#include "sim_ram.h"

namespace {

typedef Fake_fw_cfg::Bytes Bytes;

constexpr kx_umword_t Base = 0x09020000;
constexpr kx_umword_t Ram_base = 0x40000000;
constexpr kx_umword_t Ram_size = 32u << 20;
constexpr kx_umword_t MiB = 1u << 20;
constexpr uint8_t Old = 0xa5;          ///< what RAM holds before
constexpr kx_uint16_t Ramfb_item = 0x123;
constexpr kx_uint64_t Mbi_flags = 0x5;

/// Used: the first three pages and the top MiB of RAM. So the lowest free
/// page is 0x40003000, and a frame buffer must end at 0x41efffff or below.
void default_layout()
{
  setup_region_lists(~0ULL);
  ram.add(Region(Ram_base, Ram_base + Ram_size - 1, ".ram", Region::Ram));
  regions.add(Region(0x40000000, 0x40002fff, ".low", Region::Boot));
  regions.add(Region(0x41f00000, 0x41ffffff, ".top", Region::Boot));
}

Region const *region_named(char const *name)
{
  for (Region const *r = regions.begin(); r != regions.end(); ++r)
    if (r->name() && !strcmp(r->name(), name))
      return r;
  return nullptr;
}

void put_le(Bytes &b, size_t off, uint64_t v, unsigned n)
{
  for (unsigned i = 0; i < n; ++i)
    b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_be(Bytes &b, size_t off, uint64_t v, unsigned n)
{
  for (unsigned i = 0; i < n; ++i)
    b[off + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

class Ramfb : public testing::Test
{
protected:
  void SetUp() override
  {
    default_layout();
    dev.add_memory(Ram_base, Ram_size);
    dev.add_file("etc/boot-fail-wait", Bytes(4));
    dev.add_file_at(Ramfb_item, "etc/ramfb", Bytes(28), true);
    memset(&mbi, 0, sizeof(mbi));
    mbi.flags = Mbi_flags;
    mbi.mods_count = 3;
  }

  void TearDown() override { _fw_cfg_present = false; }

  /// Detect the device, then setup_ramfb(); false for a panic.
  bool run(bool detect = true)
  {
    on_low_stack([&] {
      if (detect)
        {
          ASSERT_TRUE(Fw_cfg::init_regs(Base, &dev));
        }
      dev.clear_log();
      used_before = regions.end() - regions.begin();
      auto r = catch_panic([&] { result = setup_ramfb(&mbi); });
      panicked = r.panicked;
      output = r.output;
    });
    return !panicked;
  }

  void expect_mbi_untouched()
  {
    EXPECT_EQ(mbi.flags, Mbi_flags);
    EXPECT_EQ(mbi.vbe_ctrl_info, 0u);
    EXPECT_EQ(mbi.vbe_mode_info, 0u);
    EXPECT_EQ(mbi.mods_count, 3u);
  }

  SimRam mem{Ram_base, Ram_size, Old};
  Fake_fw_cfg dev{Base};
  kxutil_kxmod_info mbi;
  bool result = false;
  bool panicked = false;
  std::string output;
  long used_before = 0;
};

struct Resolution_case
{
  char const *text;        ///< content of the resolution file; null: no file
  kx_uint32_t width, height;
  kx_umword_t fb_size, fb;
  std::string warning;     ///< line printed before the resolution, if any
};

std::ostream &operator<<(std::ostream &os, Resolution_case const &c)
{ return os << (c.text ? '"' + std::string(c.text) + '"' : std::string("no file")); }

class RamfbResolution : public Ramfb, public testing::WithParamInterface<Resolution_case> {};

TEST_P(RamfbResolution, frame_buffer_device_and_vbe_block)
{
  Resolution_case const &c = GetParam();
  if (c.text)
    dev.add_file(Ramfb_resolution_file, c.text);
  ASSERT_TRUE(run()) << output;

  EXPECT_TRUE(result);
  EXPECT_EQ(output, c.warning + "  ramfb: Resolution configured to " + std::to_string(c.width)
                    + "x" + std::to_string(c.height) + ".\n");

  // The highest free 2 MiB-aligned RAM, recorded, cleared, and not a byte more.
  Region const *fb = region_named(".fb");
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fb->begin(), c.fb);
  EXPECT_EQ(fb->size(), c.fb_size);
  EXPECT_EQ(fb->type(), Region::Arch);
  EXPECT_EQ(fb->sub_type(), 0);
  uint8_t const *p = mem.ptr(c.fb);
  EXPECT_EQ(p[-1], Old);
  EXPECT_EQ(p[c.fb_size], Old);
  EXPECT_EQ(std::count(p, p + c.fb_size, 0), static_cast<long>(c.fb_size));

  // The device got the frame buffer, big-endian.
  Bytes cfg(28, 0);
  put_be(cfg, 0, c.fb, 8);
  put_be(cfg, 8, 0x34325258, 4);
  put_be(cfg, 16, c.width, 4);
  put_be(cfg, 20, c.height, 4);
  put_be(cfg, 24, c.width * 4, 4);
  EXPECT_EQ(dev.item(Ramfb_item), cfg);

  // The lowest free page holds the VBE block; only its marked fields change.
  Region const *vbe = region_named(".vbe");
  ASSERT_NE(vbe, nullptr);
  EXPECT_EQ(vbe->begin(), 0x40003000u);
  EXPECT_EQ(vbe->size(), 0x300u);
  EXPECT_EQ(vbe->type(), Region::Root);
  EXPECT_EQ(vbe->sub_type(), 6);
  EXPECT_EQ(regions.end() - regions.begin(), used_before + 2);

  Bytes block(0x301, Old);
  put_le(block, 18, c.fb_size / 65536, 2);              // total_memory
  size_t const m = 512;
  put_le(block, m + 16, c.width * 4, 2);                // bytes_per_scanline
  put_le(block, m + 18, c.width, 2);                    // x_resolution
  put_le(block, m + 20, c.height, 2);                   // y_resolution
  block[m + 25] = 32;                                   // bits_per_pixel
  uint8_t const fields[6] = {8, 16, 8, 8, 8, 0};        // red, green, blue
  memcpy(&block[m + 31], fields, 6);
  put_le(block, m + 40, c.fb, 4);                       // phys_base
  put_le(block, m + 44, 0, 4);                          // reserved1
  EXPECT_EQ(Bytes(mem.ptr(0x40003000), mem.ptr(0x40003301)), block);

  EXPECT_EQ(mbi.flags, Mbi_flags | 0x800);
  EXPECT_EQ(mbi.vbe_ctrl_info, 0x40003000u);
  EXPECT_EQ(mbi.vbe_mode_info, 0x40003200u);
  EXPECT_EQ(mbi.mods_count, 3u);
}

std::string const fallback = "  ramfb: Warning: Unusable resolution ";

INSTANTIATE_TEST_SUITE_P(Cases, RamfbResolution, testing::Values(
  Resolution_case{nullptr, 1280, 720, 4 * MiB, 0x41a00000, ""},
  Resolution_case{"1024x768", 1024, 768, 4 * MiB, 0x41a00000, ""},
  Resolution_case{"800x600\n", 800, 600, 2 * MiB, 0x41c00000, ""},
  Resolution_case{"1920x1080", 1920, 1080, 8 * MiB, 0x41600000, ""},
  Resolution_case{"  640x480", 640, 480, 2 * MiB, 0x41c00000, ""},
  Resolution_case{"1024", 1280, 720, 4 * MiB, 0x41a00000, ""},
  Resolution_case{"", 1280, 720, 4 * MiB, 0x41a00000, ""},
  // 32 bytes: the last one is not read.
  Resolution_case{"000000000000000000000000800x6000", 800, 600, 2 * MiB, 0x41c00000, ""},
  Resolution_case{"0x600", 1280, 720, 4 * MiB, 0x41a00000, fallback + "0x600, using 1280x720.\n"},
  Resolution_case{"800x0", 1280, 720, 4 * MiB, 0x41a00000, fallback + "800x0, using 1280x720.\n"},
  Resolution_case{"1024 x768", 1280, 720, 4 * MiB, 0x41a00000, fallback + "1024x0, using 1280x720.\n"},
  Resolution_case{"65536x16385", 1280, 720, 4 * MiB, 0x41a00000,
                  fallback + "65536x16385, using 1280x720.\n"},
  // Fits 32 bits, but not once rounded up to 2 MiB.
  Resolution_case{"65535x16384", 1280, 720, 4 * MiB, 0x41a00000,
                  fallback + "65535x16384, using 1280x720.\n"},
  // The record's VBE fields hold 16 bits: a width or height above 65535
  // would be reported as its low bits (99999 as 34463), however little
  // memory it takes; 65535 itself is carried.
  Resolution_case{"99999x10", 1280, 720, 4 * MiB, 0x41a00000,
                  fallback + "99999x10, using 1280x720.\n"},
  Resolution_case{"10x65536", 1280, 720, 4 * MiB, 0x41a00000,
                  fallback + "10x65536, using 1280x720.\n"},
  Resolution_case{"65535x8", 65535, 8, 2 * MiB, 0x41c00000, ""},
  Resolution_case{"8x65535", 8, 65535, 2 * MiB, 0x41c00000, ""},
  // Beyond 32 bits: all ones, as on the target, not the low bits (1).
  Resolution_case{"4294967297x1", 1280, 720, 4 * MiB, 0x41a00000,
                  fallback + "4294967295x1, using 1280x720.\n"}));

TEST_F(Ramfb, the_resolution_file_is_read_as_31_bytes_at_most)
{
  kx_uint16_t item = dev.add_file(Ramfb_resolution_file, std::string(40, '1'));
  ASSERT_TRUE(run()) << output;
  std::vector<kx_uint32_t> reads;
  for (auto const &q : dev.requests())
    if (q.item == item)
      reads.push_back(q.length);
  EXPECT_EQ(reads, std::vector<kx_uint32_t>{31});
}

TEST_F(Ramfb, no_fw_cfg_device_means_no_frame_buffer)
{
  ASSERT_TRUE(run(false)) << output;
  EXPECT_FALSE(result);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(dev.trace().empty());
  EXPECT_EQ(regions.end() - regions.begin(), used_before);
  expect_mbi_untouched();
}

TEST_F(Ramfb, no_ramfb_file_means_no_frame_buffer)
{
  Fake_fw_cfg d(Base);
  d.add_file("etc/boot-fail-wait", Bytes(4));
  d.add_file(Ramfb_resolution_file, "1024x768");
  dev = d;
  ASSERT_TRUE(run()) << output;
  EXPECT_FALSE(result);
  EXPECT_EQ(output, "");
  EXPECT_EQ(dev.selected(), Fw_cfg_file_dir);    // nothing else was looked at
  EXPECT_EQ(regions.end() - regions.begin(), used_before);
  expect_mbi_untouched();
}

TEST_F(Ramfb, a_config_file_of_another_size_is_refused)
{
  for (size_t size : {0u, 27u, 32u})
    {
      SCOPED_TRACE(size);
      Fake_fw_cfg d(Base);
      d.add_file_at(Ramfb_item, "etc/ramfb", Bytes(size), true);
      dev = d;
      ASSERT_TRUE(run()) << output;
      EXPECT_FALSE(result);
      EXPECT_EQ(output, "  ramfb: Invalid config size.\n");
      EXPECT_EQ(dev.item(Ramfb_item), Bytes(size));
      EXPECT_EQ(regions.end() - regions.begin(), used_before);
      expect_mbi_untouched();
    }
}

TEST_F(Ramfb, no_ram_for_the_frame_buffer_stops_the_boot)
{
  setup_region_lists(~0ULL);
  ram.add(Region(Ram_base, Ram_base + 2 * MiB - 1, ".ram", Region::Ram));
  EXPECT_FALSE(run());
  EXPECT_NE(output.find("  ramfb: Resolution configured to 1280x720.\n"
                        "fatal: could not allocate memory for frame buffer.\n"),
            std::string::npos) << output;
  EXPECT_EQ(regions.end() - regions.begin(), 0);
  EXPECT_EQ(dev.item(Ramfb_item), Bytes(28));
}

TEST_F(Ramfb, no_ram_for_the_vbe_block_leaves_the_record_alone)
{
  // The frame buffer takes all of RAM.
  setup_region_lists(~0ULL);
  ram.add(Region(Ram_base, Ram_base + 4 * MiB - 1, ".ram", Region::Ram));
  ASSERT_TRUE(run()) << output;
  EXPECT_FALSE(result);
  EXPECT_EQ(output, "  ramfb: Resolution configured to 1280x720.\n"
                    "  ramfb: Unable to reserve region to hold VBE config.\n");

  // The display is programmed and its memory recorded all the same.
  Region const *fb = region_named(".fb");
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fb->begin(), Ram_base);
  EXPECT_EQ(region_named(".vbe"), nullptr);
  Bytes cfg = dev.item(Ramfb_item);
  EXPECT_EQ(Bytes(cfg.begin(), cfg.begin() + 8), (Bytes{0, 0, 0, 0, 0x40, 0, 0, 0}));
  expect_mbi_untouched();
}

}
