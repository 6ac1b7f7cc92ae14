/**
 * \brief  Cleaning the data caches to the point of coherency, by set and way.
 */
#include <arch/cpu.h>

void Cpu::dcache_clean_to_poc()
{
  kx_uint32_t clidr;
  asm volatile ("mrc p15, 1, %0, c0, c0, 1" : "=r" (clidr));   // CLIDR
  unsigned const loc = (clidr >> 24) & 7;                       // levels to clean

  for (unsigned level = 0; level < loc; ++level)
    {
      unsigned const type = (clidr >> (level * 3)) & 7;
      if (type < 2)   // no cache, or an instruction cache only
        continue;

      asm volatile ("mcr p15, 2, %0, c0, c0, 0" :: "r" (level << 1));   // CSSELR
      isb();
      kx_uint32_t ccsidr;
      asm volatile ("mrc p15, 1, %0, c0, c0, 0" : "=r" (ccsidr));      // CCSIDR

      unsigned const line_shift = (ccsidr & 7) + 4;
      unsigned const max_way = (ccsidr >> 3) & 0x3ff;
      unsigned const max_set = (ccsidr >> 13) & 0x7fff;
      // The way number stands in the top bits (one way: no way bits).
      unsigned const way_shift = max_way ? __builtin_clz(max_way) : 0;

      for (unsigned way = 0; way <= max_way; ++way)
        for (unsigned set = 0; set <= max_set; ++set)
          {
            kx_uint32_t const op = (way << way_shift) | (set << line_shift) | (level << 1);
            asm volatile ("mcr p15, 0, %0, c7, c10, 2" :: "r" (op) : "memory");   // DCCSW
          }
    }

  asm volatile ("mcr p15, 2, %0, c0, c0, 0" :: "r" (0));   // CSSELR back to level 1
  dsb();
  isb();
}
