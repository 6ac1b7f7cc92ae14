/**
 * \brief  Fuzz target: the kernel command line into the kernel options
 *         page (kcmdline_parse), then the console copy.
 *
 * Input: the kernel command line (a NUL in it ends it). It is handed over
 * in a heap block of exactly its length plus the NUL, and the options page
 * in a heap block of exactly its 188 bytes, so a read past the line or a
 * write past the page is reported. The target also checks that the
 * debugger command, when given, stays NUL-terminated inside its field and
 * that no flag was lost.
 */
#include "fuzz_harness.h"

#include <primeload/koptions.h>

#include <cstdio>
#include <cstdlib>

using Kx_kernel_options::Options;

namespace {

[[noreturn]] void broken(char const *what)
{
  fflush(stdout);
  fprintf(stderr, "fuzz: %s\n", what);
  abort();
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

  // A page as a kernel image leaves it: magic, version, some flags, and a
  // debugger command field full of non-zero bytes.
  unsigned char *page = new unsigned char[sizeof(Options)];
  memset(page, 0xA5, sizeof(Options));
  Options *lko = reinterpret_cast<Options *>(page);
  kx_uint32_t const image_flags = 0x40;
  memcpy(&lko->magic, "\x43\x4b\x78\x4b", 4);
  memcpy(&lko->version, "\x03\0\0\0", 4);
  memcpy(&lko->flags, &image_flags, 4);

  Fuzz::guarded([&] { kcmdline_parse(cmdline, lko); });

  kx_uint32_t const flags = kopts_flags(lko);
  if ((flags & image_flags) != image_flags)
    broken("kcmdline_parse() dropped a flag of the image");
  if ((flags & Kx_kernel_options::F_kdsh_cmd)
      && memchr(page + offsetof(Options, kdsh_cmd), 0, sizeof(lko->kdsh_cmd)) == nullptr)
    broken("kdsh_cmd is not NUL-terminated inside its field");

  kuart_flags = 0;
  kopts_copy_uart(lko);
  kopts_set_core_spin_addr(lko, ~0ULL);

  delete[] page;
  delete[] cmdline;
  return 0;
}
