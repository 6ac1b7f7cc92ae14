/**
 * \brief  RAM at the start of the boot: the "-mem=" ranges of the loader's
 *         command line, or else the platform's.
 */
#include <primeload/memory.h>
#include <primeload/fatal.h>
#include <primeload/option_lookup.h>
#include <primeload/options.h>
#include <primeload/platform_base.h>

void
setup_memory_map(char const *cmdline, char const *mem_end)
{
  bool parsed = false;
  char const *s = cmdline;

  // Each search starts where the last value began, so an occurrence right
  // there counts as starting a word.
  while (s && (s = check_arg_str(s, "-mem=")) && (!mem_end || s < mem_end))
    {
      kx_umword_t sz, offset;
      bool const ok = read_mem_option(s, &sz, &offset);
      s += Mem_option_len;
      if (ok)
        {
          ram.add(Region::start_size(kx_uint64_t{offset}, sz, ".ram", Region::Ram, 0));
          parsed = true;
        }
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
