/**
 * \brief  Client of QEMU's firmware configuration device (fw_cfg).
 *
 * The device offers numbered items, some of them named files listed in a
 * directory item; the guest selects an item and then reads, writes or skips
 * its bytes as a stream (the device keeps one position per selected item,
 * reset to 0 by every selection). Only the memory-mapped form of the device
 * is used, and every transfer goes through its DMA interface: the data
 * register is never touched.
 *
 * Fw_cfg has no instance data; its state is the two globals below. Every
 * operation but init_mmio() and is_present() needs a present device and
 * stops the boot otherwise, so callers test is_present() first.
 *
 * Registers are reached through a Kx::Io_register_block: init_mmio() puts a
 * memory-mapped block at the device's base address, host tests hand a fake
 * device to init_regs() instead.
 */
#pragma once

#include <primeload/types.h>

namespace Kx { class Io_register_block; }

/// A device with the right signature and DMA support was found.
extern bool _fw_cfg_present;
/// Physical address of the device's register block.
extern kx_umword_t _fw_cfg_mmio_base_addr;

/// Register offsets of the memory-mapped device.
enum Fw_cfg_registers_mmio : kx_umword_t
{
  Fw_cfg_reg_data_mmio     = 0,   ///< up to 64 bits (not used here)
  Fw_cfg_reg_selector_mmio = 8,   ///< 16 bits, big-endian
  Fw_cfg_reg_dma_addr_mmio = 16,  ///< 64 bits, big-endian; writing the low
                                  ///< half (offset 20) starts a transfer
};

/// Item numbers.
enum Fw_cfg_item_slectors : kx_uint16_t
{
  Fw_cfg_signature     = 0,     ///< the four bytes "QEMU"
  Fw_cfg_if_version    = 1,     ///< feature bits, 32-bit little-endian
  Fw_cfg_uuid          = 2,
  Fw_cfg_file_dir      = 0x19,  ///< the file directory (Fw_cfg_dir)
  Fw_cfg_dynamic_start = 0x20,  ///< first item of the dynamically added files
};

/// Feature bits of item Fw_cfg_if_version.
enum : kx_uint32_t
{
  Fw_cfg_version_traditional   = 1,  ///< data register interface
  Fw_cfg_version_dma_supported = 2,  ///< DMA interface
};

/// "QEMU" read as a big-endian 32-bit number.
enum : kx_uint32_t { Qemu_fw_cfg_signature = 0x51454D55 };

/// Bits of Fw_cfg_dma_access::control.
enum : kx_uint32_t
{
  Fw_cfg_dma_control_error  = 0x01,  ///< set by the device on failure
  Fw_cfg_dma_control_read   = 0x02,
  Fw_cfg_dma_control_skip   = 0x04,
  Fw_cfg_dma_control_select = 0x08,  ///< not used: see Fw_cfg::select()
  Fw_cfg_dma_control_write  = 0x10,
};

/// How often a DMA record is looked at before the transfer counts as lost.
/// QEMU completes a transfer within the register write that starts it, so
/// the first look normally sees it done.
enum : kx_uint32_t { Fw_cfg_dma_poll_limit = 10000000 };

/// DMA access record; all fields big-endian.
struct Fw_cfg_dma_access
{
  kx_uint32_t control;  ///< operation; the device clears it or sets the error bit
  kx_uint32_t length;   ///< bytes to transfer
  kx_uint64_t address;  ///< physical address of the guest buffer
};
static_assert(sizeof(Fw_cfg_dma_access) == 16, "Fw_cfg_dma_access layout");

/// One directory entry; numbers big-endian.
struct Fw_cfg_file
{
  kx_uint32_t size;      ///< length of the file in bytes
  kx_uint16_t select;    ///< item number of the file
  kx_uint16_t reserved;
  char name[56];         ///< NUL-terminated
};
static_assert(sizeof(Fw_cfg_file) == 64, "Fw_cfg_file layout");

/// The directory item: a big-endian count, followed by count Fw_cfg_file
/// entries.
struct Fw_cfg_dir
{
  kx_uint32_t count;
};

class Fw_cfg
{
public:
  /// Record the base address, look for the device there; true if a usable
  /// device (signature "QEMU", DMA interface) is present. A device that does
  /// not answer DMA requests counts as absent (with a warning); one that
  /// answers but lacks the DMA feature bit stops the boot.
  static bool init_mmio(kx_umword_t base_addr);

  /// init_mmio() with the registers reached through regs, which stays in
  /// use until the next init: the seam for a device model (host tests).
  static bool init_regs(kx_umword_t base_addr, Kx::Io_register_block const *regs);

  static bool is_present() { return _fw_cfg_present; }

  /// Select an item; its position goes back to 0.
  static void select(kx_uint16_t selector);

  /// Look name up in the directory (at most 56 characters compared, the
  /// first match wins) and store its item number and size through the
  /// pointers that are not null. Leaves the directory selected.
  static bool find_file(char const *name, kx_uint16_t *selector, kx_uint32_t *size);

  /// Find and select a file; its size, or 0 if there is no such file.
  static kx_uint32_t select_file(char const *name);

  /// Transfer size bytes at the selected item's position, which advances.
  static void read_bytes(kx_uint32_t size, void *buffer);
  static void write_bytes(kx_uint32_t size, void const *buffer);
  static void skip_bytes(kx_uint32_t size);

  /// The next sizeof(T) bytes as a T, as they come (no byte-order change).
  template <typename T>
  static T read()
  {
    T v;
    read_bytes(sizeof(T), &v);
    return v;
  }

  /// The bytes of v, as they are.
  template <typename T>
  static void write(T const &v)
  { write_bytes(sizeof(T), &v); }

  /// A text of size bytes, cut to N - 1 bytes, NUL-terminated after the
  /// bytes read.
  template <size_t N>
  static void read_str(kx_uint32_t size, char (&buffer)[N])
  {
    static_assert(N > 0, "room for the terminating NUL");
    kx_uint32_t n = size < N - 1 ? size : static_cast<kx_uint32_t>(N - 1);
    read_bytes(n, buffer);
    buffer[n] = '\0';
  }

  /// Between CPU order and the device's big-endian order (both ways).
  static kx_uint16_t be16(kx_uint16_t v) { return is_be() ? v : __builtin_bswap16(v); }
  static kx_uint32_t be32(kx_uint32_t v) { return is_be() ? v : __builtin_bswap32(v); }
  static kx_uint64_t be64(kx_uint64_t v) { return is_be() ? v : __builtin_bswap64(v); }

private:
  friend struct Fw_cfg_private_access;  // host tests of dma_transfer()

  static constexpr bool is_be() { return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__; }

  /// Signature and feature check; see init_mmio().
  static bool init();

  /// One DMA transfer (control: read, skip or write), complete on return.
  /// False only for a transfer that got no answer while the device is being
  /// detected; a later one stops the boot.
  static bool dma_transfer(kx_uint32_t control, kx_uint32_t size, void const *buffer);

  /// Hand the record to the device (low half of the DMA address register).
  static void trigger_dma(Fw_cfg_dma_access volatile *dma_desc);
};
