/**
 * \brief  Where the loader itself lies, on the host: set by the program.
 *
 * The target takes these from its link-time symbols. On the host a program
 * that places a real image in simulated memory (the dry run) says where it
 * put it. Until it does, the image bounds are 0 and the CPU start-up code
 * is the host's stand-in block (cpu_bootup_code.cc).
 *
 * call() is the jump to the kernel: a program that must not run the code
 * at that address (it is ARM code) installs a hook that takes the jump
 * instead.
 */
#pragma once

#include <primeload/types.h>

namespace Loader_image {

struct Bounds
{
  kx_umword_t start, end;                     ///< [start, end)
  kx_umword_t cpu_boot_start, cpu_boot_end;   ///< both 0: the stand-in
  kx_umword_t load;                           ///< entered here; 0: at start
};

/// Where the image lies; all 0 until a program places one.
extern Bounds placed;

kx_umword_t start();
kx_umword_t end();
kx_umword_t cpu_boot_start();
kx_umword_t cpu_boot_end();
/// Where the image was entered: start() unless a program says otherwise.
inline kx_umword_t load_address() { return placed.load ? placed.load : start(); }

typedef void (*Call_hook)(kx_umword_t entry);
/// Installed: call() hands the entry to the hook. Null: call() calls the
/// host code at that address.
void set_call_hook(Call_hook hook);
void call(kx_umword_t entry);

}
