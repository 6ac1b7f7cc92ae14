/**
 * \brief  PL011 UART driver.
 */
#include <kx/uart_pl011.h>
#include <kx/poll_timeout_counter.h>

using Kx::Uart_pl011;

Uart_pl011::Uart_pl011(kx_uint32_t freq) : _freq(freq) {}
Uart_pl011::~Uart_pl011() {}

bool Uart_pl011::startup(Io_register_block const *regs)
{
  _regs = regs;
  // Switched on first, then programmed.
  _regs->write<kx_uint32_t>(UART011_CR, UART01x_CR_UARTEN | UART011_CR_TXE | UART011_CR_RXE);
  if (_freq)
    set_rate(Default_baud);
  // Writing LCRH after the divisors is what makes them take effect.
  _regs->write<kx_uint32_t>(UART011_LCRH, UART01x_LCRH_WLEN_8);
  _regs->write<kx_uint32_t>(UART011_IMSC, 0);
  wait_tx_done();
  return true;
}

void Uart_pl011::shutdown()
{
  _regs->write<kx_uint32_t>(UART011_IMSC, 0);
  _regs->write<kx_uint32_t>(UART011_ICR, 0xffff);
  _regs->write<kx_uint32_t>(UART011_CR, 0);
}

bool Uart_pl011::change_mode(Transfer_mode, Baud_rate rate)
{
  kx_uint32_t old_cr = _regs->read<kx_uint32_t>(UART011_CR);
  _regs->write<kx_uint32_t>(UART011_CR, 0);
  if (_freq)
    set_rate(rate);
  _regs->write<kx_uint32_t>(UART011_LCRH, UART01x_LCRH_WLEN_8 | UART01x_LCRH_FEN);
  _regs->write<kx_uint32_t>(UART011_CR, old_cr);
  return true;
}

void Uart_pl011::set_rate(Baud_rate rate) const
{
  // Rate 0 has no divisor: the divisors stay as they are.
  if (!rate)
    return;

  // _freq / (16 * rate) in units of 1/64.
  kx_uint32_t divisor = (_freq * 4) / rate;
  _regs->write<kx_uint32_t>(UART011_FBRD, divisor & 0x3f);
  _regs->write<kx_uint32_t>(UART011_IBRD, divisor >> 6);
}

kx_int32_t Uart_pl011::char_avail() const
{ return (_regs->read<kx_uint32_t>(UART01x_FR) & UART01x_FR_RXFE) ? 0 : 1; }

kx_int32_t Uart_pl011::tx_avail() const
{ return (_regs->read<kx_uint32_t>(UART01x_FR) & UART01x_FR_TXFF) ? 0 : 1; }

kx_int32_t Uart_pl011::get_char(bool blocking) const
{
  while (!char_avail())
    if (!blocking)
      return -1;

  // Error flags in bits 8 to 11 stay in the result.
  kx_uint32_t value = _regs->read<kx_uint32_t>(UART01x_DR);
  _regs->write<kx_uint32_t>(UART011_ECR, 0xff);
  return static_cast<kx_int32_t>(value);
}

void Uart_pl011::wait_tx_done() const
{
  Poll_timeout_counter c(Poll_limit);
  while (c.test(_regs->read<kx_uint32_t>(UART01x_FR) & UART01x_FR_BUSY))
    ;
}

kx_int32_t Uart_pl011::write(char const *s, kx_umword_t count, bool blocking) const
{
  // A full flag that never clears costs Poll_limit reads, then the byte
  // goes out regardless.
  kx_umword_t const sent
    = send_polled(_regs->reg<kx_uint32_t>(UART01x_FR),
                  [](kx_uint32_t fr) { return !(fr & UART01x_FR_TXFF); },
                  _regs->reg<kx_uint32_t>(UART01x_DR), s, count, blocking, Poll_limit);

  if (blocking)
    wait_tx_done();

  return static_cast<kx_int32_t>(sent);
}

bool Uart_pl011::enable_rx_irq(bool enable)
{
  // Clear everything pending except receive and receive time-out.
  _regs->write<kx_uint32_t>(UART011_ICR, 0xffff & ~(UART011_RXIC | UART011_RTIC));
  _regs->write<kx_uint32_t>(UART011_ECR, 0xff);

  kx_uint32_t mask = _regs->read<kx_uint32_t>(UART011_IMSC);
  if (enable)
    mask |= UART011_RXIM | UART011_RTIM;
  else
    mask &= ~(UART011_RXIM | UART011_RTIM);
  _regs->write<kx_uint32_t>(UART011_IMSC, mask);
  return true;
}
