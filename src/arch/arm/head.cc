/**
 * \brief  Second-stage entry: from the entry code to the boot sequence.
 *
 * Entered from crt0.S on the boot CPU, at the link address, on the entry
 * stack, with the entry registers r0-r3.
 */
#include <primeload/block_ops.h>
#include <primeload/boot_modules.h>
#include <primeload/boot_record.h>
#include <primeload/fatal.h>
#include <primeload/libc_support.h>
#include <primeload/module_image.h>
#include <primeload/platform_base.h>
#include <primeload/startup.h>

#include <arch/cpu.h>

extern "C" char _bss_start[], _bss_end[];
extern "C" char crt0_stack_low[], crt0_stack_high[];

namespace {

/// Zero [begin, end) with the block loop of the bulk fills (the entry code
/// has enabled the FPU). Uncounted: the counters themselves lie in .bss.
void clear_words(char *begin, char *end)
{
  set_bytes(begin, 0, static_cast<kx_umword_t>(end - begin));
}

}

// Table bounds from the link script.
extern "C" Ctor_func const __preinit_array_start[], __preinit_array_end[];
extern "C" Ctor_func const __CTORS_BEGIN[], __CTORS_END[];
extern "C" Ctor_func const __init_array_start[], __init_array_end[];

void ctor_init()
{
  call_ctors(__preinit_array_start, __preinit_array_end);
  call_ctors(__CTORS_BEGIN, __CTORS_END);
  call_ctors(__init_array_start, __init_array_end);
}

// Entry code: the first byte of the image, and the image end slot that the
// image tool fills (upper half first; the upper half is 0 in this build).
extern "C" char _start[];
extern "C" kx_uint32_t const crt_end_bin[2];

void init_modules_infos()
{
  // The entry code has moved the loader to its link address before this
  // runs, so the slot's value (a link-time address) is the running end too.
  // The image trailer below it vouches for it.
  kx_uint64_t end = (kx_uint64_t(crt_end_bin[0]) << 32) | crt_end_bin[1];
  init_modules_infos(&image_info, kx_addr(_start), image_data_end(kx_addr(_start), end));
}

/// Set once the fatal path can run: the exception vectors then end in it
/// (vectors.S), before that in an endless wait.
extern "C" kx_uint32_t exception_runtime_up;

/// From the exception vectors, on the entry stack, after their report.
extern "C" [[noreturn]] void exception_fatal_path()
{
  kx_exit(1);
}

extern "C" [[noreturn]] void __main(kx_umword_t r0, kx_umword_t r1,
                                    kx_umword_t r2, kx_umword_t r3)
{
  Cpu::sctlr(Cpu::sctlr() & ~Cpu::Sctlr_m);

  // Everything but the stack we are running on.
  clear_words(_bss_start, crt0_stack_low);
  clear_words(crt0_stack_high, _bss_end);

  record_entry(r0, r1, r2, r3);

  ctor_init();
  Platform_base::iterate_platforms();
  exception_runtime_up = 1;
  init_modules_infos();

  startup(module_image_cmdline());

  for (;;)
    ;
}
