/**
 * \brief  The common part of the console models for host programs: bytes
 *         the driver sends go to out(), keys come from key().
 *
 * key() answers -1 (no key) or a key (0-255), the same until a key is
 * taken; it may leave the run altogether (the dry run ends where the fatal
 * path waits for a key). Register accesses of any width go to the model's
 * read() and write() with the offset from the model's base.
 */
#pragma once

#include <kx/io_register_block.h>

#include <functional>

class Console_model : public Kx::Io_register_block
{
public:
  Console_model(std::function<void(char)> const &out, std::function<int()> const &key)
  : _out(out), _key(key) {}

  kx_uint8_t  read8(kx_umword_t reg) const override  { return static_cast<kx_uint8_t>(read(reg)); }
  kx_uint16_t read16(kx_umword_t reg) const override { return static_cast<kx_uint16_t>(read(reg)); }
  kx_uint32_t read32(kx_umword_t reg) const override { return read(reg); }
  void write8(kx_umword_t reg, kx_uint8_t v) const override   { write(reg, v); }
  void write16(kx_umword_t reg, kx_uint16_t v) const override { write(reg, v); }
  void write32(kx_umword_t reg, kx_uint32_t v) const override { write(reg, v); }
  kx_umword_t addr(kx_umword_t reg) const override { return reg; }
  void delay() const override {}

protected:
  virtual kx_uint32_t read(kx_umword_t off) const = 0;
  virtual void write(kx_umword_t off, kx_uint32_t v) const = 0;

  std::function<void(char)> _out;
  std::function<int()> _key;
};
