/*
 * Serves register reads from key(), fixed status bits and a map of past writes.
 */
#include "imx_uart_model.h"

kx_uint32_t Imx_uart_model::read(kx_umword_t off) const
{
  switch (off)
    {
    case Urxd:
      {
        int k = _key();
        // Key 0 reads as 0x8000, so it stays distinct from no key.
        return k < 0 ? 0 : Urxd_charrdy | static_cast<kx_uint32_t>(k & 0xff);
      }
    case Usr1:
      return Usr1_trdy;
    case Usr2:
      return Usr2_txdc | (_key() < 0 ? 0u : kx_uint32_t{Usr2_rdr});
    default:
      {
        auto i = _regs.find(off);
        return i == _regs.end() ? 0 : i->second;
      }
    }
}

void Imx_uart_model::write(kx_umword_t off, kx_uint32_t v) const
{
  // Values stored for USR1 or USR2 never show, as read() answers those itself.
  if (off == Utxd)
    _out(static_cast<char>(v & 0xff));
  else
    _regs[off] = v;
}
