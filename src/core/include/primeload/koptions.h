/**
 * \brief  The kernel options page and the loader's UART description.
 *
 * The page lies inside the loaded kernel image; it is packed (core_spin_addr
 * is not 8-byte aligned), so the loader reads and writes its magic, version,
 * flags, UART copy and core_spin_addr a byte at a time.
 */
#pragma once

#include <primeload/boot_modules.h>
#include <primeload/types.h>

struct kx_kernel_info_t;

namespace Kx_kernel_options {

enum : kx_uint32_t { Magic = 0x4B784B43, Version_current = 3 };

enum Uart_type : kx_uint8_t
{
  Uart_type_invalid = 0, Uart_type_ioport = 1, Uart_type_mmio = 2,
};

/// Uart::variant: which register set the console has, and for a 16550
/// the width of every register access (the stride is reg_shift).
enum Uart_variant : kx_uint8_t
{
  Uart_variant_pl011        = 0, ///< ARM PL011, 32-bit accesses
  Uart_variant_16550        = 1, ///< 16550 compatible, 8-bit accesses
  Uart_variant_16550_mmio32 = 2, ///< 16550 compatible, 32-bit accesses
  Uart_variant_imx          = 3, ///< i.MX UART (the "fsl,imx21-uart" registers), 32-bit accesses
};

struct __attribute__((packed)) Uart
{
  kx_uint8_t  variant;
  kx_uint8_t  _unused[7];
  kx_uint32_t base_baud;
  kx_uint32_t baud;
  kx_uint16_t irqno;
  kx_uint8_t  reg_shift;
  kx_uint8_t  access_type;
  kx_uint64_t base_address;
};
static_assert(sizeof(Uart) == 28, "Uart layout");

enum Flags : kx_uint32_t
{
  F_wait            = 0x1,
  F_serial_esc      = 0x2,
  F_noserial        = 0x4,
  F_noscreen        = 0x8,
  F_esc             = 0x10,
  F_nokdsh          = 0x20,
  F_nohlt           = 0x80,
  F_apic            = 0x100,
  F_loadcnt         = 0x200,
  F_watchdog        = 0x400,
  F_keymap_de       = 0x800,
  F_irq0            = 0x2000,
  F_nosfn           = 0x8000,
  F_kdsh_never_stop = 0x10000,
  F_kmemsize        = 0x20000,
  F_tbuf_entries    = 0x40000,
  F_out_buf         = 0x80000,
  F_uart_baud       = 0x100000,
  F_uart_base       = 0x200000,
  F_uart_irq        = 0x400000,
  F_kdsh_cmd        = 0x800000,
};

struct __attribute__((packed)) Options
{
  kx_uint32_t magic;
  kx_uint32_t version;
  kx_uint32_t flags;
  kx_uint32_t kmemsize;
  Uart        uart;
  kx_uint64_t core_spin_addr;
  char        kdsh_cmd[128];
  kx_uint32_t tbuf_entries;
  kx_uint32_t out_buf;
};
static_assert(sizeof(Options) == 188, "Options layout");

}

/// The platform's console description for the kernel, and the flags that go
/// with it; filled by the platform's init() and by "-noserial".
extern Kx_kernel_options::Uart kuart;
extern kx_uint32_t kuart_flags;

/**
 * Find the kernel options page inside the loaded kernel: through the
 * kernel's program header of type 17 (its p_paddr plus the load offset),
 * else on the first page boundary at or after the end of the KIP's fixed
 * fields. The page must lie whole inside the kernel's loaded segments (the
 * Kernel regions of regions) and carry the magic and version 3; otherwise
 * the boot stops.
 */
Kx_kernel_options::Options *find_kopts(Boot_modules::Module const &kernel, kx_umword_t offset,
                                       kx_kernel_info_t const *kip);

/**
 * Turn the kernel command line into flags and values in the options page.
 * Options are found by plain substring search and count only after a blank;
 * the first occurrence of each is used.
 */
void kcmdline_parse(char const *cmdline, Kx_kernel_options::Options *lko);

/// Copy the platform's console description (kuart) over the page's uart and
/// OR kuart_flags into its flags.
void kopts_copy_uart(Kx_kernel_options::Options *lko);

/// Write core_spin_addr byte by byte, low byte first (all ones: none).
void kopts_set_core_spin_addr(Kx_kernel_options::Options *lko, kx_uint64_t addr);

/// Byte-wise access to the page's packed fields (it need not be aligned).
kx_uint32_t kopts_flags(Kx_kernel_options::Options const *lko);
void kopts_or_flags(Kx_kernel_options::Options *lko, kx_uint32_t flags);
