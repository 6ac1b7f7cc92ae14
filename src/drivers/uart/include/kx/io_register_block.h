/**
 * \brief  Register block: how a driver reaches its device's registers.
 *
 * Drivers are written against Io_register_block only; the platform decides
 * where a device lives by constructing an Io_register_block_mmio for it.
 * Register numbers are offsets in the device's own units, before the stride.
 * Host tests put a recording fake in its place.
 *
 * Where every register block of a build is plain memory-mapped I/O (the
 * target's arch/mmio.h says so with KX_REGISTER_BLOCKS_MMIO_ONLY), the
 * read() and write() templates that drivers use reach the final
 * Io_register_block_mmio directly: one inlined volatile access instead of
 * two virtual calls. The interface stays the drivers' only way to the
 * device, and in that build no other class can derive from it.
 *
 * reg() names one register for a loop that reaches it again and again (a
 * driver's transmit loop): there the register's address is worked out
 * once, and every access is the one volatile access; elsewhere the handle
 * holds the block and the register number and goes through read() and
 * write(), so that a recording fake sees the same accesses.
 */
#pragma once

#include <primeload/types.h>

#include <arch/mmio.h>

namespace Kx {

class Io_register_block_mmio;
class Io_register_block;

/// One register of a block, of width R (Io_register_block::reg()).
template <typename R> class Io_register
{
public:
  R read() const;
  void write(R value) const;

private:
  friend class Io_register_block;
#ifdef KX_REGISTER_BLOCKS_MMIO_ONLY
  explicit Io_register(kx_umword_t addr) : _addr(addr) {}
  kx_umword_t _addr;
#else
  Io_register(Io_register_block const *block, kx_umword_t reg) : _block(block), _reg(reg) {}
  Io_register_block const *_block;
  kx_umword_t _reg;
#endif
};

class Io_register_block
{
#ifdef KX_REGISTER_BLOCKS_MMIO_ONLY
  // Only the memory-mapped block derives from the interface in this build,
  // which is what lets read() and write() call it directly.
  friend class Io_register_block_mmio;
  Io_register_block() = default;
#endif

public:
  virtual kx_uint8_t  read8(kx_umword_t reg) const = 0;
  virtual kx_uint16_t read16(kx_umword_t reg) const = 0;
  virtual kx_uint32_t read32(kx_umword_t reg) const = 0;
  virtual void write8(kx_umword_t reg, kx_uint8_t value) const = 0;
  virtual void write16(kx_umword_t reg, kx_uint16_t value) const = 0;
  virtual void write32(kx_umword_t reg, kx_uint32_t value) const = 0;
  virtual kx_umword_t addr(kx_umword_t reg) const = 0;
  virtual void delay() const = 0;
  virtual ~Io_register_block() = default;

  template <typename R> R read(kx_umword_t reg) const;
  template <typename R> void write(kx_umword_t reg, R value) const;
  /// Register reg, reached as read<R>(reg) and write<R>(reg, ...) would.
  template <typename R> Io_register<R> reg(kx_umword_t reg) const;
};

/// Memory-mapped registers: register reg lies at base + (reg << shift).
/// Every access is one volatile access of its width (arch/mmio.h).
class Io_register_block_mmio final : public Io_register_block
{
public:
  Io_register_block_mmio(kx_umword_t base, kx_uint8_t shift = 0)
  : _base(base), _shift(shift) {}

  /// One access of R's width at reg's address, without a virtual call.
  template <typename R> R read_reg(kx_umword_t reg) const
  { return Mmio::read<R>(_base + (reg << _shift)); }
  template <typename R> void write_reg(kx_umword_t reg, R value) const
  { Mmio::write(_base + (reg << _shift), value); }

  kx_umword_t addr(kx_umword_t reg) const override { return _base + (reg << _shift); }
  kx_uint8_t  read8(kx_umword_t reg) const override  { return Mmio::read<kx_uint8_t>(addr(reg)); }
  kx_uint16_t read16(kx_umword_t reg) const override { return Mmio::read<kx_uint16_t>(addr(reg)); }
  kx_uint32_t read32(kx_umword_t reg) const override { return Mmio::read<kx_uint32_t>(addr(reg)); }
  void write8(kx_umword_t reg, kx_uint8_t v) const override   { Mmio::write(addr(reg), v); }
  void write16(kx_umword_t reg, kx_uint16_t v) const override { Mmio::write(addr(reg), v); }
  void write32(kx_umword_t reg, kx_uint32_t v) const override { Mmio::write(addr(reg), v); }
  void delay() const override {}

private:
  kx_umword_t _base;
  kx_uint8_t _shift;
};

template <typename R> inline R Io_register_block::read(kx_umword_t reg) const
{
  static_assert(sizeof(R) == 1 || sizeof(R) == 2 || sizeof(R) == 4, "register width");
#ifdef KX_REGISTER_BLOCKS_MMIO_ONLY
  return static_cast<Io_register_block_mmio const *>(this)->read_reg<R>(reg);
#else
  if (sizeof(R) == 1) return static_cast<R>(read8(reg));
  if (sizeof(R) == 2) return static_cast<R>(read16(reg));
  return static_cast<R>(read32(reg));
#endif
}

template <typename R> inline void Io_register_block::write(kx_umword_t reg, R value) const
{
  static_assert(sizeof(R) == 1 || sizeof(R) == 2 || sizeof(R) == 4, "register width");
#ifdef KX_REGISTER_BLOCKS_MMIO_ONLY
  static_cast<Io_register_block_mmio const *>(this)->write_reg<R>(reg, value);
#else
  if (sizeof(R) == 1) write8(reg, static_cast<kx_uint8_t>(value));
  else if (sizeof(R) == 2) write16(reg, static_cast<kx_uint16_t>(value));
  else write32(reg, static_cast<kx_uint32_t>(value));
#endif
}

template <typename R> inline Io_register<R> Io_register_block::reg(kx_umword_t reg) const
{
#ifdef KX_REGISTER_BLOCKS_MMIO_ONLY
  return Io_register<R>(static_cast<Io_register_block_mmio const *>(this)->addr(reg));
#else
  return Io_register<R>(this, reg);
#endif
}

template <typename R> inline R Io_register<R>::read() const
{
#ifdef KX_REGISTER_BLOCKS_MMIO_ONLY
  return Mmio::read<R>(_addr);
#else
  return _block->read<R>(_reg);
#endif
}

template <typename R> inline void Io_register<R>::write(R value) const
{
#ifdef KX_REGISTER_BLOCKS_MMIO_ONLY
  Mmio::write(_addr, value);
#else
  _block->write<R>(_reg, value);
#endif
}

}
