/**
 * \brief  The console device interface.
 *
 * The console layer calls only write() and get_char(); the platform creates
 * the driver, calls startup() with the device's register block and hands the
 * driver to set_stdio_uart().
 */
#pragma once

#include <kx/io_register_block.h>
#include <kx/poll_timeout_counter.h>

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
  /// The transmit loop of a UART that takes a byte whenever its status
  /// register says ready(status): for each byte the status is read until
  /// it does (at most polls reads; a transmitter that never gets ready then
  /// gets the byte regardless), then the byte goes to the data register.
  /// Non-blocking, a status read that shows not ready before a byte ends
  /// the loop. Returns the bytes sent.
  template <typename R, typename Ready>
  static kx_umword_t send_polled(Io_register<R> status, Ready ready, Io_register<R> data,
                                 char const *s, kx_umword_t count, bool blocking,
                                 kx_uint32_t polls)
  {
    char const *p = s;
    char const *const end = s + count;
    if (!blocking)
      for (; p < end && ready(status.read()); ++p)
        send_byte(status, ready, data, *p, polls);
    else if (p < end)
      do
        send_byte(status, ready, data, *p, polls);
      while (++p < end);
    return static_cast<kx_umword_t>(p - s);
  }

  Transfer_mode _mode = ~0U;
  Baud_rate _rate = ~0U;
  Io_register_block const *_regs = nullptr;

private:
  template <typename R, typename Ready>
  static void send_byte(Io_register<R> status, Ready ready, Io_register<R> data, char c,
                        kx_uint32_t polls)
  {
    // The first status read is the common case's only one.
    if (!ready(status.read()))
      wait_ready(status, ready, polls);
    data.write(static_cast<R>(static_cast<unsigned char>(c)));
  }

  /// The rest of a wait whose first status read found the device not ready.
  template <typename R, typename Ready>
  static __attribute__((noinline)) void wait_ready(Io_register<R> status, Ready ready,
                                                   kx_uint32_t polls)
  {
    Poll_timeout_counter t(polls);
    if (t.test(true))
      while (t.test(!ready(status.read())))
        ;
  }
};

}
