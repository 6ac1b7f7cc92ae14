/**
 * \brief  i.MX UART driver.
 */
#include <kx/uart_imx.h>
#include <kx/poll_timeout_counter.h>

using Kx::Uart_imx;

Uart_imx::Uart_imx(kx_uint32_t freq) : _freq(freq) {}
Uart_imx::~Uart_imx() {}

kx_uint32_t Uart_imx::divider(kx_uint32_t ref, Baud_rate rate)
{
  if (!rate)
    return 0;
  kx_uint64_t const div = (kx_uint64_t{ref} + rate / 2) / rate;
  return div < 1 || div > 0x10000 ? 0 : static_cast<kx_uint32_t>(div);
}

void Uart_imx::line_8n1() const
{
  // SRST stays 1: writing 0 there resets the UART.
  set(UCR2, (reg(UCR2) & ~(UCR2_STPB | UCR2_PREN | UCR2_ATEN | UCR2_RTSEN | UCR2_ESCI))
            | UCR2_SRST | UCR2_RXEN | UCR2_TXEN | UCR2_WS | UCR2_IRTS);
}

bool Uart_imx::startup(Io_register_block const *regs)
{
  _regs = regs;
  // The firmware's last bytes go out before the line is touched.
  wait_tx_done();
  set(UCR1, (reg(UCR1) & ~UCR1_IRQS) | UCR1_UARTEN);
  line_8n1();
  set(UCR3, (reg(UCR3) & ~UCR3_IRQS) | UCR3_RXDMUXSEL);
  set(UCR4, reg(UCR4) & ~UCR4_IRQS);
  set_rate(Default_baud);
  return true;
}

void Uart_imx::shutdown()
{
  set(UCR4, reg(UCR4) & ~UCR4_IRQS);
  set(UCR2, (reg(UCR2) & ~(UCR2_RXEN | UCR2_TXEN)) | UCR2_SRST);
  set(UCR1, reg(UCR1) & ~(UCR1_IRQS | UCR1_UARTEN));
}

bool Uart_imx::change_mode(Transfer_mode, Baud_rate rate)
{
  wait_tx_done();
  line_8n1();
  set_rate(rate);
  return true;
}

bool Uart_imx::set_rate(Baud_rate rate) const
{
  kx_uint32_t const ref = _freq / 2;
  kx_uint32_t const div = _freq ? divider(ref, rate) : 0;
  if (!div)
    return false;

  set(UFCR, (reg(UFCR) & ~UFCR_RFDIV_MASK) | UFCR_RFDIV_2);
  set(UBIR, 15);
  set(UBMR, div - 1);
  set(ONEMS, ref / 1000);
  return true;
}

kx_int32_t Uart_imx::char_avail() const
{ return (reg(USR2) & USR2_RDR) ? 1 : 0; }

kx_int32_t Uart_imx::tx_avail() const
{ return (reg(USR1) & USR1_TRDY) ? 1 : 0; }

kx_int32_t Uart_imx::get_char(bool blocking) const
{
  while (!char_avail())
    if (!blocking)
      return -1;

  return static_cast<kx_int32_t>(reg(URXD) & (0xffu | URXD_ERRORS));
}

void Uart_imx::wait_tx_done() const
{
  Poll_timeout_counter c(Poll_limit);
  while (c.test(!(reg(USR2) & USR2_TXDC)))
    ;
}

kx_int32_t Uart_imx::write(char const *s, kx_umword_t count, bool blocking) const
{
  // A transmitter that never frees up costs Poll_limit reads, then the
  // byte goes out regardless.
  kx_umword_t const sent
    = send_polled(_regs->reg<kx_uint32_t>(USR1),
                  [](kx_uint32_t usr1) { return (usr1 & USR1_TRDY) != 0; },
                  _regs->reg<kx_uint32_t>(UTXD), s, count, blocking, Poll_limit);

  if (blocking)
    wait_tx_done();

  return static_cast<kx_int32_t>(sent);
}

bool Uart_imx::enable_rx_irq(bool enable)
{
  kx_uint32_t ucr1 = reg(UCR1);
  if (enable)
    ucr1 |= UCR1_RRDYEN;
  else
    ucr1 &= ~kx_uint32_t{UCR1_RRDYEN};
  set(UCR1, ucr1);
  return true;
}
