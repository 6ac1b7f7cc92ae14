/**
 * \brief  What the loader hands over, as the payloads read it: the kernel
 *         info page, the kernel options page, the boot information record
 *         and the VBE blocks.
 *
 * Written from docs/payloads.md, deliberately not from the loader's own
 * headers: the demo payloads check the hand-over against the documented
 * contract, so a change of the loader's layouts that breaks it shows up in
 * their reports. Every offset the document gives is asserted below.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace Handover {

// --- Kernel info page -----------------------------------------------------

enum : uint32_t
{
  Kip_magic          = 0x4BE6784B,
  Kip_version_corvax = 0x87004444,
  /// Bits 16-23 of the version do not count.
  Kip_version_mask   = 0xFF00FFFF,
};

/// The boot CPU's identification registers (KIP offset 260).
struct Cpuinfo
{
  uint32_t MIDR, CTR, TCMTR, TLBTR, MPIDR, REVIDR;
  uint32_t ID_PFR[2];
  uint32_t ID_DFR0;
  uint32_t ID_AFR0;
  uint32_t ID_MMFR[4];
  uint32_t ID_ISAR[6];
};

/// The KIP's fixed fields; 8-byte aligned, 344 bytes.
struct Kip
{
  uint32_t magic;
  uint32_t version;
  uint8_t  offset_version_strings;      ///< in units of 16 bytes
  uint8_t  _res0[3];
  uint8_t  kip_sys_calls;
  uint8_t  _res1[3];
  uint32_t scheduler_granularity;
  uint32_t _res2[3];
  uint32_t pivot0_esp;
  uint32_t pivot0_eip;
  uint32_t _res3[2];
  uint32_t pivot1_esp;
  uint32_t pivot1_eip;
  uint32_t _res4[2];
  uint32_t root_esp;
  uint32_t root_eip;
  uint32_t _res5[3];
  uint32_t mem_info;                    ///< array offset << 16 | slots
  uint32_t _res6[18];
  uint64_t clock_val;
  uint32_t _res7[2];
  uint32_t frequency_cpu;
  uint32_t frequency_bus;
  uint32_t _res8[10];
  uint32_t user_ptr;                    ///< the boot information record
  uint32_t vhw_offset;
  uint32_t _res9[2];
  char     platform_name[16];
  uint32_t is_mp;
  Cpuinfo  cpuinfo;
  uint32_t _tail;
};

static_assert(sizeof(Kip) == 344, "KIP: 344 bytes");
static_assert(offsetof(Kip, version) == 4 && offsetof(Kip, offset_version_strings) == 8
              && offsetof(Kip, kip_sys_calls) == 12
              && offsetof(Kip, scheduler_granularity) == 16, "KIP offsets 4-16");
static_assert(offsetof(Kip, pivot0_esp) == 32 && offsetof(Kip, pivot0_eip) == 36
              && offsetof(Kip, pivot1_esp) == 48 && offsetof(Kip, pivot1_eip) == 52
              && offsetof(Kip, root_esp) == 64 && offsetof(Kip, root_eip) == 68,
              "KIP offsets 32-68");
static_assert(offsetof(Kip, mem_info) == 84 && offsetof(Kip, clock_val) == 160
              && offsetof(Kip, frequency_cpu) == 176 && offsetof(Kip, frequency_bus) == 180
              && offsetof(Kip, user_ptr) == 224 && offsetof(Kip, vhw_offset) == 228,
              "KIP offsets 84-228");
static_assert(offsetof(Kip, platform_name) == 240 && offsetof(Kip, is_mp) == 256
              && offsetof(Kip, cpuinfo) == 260, "KIP offsets 240-260");
static_assert(offsetof(Kip, cpuinfo) + offsetof(Cpuinfo, MPIDR) == 276
              && offsetof(Kip, cpuinfo) + offsetof(Cpuinfo, ID_PFR) == 284
              && offsetof(Kip, cpuinfo) + offsetof(Cpuinfo, ID_DFR0) == 292
              && offsetof(Kip, cpuinfo) + offsetof(Cpuinfo, ID_MMFR) == 300
              && offsetof(Kip, cpuinfo) + offsetof(Cpuinfo, ID_ISAR) == 316,
              "KIP cpuinfo offsets");

inline bool kip_is_corvax(Kip const *k)
{ return k->magic == Kip_magic && (k->version & Kip_version_mask) == Kip_version_corvax; }

/// The banner, then one string a feature, ended by an empty string.
inline char const *kip_version_strings(Kip const *k)
{ return reinterpret_cast<char const *>(k) + k->offset_version_strings * 16u; }

/// One memory descriptor.
struct Mem_desc
{
  enum Type : uint32_t
  {
    Undefined = 0, Conventional = 1, Reserved = 2, Dedicated = 3, Shared = 4,
    Info = 13, Bootloader = 14, Arch = 15,
  };

  uint32_t l;   ///< start bits 10-31 | subtype << 4 | type
  uint32_t h;   ///< inclusive end, bits 0-9 set

  Type type() const { return static_cast<Type>(l & 0xf); }
  uint32_t sub_type() const { return (l >> 4) & 0xf; }
  uint32_t start() const { return l & ~0x3ffu; }
  uint32_t end() const { return h | 0x3ffu; }
};
static_assert(sizeof(Mem_desc) == 8, "memory descriptor: two words");

/// The type's name, null for a value that is none.
inline char const *mem_type_name(uint32_t t)
{
  switch (t)
    {
    case Mem_desc::Undefined:    return "Undefined";
    case Mem_desc::Conventional: return "Conventional";
    case Mem_desc::Reserved:     return "Reserved";
    case Mem_desc::Dedicated:    return "Dedicated";
    case Mem_desc::Shared:       return "Shared";
    case Mem_desc::Info:         return "Info";
    case Mem_desc::Bootloader:   return "Bootloader";
    case Mem_desc::Arch:         return "Arch";
    default:                     return nullptr;
    }
}

inline Mem_desc const *kip_mem_descs(Kip const *k)
{
  return reinterpret_cast<Mem_desc const *>(reinterpret_cast<char const *>(k)
                                            + (k->mem_info >> 16));
}
inline unsigned kip_mem_desc_slots(Kip const *k) { return k->mem_info & 0xffff; }

// --- Kernel options page ----------------------------------------------------

enum : uint32_t { Kopts_magic = 0x4B784B43, Kopts_version = 3 };

/// uart.variant: the register set and the access width.
enum Uart_variant : uint8_t
{
  Uart_pl011 = 0, Uart_16550 = 1, Uart_16550_mmio32 = 2, Uart_imx = 3,
};
enum : uint8_t { Uart_access_mmio = 2 };

/// Kopts::flags: the kernel options' flags and the console's.
enum : uint32_t
{
  F_wait = 0x1, F_serial_esc = 0x2, F_noserial = 0x4, F_noscreen = 0x8, F_esc = 0x10,
  F_nokdsh = 0x20, F_nohlt = 0x80, F_apic = 0x100, F_loadcnt = 0x200, F_watchdog = 0x400,
  F_keymap_de = 0x800, F_irq0 = 0x2000, F_nosfn = 0x8000, F_kdsh_never_stop = 0x10000,
  F_kmemsize = 0x20000, F_tbuf_entries = 0x40000, F_out_buf = 0x80000,
  F_uart_baud = 0x100000, F_uart_base = 0x200000, F_uart_irq = 0x400000,
  F_kdsh_cmd = 0x800000,
};

/// The console the loader used (options page offset 16), 28 bytes.
struct __attribute__((packed)) Kopts_uart
{
  uint8_t  variant;
  uint8_t  _res[7];
  uint32_t base_baud;
  uint32_t baud;
  uint16_t irqno;
  uint8_t  reg_shift;
  uint8_t  access_type;
  uint64_t base_address;
};
static_assert(sizeof(Kopts_uart) == 28 && offsetof(Kopts_uart, base_baud) == 8
              && offsetof(Kopts_uart, baud) == 12 && offsetof(Kopts_uart, irqno) == 16
              && offsetof(Kopts_uart, reg_shift) == 18 && offsetof(Kopts_uart, access_type) == 19
              && offsetof(Kopts_uart, base_address) == 20, "options page: uart offsets");

/// The kernel options page, packed, 188 bytes.
struct __attribute__((packed)) Kopts
{
  uint32_t   magic;
  uint32_t   version;
  uint32_t   flags;
  uint32_t   kmemsize;
  Kopts_uart uart;
  uint64_t   core_spin_addr;
  char       kdsh_cmd[128];
  uint32_t   tbuf_entries;
  uint32_t   out_buf;
};
static_assert(sizeof(Kopts) == 188 && offsetof(Kopts, flags) == 8
              && offsetof(Kopts, kmemsize) == 12 && offsetof(Kopts, uart) == 16
              && offsetof(Kopts, core_spin_addr) == 44 && offsetof(Kopts, kdsh_cmd) == 52
              && offsetof(Kopts, tbuf_entries) == 180 && offsetof(Kopts, out_buf) == 184,
              "options page offsets");

// --- Boot information record ----------------------------------------------

enum : uint64_t { Mbi_flag_vbe = 0x800 };
enum : uint64_t { Kind_other = 0, Kind_kernel = 1, Kind_pivot0 = 2, Kind_roottask = 3 };

/// The record's header, 48 bytes; the entries follow it.
struct __attribute__((packed)) Mbi
{
  uint64_t flags;
  uint64_t cmdline;
  uint64_t mods_addr;
  uint32_t mods_count;
  uint32_t _res;
  uint64_t vbe_ctrl_info;
  uint64_t vbe_mode_info;
};
static_assert(sizeof(Mbi) == 48 && offsetof(Mbi, mods_addr) == 16
              && offsetof(Mbi, mods_count) == 24 && offsetof(Mbi, vbe_ctrl_info) == 32
              && offsetof(Mbi, vbe_mode_info) == 40, "record header offsets");

/// One module entry, 32 bytes.
struct __attribute__((packed)) Mbi_module
{
  uint64_t flags;        ///< the kind
  uint64_t mod_start;
  uint64_t mod_end;      ///< one past the last byte
  uint64_t cmdline;      ///< 0: none
};
static_assert(sizeof(Mbi_module) == 32 && offsetof(Mbi_module, mod_start) == 8
              && offsetof(Mbi_module, mod_end) == 16 && offsetof(Mbi_module, cmdline) == 24,
              "module entry offsets");

// --- VBE blocks (a frame buffer) ----------------------------------------------

/// The controller block's one field the loader writes (512 bytes in all).
struct __attribute__((packed)) Vbe_ctrl
{
  uint8_t  _res0[18];
  uint16_t total_memory;   ///< 64 KiB units
};
static_assert(offsetof(Vbe_ctrl, total_memory) == 18, "VBE controller block offsets");

/// The mode block's fields the loader writes (256 bytes in all).
struct __attribute__((packed)) Vbe_mode
{
  uint8_t  _res0[16];
  uint16_t bytes_per_scanline;
  uint16_t x_resolution;
  uint16_t y_resolution;
  uint8_t  _res1[3];
  uint8_t  bits_per_pixel;
  uint8_t  _res2[5];
  uint8_t  red_mask_size;
  uint8_t  red_field_position;
  uint8_t  green_mask_size;
  uint8_t  green_field_position;
  uint8_t  blue_mask_size;
  uint8_t  blue_field_position;
  uint8_t  _res3[3];
  uint32_t phys_base;
};
static_assert(offsetof(Vbe_mode, bytes_per_scanline) == 16 && offsetof(Vbe_mode, x_resolution) == 18
              && offsetof(Vbe_mode, y_resolution) == 20 && offsetof(Vbe_mode, bits_per_pixel) == 25
              && offsetof(Vbe_mode, red_mask_size) == 31 && offsetof(Vbe_mode, blue_field_position) == 36
              && offsetof(Vbe_mode, phys_base) == 40, "VBE mode block offsets");

/// A physical address as a pointer (the MMU is off).
template <typename T = void>
T *phys(uint64_t addr)
{ return reinterpret_cast<T *>(static_cast<uintptr_t>(addr)); }

}
