/**
 * \brief  A register block that records every access, for exact checks of
 *         a driver's register traffic.
 *
 * Each read and write is recorded with its offset, width and value. Runs of
 * the same access (a polling loop) are folded into one entry with a repeat
 * count, so that a wait of three million reads is one line of the expected
 * trace. Expected traces are written folded the same way: two equal
 * accesses in a row are one entry with times 2, even when they belong to
 * different steps of the driver.
 *
 * Reads return, per offset, the next scripted value if there is one, and
 * otherwise the register's current value: the last value written, or the
 * one given with set(), or 0. Scripts are for registers that change by
 * themselves (flags, received data).
 */
#pragma once

#include <kx/io_register_block.h>

#include <reg_access.h>

#include <deque>
#include <map>
#include <ostream>
#include <vector>

/// Expected-trace helpers: R32(0x18, 0x20), W32(0x30, 0x301), R32(0x18, 0x8, 5).
inline Reg_access R32(kx_umword_t off, kx_uint32_t v, unsigned long times = 1)
{ return Reg_access{Reg_access::Read, off, 32, v, times}; }
inline Reg_access W32(kx_umword_t off, kx_uint32_t v, unsigned long times = 1)
{ return Reg_access{Reg_access::Write, off, 32, v, times}; }
inline Reg_access R8(kx_umword_t off, kx_uint32_t v, unsigned long times = 1)
{ return Reg_access{Reg_access::Read, off, 8, v, times}; }
inline Reg_access W8(kx_umword_t off, kx_uint32_t v, unsigned long times = 1)
{ return Reg_access{Reg_access::Write, off, 8, v, times}; }

std::ostream &operator<<(std::ostream &os, Reg_access const &a);

class Recording_regs : public Kx::Io_register_block
{
public:
  kx_uint8_t  read8(kx_umword_t reg) const override  { return static_cast<kx_uint8_t>(do_read(reg, 8)); }
  kx_uint16_t read16(kx_umword_t reg) const override { return static_cast<kx_uint16_t>(do_read(reg, 16)); }
  kx_uint32_t read32(kx_umword_t reg) const override { return do_read(reg, 32); }
  void write8(kx_umword_t reg, kx_uint8_t v) const override   { do_write(reg, 8, v); }
  void write16(kx_umword_t reg, kx_uint16_t v) const override { do_write(reg, 16, v); }
  void write32(kx_umword_t reg, kx_uint32_t v) const override { do_write(reg, 32, v); }
  kx_umword_t addr(kx_umword_t reg) const override { return reg; }
  void delay() const override {}

  /// Current value of a register (what reads return once its script is
  /// used up). Not recorded.
  void set(kx_umword_t reg, kx_uint32_t value) { _value[reg] = value; }
  kx_uint32_t get(kx_umword_t reg) const;

  /// Queue values for the next reads of reg, times reads each.
  void script(kx_umword_t reg, std::vector<kx_uint32_t> const &values);
  void script(kx_umword_t reg, kx_uint32_t value, unsigned long times);

  std::vector<Reg_access> const &trace() const { return _trace; }
  void clear_trace() { _trace.clear(); }
  /// Writes only, in order (folded like the trace).
  std::vector<Reg_access> writes() const;

private:
  struct Scripted { kx_uint32_t value; unsigned long left; };

  kx_uint32_t do_read(kx_umword_t reg, unsigned width) const;
  void do_write(kx_umword_t reg, unsigned width, kx_uint32_t v) const;
  void record(Reg_access const &a) const;

  mutable std::map<kx_umword_t, kx_uint32_t> _value;
  mutable std::map<kx_umword_t, std::deque<Scripted>> _script;
  mutable std::vector<Reg_access> _trace;
};
