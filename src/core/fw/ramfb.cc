/**
 * \brief  The ramfb frame buffer and its VBE description for the root task.
 */
#include <primeload/ramfb.h>
#include <primeload/block_ops.h>
#include <primeload/libc_support.h>
#include <primeload/mbi.h>
#include <primeload/memory.h>
#include <primeload/number.h>
#include <primeload/vbe.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kx/fw_cfg.h>

namespace {

enum : kx_umword_t
{
  Fb_align_log2    = 21,     ///< 2 MiB
  /// The controller record, then the mode record (768 bytes).
  Vbe_block_size   = sizeof(kxutil_mb_vbe_ctrl_t) + sizeof(kxutil_mb_vbe_mode_t),
  Vbe_align_log2   = 12,
  /// The VBE mode record holds the resolution in 16-bit fields.
  Vbe_resolution_max = 0xffff,
};

/// Subtype of the ".vbe" Root region.
enum : kx_int16_t { Root_subtype_vbe = 6 };

/// Bytes of a frame buffer of width x height, rounded up to 2 MiB; 0 when
/// that is 0 or does not fit 32 bits.
kx_umword_t fb_size_of(kx_uint32_t width, kx_uint32_t height)
{
  kx_uint64_t const align = 1ULL << Fb_align_log2;
  kx_uint64_t s = kx_uint64_t{width} * height * Ramfb_stride;
  s = (s + align - 1) & ~(align - 1);
  return s > 0xffffffffULL ? 0 : static_cast<kx_umword_t>(s);
}

/// strtoul() base 10 of a 32-bit machine: a value beyond 32 bits is all
/// ones.
kx_uint32_t parse_u32(char const *s, char const **end)
{
  Number n = read_number(s, 10, Number_unsigned);
  if (end)
    *end = n.end;
  return n.value;
}

/// The resolution from the resolution file, else the default. The text is
/// WIDTHxHEIGHT, the x right after the width's digits.
void detect_ramfb_size(kx_uint32_t *width, kx_uint32_t *height)
{
  *width = Ramfb_default_width;
  *height = Ramfb_default_height;

  kx_uint32_t n = Fw_cfg::select_file(Ramfb_resolution_file);
  if (n == 0)
    return;

  char text[32];
  Fw_cfg::read_str(n, text);
  if (!strchr(text, 'x'))
    return;

  char const *end;
  kx_uint32_t w = parse_u32(text, &end);
  kx_uint32_t h = parse_u32(end + 1, nullptr);
  // A width or height the boot information record cannot carry would be
  // reported as its low 16 bits: not a resolution to program.
  if (w > Vbe_resolution_max || h > Vbe_resolution_max || fb_size_of(w, h) == 0)
    {
      printf("  ramfb: Warning: Unusable resolution %lux%lu, using %lux%lu.\n",
             static_cast<unsigned long>(w), static_cast<unsigned long>(h),
             static_cast<unsigned long>(*width), static_cast<unsigned long>(*height));
      return;
    }

  *width = w;
  *height = h;
}

}

bool setup_ramfb(kxutil_kxmod_info *mbi)
{
  if (!Fw_cfg::is_present())
    return false;

  kx_uint16_t selector;
  kx_uint32_t size;
  if (!Fw_cfg::find_file("etc/ramfb", &selector, &size))
    return false;

  if (size != sizeof(Ramfb_cfg))
    {
      printf("  ramfb: Invalid config size.\n");
      return false;
    }

  kx_uint32_t width, height;
  detect_ramfb_size(&width, &height);
  printf("  ramfb: Resolution configured to %ux%u.\n",
         static_cast<unsigned>(width), static_cast<unsigned>(height));

  kx_umword_t fb_size = fb_size_of(width, height);
  kx_umword_t fb = mem_manager->find_free_ram_rev(fb_size, 0, ~0U, Fb_align_log2);
  if (!fb)
    panic("fatal: could not allocate memory for frame buffer.\n");

  regions.add(Region::start_size(fb, fb_size, ".fb", Region::Arch, 0), false);
  block_clear(kx_ptr(fb), fb_size);

  Ramfb_cfg cfg;
  cfg.addr = Fw_cfg::be64(fb);
  cfg.fourcc = Fw_cfg::be32(Ramfb_format);
  cfg.flags = 0;
  cfg.width = Fw_cfg::be32(width);
  cfg.height = Fw_cfg::be32(height);
  cfg.stride = Fw_cfg::be32(width * Ramfb_stride);
  Fw_cfg::select(selector);
  Fw_cfg::write(cfg);

  kx_umword_t vbe = mem_manager->find_free_ram(Vbe_block_size, 0, ~0U, Vbe_align_log2);
  if (!vbe)
    {
      printf("  ramfb: Unable to reserve region to hold VBE config.\n");
      return false;
    }

  regions.add(Region::start_size(vbe, Vbe_block_size, ".vbe", Region::Root,
                                 Root_subtype_vbe), false);

  kx_umword_t const mode_addr = vbe + sizeof(kxutil_mb_vbe_ctrl_t);
  mbi->vbe_ctrl_info = vbe;
  mbi->vbe_mode_info = mode_addr;

  // Field by field: the bytes that describe nothing here stay as they are.
  kxutil_mb_vbe_ctrl_t *ctrl = kx_ptr<kxutil_mb_vbe_ctrl_t>(vbe);
  ctrl->total_memory = static_cast<kx_uint16_t>(fb_size >> 16);

  kxutil_mb_vbe_mode_t *mode = kx_ptr<kxutil_mb_vbe_mode_t>(mode_addr);
  mode->bytes_per_scanline = static_cast<kx_uint16_t>(width * Ramfb_stride);
  mode->x_resolution = static_cast<kx_uint16_t>(width);
  mode->y_resolution = static_cast<kx_uint16_t>(height);
  mode->bits_per_pixel = 32;
  mode->red_mask_size = 8;
  mode->red_field_position = 16;
  mode->green_mask_size = 8;
  mode->green_field_position = 8;
  mode->blue_mask_size = 8;
  mode->blue_field_position = 0;
  mode->phys_base = fb;
  mode->reserved1 = 0;

  mbi->flags |= Kxmod_info_flag_vbe;
  return true;
}
