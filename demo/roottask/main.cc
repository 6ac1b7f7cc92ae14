/*
 * Demo root task: walks the boot information record the KIP points to,
 * prints every module with the MD5 of its bytes, checks the device tree,
 * draws a test pattern on the frame buffer if there is one, and powers the
 * machine off.
 *
 * Every line starts with "ROOTTASK "; the format is described in
 * demo/README.md and stays stable, since tests parse it.
 */
#include <stdio.h>
#include <string.h>

#include <libfdt.h>
#include <md5.h>

#include <demo/console.h>
#include <demo/handover.h>
#include <demo/psci.h>
#include <demo/report.h>

#include "framebuffer.h"

namespace {

// Works through the modules of the boot record, hashing each one and remembering two of them: the
// device tree and the module that carries this program's own command line. Findings do not stop
// the run; the fail lambda in roottask_main collects them for one verdict line near the end. Only
// a missing record ends it early, since nothing else can be reached without one. The tree is
// validated before it helps to choose how to power off, and the frame buffer is drawn only if the
// record announces a video mode.
template <typename T = void>
T *ptr(uint64_t addr)
{ return reinterpret_cast<T *>(static_cast<uintptr_t>(addr)); }

enum : unsigned { Max_modules = 256 };

void print_md5(void const *data, size_t size)
{
  MD5_CTX ctx;
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5Init(&ctx);
  MD5Update(&ctx, static_cast<uint8_t const *>(data), size);
  MD5Final(digest, &ctx);
  for (uint8_t b : digest)
    printf("%02x", b);
}

bool is_fdt_module(Handover::Mbi_module const &m)
{ return m.cmdline && !strcmp(ptr<char const>(m.cmdline), ".fdt"); }

}

extern "C" void roottask_main(uint32_t kip_addr, uint32_t mbi_arg,
                              uint32_t entry, uint32_t load_offset)
{
  demo_console_init();
  printf("ROOTTASK start entry=0x%08lx load_offset=0x%08lx kip=0x%08lx mbi=0x%08lx\n",
         (unsigned long)entry, (unsigned long)load_offset,
         (unsigned long)kip_addr, (unsigned long)mbi_arg);

  // Doubles as the verdict: an empty string means that nothing has failed. Longer lists are cut to
  // fit.
  char failed[96] = {};
  auto fail = [&](char const *what) {
    // A comma goes in only when a name is already there. A name can repeat, for instance once for
    // each module with a reversed range.
    if (failed[0])
      strncat(failed, ",", sizeof(failed) - strlen(failed) - 1);
    strncat(failed, what, sizeof(failed) - strlen(failed) - 1);
  };

  auto const *kip = ptr<Handover::Kip const>(kip_addr);
  // The null test comes first, so the magic is not read through a null pointer. power_off must not
  // return here, because the code below uses the KIP and the record.
  if (!kip || kip->magic != Handover::Kip_magic || !kip->user_ptr)
    {
      printf("ROOTTASK mbi none\n");
      printf("ROOTTASK VERDICT: FAIL no-mbi\n");
      Demo::power_off("ROOTTASK", Demo::psci_conduit(nullptr));
    }

  /* The record is found through the KIP, as a real root task finds it. */
  auto const *mbi = ptr<Handover::Mbi const>(kip->user_ptr);
  // The address passed as an argument is only compared; the one from the KIP is used either way.
  if (mbi_arg != kip->user_ptr)
    fail("mbi-argument");
  auto const *mods = ptr<Handover::Mbi_module const>(mbi->mods_addr);
  // Limits the walk to 256 entries, while the line below still prints the count as handed over.
  unsigned const n = mbi->mods_count < unsigned(Max_modules) ? unsigned(mbi->mods_count)
                                                          : unsigned(Max_modules);
  printf("ROOTTASK mbi addr=0x%08lx flags=0x%llx mods_count=%lu\n",
         (unsigned long)kip->user_ptr, (unsigned long long)mbi->flags,
         (unsigned long)mbi->mods_count);

  char const *own_cmdline = nullptr;
  void const *fdt = nullptr;
  unsigned fdt_index = 0;
  uint64_t fdt_size = 0;

  for (unsigned i = 0; i < n; ++i)
    {
      Handover::Mbi_module const &m = mods[i];
      // A reversed range counts as empty: start 0x2000 with end 0x1000 gives 0 instead of a huge
      // unsigned difference, so no bytes are hashed. The mismatch is recorded further down.
      uint64_t const size = m.mod_end >= m.mod_start ? m.mod_end - m.mod_start : 0;
      printf("ROOTTASK module %u kind=%llu start=0x%08llx end=0x%08llx size=%llu md5=",
             i, (unsigned long long)m.flags, (unsigned long long)m.mod_start,
             (unsigned long long)m.mod_end, (unsigned long long)size);
      print_md5(ptr<void const>(m.mod_start), size);
      fputs(" cmdline=", stdout);
      Demo::print_cmdline(m.cmdline);
      putchar('\n');

      if (m.mod_end < m.mod_start)
        fail("module-range");
      // The low three bits of flags hold the kind. The first module of kind 3 with a command line
      // supplies this program's own options; later ones are ignored.
      if ((m.flags & 7) == 3 && m.cmdline && !own_cmdline)
        own_cmdline = ptr<char const>(m.cmdline);
      // The first match is kept, as fdt_of in the kernel does, so both look at the same tree.
      if (is_fdt_module(m) && !fdt)
        {
          fdt = ptr<void const>(m.mod_start);
          fdt_index = i;
          fdt_size = size;
        }
    }

  if (fdt)
    {
      int const err = fdt_check_header(fdt);
      printf("ROOTTASK fdt module=%u addr=0x%08lx size=%llu header=", fdt_index,
             (unsigned long)reinterpret_cast<uintptr_t>(fdt), (unsigned long long)fdt_size);
      if (err)
        {
          printf("FAIL error=\"%s\"\n", fdt_strerror(err));
          fail("fdt-header");
        }
      else
        {
          printf("ok totalsize=%lu\n", (unsigned long)fdt_totalsize(fdt));
          // Both sizes must agree exactly, so padding after the tree counts as a failure too. The
          // size in the header is read only after the header has passed its check.
          if (fdt_totalsize(fdt) != fdt_size)
            fail("fdt-size");
        }
    }
  else
    printf("ROOTTASK fdt none\n");

  // A tree with a bad header is treated like a missing one, so psci_conduit does not get to parse
  // it.
  Demo::Conduit_choice const conduit =
    Demo::psci_conduit(fdt && fdt_check_header(fdt) == 0 ? fdt : nullptr);
  printf("ROOTTASK psci method=%s source=%s\n", Demo::conduit_name(conduit.conduit),
         conduit.source);

  if (mbi->flags & Handover::Mbi_flag_vbe)
    {
      // The flag was tested first, because the address of the mode record has no meaning without
      // it.
      Demo::Vbe_mode const mode = Demo::vbe_mode(mbi->vbe_mode_info);
      printf("ROOTTASK framebuffer phys_base=0x%08lx width=%u height=%u "
             "bytes_per_scanline=%u bits_per_pixel=%u "
             "red=%u@%u green=%u@%u blue=%u@%u\n",
             (unsigned long)mode.phys_base, mode.width, mode.height,
             mode.bytes_per_scanline, mode.bits_per_pixel,
             mode.red.size, mode.red.pos, mode.green.size, mode.green.pos,
             mode.blue.size, mode.blue.pos);
      if (Demo::draw_test_pattern(mode))
        printf("ROOTTASK framebuffer pattern=drawn\n");
      else
        {
          printf("ROOTTASK framebuffer pattern=unsupported\n");
          fail("framebuffer");
        }
    }
  else
    printf("ROOTTASK framebuffer none\n");

  fputs("ROOTTASK cmdline=", stdout);
  if (own_cmdline)
    Demo::print_quoted(own_cmdline);
  else
    fputs("none", stdout);
  putchar('\n');

  if (failed[0])
    printf("ROOTTASK VERDICT: FAIL %s\n", failed);
  else
    printf("ROOTTASK VERDICT: OK\n");

  // The verdict is already out at this point, so waiting for a key does not hold back any result.
  // Without a command line there is no wait.
  if (own_cmdline && strstr(own_cmdline, "-waitkey"))
    {
      printf("ROOTTASK: press a key to power off\n");
      int const c = demo_console_getc();
      printf("ROOTTASK key=0x%02x\n", c & 0xff);
    }

  Demo::power_off("ROOTTASK", conduit);
}
