/**
 * \brief  The console device interface.
 *
 * The console layer calls only write() and get_char(); the platform creates
 * the driver, calls startup() with the device's register block and hands the
 * driver to set_stdio_uart().
 */
#pragma once

#include <kx/io_register_block.h>

namespace Kx {

class Uart
{
public:
  typedef kx_uint32_t Transfer_mode;
  typedef kx_uint32_t Baud_rate;

  Uart() = default;

  virtual bool startup(Io_register_block const *regs) = 0;
  virtual ~Uart() = default;
  virtual void shutdown() = 0;
  virtual bool change_mode(Transfer_mode m, Baud_rate r) = 0;
  /// Next character (with the device's status bits where its data
  /// register has them), or -1 at once if !blocking and none has arrived.
  /// A blocking read waits for as long as it takes.
  virtual kx_int32_t get_char(bool blocking = true) const = 0;
  virtual kx_int32_t char_avail() const = 0;
  /// Send count bytes as they are (no line-end translation); returns the
  /// number handed to the device. Non-blocking: stops where the device
  /// takes no more and returns the bytes written so far. Blocking: every
  /// wait is bounded by a poll count, and at the end the transmitter is
  /// waited for to go idle, even for count 0.
  virtual kx_int32_t write(char const *s, kx_umword_t count, bool blocking = true) const = 0;
  virtual void irq_ack() {}
  virtual bool enable_rx_irq(bool enable = true) = 0;

  Transfer_mode mode() const { return _mode; }
  Baud_rate rate() const { return _rate; }

protected:
  Transfer_mode _mode = ~0U;
  Baud_rate _rate = ~0U;
  Io_register_block const *_regs = nullptr;
};

}
