/**
 * \brief  The loader's own command line: the tree's bootargs merged in, the
 *         warnings about its words, memory values, the "-mem=" values'
 *         checks, "-maxmem=", "-modaddr" and "-presetmem=".
 */

#include <primeload/options.h>
#include <primeload/block_ops.h>
#include <primeload/libc_support.h>
#include <primeload/memory.h>
#include <primeload/number.h>

#include <stdarg.h>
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

/// The value of an option ends here: white space or the end of the line.
bool value_ends(char const *p)
{ return !*p || is_space(*p); }

/// "  WARNING: loader option '<the option's word>': <what>\n". The option
/// still means what it always did; the warning says what was not read.
void __attribute__((format(printf, 2, 3)))
warn_option(char const *opt, char const *what, ...)
{
  printf("  WARNING: loader option '%.*s': ", word_len(opt), opt);
  va_list args;
  va_start(args, what);
  vprintf(what, args);
  va_end(args);
  putchar('\n');
}

/// After a memory value's digits: its suffix letter, if any.
char const *past_suffix(char const *p)
{ return (*p == 'G' || *p == 'M' || *p == 'K' || *p == 'k') ? p + 1 : p; }

/// What of the "-mem=" value at s (after "-mem=" of the option at opt) is
/// not SIZE@START; entered: whether the range went in all the same.
void check_mem_value(char const *opt, char const *s, bool entered)
{
  char const *const outcome = entered ? "the range is entered up to there"
                                      : "the option is ignored";
  Number size = read_number(s, 0, Number_unsigned);
  if (!size.digits)
    {
      warn_option(opt, "no size (it takes SIZE@START, such as 64M@0x40000000); %s", outcome);
      return;
    }
  char const *p = past_suffix(size.end);
  if (*p != '@')
    {
      if (value_ends(p))
        warn_option(opt, "no \"@START\" after the size; %s", outcome);
      else
        warn_option(opt, "'%.*s' after the size not understood (suffixes K, k, M, G, "
                    "then \"@START\"); %s", word_len(p), p, outcome);
      return;
    }
  Number start = read_number(p + 1, 0, Number_unsigned);
  char const *q = start.digits ? past_suffix(start.end) : p + 1;
  if (!value_ends(q))
    warn_option(opt, "'%.*s' after the start not understood; %s", word_len(q), q, outcome);
}

/// A number option's value at s (of the option at opt): the digits must
/// make up the whole value. what: what the option takes; taken: how the
/// value read is used (printed after the number read).
void check_number_value(char const *opt, char const *s, int base, char const *what,
                        char const *taken)
{
  Number n = read_number(s, base, Number_unsigned);
  if (!n.digits)
    warn_option(opt, "no number (it takes %s); read as 0%s", what, taken);
  else if (!value_ends(n.end))
    warn_option(opt, "'%.*s' not understood (it takes %s); read as %lu%s", word_len(n.end),
                n.end, what, static_cast<unsigned long>(n.value), taken);
}


char const *skip_blanks(char const *p, char const *end)
{
  while (p < end && is_space(*p))
    ++p;
  return p;
}

char const *word_end(char const *p, char const *end)
{
  while (p < end && !is_space(*p))
    ++p;
  return p;
}

/// [b, e) trimmed of blanks at both ends, copied to dst (room bytes, the
/// NUL included) as far as whole words fit. Returns the length copied;
/// *cut_at: the first word that did not fit (null: all did).
kx_umword_t copy_words(char *dst, kx_umword_t room, char const *b, char const *e,
                       char const **cut_at)
{
  b = skip_blanks(b, e);
  while (e > b && is_space(e[-1]))
    --e;
  *cut_at = nullptr;
  char const *fit = b;      // the end of the last word that fits
  for (char const *w = b; w < e; w = skip_blanks(w, e))
    {
      char const *const we = word_end(w, e);
      if (kx_umword_t(we - b) + 1 > room)
        {
          *cut_at = w;
          break;
        }
      fit = we;
      w = we;
    }
  kx_umword_t const n = static_cast<kx_umword_t>(fit - b);
  memcpy(dst, b, n);
  dst[n] = 0;
  return n;
}

/// The word at [w, we) is the kernel marker.
bool is_marker(char const *w, char const *we)
{
  kx_umword_t const n = sizeof(Kernel_args_marker) - 1;
  return kx_umword_t(we - w) == n && !memcmp(w, Kernel_args_marker, n);
}

/// The options of the loader, as the look-ups name them: a word that
/// starts with one of these is that option.
char const *const Loader_options[] = {
  "-noserial", "-wait", "-maxmem=", "-mem=", "-modaddr", "-presetmem=", "-verify", "-quiet",
};

char merged_cmdline[Loader_cmdline_size];
char kernel_args[Kernel_args_size];
Loader_cmdline current_cmdline;

/// One warning for each word of [b, e) that starts with '-' and is no
/// loader option. Linux's "--" ends the check: the words after it are
/// meant for its init.
void warn_unknown_options(char const *b, char const *e)
{
  for (char const *w = skip_blanks(b, e); w < e; w = skip_blanks(w, e))
    {
      char const *const we = word_end(w, e);
      int const n = static_cast<int>(we - w);
      char const *const word = w;
      w = we;
      if (*word != '-')
        continue;
      if (n == 2 && word[1] == '-')
        return;

      bool known = false;
      for (char const *opt : Loader_options)
        {
          size_t const len = strlen(opt);
          if (size_t(n) >= len && !memcmp(word, opt, len))
            known = true;
          // "-maxmem 64": the name of an option whose value follows '='.
          else if (opt[len - 1] == '=' && size_t(n) == len - 1 && !memcmp(word, opt, len - 1))
            {
              printf("  WARNING: loader option '%.*s': the value must follow '=' ('%s...'),"
                     " not a blank; ignored\n", n, word, opt);
              known = true;
            }
        }
      if (!known)
        printf("  WARNING: unknown loader option '%.*s' (ignored)\n", n, word);
    }
}
}

Loader_cmdline const &
merge_cmdline(char const *bootargs, char const *image)
{
  Loader_cmdline &c = current_cmdline;
  c = Loader_cmdline{};
  c.line = c.image_part = image;
  c.bootargs = bootargs;
  if (!bootargs)
    return c;

  // The kernel's words: everything after the marker.
  char const *const end = bootargs + strlen(bootargs);
  char const *loader_end = end;
  for (char const *w = skip_blanks(bootargs, end); w < end; w = skip_blanks(w, end))
    {
      char const *const we = word_end(w, end);
      if (is_marker(w, we))
        {
          loader_end = w;
          c.kernel_args_given = static_cast<kx_umword_t>(end - we);
          if (copy_words(kernel_args, sizeof(kernel_args), we, end, &c.kernel_cut_at))
            c.kernel_args = kernel_args;
          break;
        }
      w = we;
    }

  // The bootargs' words, a blank, the image's line.
  kx_umword_t const image_len = static_cast<kx_umword_t>(strlen(image));
  c.bootargs_given = static_cast<kx_umword_t>(loader_end - bootargs);
  kx_umword_t const room = image_len + 2 < sizeof(merged_cmdline)
                           ? sizeof(merged_cmdline) - image_len - 1 : 0;
  kx_umword_t n = 0;
  if (room)
    n = copy_words(merged_cmdline, room, bootargs, loader_end, &c.bootargs_cut_at);
  else if (skip_blanks(bootargs, loader_end) < loader_end)
    c.bootargs_cut_at = skip_blanks(bootargs, loader_end);
  if (!n)
    return c;

  merged_cmdline[n] = ' ';
  memcpy(merged_cmdline + n + 1, image, image_len + 1);
  c.line = merged_cmdline;
  c.image_part = merged_cmdline + n + 1;
  // The bootargs' "-mem=" replace the image's.
  char const *const mem = check_arg_str(c.line, "-mem=");
  if (mem && mem < c.image_part)
    c.mem_end = c.image_part;
  return c;
}

Loader_cmdline const &
loader_cmdline()
{ return current_cmdline; }

void
warn_loader_cmdline()
{
  Loader_cmdline const &c = current_cmdline;
  if (c.bootargs_cut_at)
    printf("  WARNING: /chosen/bootargs do not fit the loader's command line (%u bytes):"
           " cut before '%.*s', %lu bytes not read\n",
           unsigned(Loader_cmdline_size), word_len(c.bootargs_cut_at), c.bootargs_cut_at,
           static_cast<unsigned long>(c.bootargs + c.bootargs_given - c.bootargs_cut_at));
  if (c.kernel_cut_at)
    printf("  WARNING: the kernel's words after '%s' do not fit (%u bytes):"
           " cut before '%.*s'\n", Kernel_args_marker, unsigned(Kernel_args_size),
           word_len(c.kernel_cut_at), c.kernel_cut_at);

  if (c.line != c.image_part)
    warn_unknown_options(c.line, c.image_part);
  warn_unknown_options(c.image_part, c.image_part + strlen(c.image_part));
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

  check_number_value(p, p + 8, 10, "a whole number of MiB, no unit", " MiB");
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

bool
read_mem_option(char const *opt, kx_umword_t *size, kx_umword_t *start)
{
  char const *const s = opt + Mem_option_len;
  int rc = parse_mem_layout(s, size, start);
  if (rc == Mem_value_too_large)
    printf("  WARNING: ignoring '-mem=%.*s': a value does not fit 32 bits.\n",
           word_len(s), s);
  else
    check_mem_value(opt, s, rc == Mem_value_ok);
  return rc == Mem_value_ok;
}

void
parse_modaddr(char const *cmdline, kx_umword_t *mod_addr, kx_umword_t ram_base)
{
  char const *p = check_arg(cmdline, "-modaddr");
  if (p)
    {
      // "-modaddr", one separator character of any kind, the number. At the
      // very end of the line there is no separator and the value is empty.
      char const *const opt = p;
      p += 8;
      if (*p)
        ++p;
      check_number_value(opt, p, 0, "a number such as 0x01100000", "");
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

void
warn_mod_addr_outside_ram(char const *cmdline, kx_umword_t mod_addr, kx_umword_t ram_base)
{
  if (ram.contains(Region(mod_addr, mod_addr)))
    return;
  printf("  WARNING: module address %lx lies in no RAM range\n",
         static_cast<unsigned long>(mod_addr));
  char const *const p = check_arg(cmdline, "-modaddr");
  if (!p)
    return;
  int len = word_len(p);
  if (len == 8 && p[8])   // the value after a blank
    len += 1 + word_len(p + 9);
  printf("  WARNING: '-modaddr' counts from the board's RAM base %lx:"
         " '%.*s' asks for %lx\n", static_cast<unsigned long>(ram_base), len, p,
         static_cast<unsigned long>(mod_addr));
}

bool
parse_presetmem(char const *cmdline, kx_uint8_t *value)
{
  char const *p = check_arg(cmdline, "-presetmem=");
  if (!p)
    return false;
  check_number_value(p, p + 11, 0, "a byte value such as 0x55", ", its low 8 bits used");
  *value = static_cast<kx_uint8_t>(strtoul_word(p + 11, nullptr, 0) & 0xff);
  return true;
}
