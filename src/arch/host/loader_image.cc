/**
 * \brief  The loader's bounds and the kernel jump on the host (see
 *         arch/loader_image.h).
 */
#include <arch/loader_image.h>

// Serves the image bounds from whatever a program stored in placed, read afresh on each call, and
// routes the kernel jump through a replaceable hook.
extern "C" char const cpu_bootup_code_start[];
extern "C" char const cpu_bootup_code_end[];

Loader_image::Bounds Loader_image::placed;

namespace {

Loader_image::Call_hook call_hook;

// One nonzero bound switches both getters to the placed values, so set the pair together: with
// just the end set, the start reads as 0.
bool cpu_boot_placed()
{ return Loader_image::placed.cpu_boot_start || Loader_image::placed.cpu_boot_end; }

}

kx_umword_t Loader_image::start() { return placed.start; }
kx_umword_t Loader_image::end() { return placed.end; }

kx_umword_t Loader_image::cpu_boot_start()
{ return cpu_boot_placed() ? placed.cpu_boot_start : kx_addr(cpu_bootup_code_start); }

kx_umword_t Loader_image::cpu_boot_end()
{ return cpu_boot_placed() ? placed.cpu_boot_end : kx_addr(cpu_bootup_code_end); }

void Loader_image::set_call_hook(Call_hook hook) { call_hook = hook; }

void Loader_image::call(kx_umword_t entry)
{
  if (call_hook)
    {
      call_hook(entry);
      return;
    }
  typedef void (*Entry)();
  reinterpret_cast<Entry>(kx_ptr<void>(entry))();
}
