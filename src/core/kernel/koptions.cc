/**
 * \brief  The kernel options page: finding it, the kernel command line, the
 *         console description and the CPU release address.
 *
 * The page is a packed record inside the loaded kernel; it need not be
 * aligned, so its magic, version, flags, UART copy and core_spin_addr are
 * read and written a byte at a time, little-endian.
 */
#include <primeload/exec.h>
#include <primeload/kip.h>
#include <primeload/koptions.h>
#include <primeload/libc_support.h>
#include <primeload/memory.h>
#include <primeload/number.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using Kx_kernel_options::Options;

namespace {

kx_uint32_t read_le32(void const *p)
{
  auto const *b = static_cast<kx_uint8_t const volatile *>(p);
  return  static_cast<kx_uint32_t>(b[0])        | static_cast<kx_uint32_t>(b[1]) << 8
        | static_cast<kx_uint32_t>(b[2]) << 16  | static_cast<kx_uint32_t>(b[3]) << 24;
}

void write_le(void *p, kx_uint64_t v, unsigned bytes)
{
  auto *b = static_cast<kx_uint8_t volatile *>(p);
  for (unsigned i = 0; i < bytes; ++i, v >>= 8)
    b[i] = static_cast<kx_uint8_t>(v);
}

char *field(Options *lko, unsigned offset)
{ return reinterpret_cast<char *>(lko) + offset; }

struct Boolean_opt
{
  char const *pattern;
  kx_uint32_t flag;
};

struct Unsigned_opt
{
  char const *pattern;
  kx_uint32_t flag;
  unsigned    offset;
};

struct String_opt
{
  char const *pattern;
  kx_uint32_t flag;
  unsigned    size;
  unsigned    offset;
};

using namespace Kx_kernel_options;

// Every pattern starts with a blank: an option counts only after one.
Boolean_opt const boolean_opts[] =
{
  { " -wait",            F_wait },
  { " -serial_esc",      F_serial_esc },
  { " -noserial",        F_noserial },
  { " -noscreen",        F_noscreen },
  { " -esc",             F_esc },
  { " -nokdsh",          F_nokdsh },
  { " -nohlt",           F_nohlt },
  { " -apic",            F_apic },
  { " -loadcnt",         F_loadcnt },
  { " -watchdog",        F_watchdog },
  { " -irq0",            F_irq0 },
  { " -nosfn",           F_nosfn },
  { " -kdsh_never_stop", F_kdsh_never_stop },
};

Unsigned_opt const unsigned_opts[] =
{
  { " -kmemsize",     F_kmemsize,     offsetof(Options, kmemsize) },
  { " -tbuf_entries", F_tbuf_entries, offsetof(Options, tbuf_entries) },
  { " -out_buf",      F_out_buf,      offsetof(Options, out_buf) },
};

String_opt const kdsh_cmd_opt =
  { " -kdsh_cmd", F_kdsh_cmd, sizeof(Options::kdsh_cmd), offsetof(Options, kdsh_cmd) };

// Found anywhere, blank or not; each starts with its dash.
char const *const retired_opts[] = { "-comport", "-comspeed", "-comirq" };

/// Whether s begins with pattern.
bool starts_with(char const *s, char const *pattern)
{
  for (; *pattern; ++s, ++pattern)
    if (*s != *pattern)
      return false;
  return true;
}

/// The value of an option found at p: the text after the pattern and one
/// separator, a blank or "="; null if p is null or another separator
/// follows.
char const *opt_value(char const *p, char const *pattern)
{
  if (!p)
    return nullptr;
  p += strlen(pattern);
  if (*p != ' ' && *p != '=')
    return nullptr;
  return p + 1;
}

/// strtol with base 0 as a 32-bit machine does it: values beyond the
/// 32-bit signed range saturate.
kx_uint32_t parse_number(char const *s)
{
  return read_number(s, 0, Number_signed).value;
}

/// The check shared by both ways of finding the page: inside the kernel's
/// loaded segments, right magic, right version.
void check_kopts(kx_umword_t addr)
{
  if (!kernel_regions_contain(regions, addr, sizeof(Options)))
    panic("Could not find kernel options page: %lx is not inside the kernel's loaded segments",
          static_cast<unsigned long>(addr));

  Options const *lko = kx_ptr<Options const>(addr);
  if (read_le32(&lko->magic) != Magic)
    panic("Could not find kernel options page");

  kx_uint32_t version = read_le32(&lko->version);
  if (version != Version_current)
    panic("Cannot boot kernel with incompatible options version: %lu, need %u",
          static_cast<unsigned long>(version), static_cast<unsigned>(Version_current));
}

}

kx_uint32_t kopts_flags(Options const *lko)
{ return read_le32(&lko->flags); }

void kopts_or_flags(Options *lko, kx_uint32_t flags)
{ write_le(&lko->flags, kopts_flags(lko) | flags, 4); }

Options *find_kopts(Boot_modules::Module const &kernel, kx_umword_t offset,
                    kx_kernel_info_t const *kip)
{
  kx_umword_t lko;
  if (exec_find_hdr(kernel, Sectype_kind_kopts, offset, &lko))
    {
      printf("  found kernel options (via ELF) at %lx\n", static_cast<unsigned long>(lko));
    }
  else
    {
      puts("  assuming kernel options directly following the KIP.");
      lko = kx_page_round_up(kx_addr(kip) + kx_umword_t{sizeof(kx_kernel_info_t)});
    }

  check_kopts(lko);
  return kx_ptr<Options>(lko);
}

void kcmdline_parse(char const *cmdline, Options *lko)
{
  if (!cmdline)
    cmdline = "";

  // Every pattern holds a '-': one pass over the dashes finds each
  // pattern wherever it stands, the first place of each in order, as a
  // substring search of every pattern would.
  kx_uint32_t flags = 0;
  enum : unsigned { Num_unsigned = sizeof(unsigned_opts) / sizeof(unsigned_opts[0]) };
  char const *unsigned_at[Num_unsigned] = {};
  char const *kdsh_cmd_at = nullptr;
  bool retired = false;
  for (char const *d = strchr(cmdline, '-'); d; d = strchr(d + 1, '-'))
    {
      for (char const *r : retired_opts)
        retired = retired || starts_with(d, r);

      if (d == cmdline || d[-1] != ' ')
        continue;
      char const *const p = d - 1;
      for (Boolean_opt const &o : boolean_opts)
        if (starts_with(p, o.pattern))
          flags |= o.flag;
      for (unsigned i = 0; i < Num_unsigned; ++i)
        if (!unsigned_at[i] && starts_with(p, unsigned_opts[i].pattern))
          unsigned_at[i] = p;
      if (!kdsh_cmd_at && starts_with(p, kdsh_cmd_opt.pattern))
        kdsh_cmd_at = p;
    }

  for (unsigned i = 0; i < Num_unsigned; ++i)
    if (char const *v = opt_value(unsigned_at[i], unsigned_opts[i].pattern))
      {
        flags |= unsigned_opts[i].flag;
        write_le(field(lko, unsigned_opts[i].offset), parse_number(v), 4);
      }

  if (char const *v = opt_value(kdsh_cmd_at, kdsh_cmd_opt.pattern))
    {
      flags |= kdsh_cmd_opt.flag;
      char *dst = field(lko, kdsh_cmd_opt.offset);
      unsigned n = 0;
      while (n < kdsh_cmd_opt.size - 1 && v[n] && v[n] != ' ')
        {
          dst[n] = v[n];
          ++n;
        }
      dst[n] = 0;
    }

  if (retired)
    puts("WARNING: Command line options -comport, -comspeed and -comirq\n"
         "         have been moved to primeload and are shared between\n"
         "         Corvax and primeload now. Please remove them from\n"
         "         your Corvax command line, they do not have an effect\n"
         "         there.");

  kopts_or_flags(lko, flags);
}

void kopts_copy_uart(Options *lko)
{
  memcpy(reinterpret_cast<char *>(lko) + offsetof(Options, uart), &kuart, sizeof(kuart));
  kopts_or_flags(lko, kuart_flags);
}

void kopts_set_core_spin_addr(Options *lko, kx_uint64_t addr)
{ write_le(field(lko, offsetof(Options, core_spin_addr)), addr, 8); }
