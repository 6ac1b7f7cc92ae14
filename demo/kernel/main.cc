/*
 * Demo kernel: reports what the loader handed over, checks what it can check
 * on its own, then starts pivot0 and the root task.
 *
 * Every line starts with "KERNEL "; the format is described in
 * demo/README.md and stays stable, since tests parse it.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <libfdt.h>

#include <demo/console.h>
#include <demo/cpu.h>
#include <demo/handover.h>
#include <demo/fdt_console.h>
#include <demo/psci.h>
#include <demo/report.h>

#include "kernel.h"

// Prints and judges the records a loader left in memory, then calls up to two further images on
// stacks of their own before switching the machine off. kernel_main selects the console first,
// because all results go out through it, and then looks for the KIP magic and a record address;
// without them no_handover ends the run. The report functions print raw values ahead of check_all,
// so a failed check can be read against the output above it. All checks share one Descriptors view
// of the KIP's memory map and one Checks object that collects the failed names. A failed verdict
// is only printed: the images are called all the same.
extern "C" void call_on_stack(uint32_t entry, uint32_t sp,
                              uint32_t a0, uint32_t a1, uint32_t a2);

using Handover::Mem_desc;

namespace {

// The fixed 32-bit unsigned type keeps sums such as Ram_base + Ram_min_size unsigned, so a base
// with bit 31 set does not become negative in the range test of no_handover.
enum : uint32_t
{
  Ram_base = DEMO_RAM_BASE,
  /// Every machine the demo runs on has at least this much RAM.
  Ram_min_size = 128u << 20,
};

#ifndef DEMO_TIMER_BASE
// A zero base is the sign for kernel_main to use the generic timer and ask CNTFRQ for the rate.
// Base and rate therefore have to be given together by the build.
#define DEMO_TIMER_BASE 0
#define DEMO_TIMER_HZ 0
#endif
/// The counter crt0.S read at entry: the generic timer (its rate in
/// CNTFRQ), or the Cortex-A9 global timer at Timer_base, whose rate no
/// register tells (the board's description does: Timer_hz).
uint32_t const Timer_base = DEMO_TIMER_BASE, Timer_hz = DEMO_TIMER_HZ;

// Record fields can be 64 bits wide while pointers here have 32, so the upper half is dropped.
// This relies on everything the records point to lying below 4 GiB.
template <typename T = void>
T *ptr(uint64_t addr)
{ return reinterpret_cast<T *>(static_cast<uintptr_t>(addr)); }

// The way back from ptr, giving the 32-bit form that the descriptors, the reports and
// call_on_stack work with.
uint32_t addr(void const *p)
{ return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

/// The descriptors the loader wrote: slots from the first on, up to the
/// first one still Undefined.
struct Descriptors
{
  // Points into the memory behind the KIP, not at a copy: the view is valid only as long as that
  // memory stays in place.
  Mem_desc const *d;
  // Room in the array, from the KIP; an upper bound for reading, not the number in use.
  unsigned slots;
  // Descriptors in use. The invariant count <= slots holds from construction on, and every loop
  // over d stops at count.
  unsigned count;

  // mem_info packs two values: the upper 16 bits are the byte offset of the array from the KIP,
  // the lower 16 the number of slots. A value of 0x02000020 places the array 0x200 bytes after the
  // KIP, with 32 slots.
  Descriptors(Handover::Kip const *kip)
  : d(reinterpret_cast<Mem_desc const *>(reinterpret_cast<char const *>(kip)
                                          + (kip->mem_info >> 16))),
    slots(kip->mem_info & 0xffff), count(0)
  {
    // The bound is tested before the type is read, so an array without an Undefined slot ends at
    // slots instead of running past it. count then equals slots, which check_all reports under
    // memdesc-room.
    while (count < slots && d[count].type() != Mem_desc::Undefined)
      ++count;
  }

  /// Is [start, end] covered by descriptors of type t (their union)?
  bool covers(uint32_t start, uint32_t end, Mem_desc::Type t) const
  {
    // cur is the lowest address not yet shown to be covered, and both ends are inclusive. With
    // [0x1000,0x1fff] and [0x2000,0x2fff], a query for 0x1800 to 0x27ff first reaches 0x1fff,
    // moves cur to 0x2000, then reaches 0x2fff and succeeds.
    uint32_t cur = start;
    for (;;)
      {
        // Of the descriptors that contain cur, the one reaching furthest is taken, so order and
        // overlap in the array do not matter. Its end is at least cur, so cur grows with each
        // round and the loop terminates.
        Mem_desc const *hit = nullptr;
        for (unsigned i = 0; i < count; ++i)
          if (d[i].type() == t && d[i].start() <= cur && cur <= d[i].end()
              && (!hit || d[i].end() > hit->end()))
            hit = &d[i];
        // A gap at cur: no descriptor of this type contains it, so the range cannot be covered
        // whatever follows.
        if (!hit)
          return false;
        // The test for the top address has to come before the increment, since adding 1 to
        // 0xffffffff would wrap cur to 0 and start the search again from the bottom.
        if (hit->end() >= end || hit->end() == 0xffffffff)
          return true;
        cur = hit->end() + 1;
      }
  }
};

/// The checks of one run; each prints "KERNEL check <name> ok|FAIL ...".
struct Checks
{
  // Names of the failed checks, separated by commas, for the verdict line. It stays empty as long
  // as ok is true.
  char failed[160] = {};
  bool ok = true;

  void pass(char const *name) { printf("KERNEL check %s ok\n", name); }

  // The attribute counts the implicit this as argument 1, which makes fmt number 3 and the first
  // variable argument number 4. It lets the compiler check the callers' formats.
  void fail(char const *name, char const *fmt, ...) __attribute__((format(printf, 3, 4)))
  {
    printf("KERNEL check %s FAIL ", name);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    // ok still tells the state before this failure, so the comma is left out for the first name
    // only; clearing ok has to come last. Failures of kip and then ram give "kip,ram".
    if (!ok)
      strncat(failed, ",", sizeof(failed) - strlen(failed) - 1);
    // The bound of strncat does not count the terminating zero, hence the extra 1. A list that
    // outgrows the buffer is cut short but stays terminated.
    strncat(failed, name, sizeof(failed) - strlen(failed) - 1);
    ok = false;
  }
};

/* Feature strings: the banner first, then one string a feature, ended by
   an empty string. */
char const *version_strings(Handover::Kip const *kip)
{
  // The offset is stored in units of 16 bytes: a value of 0x10 means 0x100 bytes after the KIP.
  return reinterpret_cast<char const *>(kip) + kip->offset_version_strings * 16;
}

void report_kip(Handover::Kip const *kip)
{
  printf("KERNEL kip addr=0x%08lx magic=0x%08lx version=0x%08lx "
         "offset_version_strings=0x%02x mem_info=0x%08lx\n",
         (unsigned long)addr(kip), (unsigned long)kip->magic,
         (unsigned long)kip->version, kip->offset_version_strings,
         (unsigned long)kip->mem_info);
  printf("KERNEL kip user_ptr=0x%08lx pivot0_eip=0x%08lx pivot0_esp=0x%08lx "
         "root_eip=0x%08lx root_esp=0x%08lx\n",
         (unsigned long)kip->user_ptr, (unsigned long)kip->pivot0_eip,
         (unsigned long)kip->pivot0_esp, (unsigned long)kip->root_eip,
         (unsigned long)kip->root_esp);

  fputs("KERNEL platform name=", stdout);
  Demo::print_quoted(kip->platform_name, sizeof(kip->platform_name));
  printf(" is_mp=%lu\n", (unsigned long)kip->is_mp);

  Handover::Cpuinfo const &c = kip->cpuinfo;
  printf("KERNEL cpuinfo MIDR=0x%08lx CTR=0x%08lx TCMTR=0x%08lx TLBTR=0x%08lx "
         "MPIDR=0x%08lx REVIDR=0x%08lx\n",
         (unsigned long)c.MIDR, (unsigned long)c.CTR, (unsigned long)c.TCMTR,
         (unsigned long)c.TLBTR, (unsigned long)c.MPIDR, (unsigned long)c.REVIDR);
  printf("KERNEL cpuinfo ID_PFR0=0x%08lx ID_PFR1=0x%08lx ID_DFR0=0x%08lx "
         "ID_AFR0=0x%08lx\n",
         (unsigned long)c.ID_PFR[0], (unsigned long)c.ID_PFR[1],
         (unsigned long)c.ID_DFR0, (unsigned long)c.ID_AFR0);
  printf("KERNEL cpuinfo ID_MMFR0=0x%08lx ID_MMFR1=0x%08lx ID_MMFR2=0x%08lx "
         "ID_MMFR3=0x%08lx\n",
         (unsigned long)c.ID_MMFR[0], (unsigned long)c.ID_MMFR[1],
         (unsigned long)c.ID_MMFR[2], (unsigned long)c.ID_MMFR[3]);
  printf("KERNEL cpuinfo ID_ISAR0=0x%08lx ID_ISAR1=0x%08lx ID_ISAR2=0x%08lx "
         "ID_ISAR3=0x%08lx ID_ISAR4=0x%08lx ID_ISAR5=0x%08lx\n",
         (unsigned long)c.ID_ISAR[0], (unsigned long)c.ID_ISAR[1],
         (unsigned long)c.ID_ISAR[2], (unsigned long)c.ID_ISAR[3],
         (unsigned long)c.ID_ISAR[4], (unsigned long)c.ID_ISAR[5]);

  // From here on s steps through strings packed back to back; the first one is the banner and is
  // not counted as a feature.
  char const *s = version_strings(kip);
  fputs("KERNEL banner ", stdout);
  Demo::print_quoted(s);
  putchar('\n');
  unsigned n = 0;
  // strlen(s) + 1 steps over a string and its zero. After the banner, "a", "bc" and an empty
  // string give features 0 and 1 with lengths 1 and 2, and a count of 2. The walk has no other
  // bound than the empty string.
  for (s += strlen(s) + 1; *s; s += strlen(s) + 1, ++n)
    {
      printf("KERNEL feature %u ", n);
      Demo::print_quoted(s);
      printf(" length=%u\n", (unsigned)strlen(s));
    }
  printf("KERNEL features count=%u\n", n);
}

void report_descriptors(Descriptors const &md)
{
  printf("KERNEL memdesc count=%u slots=%u\n", md.count, md.slots);
  for (unsigned i = 0; i < md.count; ++i)
    {
      Mem_desc const &m = md.d[i];
      // Null for a type without a name; the number is printed in its place, so an unknown type
      // still shows up in the report.
      char const *name = Handover::mem_type_name(m.type());
      printf("KERNEL memdesc %u type=", i);
      if (name)
        fputs(name, stdout);
      else
        printf("%u", (unsigned)m.type());
      printf(" sub=%lu start=0x%08lx end=0x%08lx\n", (unsigned long)m.sub_type(),
             (unsigned long)m.start(), (unsigned long)m.end());
    }
}

void report_kopts(Handover::Kopts const *o)
{
  printf("KERNEL kopts addr=0x%08lx magic=0x%08lx version=%lu flags=0x%08lx "
         "kmemsize=%lu tbuf_entries=%lu out_buf=%lu\n",
         (unsigned long)addr(o), (unsigned long)o->magic, (unsigned long)o->version,
         (unsigned long)o->flags, (unsigned long)o->kmemsize,
         (unsigned long)o->tbuf_entries, (unsigned long)o->out_buf);
  Handover::Kopts_uart const &u = o->uart;
  printf("KERNEL kopts uart variant=%u base_baud=%lu baud=%lu irqno=%u "
         "reg_shift=%u access_type=%u base_address=0x%016llx\n",
         u.variant, (unsigned long)u.base_baud, (unsigned long)u.baud,
         (unsigned)u.irqno, u.reg_shift, u.access_type,
         (unsigned long long)u.base_address);
  printf("KERNEL kopts core_spin_addr=0x%016llx\n",
         (unsigned long long)o->core_spin_addr);
  fputs("KERNEL kopts kdsh_cmd=", stdout);
  Demo::print_quoted(o->kdsh_cmd, sizeof(o->kdsh_cmd));
  putchar('\n');
}

void report_mbi(Handover::Mbi const *mbi)
{
  printf("KERNEL mbi addr=0x%08lx flags=0x%llx cmdline=0x%llx mods_addr=0x%llx "
         "mods_count=%lu vbe_ctrl_info=0x%llx vbe_mode_info=0x%llx\n",
         (unsigned long)addr(mbi), (unsigned long long)mbi->flags,
         (unsigned long long)mbi->cmdline, (unsigned long long)mbi->mods_addr,
         (unsigned long)mbi->mods_count, (unsigned long long)mbi->vbe_ctrl_info,
         (unsigned long long)mbi->vbe_mode_info);

  auto const *mods = ptr<Handover::Mbi_module const>(mbi->mods_addr);
  // The cap limits the walk when the count is nonsense; the line above has already printed the
  // count as it was handed over. fdt_of uses the same limit.
  for (unsigned i = 0; i < mbi->mods_count && i < 256; ++i)
    {
      Handover::Mbi_module const &m = mods[i];
      printf("KERNEL module %u kind=%llu start=0x%08llx end=0x%08llx size=%llu cmdline=",
             i, (unsigned long long)m.flags, (unsigned long long)m.mod_start,
             (unsigned long long)m.mod_end,
             (unsigned long long)(m.mod_end - m.mod_start));
      Demo::print_cmdline(m.cmdline);
      putchar('\n');
    }

  // The flag decides whether the two VBE addresses mean anything, so neither is followed before
  // this test.
  if (!(mbi->flags & Handover::Mbi_flag_vbe))
    {
      printf("KERNEL vbe none\n");
      return;
    }
  auto const *c = ptr<Handover::Vbe_ctrl const>(mbi->vbe_ctrl_info);
  auto const *v = ptr<Handover::Vbe_mode const>(mbi->vbe_mode_info);
  printf("KERNEL vbe ctrl total_memory=%lu\n", (unsigned long)c->total_memory);
  printf("KERNEL vbe mode phys_base=0x%08lx x_resolution=%lu y_resolution=%lu "
         "bytes_per_scanline=%lu bits_per_pixel=%lu\n",
         (unsigned long)v->phys_base, (unsigned long)v->x_resolution,
         (unsigned long)v->y_resolution, (unsigned long)v->bytes_per_scanline,
         (unsigned long)v->bits_per_pixel);
  printf("KERNEL vbe mode red_mask_size=%lu red_field_position=%lu "
         "green_mask_size=%lu green_field_position=%lu "
         "blue_mask_size=%lu blue_field_position=%lu\n",
         (unsigned long)v->red_mask_size, (unsigned long)v->red_field_position,
         (unsigned long)v->green_mask_size, (unsigned long)v->green_field_position,
         (unsigned long)v->blue_mask_size, (unsigned long)v->blue_field_position);
}

/// The loader's internal device-tree module, or null.
void const *fdt_of(Handover::Mbi const *mbi)
{
  auto const *mods = ptr<Handover::Mbi_module const>(mbi->mods_addr);
  // The tree is recognised by its command line alone, whatever its kind. Modules without a command
  // line are skipped before strcmp could read through a null pointer, and the first match wins.
  for (unsigned i = 0; i < mbi->mods_count && i < 256; ++i)
    if (mods[i].cmdline && !strcmp(ptr<char const>(mods[i].cmdline), ".fdt"))
      return ptr<void const>(mods[i].mod_start);
  return nullptr;
}

// Every check runs whatever the earlier ones found, and each name gets exactly one line: ok, or
// its first failure. That keeps a name from appearing twice in the list of failures.
void check_all(Handover::Kip const *kip, Descriptors const &md,
               Handover::Kopts const *o,
               Handover::Mbi const *mbi, Checks &ck)
{
  /* KIP: still the page this image carries. */
  if (kip->magic != Handover::Kip_magic
      || (kip->version & Handover::Kip_version_mask) != Handover::Kip_version_corvax)
    ck.fail("kip", "magic=0x%08lx version=0x%08lx", kip->magic, kip->version);
  else
    ck.pass("kip");

  /* cpuinfo: the loader copied this CPU's identification registers. */
  Handover::Cpuinfo const &c = kip->cpuinfo;
  // The values are compared with the registers of the CPU running this code. MPIDR differs from
  // core to core, so the check expects the kernel to run on the core whose registers the loader
  // copied. Only the first mismatch is reported.
  if (c.MIDR != Demo::midr())
    ck.fail("cpuinfo", "MIDR kip=0x%08lx cpu=0x%08lx", c.MIDR, Demo::midr());
  else if (c.MPIDR != Demo::mpidr())
    ck.fail("cpuinfo", "MPIDR kip=0x%08lx cpu=0x%08lx", c.MPIDR, Demo::mpidr());
  else if (c.CTR != Demo::ctr())
    ck.fail("cpuinfo", "CTR kip=0x%08lx cpu=0x%08lx", c.CTR, Demo::ctr());
  else
    ck.pass("cpuinfo");

  /* Descriptor array: the loader must not have filled every slot (that
     cannot be told apart from running out of room). */
  if (md.count >= md.slots)
    ck.fail("memdesc-room", "count=%u slots=%u", md.count, md.slots);
  else
    ck.pass("memdesc-room");

  /* RAM is the Conventional descriptors: at least one, none overlapping. */
  {
    // Counts the Conventional descriptors so that a map without RAM fails: with none there is no
    // pair to overlap, and the loop alone would find nothing wrong.
    unsigned n = 0;
    bool bad = false;
    for (unsigned i = 0; i < md.count && !bad; ++i)
      {
        if (md.d[i].type() != Mem_desc::Conventional)
          continue;
        ++n;
        // Starting at i + 1 compares each pair once. Two inclusive ranges overlap when each starts
        // no later than the other ends: [0x1000,0x1fff] and [0x2000,0x2fff] merely touch and pass,
        // while a second start of 0x1fff would fail.
        for (unsigned j = i + 1; j < md.count; ++j)
          if (md.d[j].type() == Mem_desc::Conventional
              && md.d[j].start() <= md.d[i].end() && md.d[i].start() <= md.d[j].end())
            {
              ck.fail("ram", "descriptors %u and %u overlap", i, j);
              bad = true;
              break;
            }
      }
    if (!bad && !n)
      ck.fail("ram", "no Conventional descriptor");
    else if (!bad)
      ck.pass("ram");
  }

  /* Boot-loader memory is RAM. */
  {
    bool bad = false;
    // The union of the Conventional descriptors counts, so a Bootloader range may stretch across
    // two RAM descriptors that adjoin.
    for (unsigned i = 0; i < md.count; ++i)
      if (md.d[i].type() == Mem_desc::Bootloader
          && !md.covers(md.d[i].start(), md.d[i].end(), Mem_desc::Conventional))
        {
          ck.fail("bootloader-in-ram", "descriptor %u [0x%08lx,0x%08lx] outside RAM",
                  i, md.d[i].start(), md.d[i].end());
          bad = true;
          break;
        }
    if (!bad)
      ck.pass("bootloader-in-ram");
  }

  /* The kernel's own segments are Reserved. */
  {
    // The bounds are linker symbols, of which only the addresses matter. b is the first byte and e
    // the one after the last.
    struct Seg { char const *name; char *b, *e; } const segs[] = {
      { "kip", __kip_start, __kip_end },
      { "kopts", __kopts_start, __kopts_end },
      { "text", __text_start, __text_end },
      { "data", __data_start, __data_end },
    };
    bool bad = false;
    // Empty segments are skipped, since e - 1 would lie below b. A segment from 0x1000 to 0x3000
    // is looked up as 0x1000 to 0x2fff, because descriptor ends are inclusive.
    for (Seg const &s : segs)
      if (s.e > s.b && !md.covers(addr(s.b), addr(s.e) - 1, Mem_desc::Reserved))
        {
          ck.fail("kernel-reserved", "segment %s [0x%08lx,0x%08lx] not Reserved",
                  s.name, (unsigned long)addr(s.b), (unsigned long)addr(s.e) - 1);
          bad = true;
          break;
        }
    if (!bad)
      ck.pass("kernel-reserved");
  }

  /* pivot0 runs from Dedicated memory, the root task from boot-loader memory. */
  if (kip->pivot0_eip
      && !md.covers(kip->pivot0_eip & ~1u, kip->pivot0_eip & ~1u, Mem_desc::Dedicated))
    ck.fail("pivot0-dedicated", "pivot0_eip=0x%08lx not in Dedicated memory", kip->pivot0_eip);
  else
    ck.pass("pivot0-dedicated");
  // As for pivot0 above, bit 0 of an entry address only selects Thumb state and is masked off:
  // 0x8001 is looked up as 0x8000. Just that one address is tested, not the whole image. An entry
  // of zero means there is no image to start, which passes.
  if (kip->root_eip
      && !md.covers(kip->root_eip & ~1u, kip->root_eip & ~1u, Mem_desc::Bootloader))
    ck.fail("roottask-bootloader", "root_eip=0x%08lx not in Bootloader memory", kip->root_eip);
  else
    ck.pass("roottask-bootloader");

  /* The record: header, entries and command lines in boot-loader memory. */
  {
    // First the entries must directly follow the header, which lets the next test treat both as
    // one range of sizeof(Mbi) + n * sizeof(Mbi_module) bytes starting at a.
    uint32_t const a = addr(mbi);
    uint32_t const n = mbi->mods_count;
    auto const *mods = ptr<Handover::Mbi_module const>(mbi->mods_addr);
    if (mbi->mods_addr != a + sizeof(Handover::Mbi))
      ck.fail("mbi-in-bootloader", "mods_addr=0x%08lx, record at 0x%08lx",
              (unsigned long)mbi->mods_addr, a);
    else if (!md.covers(a, a + sizeof(Handover::Mbi) + n * sizeof(Handover::Mbi_module) - 1,
                        Mem_desc::Bootloader))
      ck.fail("mbi-in-bootloader", "record [0x%08lx,+%lu entries] not Bootloader", a, n);
    else
      {
        // Reached only once the entries are known to lie in Bootloader memory; the command lines
        // they point to can be anywhere and are looked up one by one.
        bool bad = false;
        for (unsigned i = 0; i < n && !bad; ++i)
          if (mods[i].cmdline)
            {
              uint32_t s = mods[i].cmdline;
              // The address of the terminating zero, so the inclusive range takes it in: "ab" at
              // 0x1000 is looked up as 0x1000 to 0x1002.
              uint32_t e = s + strlen(ptr<char const>(s));
              if (!md.covers(s, e, Mem_desc::Bootloader))
                {
                  ck.fail("mbi-in-bootloader", "command line of module %u at 0x%08lx not Bootloader",
                          i, s);
                  bad = true;
                }
            }
        if (!bad)
          ck.pass("mbi-in-bootloader");
      }

    /* The kernel's module comes first: its command line is the kernel's. */
    if (n < 1 || (mods[0].flags & 7) != 1)
      ck.fail("mbi-kernel-first", "mods_count=%lu first kind=%lu", n,
              n ? (unsigned long)mods[0].flags : 0);
    else
      ck.pass("mbi-kernel-first");

    /* Plain modules were moved into the packed block: boot-loader memory. */
    bool bad = false;
    for (unsigned i = 0; i < n && !bad; ++i)
      {
        // The low three bits of flags hold the kind, and only kind 0 is tested here. A module
        // without bytes has no last byte to look up, so it is passed over as well.
        Handover::Mbi_module const &m = mods[i];
        if ((m.flags & 7) != 0 || m.mod_end <= m.mod_start)
          continue;
        // The device tree is exempt from the placement rule. It has to be singled out by its
        // command line, as its kind is not what identifies it.
        if (m.cmdline && !strcmp(ptr<char const>(m.cmdline), ".fdt"))
          continue;
        // mod_end is exclusive and descriptor ends are inclusive, hence the 1; the message shows
        // the half-open form.
        if (!md.covers(m.mod_start, m.mod_end - 1, Mem_desc::Bootloader))
          {
            ck.fail("modules-bootloader", "module %u [0x%08lx,0x%08lx) not Bootloader",
                    i, (unsigned long)m.mod_start, (unsigned long)m.mod_end);
            bad = true;
          }
      }
    if (!bad)
      ck.pass("modules-bootloader");
  }

  /* Options page: ours, describing the console the tree names (read here
     on our own), or the board's where the tree names none this kernel
     drives. */
  Demo::Fdt_console want{ Demo_uart_variant, Demo_uart_shift, Demo_uart_base };
  // want already holds the board's values, so they stand if this call leaves it alone. The pointer
  // to the tree is null when no module carries one.
  Demo::fdt_console(fdt_of(mbi), &want);
  // Magic and version come first, because the UART fields can only be judged in a page that has
  // the expected layout.
  if (o->magic != Handover::Kopts_magic || o->version != Handover::Kopts_version)
    ck.fail("kopts", "magic=0x%08lx version=%lu", o->magic, o->version);
  else if (o->uart.access_type != Handover::Uart_access_mmio
           || o->uart.base_address != want.base
           || o->uart.variant != want.variant || o->uart.reg_shift != want.shift)
    ck.fail("kopts", "uart variant=%u reg_shift=%u access_type=%u base_address=0x%08lx",
            (unsigned)o->uart.variant, (unsigned)o->uart.reg_shift,
            (unsigned)o->uart.access_type, (unsigned long)o->uart.base_address);
  else
    ck.pass("kopts");
}

[[noreturn]] void no_handover(Handover::Kip const *kip, uint32_t entry_r2)
{
  // Both values are printed because either can lead here: a wrong magic, or a good one with no
  // record address.
  printf("KERNEL handover none magic=0x%08lx user_ptr=0x%08lx\n",
         (unsigned long)kip->magic, (unsigned long)kip->user_ptr);

  /* A boot firmware may have left a device tree in r2; QEMU puts one at
     the start of RAM. Only addresses inside the RAM every machine has are
     read. */
  void const *fdt = nullptr;
  // The order of the tests matters: r2 may hold anything, and fdt_check_header reads memory, so
  // range and alignment are settled first. With RAM at 0x40000000, 0x48000000 is rejected as the
  // first address past the 128 MiB, and 0x44000004 for not being a multiple of 8.
  if (entry_r2 >= Ram_base && entry_r2 < Ram_base + Ram_min_size && !(entry_r2 & 7)
      && fdt_check_header(ptr<void const>(entry_r2)) == 0)
    fdt = ptr<void const>(entry_r2);
  else if (fdt_check_header(ptr<void const>(Ram_base)) == 0)
    fdt = ptr<void const>(Ram_base);
  // fdt is still null if neither place holds a valid header; psci_conduit then has to choose
  // without a tree.
  Demo::power_off("KERNEL", Demo::psci_conduit(fdt));
}

}

extern "C" [[noreturn]]
void kernel_main(uint32_t cnt_lo, uint32_t cnt_hi, uint32_t entry_cpsr,
                 uint32_t entry_r2)
{
  // The cast has to come before the shift, since shifting a 32-bit value by 32 is undefined.
  // Halves of 1 and 2 give 0x100000002.
  uint64_t const cnt = (uint64_t)cnt_hi << 32 | cnt_lo;

  /* The console the loader described (it printed there), else the
     board's. */
  Handover::Kopts const *const o = &kernel_options;
  // The flag is tested besides the magic because an options page can be valid without describing a
  // UART. The record has to be selected before demo_console_init, which comes before the first
  // output.
  if (o->magic == Handover::Kopts_magic && (o->flags & Handover::F_uart_base))
    demo_console_use_record(&o->uart);
  demo_console_init();

  /* The counter's frequency: "instructions" assumes virt's 62.5 MHz (one
     tick per 16 instructions under -icount shift=0); other boards' counters
     run at other rates, the benchmark takes ticks * 10^9 / cntfrq. */
  uint32_t cntfrq = Timer_hz;
  // The Cortex-A9 has no generic timer, and reading CNTFRQ there would raise an undefined
  // instruction exception. So the register is read only when no Timer_base is set; otherwise the
  // rate from the build stands.
  if (!Timer_base)
    asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r" (cntfrq));
  // Multiplying first keeps the precision: 625 ticks at 62500000 Hz give 10000, the same as 625 *
  // 16. A rate of zero takes that second form, which avoids a division by zero.
  uint64_t const instructions = cntfrq ? cnt * 1000000000u / cntfrq : cnt * 16;
  printf("KERNEL entry cntpct=%llu instructions=%llu\n",
         (unsigned long long)cnt, (unsigned long long)instructions);
  printf("KERNEL timer cntfrq=%lu source=%s\n", (unsigned long)cntfrq,
         Timer_base ? "a9-global" : "generic");
  printf("KERNEL cpu mode=%s cpsr=0x%08lx\n", Demo::mode_name(entry_cpsr),
         (unsigned long)entry_cpsr);
  /* The vector bases as the loader leaves them: as the firmware set them. */
  if ((entry_cpsr & 0x1f) == Demo::Mode_hyp)
    printf("KERNEL vectors vbar=0x%08lx hvbar=0x%08lx\n", (unsigned long)Demo::vbar(),
           (unsigned long)Demo::hvbar());
  else
    printf("KERNEL vectors vbar=0x%08lx\n", (unsigned long)Demo::vbar());

  Handover::Kip *const kip = &kip_page.kip;
  // Nothing behind the KIP is read before this test. no_handover does not return, so the code
  // below can rely on the magic and on a record address that is not zero.
  if (kip->magic != Handover::Kip_magic || !kip->user_ptr)
    no_handover(kip, entry_r2);

  auto const *mbi = ptr<Handover::Mbi const>(kip->user_ptr);
  // Must follow the magic test, as the constructor takes the array's place and size straight from
  // mem_info.
  Descriptors md(kip);

  report_kip(kip);
  report_descriptors(md);
  report_kopts(&kernel_options);
  report_mbi(mbi);

  Checks ck;
  check_all(kip, md, &kernel_options, mbi, ck);
  if (ck.ok)
    printf("KERNEL VERDICT: OK\n");
  else
    printf("KERNEL VERDICT: FAIL %s\n", ck.failed);

  // Chosen before pivot0 and the root task run, so the tree is not looked up again after they have
  // had the chance to write to memory.
  Demo::Conduit_choice const conduit = Demo::psci_conduit(fdt_of(mbi));

  if (kip->pivot0_eip)
    {
      printf("KERNEL call pivot0 entry=0x%08lx sp=0x%08lx\n",
             (unsigned long)kip->pivot0_eip, (unsigned long)kip->pivot0_esp);
      // The entry is passed with bit 0 as it stands, unlike the masked address in check_all. The
      // UART record goes along so that pivot0 can print on the console in use here.
      call_on_stack(kip->pivot0_eip, kip->pivot0_esp, addr(kip), kip->user_ptr,
                    addr(&kernel_options.uart));
      printf("KERNEL return pivot0\n");
    }
  else
    printf("KERNEL call pivot0 none\n");

  if (kip->root_eip)
    {
      printf("KERNEL call roottask entry=0x%08lx sp=0x%08lx\n",
             (unsigned long)kip->root_eip, (unsigned long)kip->root_esp);
      // roottask_main ends in its own power_off, so the lines after this call serve a root task
      // that returns.
      call_on_stack(kip->root_eip, kip->root_esp, addr(kip), kip->user_ptr,
                    addr(&kernel_options.uart));
      printf("KERNEL return roottask\n");
    }
  else
    printf("KERNEL call roottask none\n");

  // Reached when there is no root task or it came back; kernel_main has no caller to return to.
  Demo::power_off("KERNEL", conduit);
}
