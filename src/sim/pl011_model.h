/**
 * \brief  A model of a PL011 console for host programs: what the driver
 *         sends comes out of a callback, keys come from another.
 *
 * The transmitter is never full or busy. The receiver asks key() whenever
 * the driver looks at the flag register or the data register: a key
 * (0-255) is waiting, -1 means none; key() answers the same until a key is
 * taken, and may leave the run altogether (the dry run ends where the
 * fatal path waits for a key). Every other register reads as 0 and
 * ignores writes.
 */
#pragma once

#include <kx/io_register_block.h>

#include <functional>

class Pl011_model : public Kx::Io_register_block
{
public:
  Pl011_model(std::function<void(char)> const &out, std::function<int()> const &key)
  : _out(out), _key(key) {}

  kx_uint8_t  read8(kx_umword_t reg) const override  { return static_cast<kx_uint8_t>(read(reg)); }
  kx_uint16_t read16(kx_umword_t reg) const override { return static_cast<kx_uint16_t>(read(reg)); }
  kx_uint32_t read32(kx_umword_t reg) const override { return read(reg); }
  void write8(kx_umword_t reg, kx_uint8_t v) const override   { write(reg, v); }
  void write16(kx_umword_t reg, kx_uint16_t v) const override { write(reg, v); }
  void write32(kx_umword_t reg, kx_uint32_t v) const override { write(reg, v); }
  kx_umword_t addr(kx_umword_t reg) const override { return reg; }
  void delay() const override {}

private:
  enum : kx_umword_t { Dr = 0x00, Fr = 0x18 };
  enum : kx_uint32_t { Fr_rxfe = 1U << 4 };

  kx_uint32_t read(kx_umword_t reg) const;
  void write(kx_umword_t reg, kx_uint32_t v) const;

  std::function<void(char)> _out;
  std::function<int()> _key;
};
