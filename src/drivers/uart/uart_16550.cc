/**
 * \brief  16550 UART driver.
 */
#include <kx/uart_16550.h>
#include <kx/poll_timeout_counter.h>

using Kx::Uart_16550;

Uart_16550::Uart_16550(kx_uint32_t freq, Access access) : _freq(freq), _access(access) {}
Uart_16550::~Uart_16550() {}

kx_uint32_t Uart_16550::reg_read(kx_umword_t reg) const
{
  // The 8-bit read zero-extends, so callers test the same flag bits at either width.
  if (_access == Access::Word)
    return _regs->read<kx_uint32_t>(reg);
  return _regs->read<kx_uint8_t>(reg);
}

void Uart_16550::reg_write(kx_umword_t reg, kx_uint32_t value) const
{
  if (_access == Access::Word)
    _regs->write<kx_uint32_t>(reg, value);
  else
    _regs->write<kx_uint8_t>(reg, static_cast<kx_uint8_t>(value));
}

kx_uint32_t Uart_16550::divisor(kx_uint32_t freq, Baud_rate rate)
{
  if (!rate)
    return 0;
  // Adding half the denominator (8 * rate) rounds to the nearest: 64000000 Hz at 115200 gives
  // 64921600 / 1843200 = 35, where plain division would cut 34.7 to 34. The 64-bit arithmetic
  // keeps 16 * rate from overflowing.
  kx_uint64_t const div = (kx_uint64_t{freq} + 8ULL * rate) / (16ULL * rate);
  return div > 0xffff ? 0 : static_cast<kx_uint32_t>(div);
}

bool Uart_16550::startup(Io_register_block const *regs)
{
  // Must come first: every register access below goes through _regs.
  _regs = regs;
  // A DesignWare UART ignores LCR writes while it is busy: let the
  // firmware's last bytes go out first.
  wait_tx_done();
  reg_write(UART_IER, 0);
  // A failed set_rate() has written nothing, so the 8N1 format is still to be set; this also
  // clears DLAB.
  if (!set_rate(Default_baud))
    reg_write(UART_LCR, LCR_WLEN8);
  reg_write(UART_FCR, FCR_ENABLE_FIFO | FCR_CLEAR_RCVR | FCR_CLEAR_XMIT);
  reg_write(UART_MCR, MCR_DTR | MCR_RTS);
  return true;
}

void Uart_16550::shutdown()
{
  reg_write(UART_IER, 0);
  reg_write(UART_MCR, 0);
}

bool Uart_16550::change_mode(Transfer_mode, Baud_rate rate)
{
  wait_tx_done();
  if (!set_rate(rate))
    reg_write(UART_LCR, LCR_WLEN8);
  // Unlike startup(), this does not request a FIFO clear.
  reg_write(UART_FCR, FCR_ENABLE_FIFO);
  return true;
}

bool Uart_16550::set_rate(Baud_rate rate) const
{
  kx_uint32_t const div = _freq ? divisor(_freq, rate) : 0;
  if (!div)
    return false;

  // While DLAB is set, registers 0 and 1 are the divisor latch, not data and IER. The last LCR
  // write switches them back; without it out_char() would overwrite the divisor.
  reg_write(UART_LCR, LCR_DLAB | LCR_WLEN8);
  reg_write(UART_DLL, div & 0xff);
  reg_write(UART_DLM, div >> 8);
  reg_write(UART_LCR, LCR_WLEN8);
  return true;
}

kx_int32_t Uart_16550::char_avail() const
{ return (reg_read(UART_LSR) & LSR_DR) ? 1 : 0; }

kx_int32_t Uart_16550::tx_avail() const
{ return (reg_read(UART_LSR) & LSR_THRE) ? 1 : 0; }

kx_int32_t Uart_16550::get_char(bool blocking) const
{
  while (!char_avail())
    if (!blocking)
      return -1;

  return static_cast<kx_int32_t>(reg_read(UART_RBR) & 0xff);
}

void Uart_16550::wait_tx_done() const
{
  Poll_timeout_counter c(Poll_limit);
  while (c.test(!(reg_read(UART_LSR) & LSR_TEMT)))
    ;
}

template <typename R>
kx_umword_t Uart_16550::send(char const *s, kx_umword_t count, bool blocking) const
{
  // A transmitter that never frees up costs Poll_limit reads, then the
  // byte goes out regardless.
  return send_polled(_regs->reg<R>(UART_LSR), [](R lsr) { return (lsr & LSR_THRE) != 0; },
                     _regs->reg<R>(UART_THR), s, count, blocking, Poll_limit);
}

kx_int32_t Uart_16550::write(char const *s, kx_umword_t count, bool blocking) const
{
  kx_umword_t const sent = _access == Access::Word ? send<kx_uint32_t>(s, count, blocking)
                                                   : send<kx_uint8_t>(s, count, blocking);
  if (blocking)
    wait_tx_done();

  return static_cast<kx_int32_t>(sent);
}

bool Uart_16550::enable_rx_irq(bool enable)
{
  // Read, change one bit and write back, so the other interrupt enables survive.
  kx_uint32_t ier = reg_read(UART_IER);
  if (enable)
    ier |= IER_RDI;
  else
    ier &= ~kx_uint32_t{IER_RDI};
  reg_write(UART_IER, ier);
  return true;
}
