/**
 * \brief  The summary and the JSON record of a dry run.
 *
 * Both come from one Facts record, gathered after the run: the region
 * lists of the memory manager, and from the boot record: the boot
 * information record (the frame buffer through its VBE block) and, when
 * the kernel was reached, its KIP and options page.
 */
#include "report.h"

#include <primeload/boot_modules.h>
#include <primeload/boot_record.h>
#include <primeload/kip.h>
#include <primeload/koptions.h>
#include <primeload/libc_support.h>
#include <primeload/mbi.h>
#include <primeload/memory.h>
#include <primeload/platform_base.h>
#include <primeload/region.h>
#include <primeload/vbe.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace Dryrun {

namespace {

// Indexed by the numeric value of a region's type in ranges(), which bounds the index with 8; a
// new type needs its label here, in the same place as its value, and that bound raised.
char const *const type_labels[] = { "Gap", "Kern", "Pivot0", "Boot", "Root", "Arch", "Ram", "Info" };

// mem_type_name() can return null for a type it has no name for; the "?" keeps the std::string in
// Desc from being built from a null pointer.
char const *type_name(unsigned t)
{
  char const *n = Kx::Kip::mem_type_name(t);
  return n ? n : "?";
}

// Both bounds are inclusive, so a size is end - begin + 1. The type and name are copies, so a
// Range doesn't depend on the region list it came from.
struct Range { uint64_t begin, end; std::string type; int sub; std::string name; };
// Unlike Range, end is exclusive here: the size is end - start. has_cmdline tells a record without
// a command line (null in the JSON) from one whose command line is empty.
struct Module { uint64_t kind, start, end; std::string cmdline; bool has_cmdline; };
struct Desc { std::string type; unsigned sub; uint32_t start, end; };

// Each have_ flag says whether the fields after it were filled in. Where it is false their zeros
// mean "not known", not an address or size of 0, so the printers test the flag first.
struct Facts
{
  std::vector<Range> ram, regions;
  std::string stop_message;

  bool have_mbi = false;
  uint32_t mbi = 0;
  uint64_t mbi_flags = 0;
  std::vector<Module> modules;

  bool have_fb = false;
  uint32_t fb = 0, fb_width = 0, fb_height = 0, fb_stride = 0;

  bool have_kip = false;
  uint32_t kip = 0, user_ptr = 0, pivot0_eip = 0, pivot0_esp = 0, root_eip = 0, root_esp = 0;
  std::string platform_name;
  std::vector<Desc> descs;

  bool have_kopts = false;
  uint32_t kopts = 0, kopts_flags = 0, kmemsize = 0;
  uint64_t core_spin_addr = 0;
  Kx_kernel_options::Uart uart{};
  std::string kdsh_cmd;
};

// Reads a NUL-terminated string out of simulated memory. Address 0 stands for "no string" and
// gives an empty one without touching memory.
std::string str_at(uint64_t a)
{ return a ? std::string(kx_ptr<char const>(static_cast<uint32_t>(a))) : std::string(); }

// Copies a region list in its own order. A null begin() counts as an empty list, and a type value
// of 8 or more is labelled "?" instead of reading past type_labels.
std::vector<Range> ranges(Region_list const &l)
{
  std::vector<Range> v;
  for (Region const *r = l.begin(); r && r != l.end(); ++r)
    {
      unsigned t = static_cast<unsigned>(r->type());
      v.push_back(Range{ r->begin(), r->end(), t < 8 ? type_labels[t] : "?", r->sub_type(),
                         r->name() ? r->name() : "" });
    }
  return v;
}

// compare() looks at no more of l than the prefix is long, and a shorter line simply compares
// unequal: "DT" does not start with "DT: ". No length check is needed.
bool starts(std::string const &l, char const *p) { return !l.compare(0, strlen(p), p); }

/// A line a boot prints on its way whether it fails or not: progress (two
/// blanks in front), the banner, the region list's printout, warnings.
/// Two indented lines begin a failure: a program that cannot be loaded
/// and a region that cannot be entered.
bool on_the_way(std::string const &l)
{
  // This has to come before the test below, which takes any line with two blanks in front for
  // progress and would hide these two failures.
  if (starts(l, "  => ") || starts(l, "  New region for list "))
    return false;
  // Empty lines count as on the way, so a blank line is never given as the reason for a stop.
  return l.empty() || starts(l, "  ") || l == "Kx Primeloader" || starts(l, "Regions of list ")
         || starts(l, "DT: ") || starts(l, "DT[") || starts(l, "WARNING") || starts(l, "Warning:");
}

/// The failure's first line: the first line before the fatal path's
/// prompt that a boot does not print on its way (the region dumps and
/// hints that may follow it are not the reason); failing that, the last
/// line with text.
std::string stop_message(std::string const &console)
{
  // last holds the latest finished line with text, cur the line being put together. For a console
  // of "Kx Primeloader", then "  Loading", both lines are on the way, so the result is the
  // fallback "  Loading".
  std::string last, cur;
  for (char c : console)
    if (c == '\n')
      {
        // The prompt ends the search before its own line is judged, so neither it nor anything
        // printed after it can become the reason.
        if (cur.find("Key press reboots...") != std::string::npos)
          break;
        if (!on_the_way(cur))
          return cur;
        if (!cur.empty())
          last = cur;
        cur.clear();
      }
    else if (c != '\r')
      cur += c;
  return last;
}

// Copies what the report needs from the KIP and the options page. r.kip and r.kopts must be valid
// nonzero simulated addresses; gather() checks for that and for the kernel having been reached
// before it calls this.
void find_kernel_pages(Facts &f, Result const &r)
{
  auto const *kip = kx_ptr<kx_kernel_info_t const>(r.kip);
  auto const *lko = kx_ptr<Kx_kernel_options::Options const>(r.kopts);

  f.have_kip = true;
  f.kip = kx_addr(kip);
  f.user_ptr = kip->user_ptr;
  f.pivot0_eip = kip->pivot0_eip;
  f.pivot0_esp = kip->pivot0_esp;
  f.root_eip = kip->root_eip;
  f.root_esp = kip->root_esp;
  // The name is a fixed-size field that may be filled to its last byte, with no NUL; strnlen keeps
  // the copy inside it.
  f.platform_name.assign(kip->platform_info.name,
                         strnlen(kip->platform_info.name, sizeof(kip->platform_info.name)));
  // mem_desc_offset() is added to a char pointer because it counts bytes; added to kip itself it
  // would be scaled by the size of the whole structure.
  auto const *md = reinterpret_cast<Kx::Kip::Mem_desc const *>(
    reinterpret_cast<char const *>(kip) + Kx::Kip::mem_desc_offset(kip));
  // The list ends at the first descriptor whose two words are both zero, or at the slot count
  // where the array is full. Descriptors after a zero one are not reported.
  for (unsigned i = 0; i < Kx::Kip::mem_desc_slots(kip) && (md[i]._l || md[i]._h); ++i)
    f.descs.push_back(Desc{ type_name(md[i].type()), md[i].sub_type(), md[i].start(),
                            md[i].end() });

  f.have_kopts = true;
  f.kopts = kx_addr(lko);
  f.kopts_flags = lko->flags;
  f.kmemsize = lko->kmemsize;
  f.core_spin_addr = lko->core_spin_addr;
  memcpy(&f.uart, &lko->uart, sizeof(f.uart));
  f.kdsh_cmd.assign(lko->kdsh_cmd, strnlen(lko->kdsh_cmd, sizeof(lko->kdsh_cmd)));
}

// Each of the three writers calls this anew. It only reads, from the loader's globals (ram,
// regions, boot_record) and from simulated memory, so both must still be as the run left them when
// a report is written.
Facts gather(Result const &r)
{
  Facts f;
  f.ram = ranges(ram);
  f.regions = ranges(regions);
  // In the order the loader's dump prints them: by begin, larger first.
  std::stable_sort(f.regions.begin(), f.regions.end(), [](Range const &a, Range const &b) {
    // At equal begins the larger region comes first, so an enclosing region precedes what lies in
    // it: [1000, 1fff] before [1000, 10ff]. write_map() also needs the order by begin to find the
    // free RAM between regions.
    return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
  });
  // For the other outcomes the message stays empty. A hung run's message reaches only the JSON,
  // since the summary has a fixed sentence for it.
  if (r.outcome == Outcome::Stopped || r.outcome == Outcome::Hung)
    f.stop_message = stop_message(r.console);

  if (boot_record.mbi)
    {
      f.have_mbi = true;
      f.mbi = kx_addr(boot_record.mbi);
    }
  if (f.have_mbi)
    {
      auto const *mbi = kx_ptr<kxutil_kxmod_info const>(f.mbi);
      f.mbi_flags = mbi->flags;
      // The loop stops at 256 entries whatever the record's count says, so a bad count cannot send
      // it far through memory. Skipped entries leave no gap: an index into f.modules can be lower
      // than the entry's index in the record.
      auto const *e = kx_ptr<kxutil_kxmod_mod const>(static_cast<uint32_t>(mbi->mods_addr));
      // Entries are filled after the modules moved: a stop before that
      // leaves them cleared.
      for (unsigned i = 0; i < mbi->mods_count && i < 256; ++i)
        if (e[i].mod_start || e[i].mod_end)
          f.modules.push_back(Module{ e[i].flags, e[i].mod_start, e[i].mod_end,
                                    str_at(e[i].cmdline), e[i].cmdline != 0 });
      // The mode block's address is used only when the flag says the record has one; without the
      // flag the frame buffer counts as absent.
      if (mbi->flags & Kxmod_info_flag_vbe)
        {
          auto const *v = kx_ptr<kxutil_mb_vbe_mode_t const>(
            static_cast<uint32_t>(mbi->vbe_mode_info));
          f.have_fb = true;
          f.fb = v->phys_base;
          f.fb_width = v->x_resolution;
          f.fb_height = v->y_resolution;
          f.fb_stride = v->bytes_per_scanline;
        }
    }

  // Both pages are taken or neither, so have_kip and have_kopts are always equal. write_json()
  // relies on this when it writes the kernel options under have_kip alone.
  if (r.outcome == Outcome::Kernel && r.kip && r.kopts)
    find_kernel_pages(f, r);
  return f;
}

// These words are the JSON's "outcome" values, so changing one changes what readers of the record
// see. The switch has no default, which lets a compiler warn when a new outcome lacks its case.
char const *outcome_name(Outcome o)
{
  switch (o)
    {
    case Outcome::Kernel: return "kernel";
    case Outcome::Stopped: return "stopped";
    case Outcome::Hung: return "hung";
    case Outcome::Unmodelled_console: return "unmodelled_console";
    case Outcome::Entry_fault: return "entry_fault";
    }
  return "?";
}

// The low five bits of the CPSR are the processor mode; the mask drops the interrupt masks and
// flags above them. 0x1d3 gives 0x13, svc; 0x1da gives 0x1a, hyp.
char const *mode_name(uint32_t cpsr)
{
  switch (cpsr & 0x1f)
    {
    case 0x13: return "svc";
    case 0x1a: return "hyp";
    default: return "other";
    }
}

// Drops one leading dot, for the summary and the map. The JSON keeps the name as the loader stored
// it, so the two can differ by that dot.
std::string printable_name(std::string const &n)
{ return !n.empty() && n[0] == '.' ? n.substr(1) : n; }

// Returns the string with its quotes, all in ASCII. Bytes from 0x7f up are escaped one by one, so
// a two-byte UTF-8 character comes out as two escapes. The loop variable is unsigned so that %04x
// never sees a sign-extended value, which would not fit b.
std::string json_str(std::string const &s)
{
  std::string o = "\"";
  for (unsigned char c : s)
    {
      if (c == '"' || c == '\\')
        o += '\\', o += static_cast<char>(c);
      else if (c < 0x20 || c >= 0x7f)
        {
          char b[8];
          snprintf(b, sizeof(b), "\\u%04x", c);
          o += b;
        }
      else
        o += static_cast<char>(c);
    }
  return o + "\"";
}

}

// Also written into the JSON, so the record and the process agree. Stopped, Hung and Entry_fault
// all give 1; status 2 never comes from here, as bad inputs and a spent budget end the program
// elsewhere.
int exit_status(Result const &r)
{
  switch (r.outcome)
    {
    case Outcome::Kernel: return 0;
    case Outcome::Unmodelled_console: return 3;
    default: return 1;
    }
}

void print_summary(FILE *o, Inputs const &in, Placement const &p, Result const &r)
{
  Facts const f = gather(r);
  // This is the RAM the loader found, not the size asked for in Inputs. The bounds are inclusive,
  // hence the + 1: [60000000, 6fffffff] adds 0x10000000, shown as 256 MiB. Sizes are rounded down
  // to whole MiB.
  uint64_t found = 0;
  for (Range const &g : f.ram)
    found += g.end - g.begin + 1;
  std::string const ram_text = found ? std::to_string(found >> 20) + " MiB RAM" : "no RAM";
  fprintf(o, "\n==== primeload-dryrun: %s on %s, %s, entered in %s mode ====\n",
          in.image.c_str(), in.board->name, ram_text.c_str(), in.hyp ? "HYP" : "SVC");
  // r2 holds the tree's address when the C++ code starts; where it is 0 the place the firmware
  // chose is shown instead. write_json() makes the same choice for "tree".
  fprintf(o, "Loaded at %08x (%s), runs at %08x; device tree at %08x%s\n", p.load,
          in.elf ? "ELF segments" : "raw image", p.link, p.regs[2] ? p.regs[2] : p.tree_at_load,
          p.moved_tree ? " (moved by the entry code)" : "");
  switch (r.outcome)
    {
    case Outcome::Kernel:
      fprintf(o, "Result: the kernel is entered at %08x in %s mode\n", r.entry,
              mode_name(r.cpsr));
      break;
    case Outcome::Stopped:
      fprintf(o, "Result: the boot stops: %s\n", f.stop_message.c_str());
      break;
    case Outcome::Hung:
      fprintf(o, "Result: no platform takes this machine: the loader waits for good, silently\n");
      break;
    case Outcome::Entry_fault:
      fprintf(o, "Result: the entry code stops with a data abort reading %08x: its machine"
              " check's walk of the tree at %08x leads outside RAM\n", p.fault_address,
              p.regs[2]);
      break;
    case Outcome::Unmodelled_console:
      fprintf(o, "Result: not run: the loader's console, %s at %llx, is a device the dry run"
              " has no model for\n", r.console_device.c_str(),
              static_cast<unsigned long long>(r.console_base));
      break;
    }

  fprintf(o, "\nRAM:\n");
  for (Range const &g : f.ram)
    fprintf(o, "  [%9llx, %9llx] {%9llx}\n", static_cast<unsigned long long>(g.begin),
            static_cast<unsigned long long>(g.end),
            static_cast<unsigned long long>(g.end - g.begin + 1));
  fprintf(o, "Used regions:\n");
  for (Range const &g : f.regions)
    fprintf(o, "  [%9llx, %9llx] {%9llx} %-6s %2d %s\n", static_cast<unsigned long long>(g.begin),
            static_cast<unsigned long long>(g.end),
            static_cast<unsigned long long>(g.end - g.begin + 1), g.type.c_str(), g.sub,
            printable_name(g.name).c_str());

  if (f.have_kip)
    {
      fprintf(o, "\nKernel info page at %08x (platform \"%s\"), %zu memory descriptors:\n",
              f.kip, f.platform_name.c_str(), f.descs.size());
      for (Desc const &d : f.descs)
        fprintf(o, "  %08x-%08x %-12s sub %u\n", d.start, d.end, d.type.c_str(), d.sub);
    }
  if (f.have_kopts)
    {
      fprintf(o, "\nKernel options page at %08x: flags %08x, kmemsize %u, spin address %016llx\n",
              f.kopts, f.kopts_flags, f.kmemsize,
              static_cast<unsigned long long>(f.core_spin_addr));
      fprintf(o, "  UART: variant %u, base %016llx, access type %u, reg shift %u, irq %u,"
              " %u baud from %u Hz\n", f.uart.variant,
              static_cast<unsigned long long>(f.uart.base_address), f.uart.access_type,
              f.uart.reg_shift, static_cast<unsigned>(f.uart.irqno),
              static_cast<unsigned>(f.uart.baud), static_cast<unsigned>(f.uart.base_baud));
      if (!f.kdsh_cmd.empty())
        fprintf(o, "  kdsh command: \"%s\"\n", f.kdsh_cmd.c_str());
    }
  if (f.have_mbi)
    {
      fprintf(o, "\nBoot information record at %08x, %zu modules%s\n", f.mbi, f.modules.size(),
              f.modules.empty() ? " (not filled in yet)" : ":");
      // The number shown is the position among the filled entries. The bracket is open on the
      // right because a module's end is exclusive, unlike the ends in the RAM and region lists
      // above.
      for (size_t i = 0; i < f.modules.size(); ++i)
        {
          Module const &m = f.modules[i];
          fprintf(o, "  %2zu kind %llu [%08llx, %08llx) %8llu bytes  %s\n", i,
                  static_cast<unsigned long long>(m.kind),
                  static_cast<unsigned long long>(m.start),
                  static_cast<unsigned long long>(m.end),
                  static_cast<unsigned long long>(m.end - m.start), m.cmdline.c_str());
        }
      // The first filled entry is taken for the kernel's, whatever program it is; main() warns
      // separately when the image's record order makes that untrue.
      if (!f.modules.empty())
        fprintf(o, "Kernel command line: \"%s\"\n", f.modules[0].cmdline.c_str());
    }
  // "none" is printed only when a boot information record exists and has no VBE block. Without a
  // record nothing is known, and the line is left out.
  if (f.have_fb)
    fprintf(o, "Frame buffer: %ux%u at %08x, %u bytes a line\n", f.fb_width, f.fb_height, f.fb,
            f.fb_stride);
  else if (f.have_mbi)
    fprintf(o, "Frame buffer: none\n");

  if (f.have_kip)
    {
      fprintf(o, "\nPrograms:\n");
      fprintf(o, "  kernel    entry %08x (no stack from the loader)\n", r.entry);
      fprintf(o, "  pivot0    entry %08x stack %08x\n", f.pivot0_eip, f.pivot0_esp);
      fprintf(o, "  root task entry %08x stack %08x\n", f.root_eip, f.root_esp);
      fprintf(o, "CPU mode for the kernel: %s (CPSR %08x)\n", mode_name(r.cpsr), r.cpsr);
    }
}

// Every key is written whatever the outcome, with null where there is nothing to report, so a
// reader can count on the same set. Each section ends with its own comma, and "console" closes the
// object without one; a new section belongs before it.
void write_json(FILE *o, Inputs const &in, Placement const &p, Result const &r)
{
  Facts const f = gather(r);
  // Gives the value as a quoted string, since JSON has no hexadecimal numbers: 4096 becomes
  // "0x1000", quotes included. The longest result, with 16 digits, takes 21 bytes with its NUL.
  // The returned temporaries live until the fprintf they are passed to has finished.
  auto hex = [](uint64_t v) {
    char b[24];
    snprintf(b, sizeof(b), "\"0x%llx\"", static_cast<unsigned long long>(v));
    return std::string(b);
  };

  fprintf(o, "{\n  \"image\": %s,\n  \"tree\": %s,\n  \"board\": %s,\n",
          json_str(in.image).c_str(), json_str(in.tree).c_str(), json_str(in.board->name).c_str());
  // ram_size is what the simulated machine was given; what the loader made of it is in the "ram"
  // list.
  fprintf(o, "  \"ram_size\": %llu,\n  \"entry_mode\": \"%s\",\n  \"format\": \"%s\",\n",
          static_cast<unsigned long long>(in.ram_size), in.hyp ? "hyp" : "svc",
          in.elf ? "elf" : "raw");
  fprintf(o, "  \"outcome\": \"%s\",\n  \"exit_status\": %d,\n", outcome_name(r.outcome),
          exit_status(r));
  // null means the kernel was entered. The string is empty for an entry fault and an unmodelled
  // console, which "outcome" tells apart.
  fprintf(o, "  \"stop_message\": %s,\n",
          r.outcome == Outcome::Kernel ? "null" : json_str(f.stop_message).c_str());
  // Indexed by the value of Entry_check, so the order must stay that of its enumerators: Passed,
  // Wrong_board, Fault.
  static char const *const checks[] = { "passed", "wrong_board", "fault" };
  fprintf(o, "  \"load\": {\"address\": %s, \"runs_at\": %s, \"tree\": %s, \"tree_moved\": %s,"
          " \"regs\": [%s, %s, %s, %s], \"entry_check\": \"%s\", \"fault_address\": %s},\n",
          hex(p.load).c_str(), hex(p.link).c_str(),
          hex(p.regs[2] ? p.regs[2] : p.tree_at_load).c_str(),
          p.moved_tree ? "true" : "false", hex(p.regs[0]).c_str(), hex(p.regs[1]).c_str(),
          hex(p.regs[2]).c_str(), hex(p.regs[3]).c_str(),
          checks[static_cast<int>(p.entry_check)],
          p.entry_check == Placement::Entry_check::Fault ? hex(p.fault_address).c_str() : "null");

  // The comma goes in front of each element but the first, so an empty list is still valid JSON.
  // last leaves out the comma after the list; both calls pass false because more keys follow.
  auto list = [&](char const *key, std::vector<Range> const &v, bool last) {
    fprintf(o, "  \"%s\": [", key);
    for (size_t i = 0; i < v.size(); ++i)
      fprintf(o, "%s\n    {\"begin\": %s, \"end\": %s, \"type\": \"%s\", \"subtype\": %d,"
              " \"name\": %s}", i ? "," : "", hex(v[i].begin).c_str(), hex(v[i].end).c_str(),
              v[i].type.c_str(), v[i].sub, json_str(v[i].name).c_str());
    fprintf(o, "\n  ]%s\n", last ? "" : ",");
  };
  list("ram", f.ram, false);
  list("regions", f.regions, false);

  if (f.have_mbi)
    {
      fprintf(o, "  \"mbi\": {\"address\": %s, \"flags\": %s, \"modules\": [", hex(f.mbi).c_str(),
              hex(f.mbi_flags).c_str());
      for (size_t i = 0; i < f.modules.size(); ++i)
        {
          Module const &m = f.modules[i];
          fprintf(o, "%s\n    {\"kind\": %llu, \"start\": %s, \"end\": %s, \"size\": %llu,"
                  " \"cmdline\": %s}", i ? "," : "", static_cast<unsigned long long>(m.kind),
                  hex(m.start).c_str(), hex(m.end).c_str(),
                  static_cast<unsigned long long>(m.end - m.start),
                  m.has_cmdline ? json_str(m.cmdline).c_str() : "null");
        }
      fprintf(o, "\n  ]},\n");
    }
  else
    fprintf(o, "  \"mbi\": null,\n");

  if (f.have_fb)
    fprintf(o, "  \"framebuffer\": {\"address\": %s, \"width\": %u, \"height\": %u,"
            " \"bytes_per_line\": %u},\n", hex(f.fb).c_str(), f.fb_width, f.fb_height, f.fb_stride);
  else
    fprintf(o, "  \"framebuffer\": null,\n");

  if (f.have_kip)
    {
      fprintf(o, "  \"kip\": {\"address\": %s, \"user_ptr\": %s, \"platform\": %s, \"memdescs\": [",
              hex(f.kip).c_str(), hex(f.user_ptr).c_str(), json_str(f.platform_name).c_str());
      for (size_t i = 0; i < f.descs.size(); ++i)
        fprintf(o, "%s\n    {\"type\": \"%s\", \"subtype\": %u, \"start\": %s, \"end\": %s}",
                i ? "," : "", f.descs[i].type.c_str(), f.descs[i].sub,
                hex(f.descs[i].start).c_str(), hex(f.descs[i].end).c_str());
      fprintf(o, "\n  ]},\n");
      fprintf(o, "  \"kernel_options\": {\"address\": %s, \"flags\": %s, \"kmemsize\": %u,"
              " \"core_spin_addr\": %s, \"kdsh_cmd\": %s, \"uart\": {\"variant\": %u,"
              " \"base_baud\": %u, \"baud\": %u, \"irqno\": %u, \"reg_shift\": %u,"
              " \"access_type\": %u, \"base_address\": %s}},\n",
              hex(f.kopts).c_str(), hex(f.kopts_flags).c_str(), f.kmemsize,
              hex(f.core_spin_addr).c_str(), json_str(f.kdsh_cmd).c_str(), f.uart.variant,
              static_cast<unsigned>(f.uart.base_baud), static_cast<unsigned>(f.uart.baud),
              static_cast<unsigned>(f.uart.irqno), f.uart.reg_shift, f.uart.access_type,
              hex(f.uart.base_address).c_str());
      fprintf(o, "  \"programs\": {\"kernel\": {\"entry\": %s, \"stack\": null},"
              " \"pivot0\": {\"entry\": %s, \"stack\": %s},"
              " \"roottask\": {\"entry\": %s, \"stack\": %s}},\n",
              hex(r.entry).c_str(), hex(f.pivot0_eip).c_str(), hex(f.pivot0_esp).c_str(),
              hex(f.root_eip).c_str(), hex(f.root_esp).c_str());
      fprintf(o, "  \"cpu_mode\": \"%s\",\n", mode_name(r.cpsr));
    }
  else
    fprintf(o, "  \"kip\": null,\n  \"kernel_options\": null,\n  \"programs\": null,\n"
            "  \"cpu_mode\": null,\n");

  fprintf(o, "  \"console\": %s\n}\n", json_str(r.console).c_str());
}

namespace {

/// One rectangle of the map: [begin, end] (inclusive), in its lane.
struct Item
{
  // kind is more than a caption: it picks the colour, and "ram" and "free" are treated apart when
  // lanes and heights are worked out. A new kind counts as a used region unless those tests are
  // extended.
  std::string kind, label;
  uint64_t begin, end;
  unsigned lane = 0;
};

std::string xml(std::string const &s)
{
  std::string o;
  for (char c : s)
    switch (c)
      {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      default: o += (static_cast<unsigned char>(c) < 0x20 ? '?' : c);
      }
  return o;
}

char const *fill_of(std::string const &kind)
{
  if (kind == "ram") return "#e8f0e8";
  if (kind == "free") return "#ffffff";
  if (kind == "module") return "#fde9c8";
  if (kind == "kip") return "#f4c7c3";
  return "#c9daf8";
}

}

// Works in stages that depend on each other: collect the items, give them lanes, cut the address
// axis at their bounds, give each cut a height on the page, then draw. The order of collection
// matters too, since earlier items get the lanes further left.
void write_map(FILE *o, Inputs const &in, Placement const &, Result const &r)
{
  Facts const f = gather(r);
  std::vector<Item> items;
  auto hexs = [](uint64_t v) {
    char b[24];
    snprintf(b, sizeof(b), "%llx", static_cast<unsigned long long>(v));
    return std::string(b);
  };

  // RAM in the first lane; the used regions and the free RAM between them
  // in the next; what lies inside another (the CPU start-up code inside
  // the loader, the KIP inside the kernel, the modules as the record lists
  // them) in lanes further right.
  for (Range const &g : f.ram)
    items.push_back(Item{ "ram", "RAM", g.begin, g.end });
  for (Range const &g : f.regions)
    items.push_back(Item{ "region", printable_name(g.name) + " (" + g.type + ")", g.begin, g.end });
  for (Range const &g : f.ram)
    {
      // at is the first address of this RAM range not yet accounted for. With RAM [1000, 8fff] and
      // regions [2000, 2fff], [2800, 2bff] and [5000, 8fff], the free pieces are [1000, 1fff] and
      // [3000, 4fff]; the nested region is skipped because it ends before at, by then 3000.
      uint64_t at = g.begin;
      for (Range const &u : f.regions)
        {
          if (u.end < at || u.begin > g.end)
            continue;
          if (u.begin > at)
            items.push_back(Item{ "free", "free RAM", at, u.begin - 1 });
          // The region reaches the end of this range, so nothing after it can be free; moving at
          // past g.end keeps the check after the loop from adding a tail.
          if (u.end >= g.end)
            {
              at = g.end + 1;
              break;
            }
          at = std::max(at, u.end + 1);
        }
      if (at <= g.end)
        items.push_back(Item{ "free", "free RAM", at, g.end });
    }
  // A module's exclusive end is turned into an inclusive one here. Empty modules are left out, as
  // their end - 1 would lie before their start.
  for (Module const &m : f.modules)
    if (m.end > m.start)
      items.push_back(Item{ "module", "module " + m.cmdline, m.start, m.end - 1 });
  if (f.have_kip)
    items.push_back(Item{ "kip", "KIP", f.kip, f.kip + sizeof(kx_kernel_info_t) - 1 });

  // Lanes: RAM alone in lane 0; every other item in the first lane from 1
  // on where it overlaps nothing placed before it.
  std::vector<std::vector<Item const *>> lanes(1);
  // The lanes hold pointers into items, so items must be complete by now: a later push_back could
  // move its elements and leave the pointers dangling.
  for (Item &it : items)
    {
      // RAM items are not entered in lanes[0]; the vector starts with that one empty lane so that
      // the page width counts their column.
      if (it.kind == "ram")
        {
          it.lane = 0;
          continue;
        }
      unsigned l = 1;
      for (;; ++l)
        {
          // A lane just added is empty and cannot clash, so the search always ends.
          if (l >= lanes.size())
            lanes.resize(l + 1);
          bool clash = false;
          // Bounds are inclusive, so neighbours may share a lane: [2000, 2fff] and [3000, 3fff] do
          // not clash, while a shared address does.
          for (Item const *p : lanes[l])
            clash |= !(p->end < it.begin || p->begin > it.end);
          if (!clash)
            break;
        }
      it.lane = l;
      lanes[l].push_back(&it);
    }

  // The address axis cut at every item's bounds; each piece at least 8 px
  // high, more for larger ones (by the logarithm of its size); a piece of
  // more than 16 MiB that holds no region is drawn broken, at a fixed
  // height, so that small regions stay visible next to a big RAM.
  std::vector<uint64_t> cuts;
  // Each begin and each end + 1 becomes a cut, and these are the only addresses y_of() may be
  // asked for.
  for (Item const &it : items)
    {
      cuts.push_back(it.begin);
      cuts.push_back(it.end + 1);
    }
  // unique() drops only neighbouring duplicates and lower_bound() in y_of() needs order, so the
  // sort comes first. Without duplicates no piece has size 0.
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  unsigned const top = 40, lane_w = 230, axis_w = 90;
  std::vector<double> y(cuts.size());
  std::vector<bool> broken(cuts.size());
  double at = top;
  // A piece lies between two cuts, so there is one fewer than cuts. Written as i + 1 < size, the
  // test also holds for an empty list, where size - 1 would wrap around.
  for (size_t i = 0; i + 1 < cuts.size(); ++i)
    {
      y[i] = at;
      uint64_t const size = cuts[i + 1] - cuts[i];
      bool used = false;
      for (Item const &it : items)
        used |= it.kind != "ram" && it.kind != "free" && it.begin < cuts[i + 1] && it.end >= cuts[i];
      broken[i] = !used && size > (16u << 20);
      // Each doubling above 4 KiB adds 3 px: 4 KiB gives 8, 64 KiB gives 20, 1 MiB gives 32. The
      // max() keeps smaller pieces at 8 px, as the logarithm would otherwise go negative, and the
      // next line caps the height at 60.
      double h = broken[i] ? 28 : 8 + 3 * std::log2(std::max<double>(1, size / 4096.0));
      at += std::min(h, 60.0);
    }
  // The last cut starts no piece, but it is the lower edge of the last one and needs its place.
  // With no items y is empty, and back() must not be called.
  if (!cuts.empty())
    y.back() = at;
  // Finds the exact cut for an address. One above the last cut would index past the end of y, so
  // callers pass only an item's begin or end + 1.
  auto y_of = [&](uint64_t a) {
    return y[static_cast<size_t>(std::lower_bound(cuts.begin(), cuts.end(), a) - cuts.begin())];
  };
  unsigned const width = axis_w + lane_w * static_cast<unsigned>(lanes.size()) + 10;
  unsigned const height = static_cast<unsigned>(at) + 20;

  fprintf(o, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%u\" height=\"%u\""
          " viewBox=\"0 0 %u %u\" font-family=\"monospace\" font-size=\"7\">\n",
          width, height, width, height);
  fprintf(o, "<title>%s</title>\n", xml("primeload-dryrun: " + in.image + " on "
                                        + in.board->name).c_str());
  fprintf(o, "<rect width=\"%u\" height=\"%u\" fill=\"#fafafa\"/>\n", width, height);
  fprintf(o, "<text x=\"4\" y=\"14\" font-size=\"10\">%s</text>\n",
          xml(in.image + " on " + in.board->name + ": the physical address space as the boot"
              " leaves it").c_str());
  for (size_t i = 0; i + 1 < cuts.size(); ++i)
    {
      fprintf(o, "<text x=\"4\" y=\"%.1f\" data-axis=\"1\">%08llx</text>\n", y[i] + 7,
              static_cast<unsigned long long>(cuts[i]));
      // The zigzag is 40 px wide and ends 4 px short of the first lane; y + 14 is the middle of a
      // broken piece's 28 px.
      if (broken[i])
        fprintf(o, "<path d=\"M%u %.1f l8 -4 l8 8 l8 -8 l8 8 l8 -4\" stroke=\"#888\""
                " fill=\"none\" data-break=\"1\"/>\n", axis_w - 44, y[i] + 14);
    }
  for (Item const &it : items)
    {
      // The lower edge is the place of end + 1, since end itself is the item's last byte and
      // usually not a cut.
      double const y0 = y_of(it.begin), y1 = y_of(it.end + 1);
      unsigned const x = axis_w + lane_w * it.lane;
      // The data- attributes carry the item's kind and exact inclusive bounds, which the drawn
      // heights cannot give because the axis is not to scale.
      fprintf(o, "<g data-kind=\"%s\" data-begin=\"0x%s\" data-end=\"0x%s\">"
              "<rect x=\"%u\" y=\"%.1f\" width=\"%u\" height=\"%.1f\" fill=\"%s\""
              " stroke=\"#555\" stroke-width=\"0.5\"/>"
              "<text x=\"%u\" y=\"%.1f\">%s</text></g>\n",
              it.kind.c_str(), hexs(it.begin).c_str(), hexs(it.end).c_str(), x, y0,
              lane_w - 6, y1 - y0, fill_of(it.kind), x + 3, y0 + 7,
              xml(it.label + " [" + hexs(it.begin) + ", " + hexs(it.end) + "]").c_str());
    }
  fprintf(o, "</svg>\n");
}

}
