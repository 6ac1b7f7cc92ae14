/**
 * \brief  Device register accesses on the host: to a device model, or to
 *         simulated memory.
 *
 * A program attaches a model (any Kx::Io_register_block; it gets the offset
 * from the base it was attached at as its register number) to a range of
 * physical addresses; every register access of the core in that range goes
 * to the model. Accesses anywhere else read and write the simulated memory
 * at that address, as host tests that map a page of registers expect.
 */
#pragma once

#include <primeload/types.h>

namespace Kx { class Io_register_block; }

namespace Mmio {

/// Accesses to [base, base + size) go to dev from now on.
void attach(kx_umword_t base, kx_umword_t size, Kx::Io_register_block const *dev);
/// No more device models.
void detach_all();

/// The model at addr and the offset of addr in it, or null.
Kx::Io_register_block const *device_at(kx_umword_t addr, kx_umword_t *offset);
kx_uint32_t device_read(Kx::Io_register_block const *dev, kx_umword_t offset, unsigned bytes);
void device_write(Kx::Io_register_block const *dev, kx_umword_t offset, unsigned bytes,
                  kx_uint32_t value);

template <typename T> inline T read(kx_umword_t addr)
{
  kx_umword_t off;
  if (Kx::Io_register_block const *d = device_at(addr, &off))
    return static_cast<T>(device_read(d, off, sizeof(T)));
  return *kx_ptr<volatile T>(addr);
}

template <typename T> inline void write(kx_umword_t addr, T value)
{
  kx_umword_t off;
  if (Kx::Io_register_block const *d = device_at(addr, &off))
    device_write(d, off, sizeof(T), value);
  else
    *kx_ptr<volatile T>(addr) = value;
}

}
