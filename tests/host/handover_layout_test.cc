/*
 * The loader's hand-over records against the layouts docs/payloads.md
 * gives, as the demo payloads' own copy of them (demo/handover.h, whose
 * every documented offset is asserted there) spells them: a field the
 * loader moves, resizes or drops breaks the contract with every kernel and
 * root task, including fields no payload checks at run time.
 */
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include <primeload/kip.h>
#include <primeload/koptions.h>
#include <primeload/mbi.h>
#include <primeload/vbe.h>

#include "../../demo/common/include/demo/handover.h"

namespace {

// One member's place in both records, the loader's and the documented one, so that expect_same can
// walk records of unrelated types with a single loop.
struct Field
{
  // Used only in the failure message and never compared, which lets one entry pair members that
  // are spelt differently, such as _clock_val and clock_val.
  char const *name;
  // FIELD fills these by position and all four have the same type, so reordering them here without
  // changing the macro would still compile but compare an offset with a size.
  size_t loader_offset, loader_size, doc_offset, doc_size;
};

// Works on types alone: offsetof and sizeof need no object, and for an array member sizeof covers
// all elements. Because the member names are spelt out, removing or renaming one on either side
// stops the build rather than failing a test.
#define FIELD(name, L, lf, D, df) \
  Field{ name, offsetof(L, lf), sizeof(L::lf), offsetof(D, df), sizeof(D::df) }

// Compares two records by total size and then by each listed member. Members are matched by the
// list, not discovered, so a new field has to be added to the caller's list to have its own offset
// and size checked. EXPECT rather than ASSERT lets one run report all the differences.
void expect_same(char const *record, size_t loader_size, size_t doc_size,
                 std::initializer_list<Field> fields)
{
  // Catches what the member list cannot: a field appended at the end leaves every listed offset
  // and size unchanged and shows up only in the total.
  EXPECT_EQ(loader_size, doc_size) << record;
  for (Field const &f : fields)
    {
      EXPECT_EQ(f.loader_offset, f.doc_offset) << record << "." << f.name;
      // Needed besides the offset: a 4-byte field that grows to 8 bytes into padding moves none of
      // its neighbours, so only its size gives it away.
      EXPECT_EQ(f.loader_size, f.doc_size) << record << "." << f.name;
    }
}

}

TEST(Handover_layout, kernel_info_page)
{
  using L = kx_kernel_info_t;
  using D = Handover::Kip;
  expect_same("KIP", sizeof(L), sizeof(D), {
    FIELD("magic", L, magic, D, magic),
    FIELD("version", L, version, D, version),
    FIELD("offset_version_strings", L, offset_version_strings, D, offset_version_strings),
    FIELD("kip_sys_calls", L, kip_sys_calls, D, kip_sys_calls),
    FIELD("scheduler_granularity", L, scheduler_granularity, D, scheduler_granularity),
    FIELD("pivot0_esp", L, pivot0_esp, D, pivot0_esp),
    FIELD("pivot0_eip", L, pivot0_eip, D, pivot0_eip),
    FIELD("pivot1_esp", L, pivot1_esp, D, pivot1_esp),
    FIELD("pivot1_eip", L, pivot1_eip, D, pivot1_eip),
    FIELD("root_esp", L, root_esp, D, root_esp),
    FIELD("root_eip", L, root_eip, D, root_eip),
    FIELD("mem_info", L, mem_info, D, mem_info),
    FIELD("_clock_val", L, _clock_val, D, clock_val),
    FIELD("frequency_cpu", L, frequency_cpu, D, frequency_cpu),
    FIELD("frequency_bus", L, frequency_bus, D, frequency_bus),
    FIELD("user_ptr", L, user_ptr, D, user_ptr),
    FIELD("vhw_offset", L, vhw_offset, D, vhw_offset),
  });
  // The loader nests these members in platform_info while the documented record has them directly
  // in the page, so the offset from the start of the page is the sum of the outer and the inner
  // offset.
  EXPECT_EQ(offsetof(L, platform_info) + offsetof(kx_kip_platform_info, name),
            offsetof(D, platform_name));
  EXPECT_EQ(sizeof(kx_kip_platform_info::name), sizeof(D::platform_name));
  EXPECT_EQ(offsetof(L, platform_info) + offsetof(kx_kip_platform_info, is_mp),
            offsetof(D, is_mp));
  // Pins where the CPU block starts in the page. The member comparison that follows counts from
  // the start of that block, so the two together fix each register's place in the page.
  EXPECT_EQ(offsetof(L, platform_info) + offsetof(kx_kip_platform_info, arch),
            offsetof(D, cpuinfo));

  using LC = kx_kip_cpuinfo;
  using DC = Handover::Cpuinfo;
  expect_same("cpuinfo", sizeof(LC), sizeof(DC), {
    FIELD("MIDR", LC, MIDR, DC, MIDR), FIELD("CTR", LC, CTR, DC, CTR),
    FIELD("TCMTR", LC, TCMTR, DC, TCMTR), FIELD("TLBTR", LC, TLBTR, DC, TLBTR),
    FIELD("MPIDR", LC, MPIDR, DC, MPIDR), FIELD("REVIDR", LC, REVIDR, DC, REVIDR),
    FIELD("ID_PFR", LC, ID_PFR, DC, ID_PFR), FIELD("ID_DFR0", LC, ID_DFR0, DC, ID_DFR0),
    FIELD("ID_AFR0", LC, ID_AFR0, DC, ID_AFR0), FIELD("ID_MMFR", LC, ID_MMFR, DC, ID_MMFR),
    FIELD("ID_ISAR", LC, ID_ISAR, DC, ID_ISAR),
  });

  // Equal offsets say nothing about the values stored there, so the constants are compared
  // separately.
  EXPECT_EQ(KX_KIP_MAGIC, Handover::Kip_magic);
  EXPECT_EQ(KX_KIP_VERSION_CORVAX, Handover::Kip_version_corvax);
  EXPECT_EQ(KX_KIP_VERSION_CORVAX_MASK, Handover::Kip_version_mask);
}

TEST(Handover_layout, memory_descriptor_encoding)
{
  // The loader's encoding read back through the documented one.
  struct Case { kx_uint32_t start, end; Kx::Kip::Mem_desc::Mem_type type; kx_uint32_t sub; };
  // The end address is inclusive: 0x40000000 to 0x47ffffff is 128 MiB. Only the second case has a
  // non-zero sub-type, so it is the one that shows a sub-type being lost or mixed into another
  // field. All starts are multiples of 0x400 and all ends finish in 0x3ff; other alignments are
  // not exercised.
  for (Case c : { Case{ 0x40000000, 0x47ffffff, Kx::Kip::Mem_desc::Conventional, 0 },
                  Case{ 0x41200000, 0x412003ff, Kx::Kip::Mem_desc::Bootloader, 7 },
                  Case{ 0x09000000, 0x09000fff, Kx::Kip::Mem_desc::Arch, 0 } })
    {
      Kx::Kip::Mem_desc const l(c.start, c.end, c.type, c.sub);
      Handover::Mem_desc d;
      // The copy below takes sizeof(d) bytes out of l, so unequal sizes would read past l or leave
      // part of it out.
      static_assert(sizeof(l) == sizeof(d), "descriptor size");
      // Moves the raw bytes across, so the documented accessors decode exactly what the loader's
      // constructor encoded, without accessing one type through a pointer to the other.
      memcpy(&d, &l, sizeof(d));
      EXPECT_EQ(d.start(), c.start);
      EXPECT_EQ(d.end(), c.end);
      // The two sides have their own enum types; the casts bring them to one integer type for the
      // comparison.
      EXPECT_EQ(static_cast<kx_uint32_t>(d.type()), static_cast<kx_uint32_t>(c.type));
      EXPECT_EQ(d.sub_type(), c.sub);
      // Compares the text, not the pointers, as each side has its own name function.
      EXPECT_STREQ(Handover::mem_type_name(d.type()), Kx::Kip::mem_type_name(c.type));
    }
}

TEST(Handover_layout, kernel_options_page)
{
  using L = Kx_kernel_options::Options;
  using D = Handover::Kopts;
  expect_same("options page", sizeof(L), sizeof(D), {
    FIELD("magic", L, magic, D, magic),
    FIELD("version", L, version, D, version),
    FIELD("flags", L, flags, D, flags),
    FIELD("kmemsize", L, kmemsize, D, kmemsize),
    FIELD("uart", L, uart, D, uart),
    FIELD("core_spin_addr", L, core_spin_addr, D, core_spin_addr),
    FIELD("kdsh_cmd", L, kdsh_cmd, D, kdsh_cmd),
    FIELD("tbuf_entries", L, tbuf_entries, D, tbuf_entries),
    FIELD("out_buf", L, out_buf, D, out_buf),
  });
  using LU = Kx_kernel_options::Uart;
  using DU = Handover::Kopts_uart;
  // The options page comparison sees the uart member only as one block with an offset and a size;
  // two members swapped inside it would go unnoticed there.
  expect_same("uart", sizeof(LU), sizeof(DU), {
    FIELD("variant", LU, variant, DU, variant),
    FIELD("base_baud", LU, base_baud, DU, base_baud),
    FIELD("baud", LU, baud, DU, baud),
    FIELD("irqno", LU, irqno, DU, irqno),
    FIELD("reg_shift", LU, reg_shift, DU, reg_shift),
    FIELD("access_type", LU, access_type, DU, access_type),
    FIELD("base_address", LU, base_address, DU, base_address),
  });

  EXPECT_EQ(Kx_kernel_options::Magic, Handover::Kopts_magic);
  EXPECT_EQ(Kx_kernel_options::Version_current, Handover::Kopts_version);
  EXPECT_EQ(Kx_kernel_options::Uart_type_mmio, Handover::Uart_access_mmio);
  EXPECT_EQ(Kx_kernel_options::Uart_variant_pl011, Handover::Uart_pl011);
  EXPECT_EQ(Kx_kernel_options::Uart_variant_16550, Handover::Uart_16550);
  EXPECT_EQ(Kx_kernel_options::Uart_variant_16550_mmio32, Handover::Uart_16550_mmio32);
  EXPECT_EQ(Kx_kernel_options::Uart_variant_imx, Handover::Uart_imx);

  using namespace Kx_kernel_options;
  // The unqualified names in the first column are the loader's, through the using directive above;
  // the second column is qualified. Brace initialisation rejects narrowing, so a flag that does
  // not fit the 32-bit field fails to compile instead of being cut off.
  struct { kx_uint32_t loader, doc; char const *name; } const flags[] = {
    { F_wait, Handover::F_wait, "F_wait" },
    { F_serial_esc, Handover::F_serial_esc, "F_serial_esc" },
    { F_noserial, Handover::F_noserial, "F_noserial" },
    { F_noscreen, Handover::F_noscreen, "F_noscreen" },
    { F_esc, Handover::F_esc, "F_esc" },
    { F_nokdsh, Handover::F_nokdsh, "F_nokdsh" },
    { F_nohlt, Handover::F_nohlt, "F_nohlt" },
    { F_apic, Handover::F_apic, "F_apic" },
    { F_loadcnt, Handover::F_loadcnt, "F_loadcnt" },
    { F_watchdog, Handover::F_watchdog, "F_watchdog" },
    { F_keymap_de, Handover::F_keymap_de, "F_keymap_de" },
    { F_irq0, Handover::F_irq0, "F_irq0" },
    { F_nosfn, Handover::F_nosfn, "F_nosfn" },
    { F_kdsh_never_stop, Handover::F_kdsh_never_stop, "F_kdsh_never_stop" },
    { F_kmemsize, Handover::F_kmemsize, "F_kmemsize" },
    { F_tbuf_entries, Handover::F_tbuf_entries, "F_tbuf_entries" },
    { F_out_buf, Handover::F_out_buf, "F_out_buf" },
    { F_uart_baud, Handover::F_uart_baud, "F_uart_baud" },
    { F_uart_base, Handover::F_uart_base, "F_uart_base" },
    { F_uart_irq, Handover::F_uart_irq, "F_uart_irq" },
    { F_kdsh_cmd, Handover::F_kdsh_cmd, "F_kdsh_cmd" },
  };
  for (auto const &f : flags)
    EXPECT_EQ(f.loader, f.doc) << f.name;
}

TEST(Handover_layout, boot_information_record)
{
  using L = kxutil_kxmod_info;
  using D = Handover::Mbi;
  expect_same("record header", sizeof(L), sizeof(D), {
    FIELD("flags", L, flags, D, flags),
    FIELD("cmdline", L, cmdline, D, cmdline),
    FIELD("mods_addr", L, mods_addr, D, mods_addr),
    FIELD("mods_count", L, mods_count, D, mods_count),
    FIELD("vbe_ctrl_info", L, vbe_ctrl_info, D, vbe_ctrl_info),
    FIELD("vbe_mode_info", L, vbe_mode_info, D, vbe_mode_info),
  });
  using LM = kxutil_kxmod_mod;
  using DM = Handover::Mbi_module;
  // The entry size matters as much as the offsets: for a reader that indexes an array of modules,
  // a wrong size leaves the first entry right and misplaces every later one.
  expect_same("module entry", sizeof(LM), sizeof(DM), {
    FIELD("flags", LM, flags, DM, flags),
    FIELD("mod_start", LM, mod_start, DM, mod_start),
    FIELD("mod_end", LM, mod_end, DM, mod_end),
    FIELD("cmdline", LM, cmdline, DM, cmdline),
  });
  EXPECT_EQ(static_cast<kx_uint64_t>(Kxmod_info_flag_vbe), static_cast<kx_uint64_t>(Handover::Mbi_flag_vbe));
}

TEST(Handover_layout, vbe_blocks)
{
  using LC = kxutil_mb_vbe_ctrl_t;
  using DC = Handover::Vbe_ctrl;
  // Only the position of this one member is compared, not the size of the control block.
  EXPECT_EQ(offsetof(LC, total_memory), offsetof(DC, total_memory));
  using L = kxutil_mb_vbe_mode_t;
  using D = Handover::Vbe_mode;
  // The two zeros make the total size check pass trivially: the comparison is limited to the
  // listed members, and the rest of the mode block is not held to the documented layout.
  expect_same("VBE mode block (the fields the loader writes)", 0, 0, {
    FIELD("bytes_per_scanline", L, bytes_per_scanline, D, bytes_per_scanline),
    FIELD("x_resolution", L, x_resolution, D, x_resolution),
    FIELD("y_resolution", L, y_resolution, D, y_resolution),
    FIELD("bits_per_pixel", L, bits_per_pixel, D, bits_per_pixel),
    FIELD("red_mask_size", L, red_mask_size, D, red_mask_size),
    FIELD("red_field_position", L, red_field_position, D, red_field_position),
    FIELD("green_mask_size", L, green_mask_size, D, green_mask_size),
    FIELD("green_field_position", L, green_field_position, D, green_field_position),
    FIELD("blue_mask_size", L, blue_mask_size, D, blue_mask_size),
    FIELD("blue_field_position", L, blue_field_position, D, blue_field_position),
    FIELD("phys_base", L, phys_base, D, phys_base),
  });
}
