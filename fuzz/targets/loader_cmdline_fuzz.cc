/**
 * \brief  Fuzz target: the loader's own command line: the option lookup,
 *         memory values and layouts, "-maxmem=", "-mem=" into the RAM list,
 *         "-modaddr" and "-presetmem=".
 *
 * Input: the command line (a NUL in it ends it, as in the module image). It
 * is handed over in a heap block of exactly its length plus the NUL, so any
 * read past the terminator is reported. Besides running the options in the
 * order of the boot sequence, the target checks what the lookup promises: a
 * match lies inside the line, is the option's text and starts a word.
 */
#include "fuzz_harness.h"
#include "inert_platform.h"

#include <primeload/memory.h>
#include <primeload/options.h>
#include <primeload/platform_base.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

/// RAM from the "device tree" when no "-mem=" gives any.
struct Fuzz_platform : Inert_platform
{
  void setup_memory_map() override
  { ram.add(Region::start_size(0x40000000, 0x08000000, ".ram", Region::Ram)); }
};

Fuzz_platform fuzz_platform;

char const *const option_names[] =
{
  "-noserial", "-wait", "-maxmem=", "-mem=", "-modaddr", "-presetmem=",
};

[[noreturn]] void broken(char const *what, char const *arg)
{
  fflush(stdout);
  fprintf(stderr, "fuzz: %s (option '%s')\n", what, arg);
  abort();
}

void check_lookup(char const *cmdline, size_t len, char const *arg)
{
  char const *p = check_arg(cmdline, arg);
  if (!p)
    return;
  size_t const n = strlen(arg);
  if (p < cmdline || p > cmdline + len || n > static_cast<size_t>(cmdline + len - p))
    broken("check_arg() points outside the command line", arg);
  if (memcmp(p, arg, n) != 0)
    broken("check_arg() points at other text", arg);
  if (p != cmdline && !isspace(static_cast<unsigned char>(p[-1])))
    broken("check_arg() matched inside a word", arg);
}

}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  Fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
  LLVMFuzzerInitialize(nullptr, nullptr);

  char *cmdline = new char[size + 1];
  memcpy(cmdline, data, size);
  cmdline[size] = 0;
  size_t const len = strlen(cmdline);

  Platform_base::platform = &fuzz_platform;

  for (char const *arg : option_names)
    check_lookup(cmdline, len, arg);

  // The value readers, on the line as a whole.
  kx_umword_t val, sz, offs;
  char const *ep = nullptr;
  if (parse_memvalue(cmdline, &val, &ep) == Mem_value_ok
      && (ep < cmdline || ep > cmdline + len))
    broken("parse_memvalue() left its end pointer outside the text", "");
  parse_mem_layout(cmdline, &sz, &offs);

  // The boot sequence's order: "-maxmem=", "-mem=", "-modaddr", "-presetmem=".
  kx_uint64_t cap = get_memory_max_size(cmdline);
  setup_region_lists(cap);
  Fuzz::guarded([&] { setup_memory_map(cmdline); });

  kx_umword_t mod_addr = 0x41100000;
  if (Fuzz::guarded([&] { parse_modaddr(cmdline, &mod_addr, 0x40000000); }) && (mod_addr & 0xfff))
    broken("parse_modaddr() left a module address off a page boundary", "-modaddr");

  kx_uint8_t preset = 0;
  parse_presetmem(cmdline, &preset);

  delete[] cmdline;
  return 0;
}
