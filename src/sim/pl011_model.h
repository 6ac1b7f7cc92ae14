/**
 * \brief  A model of a PL011 console for host programs (Console_model).
 *
 * The transmitter is never full or busy; the flag register shows a
 * received byte whenever key() has one, the data register reads it. Every
 * other register reads as 0 and ignores writes.
 */
#pragma once

#include "console_model.h"

class Pl011_model : public Console_model
{
public:
  using Console_model::Console_model;

private:
  enum : kx_umword_t { Dr = 0x00, Fr = 0x18 };
  enum : kx_uint32_t { Fr_rxfe = 1U << 4 };

  kx_uint32_t read(kx_umword_t off) const override;
  void write(kx_umword_t off, kx_uint32_t v) const override;
};
