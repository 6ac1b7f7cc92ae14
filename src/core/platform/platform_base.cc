/**
 * \brief  The platform table walk and the default platform operations.
 */
#include <primeload/platform_base.h>
#include <primeload/libc_support.h>

#include <arch/loader_image.h>
#include <arch/cpu.h>
#include <arch/platform_table.h>


Platform_base *Platform_base::platform;

void Platform_base::iterate_platforms(Platform_base *const *begin,
                                      Platform_base *const *end)
{
  for (Platform_base *const *p = begin; p < end; ++p)
    {
      if (!*p)
        continue;

      if ((*p)->probe())
        {
          platform = *p;
          platform->init();
          return;
        }
    }
}

void Platform_base::iterate_platforms()
{
  iterate_platforms(platform_table_begin(), platform_table_end());
}

void Platform_base::enter_kernel(kx_umword_t entry)
{
  // The loader copied the kernel and its programs. With the data cache on
  // (a firmware that left it on) those bytes go to memory; and nothing
  // fetched or predicted before the copy stays, whatever state the caches
  // are in.
  if (Cpu::sctlr() & Cpu::Sctlr_c)
    Cpu::dcache_clean_to_poc();
  Cpu::icache_invalidate_all();
  Cpu::bp_invalidate_all();
  Cpu::dsb();
  Cpu::isb();
  Loader_image::call(entry);
  // The target's exit() is this call as well.
  kx_exit(-100);
}
