/**
 * \brief  A model of an i.MX UART console for host programs (Console_model).
 *
 * The transmitter is always ready and idle (USR1.TRDY, USR2.TXDC); USR2.RDR
 * shows a received byte whenever key() has one, URXD reads it with its
 * "character ready" bit. A write to UTXD is a byte. Every other register
 * reads as the last value written (the control registers' state) or 0.
 */
#pragma once

#include "console_model.h"

#include <map>

class Imx_uart_model : public Console_model
{
public:
  using Console_model::Console_model;

private:
  enum : kx_umword_t { Urxd = 0x00, Utxd = 0x40, Usr1 = 0x94, Usr2 = 0x98 };
  enum : kx_uint32_t { Urxd_charrdy = 1u << 15, Usr1_trdy = 1u << 13,
                       Usr2_rdr = 1u << 0, Usr2_txdc = 1u << 3 };

  kx_uint32_t read(kx_umword_t off) const override;
  void write(kx_umword_t off, kx_uint32_t v) const override;

  mutable std::map<kx_umword_t, kx_uint32_t> _regs;
};
