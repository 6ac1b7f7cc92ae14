/**
 * \brief  A console UART for tests of the console layer.
 *
 * Records every write() call (bytes and blocking flag) and answers
 * get_char() from a script of keys, where -1 stands for "nothing yet".
 * Polling past the end of the script is a test error: it is reported as a
 * failure and answered with key 0, so that a missing key cannot hang the
 * test program.
 */
#pragma once

#include <kx/uart.h>
#include <primeload/libc_support.h>

#include <deque>
#include <string>
#include <vector>

class Fake_uart : public Kx::Uart
{
public:
  struct Write_call
  {
    std::string bytes;
    bool blocking;
  };

  bool startup(Kx::Io_register_block const *) override { return true; }
  void shutdown() override {}
  bool change_mode(Transfer_mode, Baud_rate) override { return true; }
  kx_int32_t get_char(bool blocking = true) const override;
  kx_int32_t char_avail() const override { return _keys.empty() || _keys.front() == -1 ? 0 : 1; }
  kx_int32_t write(char const *s, kx_umword_t count, bool blocking = true) const override;
  bool enable_rx_irq(bool = true) override { return true; }

  /// Keys for get_char(), in order; -1: one poll that finds nothing.
  void script_keys(std::vector<int> const &keys) { _keys.insert(_keys.end(), keys.begin(), keys.end()); }
  size_t keys_left() const { return _keys.size(); }
  unsigned long polls() const { return _polls; }

  /// Everything written, concatenated.
  std::string output() const;
  std::vector<Write_call> const &calls() const { return _calls; }
  void clear() { _calls.clear(); }

private:
  mutable std::deque<int> _keys;
  mutable unsigned long _polls = 0;
  mutable std::vector<Write_call> _calls;
};

/// Makes a Fake_uart the console for one scope, then restores the old one.
class Console_scope
{
public:
  explicit Console_scope(Kx::Uart *u) : _old(uart()) { set_stdio_uart(u); }
  ~Console_scope() { set_stdio_uart(_old); }

  Console_scope(Console_scope const &) = delete;
  Console_scope &operator=(Console_scope const &) = delete;

private:
  Kx::Uart *_old;
};
