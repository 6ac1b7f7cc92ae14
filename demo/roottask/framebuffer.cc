/*
 * Test pattern from the VBE mode information alone: resolution, line
 * length, pixel size and the position and size of each colour field.
 */
#include "framebuffer.h"

#include <demo/handover.h>

namespace Demo {

namespace {

// Copies a mode record into a compact struct and paints colour bars from that copy alone. vbe_mode
// only reads the record; draw_test_pattern rejects unsuitable modes before its first write, packs
// each colour once and then fills the lines from the top.
struct Rgb { uint8_t r, g, b; };

constexpr Rgb bars[8] = {
  { 255, 255, 255 }, { 255, 255, 0 }, { 0, 255, 255 }, { 0, 255, 0 },
  { 255, 0, 255 },   { 255, 0, 0 },   { 0, 0, 255 },   { 0, 0, 0 },
};

constexpr Rgb white = { 255, 255, 255 };

bool field_fits(Vbe_field f, unsigned bpp)
{ return f.size >= 1 && f.size <= 8 && f.pos + f.size <= bpp; }

uint32_t pack(Vbe_mode const &m, Rgb c)
{
  // Keeps the top f.size bits and moves them into place: 255 in a field of 5 bits at position 11
  // becomes 31 << 11, or 0xf800. Sizes above 8 would break the first shift, so field_fits must
  // have passed.
  auto part = [](uint8_t v, Vbe_field f) {
    return static_cast<uint32_t>(v >> (8 - f.size)) << f.pos;
  };
  return part(c.r, m.red) | part(c.g, m.green) | part(c.b, m.blue);
}

}

Vbe_mode vbe_mode(uint64_t addr)
{
  auto const *v =
    reinterpret_cast<Handover::Vbe_mode const *>(static_cast<uintptr_t>(addr));
  Vbe_mode m;
  m.phys_base = v->phys_base;
  m.width = v->x_resolution;
  m.height = v->y_resolution;
  m.bytes_per_scanline = v->bytes_per_scanline;
  m.bits_per_pixel = v->bits_per_pixel;
  m.red = { v->red_mask_size, v->red_field_position };
  m.green = { v->green_mask_size, v->green_field_position };
  m.blue = { v->blue_mask_size, v->blue_field_position };
  return m;
}

bool draw_test_pattern(Vbe_mode const &m)
{
  unsigned const bpp = m.bits_per_pixel;
  if (bpp != 15 && bpp != 16 && bpp != 24 && bpp != 32)
    return false;
  // Rounds up, so 15 bits take 2 bytes.
  unsigned const bytes = (bpp + 7) / 8;
  if (!m.phys_base || !m.width || !m.height
      || m.bytes_per_scanline < m.width * bytes
      || !field_fits(m.red, bpp) || !field_fits(m.green, bpp) || !field_fits(m.blue, bpp))
    return false;

  unsigned const border = m.width >= 64 && m.height >= 64 ? 8 : 1;
  uint32_t colour[8];
  for (unsigned i = 0; i < 8; ++i)
    colour[i] = pack(m, bars[i]);
  uint32_t const edge = pack(m, white);
  // With base and line length both multiples of 4, every pixel is aligned for a word store.
  // Otherwise bytes are written, lowest first.
  bool const words = bytes == 4 && !(m.phys_base & 3) && !(m.bytes_per_scanline & 3);

  for (unsigned y = 0; y < m.height; ++y)
    {
      uint8_t *line = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(m.phys_base))
                      + y * m.bytes_per_scanline;
      bool const edge_line = y < border || y >= m.height - border;
      for (unsigned x = 0; x < m.width; ++x)
        {
          // Scales x to a bar: at width 640, x = 100 gives bar 1.
          uint32_t v = edge_line || x < border || x >= m.width - border
                       ? edge : colour[x * 8 / m.width];
          if (words)
            reinterpret_cast<uint32_t *>(line)[x] = v;
          else
            for (unsigned b = 0; b < bytes; ++b)
              line[x * bytes + b] = static_cast<uint8_t>(v >> (8 * b));
        }
    }
  return true;
}

}
