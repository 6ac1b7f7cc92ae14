/**
 * \brief  The memory preset ("-presetmem="): every byte of free RAM below
 *         the memory limit set to one value before the kernel is entered.
 */
#include <primeload/block_ops.h>
#include <primeload/fatal.h>
#include <primeload/memory.h>

#include <stdio.h>

void
verbose_memset(kx_umword_t begin, kx_umword_t end, kx_uint8_t val)
{
  kx_assert_fn(begin <= end,
               "void verbose_memset(long unsigned int, long unsigned int, kx_uint8_t)");
  printf("Presetting memory %16lx - %16lx to '0x%x'\n",
         static_cast<unsigned long>(begin), static_cast<unsigned long>(end),
         static_cast<unsigned>(val));
  block_fill(kx_ptr(begin), val, end - begin + 1);
}

void
fill_mem(kx_uint8_t fill_value)
{
  // Bounds are inclusive. The used list is ordered by begin, so the walk
  // meets the used regions of a RAM entry in address order; one that lies
  // inside an earlier one (".cpu_boot" inside the loader's image) starts
  // below the fill position and is passed over.
  for (Region const *r = ram.begin(); r < ram.end(); ++r)
    {
      kx_uint64_t b = r->begin();
      if (mem_end < b)
        continue;
      kx_uint64_t const e = r->end() < mem_end ? r->end() : mem_end;

      bool rest = true;
      for (Region const *u = regions.begin(); u < regions.end() && u->begin() <= e; ++u)
        {
          if (u->end() < b)
            continue;
          if (b < u->begin())
            verbose_memset(static_cast<kx_umword_t>(b),
                           static_cast<kx_umword_t>(u->begin() - 1), fill_value);
          if (u->end() >= e)
            {
              rest = false;   // nothing of this RAM entry is left (and end + 1 might wrap)
              break;
            }
          b = u->end() + 1;
        }
      if (rest)
        verbose_memset(static_cast<kx_umword_t>(b), static_cast<kx_umword_t>(e), fill_value);
    }
}
