/**
 * \brief  The loader's own command line: lookup, memory values, "-mem=",
 *         "-maxmem=", "-modaddr", "-presetmem=" and the memory preset.
 */

#include <primeload/options.h>
#include <primeload/block_ops.h>
#include <primeload/libc_support.h>
#include <primeload/memory.h>
#include <primeload/number.h>
#include <primeload/platform_base.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace {

enum : kx_umword_t
{
  Word_max       = 0xffffffffU,
  /// The largest "-modaddr" number (it counts from the board's RAM base;
  /// on virt, 0x40000000 + this is 0xFFFFFFFE).
  Modaddr_max    = 0xbffffffeU,
};

/// strtoul() as a 32-bit machine does it (see <primeload/number.h>).
kx_umword_t strtoul_word(char const *s, char const **ep, int base)
{
  Number n = read_number(s, base, Number_unsigned);
  if (ep)
    *ep = n.end;
  return n.value;
}

/// Length of the word at s (up to white space or the end).
int word_len(char const *s)
{
  int n = 0;
  while (s[n] && !isspace(static_cast<unsigned char>(s[n])))
    ++n;
  return n;
}

}

char const *
check_arg_str(char const *cmdline, char const *arg)
{
  char const *s = cmdline;
  while ((s = strstr(s, arg)))
    {
      if (s == cmdline || isspace(static_cast<unsigned char>(s[-1])))
        return s;
      ++s;
    }
  return nullptr;
}

char const *
check_arg(char const *cmdline, char const *arg)
{
  return cmdline ? check_arg_str(cmdline, arg) : nullptr;
}

int
parse_memvalue(char const *s, kx_umword_t *val, char const **ep)
{
  kx_umword_t v = strtoul_word(s, ep, 0);
  *val = v;
  if (v == Word_max)
    return Mem_value_bad;

  unsigned shift = 0;
  switch (**ep)
    {
    case 'G': shift = 30; break;
    case 'M': shift = 20; break;
    case 'K':
    case 'k': shift = 10; break;
    default: return Mem_value_ok;
    }
  ++*ep;

  // Scaled in 64 bits: a value beyond 4 GiB is refused, not wrapped.
  kx_uint64_t scaled = kx_uint64_t{v} << shift;
  if (scaled > Word_max)
    return Mem_value_too_large;
  *val = static_cast<kx_umword_t>(scaled);
  return Mem_value_ok;
}

int
parse_mem_layout(char const *s, kx_umword_t *sz, kx_umword_t *offset)
{
  char const *ep;
  *offset = 0;

  int rc = parse_memvalue(s, sz, &ep);
  if (rc != Mem_value_ok)
    return rc;
  if (*sz == 0 || *ep != '@')
    return Mem_value_bad;

  return parse_memvalue(ep + 1, offset, &ep);
}

kx_uint64_t
get_memory_max_size(char const *cmdline)
{
  char const *p = check_arg(cmdline, "-maxmem=");
  if (!p)
    return ~kx_uint64_t{0};

  p += 8;
  kx_uint64_t cap = kx_uint64_t{strtoul_word(p, nullptr, 10)} << 20;
  if (cap > Word_max)
    {
      printf("  WARNING: ignoring '-maxmem=%.*s': the size does not fit 32 bits.\n",
             word_len(p), p);
      return ~kx_uint64_t{0};
    }
  return cap;
}

void
setup_memory_map(char const *cmdline)
{
  bool parsed = false;
  char const *s = cmdline;

  // Each search starts where the last value began, so an occurrence right
  // there counts as starting a word.
  while (s && (s = check_arg_str(s, "-mem=")))
    {
      s += 5;
      kx_umword_t sz, offset;
      int rc = parse_mem_layout(s, &sz, &offset);
      if (rc == Mem_value_ok)
        {
          ram.add(Region::start_size(kx_uint64_t{offset}, sz, ".ram", Region::Ram, 0));
          parsed = true;
        }
      else if (rc == Mem_value_too_large)
        printf("  WARNING: ignoring '-mem=%.*s': a value does not fit 32 bits.\n",
               word_len(s), s);
    }

  if (!parsed)
    Platform_base::platform->setup_memory_map();
  else
    Platform_base::platform->reserve_firmware_regions();

  // Nothing below can work without RAM: say why now, not in the first
  // search for free memory.
  if (ram.begin() == ram.end())
    {
      if (parsed)
        panic("No RAM found: every \"-mem=\" range was dropped (see above).");
      panic("No RAM found: no usable RAM in the device tree's memory nodes "
            "(device_type = \"memory\").\n"
            "  \"-mem=SIZE@START\" on the loader's command line gives RAM.");
    }
}

void
parse_modaddr(char const *cmdline, kx_umword_t *mod_addr, kx_umword_t ram_base)
{
  char const *p = check_arg(cmdline, "-modaddr");
  if (p)
    {
      // "-modaddr", one separator character of any kind, the number. At the
      // very end of the line there is no separator and the value is empty.
      p += 8;
      if (*p)
        ++p;
      kx_umword_t v = strtoul_word(p, nullptr, 0);
      if (v > Modaddr_max)
        panic("Bogus '-modaddr 0x%lx' parameter\n", static_cast<unsigned long>(v));

      kx_umword_t a = ram_base + v;
      if (a > ~Kx_page_mask)
        printf("  WARNING: ignoring '-modaddr 0x%lx': the module address would wrap"
               " when rounded up to 4 KiB.\n", static_cast<unsigned long>(v));
      else
        *mod_addr = a;
    }

  *mod_addr = kx_page_round_up(*mod_addr);
}

bool
parse_presetmem(char const *cmdline, kx_uint8_t *value)
{
  char const *p = check_arg(cmdline, "-presetmem=");
  if (!p)
    return false;
  *value = static_cast<kx_uint8_t>(strtoul_word(p + 11, nullptr, 0) & 0xff);
  return true;
}

void
verbose_memset(kx_umword_t begin, kx_umword_t end, kx_uint8_t val)
{
  kx_assert_fn(begin <= end,
               "void verbose_memset(long unsigned int, long unsigned int, kx_uint8_t)");
  printf("Presetting memory %16lx - %16lx to '0x%x'\n",
         static_cast<unsigned long>(begin), static_cast<unsigned long>(end),
         static_cast<unsigned>(val));
  block_fill(kx_ptr(begin), val, end - begin + 1);
}

void
fill_mem(kx_uint8_t fill_value)
{
  // Bounds are inclusive. The used list is ordered by begin, so the walk
  // meets the used regions of a RAM entry in address order; one that lies
  // inside an earlier one (".cpu_boot" inside the loader's image) starts
  // below the fill position and is passed over.
  for (Region const *r = ram.begin(); r < ram.end(); ++r)
    {
      kx_uint64_t b = r->begin();
      if (mem_end < b)
        continue;
      kx_uint64_t const e = r->end() < mem_end ? r->end() : mem_end;

      bool rest = true;
      for (Region const *u = regions.begin(); u < regions.end() && u->begin() <= e; ++u)
        {
          if (u->end() < b)
            continue;
          if (b < u->begin())
            verbose_memset(static_cast<kx_umword_t>(b),
                           static_cast<kx_umword_t>(u->begin() - 1), fill_value);
          if (u->end() >= e)
            {
              rest = false;   // nothing of this RAM entry is left (and end + 1 might wrap)
              break;
            }
          b = u->end() + 1;
        }
      if (rest)
        verbose_memset(static_cast<kx_umword_t>(b), static_cast<kx_umword_t>(e), fill_value);
    }
}
