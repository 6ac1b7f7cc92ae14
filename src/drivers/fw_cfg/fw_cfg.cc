/**
 * \brief  Client of QEMU's firmware configuration device, DMA interface.
 *
 * Every transfer is one DMA access record in the caller's stack frame: the
 * loader runs with the identity mapping, so the record's address and the
 * buffer's address are physical addresses the device can use. The record
 * goes to the device through the low half of the DMA address register (the
 * high half stays 0, all of the loader lies below 4 GiB), with a full
 * barrier before, so that the device sees the record and the data to
 * write, and after, so that the CPU sees what the device wrote.
 */
#include <kx/fw_cfg.h>

#include <primeload/fatal.h>

#include <kx/io_register_block.h>
#include <kx/poll_timeout_counter.h>

#include <arch/cpu.h>

#include <stdio.h>
#include <string.h>

bool _fw_cfg_present;
kx_umword_t _fw_cfg_mmio_base_addr;

namespace {

/// The device's registers; set by every init.
Kx::Io_register_block const *fw_cfg_regs;

/// Set while init() looks for the device: a transfer that gets no answer
/// then means "no usable device" rather than a stopped boot.
bool detecting;

Kx::Io_register_block const *mmio_regs(kx_umword_t base_addr)
{
  static Kx::Io_register_block_mmio regs(0);
  regs = Kx::Io_register_block_mmio(base_addr);
  return &regs;
}

void check_present()
{
  if (!_fw_cfg_present)
    panic("fw_cfg: Not present.");
}

}

bool Fw_cfg::init_mmio(kx_umword_t base_addr)
{
  return init_regs(base_addr, mmio_regs(base_addr));
}

bool Fw_cfg::init_regs(kx_umword_t base_addr, Kx::Io_register_block const *regs)
{
  _fw_cfg_mmio_base_addr = base_addr;
  fw_cfg_regs = regs;
  return init();
}

bool Fw_cfg::init()
{
  _fw_cfg_present = true;
  detecting = true;

  kx_uint32_t signature = 0;
  kx_uint32_t features = 0;
  select(Fw_cfg_signature);
  bool answered = dma_transfer(Fw_cfg_dma_control_read, sizeof(signature), &signature);
  if (answered && be32(signature) == Qemu_fw_cfg_signature)
    {
      select(Fw_cfg_if_version);
      answered = dma_transfer(Fw_cfg_dma_control_read, sizeof(features), &features);
    }
  detecting = false;

  if (!answered)
    {
      // Also what a device without the DMA interface looks like: the
      // signature itself is read by DMA.
      printf("fw_cfg: Warning: no answer to DMA requests from the device at "
             "0x%lx, going on without it.\n",
             static_cast<unsigned long>(_fw_cfg_mmio_base_addr));
      _fw_cfg_present = false;
      return false;
    }

  if (be32(signature) != Qemu_fw_cfg_signature)
    {
      _fw_cfg_present = false;
      return false;
    }

  // The feature bits are little-endian, as is the CPU.
  if (!(features & Fw_cfg_version_dma_supported))
    panic("fw_cfg: Does not support DMA interface.");

  return true;
}

void Fw_cfg::select(kx_uint16_t selector)
{
  check_present();
  fw_cfg_regs->write16(Fw_cfg_reg_selector_mmio, be16(selector));
}

void Fw_cfg::read_bytes(kx_uint32_t size, void *buffer)
{
  check_present();
  dma_transfer(Fw_cfg_dma_control_read, size, buffer);
}

void Fw_cfg::write_bytes(kx_uint32_t size, void const *buffer)
{
  check_present();
  dma_transfer(Fw_cfg_dma_control_write, size, buffer);
}

void Fw_cfg::skip_bytes(kx_uint32_t size)
{
  check_present();
  dma_transfer(Fw_cfg_dma_control_skip, size, nullptr);
}

bool Fw_cfg::dma_transfer(kx_uint32_t control, kx_uint32_t size, void const *buffer)
{
  if (control != Fw_cfg_dma_control_read && control != Fw_cfg_dma_control_skip
      && control != Fw_cfg_dma_control_write)
    panic("fw_cfg: Unsupported DMA operation: %u", static_cast<unsigned>(control));

  if (size == 0)
    return true;

  Fw_cfg_dma_access volatile dma;
  dma.control = be32(control);
  dma.length = be32(size);
  dma.address = be64(buffer ? kx_addr(buffer) : 0);

  Cpu::dsb();
  trigger_dma(&dma);

  Kx::Poll_timeout_counter polls(Fw_cfg_dma_poll_limit);
  kx_uint32_t c;
  do
    {
      c = be32(dma.control);
      if (c & Fw_cfg_dma_control_error)
        panic("fw_cfg: DMA transfer failed.");
    }
  while (polls.test(c != 0));

  Cpu::dsb();

  if (c == 0)
    return true;
  if (detecting)
    return false;
  panic("fw_cfg: DMA transfer not completed by the device (operation %u, "
        "%u bytes, %u polls).",
        static_cast<unsigned>(control), static_cast<unsigned>(size),
        static_cast<unsigned>(Fw_cfg_dma_poll_limit));
}

void Fw_cfg::trigger_dma(Fw_cfg_dma_access volatile *dma_desc)
{
  fw_cfg_regs->write32(Fw_cfg_reg_dma_addr_mmio + 4, be32(kx_addr(dma_desc)));
}

bool Fw_cfg::find_file(char const *name, kx_uint16_t *selector, kx_uint32_t *size)
{
  select(Fw_cfg_file_dir);
  kx_uint32_t count = be32(read<Fw_cfg_dir>().count);

  for (kx_uint32_t i = 0; i < count; ++i)
    {
      Fw_cfg_file f = read<Fw_cfg_file>();
      if (strncmp(f.name, name, sizeof(f.name)) != 0)
        continue;

      if (selector)
        *selector = be16(f.select);
      if (size)
        *size = be32(f.size);
      return true;
    }

  return false;
}

kx_uint32_t Fw_cfg::select_file(char const *name)
{
  kx_uint16_t selector;
  kx_uint32_t size;
  if (!find_file(name, &selector, &size))
    return 0;

  select(selector);
  return size;
}
