/**
 * \brief  The host's table of device models (see arch/mmio.h) and the
 *         window of simulated physical memory (see arch/phys.h).
 */
#include <arch/mmio.h>
#include <arch/phys.h>

#include <kx/io_register_block.h>

// Keeps a fixed table of address ranges that register accesses are checked against. device_at()
// turns an address into a model and an offset, which device_read() and device_write() then pass on
// at the access width. Attach before the first access meant for a model.
uintptr_t kx_phys_window;

namespace {

struct Attached
{
  kx_umword_t base, size;
  Kx::Io_register_block const *dev;
};

enum { Max_devices = 8 };
Attached devices[Max_devices];
unsigned num_devices;

}

void Mmio::attach(kx_umword_t base, kx_umword_t size, Kx::Io_register_block const *dev)
{
  if (num_devices < Max_devices)
    devices[num_devices++] = Attached{base, size, dev};
}

void Mmio::detach_all()
{ num_devices = 0; }

Kx::Io_register_block const *Mmio::device_at(kx_umword_t addr, kx_umword_t *offset)
{
  // The unsigned subtraction checks both bounds at once: with base 0x1000 and size 0x100, 0xfff
  // wraps to 0xffffffff and misses. Where ranges overlap, the one attached first wins.
  for (unsigned i = 0; i < num_devices; ++i)
    if (addr - devices[i].base < devices[i].size)
      {
        *offset = addr - devices[i].base;
        return devices[i].dev;
      }
  return nullptr;
}

kx_uint32_t Mmio::device_read(Kx::Io_register_block const *dev, kx_umword_t offset,
                              unsigned bytes)
{
  switch (bytes)
    {
    case 1: return dev->read8(offset);
    case 2: return dev->read16(offset);
    default: return dev->read32(offset);
    }
}

void Mmio::device_write(Kx::Io_register_block const *dev, kx_umword_t offset,
                        unsigned bytes, kx_uint32_t value)
{
  switch (bytes)
    {
    case 1: dev->write8(offset, static_cast<kx_uint8_t>(value)); break;
    case 2: dev->write16(offset, static_cast<kx_uint16_t>(value)); break;
    default: dev->write32(offset, value); break;
    }
}
