/**
 * \brief  A test pattern on a linear frame buffer described by VBE mode
 *         information.
 */
#pragma once

#include <stdint.h>

namespace Demo {

struct Vbe_field { unsigned size, pos; };

/// What drawing needs from a VBE mode information record.
struct Vbe_mode
{
  uint32_t phys_base;
  unsigned width, height, bytes_per_scanline, bits_per_pixel;
  Vbe_field red, green, blue;
};

/// Read the mode information record at addr.
Vbe_mode vbe_mode(uint64_t addr);

/// Eight colour bars (white, yellow, cyan, green, magenta, red, blue,
/// black, left to right) inside a white border. False, with nothing drawn,
/// for a mode this cannot draw (no direct colour, or fields that do not fit).
bool draw_test_pattern(Vbe_mode const &m);

}
