/*
 * Reads consume the scripted keys and writes append to a log, both through mutable members because
 * the methods are const.
 */
#include "fake_uart.h"

#include <gtest/gtest.h>

kx_int32_t Fake_uart::get_char(bool blocking) const
{
  for (;;)
    {
      ++_polls;
      if (_keys.empty())
        {
          ADD_FAILURE() << "Fake_uart: key polled, none scripted";
          return 0;
        }
      int k = _keys.front();
      _keys.pop_front();
      // A blocking read skips each -1, so {-1, -1, 'k'} costs three polls; a non-blocking read
      // returns it.
      if (k != -1 || !blocking)
        return k;
    }
}

kx_int32_t Fake_uart::write(char const *s, kx_umword_t count, bool blocking) const
{
  _calls.push_back(Write_call{std::string(s, count), blocking});
  return static_cast<kx_int32_t>(count);
}

std::string Fake_uart::output() const
{
  std::string all;
  for (Write_call const &c : _calls)
    all += c.bytes;
  return all;
}
