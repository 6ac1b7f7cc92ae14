/*
 * Turns register reads into polls of _key() and data-register writes into single characters for
 * _out(), keeping no state between accesses.
 */
#include "pl011_model.h"

kx_uint32_t Pl011_model::read(kx_umword_t off) const
{
  switch (off)
    {
    case Fr:
      return _key() < 0 ? kx_uint32_t{Fr_rxfe} : 0;
    case Dr:
      {
        int k = _key();
        return k < 0 ? 0 : static_cast<kx_uint32_t>(k & 0xff);
      }
    default:
      return 0;
    }
}

void Pl011_model::write(kx_umword_t off, kx_uint32_t v) const
{
  if (off == Dr)
    _out(static_cast<char>(v & 0xff));
}
