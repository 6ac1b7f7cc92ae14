/**
 * \brief  The C side's board check on a device tree file, for the QEMU
 *         tests that give the same tree to the entry code.
 *
 *   primeload-tree-check BOARD TREE
 *
 * Puts TREE into simulated RAM, runs the board's probe on it (the platform
 * of the board's facts, from the platform table) and opens it as the boot
 * does (the structure check). Prints "probe: yes|no", what opening the tree
 * says, and "tree: usable|dropped". Exit status 0, 2 for bad arguments.
 */
#include <primeload/dt.h>
#include <primeload/platform_base.h>
#include <primeload/boot_record.h>

#include <arch/platform_table.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "sim_ram.h"

int main(int argc, char **argv)
{
  if (argc != 3)
    {
      fprintf(stderr, "usage: primeload-tree-check BOARD TREE\n");
      return 2;
    }
  Platform_base *board = nullptr;
  for (Platform_base *const *p = platform_table_begin(); p != platform_table_end(); ++p)
    if (!strcmp((*p)->facts().name, argv[1]))
      board = *p;
  FILE *f = fopen(argv[2], "rb");
  if (!board || !f)
    {
      fprintf(stderr, "primeload-tree-check: %s\n", board ? "cannot read the tree" : "no such board");
      return 2;
    }
  std::vector<unsigned char> blob;
  unsigned char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0; )
    blob.insert(blob.end(), buf, buf + n);
  fclose(f);

  enum : uint32_t { At = 0x48000000, Room = 0x4000000 };
  if (blob.size() > Room)
    return 2;
  SimRam ram(At, Room);
  memcpy(ram.ptr(At), blob.data(), blob.size());
  boot_record.fdt = At;

  printf("probe: %s\n", board->probe() ? "yes" : "no");
  Dt dt;
  dt.init(boot_record.fdt);
  printf("tree: %s\n", dt.have_fdt() ? "usable" : "dropped");
  return 0;
}
