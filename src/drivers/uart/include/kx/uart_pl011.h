/**
 * \brief  Driver for the ARM PrimeCell PL011 UART.
 *
 * Polling only, 32-bit register accesses only. Transmit waits are bounded
 * by a poll count (Poll_limit) and then go on silently; a blocking read
 * waits for as long as it takes.
 */
#pragma once

#include <kx/uart.h>

namespace Kx {

class Uart_pl011 : public Uart
{
public:
  /// Register offsets, in device units.
  enum : kx_umword_t
  {
    UART01x_DR    = 0x00,
    UART011_ECR   = 0x04,
    UART01x_FR    = 0x18,
    UART011_IBRD  = 0x24,
    UART011_FBRD  = 0x28,
    UART011_LCRH  = 0x2c,
    UART011_CR    = 0x30,
    UART011_IMSC  = 0x38,
    UART011_MIS   = 0x40,
    UART011_ICR   = 0x44,
  };

  enum : kx_uint32_t
  {
    UART01x_CR_UARTEN   = 0x1,
    UART011_CR_LBE      = 0x80,
    UART011_CR_TXE      = 0x100,
    UART011_CR_RXE      = 0x200,

    UART01x_FR_BUSY     = 0x8,
    UART01x_FR_RXFE     = 0x10,
    UART01x_FR_TXFF     = 0x20,

    UART01x_LCRH_PEN    = 0x2,
    UART01x_LCRH_FEN    = 0x10,
    UART01x_LCRH_WLEN_8 = 0x60,

    UART011_RXIM = 0x10, UART011_RXIS = 0x10, UART011_RXIC = 0x10,
    UART011_TXIM = 0x20,
    UART011_RTIM = 0x40, UART011_RTIS = 0x40, UART011_RTIC = 0x40,
    UART011_FEIM = 0x80,
    UART011_PEIM = 0x100,
    UART011_BEIM = 0x200,
    UART011_OEIM = 0x400,
  };

  enum : kx_uint32_t
  {
    Default_baud = 115200,
    /// FR reads a transmit wait makes before it goes on regardless.
    Poll_limit = 3000001,
  };

  /// freq: the UART's reference clock in Hz; 0 leaves the baud-rate
  /// divisors as the firmware set them.
  explicit Uart_pl011(kx_uint32_t freq);
  /// Leaves the device as it is.
  ~Uart_pl011() override;

  /// Enable the UART, 115200 baud (unless _freq is 0), 8N1 with the FIFOs
  /// off, all interrupts masked; then wait for the transmitter to go idle.
  bool startup(Io_register_block const *regs) override;
  /// Mask and clear all interrupts, disable the UART.
  void shutdown() override;
  /// 8N1 with FIFOs at rate; m is not looked at. The UART is off while the
  /// line is reprogrammed and gets its earlier CR back afterwards.
  bool change_mode(Transfer_mode m, Baud_rate rate) override;
  /// Received character with its error bits (8 to 11), or -1 when
  /// !blocking and nothing has arrived.
  kx_int32_t get_char(bool blocking = true) const override;
  kx_int32_t char_avail() const override;
  /// Bytes as they are, no line-end translation. Non-blocking: stops at a
  /// full transmitter and returns the bytes written so far. Blocking: waits
  /// for the transmitter to go idle at the end, even for count 0.
  kx_int32_t write(char const *s, kx_umword_t count, bool blocking = true) const override;
  /// Receive and receive time-out interrupts on or off; other mask bits
  /// keep their state.
  bool enable_rx_irq(bool enable = true) override;

  kx_int32_t tx_avail() const;
  void wait_tx_done() const;
  /// Program the divisors for rate from _freq; rate 0 changes nothing.
  void set_rate(Baud_rate rate) const;

private:
  kx_uint32_t _freq;
};

}
