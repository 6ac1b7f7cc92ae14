/**
 * \brief  Driver for 16550-compatible UARTs (the 8250 family, and the
 *         DesignWare APB UART of Allwinner and other SoCs).
 *
 * Polling only. The register stride is the register block's business (a
 * tree's "reg-shift"); the width of every access is this driver's, chosen
 * at construction (a tree's "reg-io-width": 1 or 4 bytes). Transmit waits
 * are bounded by a poll count (Poll_limit) and then go on silently; a
 * blocking read waits for as long as it takes.
 */
#pragma once

#include <kx/uart.h>

namespace Kx {

class Uart_16550 : public Uart
{
public:
  /// Register numbers, in device units (multiplied by the stride by the
  /// register block).
  enum : kx_umword_t
  {
    UART_RBR = 0, ///< receive buffer (read)
    UART_THR = 0, ///< transmit holding (write)
    UART_DLL = 0, ///< divisor latch, low byte (LCR.DLAB set)
    UART_IER = 1, ///< interrupt enable
    UART_DLM = 1, ///< divisor latch, high byte (LCR.DLAB set)
    UART_IIR = 2, ///< interrupt identification (read)
    UART_FCR = 2, ///< FIFO control (write)
    UART_LCR = 3, ///< line control
    UART_MCR = 4, ///< modem control
    UART_LSR = 5, ///< line status
    UART_MSR = 6, ///< modem status
    UART_SCR = 7, ///< scratch
  };

  enum : kx_uint32_t
  {
    IER_RDI  = 0x01,  ///< received data available interrupt
    IER_THRI = 0x02,  ///< transmit holding register empty interrupt
    IER_RLSI = 0x04,  ///< receiver line status interrupt

    FCR_ENABLE_FIFO = 0x01,
    FCR_CLEAR_RCVR  = 0x02,
    FCR_CLEAR_XMIT  = 0x04,

    LCR_WLEN8 = 0x03, ///< 8 data bits, no parity, one stop bit
    LCR_DLAB  = 0x80, ///< divisor latch access

    MCR_DTR  = 0x01,
    MCR_RTS  = 0x02,
    MCR_OUT2 = 0x08,

    LSR_DR   = 0x01,  ///< a received byte is waiting
    LSR_OE   = 0x02,
    LSR_PE   = 0x04,
    LSR_FE   = 0x08,
    LSR_BI   = 0x10,
    LSR_THRE = 0x20,  ///< the transmitter takes a byte (holding register or FIFO empty)
    LSR_TEMT = 0x40,  ///< transmitter idle: nothing held, nothing shifting out
  };

  enum : kx_uint32_t
  {
    Default_baud = 115200,
    /// LSR reads a transmit wait makes before it goes on regardless.
    Poll_limit = 3000001,
  };

  /// Width of every register access.
  enum class Access { Byte = 1, Word = 4 };

  /// freq: the UART's input clock in Hz; 0 leaves the baud-rate divisor as
  /// the firmware set it.
  explicit Uart_16550(kx_uint32_t freq, Access access = Access::Byte);
  /// Leaves the device as it is.
  ~Uart_16550() override;

  /// Wait for the transmitter to drain (the firmware's last bytes), then
  /// interrupts off, 115200 baud (unless _freq is 0), 8N1, FIFOs on and
  /// cleared, DTR and RTS.
  bool startup(Io_register_block const *regs) override;
  /// Interrupts off, modem control lines down.
  void shutdown() override;
  /// 8N1 with FIFOs at rate; m is not looked at. Waits for the
  /// transmitter to drain first.
  bool change_mode(Transfer_mode m, Baud_rate rate) override;
  /// The received byte only (0 to 255): the error flags live in LSR.
  kx_int32_t get_char(bool blocking = true) const override;
  kx_int32_t char_avail() const override;
  kx_int32_t write(char const *s, kx_umword_t count, bool blocking = true) const override;
  /// Receive interrupt on or off; other enable bits keep their state.
  bool enable_rx_irq(bool enable = true) override;

  kx_int32_t tx_avail() const;
  void wait_tx_done() const;
  /// Program the divisor for rate from _freq, leaving the line at 8N1;
  /// false, and nothing written, when _freq or rate is 0 or the divisor
  /// does not fit 16 bits.
  bool set_rate(Baud_rate rate) const;

  /// _freq / (16 * rate), rounded to the nearest; 0 when it does not fit
  /// the 16-bit divisor latch.
  static kx_uint32_t divisor(kx_uint32_t freq, Baud_rate rate);

private:
  kx_uint32_t reg_read(kx_umword_t reg) const;
  /// The bytes through registers of width R (write()).
  template <typename R> kx_umword_t send(char const *s, kx_umword_t count, bool blocking) const;
  void reg_write(kx_umword_t reg, kx_uint32_t value) const;

  kx_uint32_t _freq;
  Access _access;
};

}
