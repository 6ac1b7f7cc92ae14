/**
 * \brief  A model of a 16550 console for host programs (Console_model).
 *
 * Registers are 1 << shift bytes apart (a DesignWare UART with 32-bit
 * registers: shift 2). The transmitter is always empty and idle; the line
 * status register shows a received byte whenever key() has one. A write to
 * register 0 is a byte only while the divisor latch is closed (LCR bit 7
 * clear). Every other register reads as 0 and ignores writes.
 */
#pragma once

#include "console_model.h"

class Uart16550_model : public Console_model
{
public:
  Uart16550_model(unsigned shift, std::function<void(char)> const &out,
                  std::function<int()> const &key)
  : Console_model(out, key), _shift(shift) {}

private:
  enum : kx_umword_t { Rbr_thr = 0, Lcr = 3, Lsr = 5 };
  enum : kx_uint32_t { Lcr_dlab = 0x80, Lsr_dr = 0x01, Lsr_thre = 0x20, Lsr_temt = 0x40 };

  kx_uint32_t read(kx_umword_t off) const override;
  void write(kx_umword_t off, kx_uint32_t v) const override;

  unsigned _shift;
  mutable kx_uint32_t _lcr = 0;
};
