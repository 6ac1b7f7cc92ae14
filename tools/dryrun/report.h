/**
 * \brief  What a dry run found: read back from the core's state and the
 *         simulated memory, printed for a person or as JSON.
 */
#pragma once

#include "machine.h"
#include "run.h"

#include <cstdio>
#include <string>

namespace Dryrun {

struct Inputs
{
  std::string image, tree;
  Board const *board;
  uint64_t ram_size;
  bool hyp;
  bool elf;
};

/// The exit status a run gets: 0 at the kernel's entry, 1 when it stops.
int exit_status(Result const &r);

void print_summary(FILE *f, Inputs const &in, Placement const &p, Result const &r);
void write_json(FILE *f, Inputs const &in, Placement const &p, Result const &r);

/// The physical address space as the boot leaves it, as an SVG drawing.
void write_map(FILE *f, Inputs const &in, Placement const &p, Result const &r);

}
