// Memory-mapped register block: addresses with stride, access widths.
#include <gtest/gtest.h>

#include <kx/io_register_block.h>

#include "sim_ram.h"

#include <cstring>

namespace {

// Checks how a memory-mapped register block turns register offsets into addresses, and that each
// access touches only the bytes of its width in simulated RAM.
kx_umword_t const Base = 0x09000000;

TEST(Io_register_block_mmio, AddressesWithStride)
{
  // The offset is shifted left before it is added: 0x18 with shift 2 is 0x60, giving 0x09000060.
  struct Case { kx_umword_t base; kx_uint8_t shift; kx_umword_t reg, addr; };
  for (Case c : { Case{Base, 0, 0x18, 0x09000018}, Case{Base, 2, 0x18, 0x09000060},
                  Case{Base, 2, 0, Base}, Case{0xfffffff0, 0, 0x20, 0x10} })   // 32-bit wrap
    {
      Kx::Io_register_block_mmio r(c.base, c.shift);
      EXPECT_EQ(r.addr(c.reg), c.addr) << std::hex << c.base << " " << c.reg;
    }
}

TEST(Io_register_block_mmio, AccessWidths)
{
  // The 0xaa fill makes a byte written beside the target show up.
  SimRam ram(Base, 0x1000, 0xaa);
  uint8_t *b = ram.ptr();
  uint32_t word = 0x11223344;
  memcpy(b + 0x18, &word, 4);

  Kx::Io_register_block_mmio r(Base, 0);
  EXPECT_EQ(r.read32(0x18), 0x11223344u);
  // Low byte first, 0x11223344 at 0x18 puts 0x33 at 0x19.
  EXPECT_EQ(r.read8(0x19), 0x33u);
  EXPECT_EQ(r.read16(0x1a), 0x1122u);
  EXPECT_EQ(r.read<kx_uint32_t>(0x18), 0x11223344u);

  r.write16(0x42, 0x1234);   // exactly two bytes
  EXPECT_EQ(b[0x41], 0xaa);
  EXPECT_EQ(b[0x42], 0x34);
  EXPECT_EQ(b[0x43], 0x12);
  EXPECT_EQ(b[0x44], 0xaa);

  r.write<kx_uint8_t>(0x50, 0x7f);
  EXPECT_EQ(b[0x4f], 0xaa);
  EXPECT_EQ(b[0x50], 0x7f);
  EXPECT_EQ(b[0x51], 0xaa);

  Kx::Io_register_block_mmio wide(Base, 2);
  wide.write32(0x30, 0xcafef00d);
  uint32_t got;
  // Offset 0x30 with shift 2 lands at 0xc0.
  memcpy(&got, b + 0xc0, 4);
  EXPECT_EQ(got, 0xcafef00du);
  EXPECT_EQ(b[0xc4], 0xaa);
}

}
