/**
 * \brief  A UART driver under test, called through forwarding functions.
 *
 * The core is built without RTTI, so UBSan's vptr check, on in test code,
 * has no type information for a driver's class: tests call the driver
 * through this wrapper, whose forwarding functions are not checked.
 */
#pragma once

#include <kx/uart.h>

#include <utility>

#define NO_VPTR_CHECK __attribute__((no_sanitize("vptr")))

template <typename U>
class Uart_under_test
{
public:
  template <typename... A>
  NO_VPTR_CHECK explicit Uart_under_test(A... args) : _u(args...) {}
  NO_VPTR_CHECK ~Uart_under_test() {}

  NO_VPTR_CHECK bool startup(Kx::Io_register_block const *r) { return _u.startup(r); }
  NO_VPTR_CHECK void shutdown() { _u.shutdown(); }
  NO_VPTR_CHECK bool change_mode(kx_uint32_t m, kx_uint32_t r) { return _u.change_mode(m, r); }
  NO_VPTR_CHECK kx_int32_t get_char(bool blocking) { return _u.get_char(blocking); }
  NO_VPTR_CHECK kx_int32_t char_avail() { return _u.char_avail(); }
  NO_VPTR_CHECK kx_int32_t tx_avail() { return _u.tx_avail(); }
  NO_VPTR_CHECK kx_int32_t write(char const *s, kx_umword_t n, bool blocking)
  { return _u.write(s, n, blocking); }
  NO_VPTR_CHECK bool enable_rx_irq(bool e) { return _u.enable_rx_irq(e); }
  Kx::Uart *uart() { return &_u; }

private:
  U _u;
};
