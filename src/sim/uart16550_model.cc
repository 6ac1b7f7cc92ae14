/*
 * Finds the register by shifting the stride out of the offset, so with shift 2 offset 0x14 is
 * register 5, and keeps only LCR, whose latch bit closes register 0 to reads and writes alike.
 */
#include "uart16550_model.h"

kx_uint32_t Uart16550_model::read(kx_umword_t off) const
{
  switch (off >> _shift)
    {
    case Lsr:
      return Lsr_thre | Lsr_temt | (_key() < 0 ? 0u : kx_uint32_t{Lsr_dr});
    case Rbr_thr:
      {
        if (_lcr & Lcr_dlab)
          return 0;
        int k = _key();
        return k < 0 ? 0 : static_cast<kx_uint32_t>(k & 0xff);
      }
    case Lcr:
      return _lcr;
    default:
      return 0;
    }
}

void Uart16550_model::write(kx_umword_t off, kx_uint32_t v) const
{
  switch (off >> _shift)
    {
    case Rbr_thr:
      if (!(_lcr & Lcr_dlab))
        _out(static_cast<char>(v & 0xff));
      break;
    case Lcr:
      _lcr = v & 0xff;
      break;
    default:
      break;
    }
}
