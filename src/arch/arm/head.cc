/**
 * \brief  Second-stage entry: from the entry code to the boot sequence.
 *
 * Entered from crt0.S on the boot CPU, at the link address, on the entry
 * stack, with the entry registers r0-r3.
 */
#include <primeload/boot_modules.h>
#include <primeload/libc_support.h>
#include <primeload/module_image.h>
#include <primeload/platform_base.h>
#include <primeload/startup.h>

#include <arch/cpu.h>

extern "C" char _bss_start[], _bss_end[];
extern "C" char crt0_stack_low[], crt0_stack_high[];

namespace {

/// Zero [begin, end) a word at a time (both ends are word aligned).
void clear_words(char *begin, char *end)
{
  for (kx_uint32_t volatile *p = reinterpret_cast<kx_uint32_t volatile *>(begin);
       p < reinterpret_cast<kx_uint32_t volatile *>(end); ++p)
    *p = 0;
}

}

extern "C" [[noreturn]] void __main(kx_umword_t r0, kx_umword_t r1,
                                    kx_umword_t r2, kx_umword_t r3)
{
  Cpu::sctlr(Cpu::sctlr() & ~Cpu::Sctlr_m);

  // Everything but the stack we are running on.
  clear_words(_bss_start, crt0_stack_low);
  clear_words(crt0_stack_high, _bss_end);

  boot_args.r[0] = r0;
  boot_args.r[1] = r1;
  boot_args.r[2] = r2;
  boot_args.r[3] = r3;

  ctor_init();
  Platform_base::iterate_platforms();
  init_modules_infos();

  Mod_header const *h = mod_header;
  char const *cmdline = (h->flags & Mod_header_flag_direct_addressing)
    ? kx_ptr<char const>(static_cast<kx_umword_t>(h->mbi_cmdline))
    : reinterpret_cast<char const *>(h) + h->mbi_cmdline;

  startup(cmdline);

  for (;;)
    ;
}
