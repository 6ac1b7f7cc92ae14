/**
 * \brief  The kernel info page (KIP) and its memory descriptors.
 *
 * The page lies inside the kernel image, pre-filled by the kernel (magic,
 * version, feature strings, stack pointers, the descriptor array's place and
 * size); the loader finds it after loading the kernel and fills in the rest.
 * All words are 32-bit little-endian.
 */
#pragma once

#include <primeload/boot_modules.h>
#include <primeload/types.h>

class Region_list;
struct kxutil_kxmod_info;

enum kx_kernel_info_consts_t : kx_uint32_t
{
  KX_KIP_MAGIC               = 0x4BE6784B,
  KX_KIP_VERSION_CORVAX      = 0x87004444,
  KX_KIP_VERSION_CORVAX_MASK = 0xFF00FFFF,
};

struct kx_kip_cpuinfo
{
  kx_uint32_t MIDR, CTR, TCMTR, TLBTR, MPIDR, REVIDR;
  kx_uint32_t ID_PFR[2];
  kx_uint32_t ID_DFR0;
  kx_uint32_t ID_AFR0;
  kx_uint32_t ID_MMFR[4];
  kx_uint32_t ID_ISAR[6];
};
static_assert(sizeof(kx_kip_cpuinfo) == 80, "cpuinfo layout");

struct kx_kip_platform_info_arch
{
  kx_kip_cpuinfo cpuinfo;
};

struct kx_kip_platform_info
{
  char        name[16];
  kx_uint32_t is_mp;
  kx_kip_platform_info_arch arch;
};
static_assert(sizeof(kx_kip_platform_info) == 100, "platform_info layout");

struct kx_kernel_info_t
{
  kx_uint32_t magic;                    //   0
  kx_uint32_t version;                  //   4
  kx_uint8_t  offset_version_strings;   //   8, in units of 16 bytes
  kx_uint8_t  fill0[3];
  kx_uint8_t  kip_sys_calls;            //  12
  kx_uint8_t  fill1[3];
  kx_uint32_t scheduler_granularity;    //  16
  kx_uint32_t _res00[3];
  kx_uint32_t pivot0_esp;               //  32
  kx_uint32_t pivot0_eip;               //  36
  kx_uint32_t _res01[2];
  kx_uint32_t pivot1_esp;               //  48
  kx_uint32_t pivot1_eip;               //  52
  kx_uint32_t _res02[2];
  kx_uint32_t root_esp;                 //  64
  kx_uint32_t root_eip;                 //  68
  kx_uint32_t _res03[2];
  kx_uint32_t _res50;                   //  80
  kx_uint32_t mem_info;                 //  84: offset << 16 | slots
  kx_uint32_t _res58[2];
  kx_uint32_t _res04[16];               //  96
  kx_uint64_t _clock_val;               // 160
  kx_uint32_t _res05[2];
  kx_uint32_t frequency_cpu;            // 176
  kx_uint32_t frequency_bus;            // 180
  kx_uint32_t _res06[10];
  kx_uint32_t user_ptr;                 // 224: boot information record
  kx_uint32_t vhw_offset;               // 228
  kx_uint32_t _res07[2];
  kx_kip_platform_info platform_info;   // 240
};
static_assert(sizeof(kx_kernel_info_t) == 344, "KIP layout");
static_assert(__builtin_offsetof(kx_kernel_info_t, user_ptr) == 224, "KIP layout");
static_assert(__builtin_offsetof(kx_kernel_info_t, platform_info) == 240, "KIP layout");

/// The kernel interface version with bits 16-23 (which the loader ignores)
/// cleared; a Corvax kernel gives KX_KIP_VERSION_CORVAX.
inline kx_uint32_t kx_kip_version(kx_kernel_info_t const *kip)
{ return kip->version & KX_KIP_VERSION_CORVAX_MASK; }

/// First string of the version-string area (the kernel's banner); the
/// feature strings follow it, each NUL-terminated, up to an empty string.
inline char *kx_kip_version_strings(kx_kernel_info_t *kip)
{ return reinterpret_cast<char *>(kip) + kip->offset_version_strings * 16u; }
inline char const *kx_kip_version_strings(kx_kernel_info_t const *kip)
{ return reinterpret_cast<char const *>(kip) + kip->offset_version_strings * 16u; }

namespace Kx { namespace Kip {

/// One memory descriptor: _l = start bits 10-31 | subtype << 4 | type,
/// _h = inclusive end with bits 0-9 set.
struct Mem_desc
{
  enum Mem_type : kx_uint32_t
  {
    Undefined = 0, Conventional = 1, Reserved = 2, Dedicated = 3, Shared = 4,
    Info = 13, Bootloader = 14, Arch = 15,
  };
  enum Sub_type : kx_uint32_t
  {
    Info_acpi_rsdp = 0, Arch_acpi_tables = 3, Arch_acpi_nvs = 4,
  };

  kx_uint32_t _l, _h;

  Mem_desc() = default;
  Mem_desc(kx_uint32_t start, kx_uint32_t end, Mem_type t, kx_uint32_t sub = 0)
  : _l((start & ~0x3ffU) | ((sub & 0xf) << 4) | (t & 0xf)), _h(end | 0x3ffU) {}

  Mem_type type() const { return static_cast<Mem_type>(_l & 0xf); }
  kx_uint32_t sub_type() const { return (_l >> 4) & 0xf; }
  kx_uint32_t start() const { return _l & ~0x3ffU; }
  kx_uint32_t end() const { return _h | 0x3ffU; }
};
static_assert(sizeof(Mem_desc) == 8, "Mem_desc layout");

/// The name of a descriptor type as tools and reports print it; null for
/// a value that is none of the types.
inline char const *mem_type_name(kx_uint32_t t)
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

/// Byte offset of the descriptor array from the page start.
inline kx_uint32_t mem_desc_offset(kx_kernel_info_t const *kip) { return kip->mem_info >> 16; }
/// Number of descriptor slots the kernel provides.
inline kx_uint32_t mem_desc_slots(kx_kernel_info_t const *kip) { return kip->mem_info & 0xffff; }

}}

/// Entry addresses collected by the boot sequence for the KIP.
struct boot_info_t
{
  kx_uint32_t kernel_start;
  kx_uint32_t pivot0_start;
  kx_uint32_t roottask_start;
  kx_uint32_t mbi_low;
  kx_uint32_t mbi_high;
};

/**
 * Find the KIP inside the loaded kernel: through the kernel's program header
 * of type 16 (its p_paddr plus the load offset), else by searching the
 * Kernel regions of regions page by page for the magic. The page must lie
 * whole inside a Kernel region and carry the magic; otherwise the boot
 * stops. kernel is a fresh view of the kernel module (its ELF file), offset
 * the kernel's load offset.
 */
kx_kernel_info_t *find_kip(Boot_modules::Module const &kernel, kx_umword_t offset);

/// True if one of the KIP's feature strings (the banner is not one) equals
/// name.
bool kx_kip_kernel_has_feature(kx_kernel_info_t const *kip, char const *name);

/// Copy the value of "-utest_opts=" on the kernel command line (up to the
/// first blank) into every "utest_opts=" feature placeholder, cut to the
/// placeholder's length. Does nothing without the option.
void search_and_setup_utest_feature(kx_kernel_info_t *kip, char const *kernel_cmdline);

/**
 * Complete the KIP just before the kernel starts: check the kernel kind,
 * describe ram and regions in the memory descriptors, enter the boot
 * information record and the entry points of pivot0 and the root task, and
 * name the platform. Stops the boot if the kernel is not Corvax, or if the
 * descriptors would not fit the kernel's slots or its loaded segments.
 */
void init_kip(kx_kernel_info_t *kxi, boot_info_t const &bi, kxutil_kxmod_info const *mbi,
              Region_list const &ram, Region_list const &regions);

/// True if [addr, addr + size - 1] lies whole inside one Kernel region of
/// list (the kernel's loaded segments); size > 0.
bool kernel_regions_contain(Region_list const &list, kx_umword_t addr, kx_umword_t size);

