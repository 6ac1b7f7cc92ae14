/**
 * \brief  QEMU's ramfb display: a frame buffer in guest RAM, programmed
 *         through the firmware configuration file "etc/ramfb".
 *
 * setup_ramfb() picks the resolution (a firmware configuration file with
 * the text WIDTHxHEIGHT, else 1280x720), takes the highest free 2 MiB-aligned
 * RAM for the frame buffer (region ".fb"), clears it, programs the device
 * and describes the frame buffer to the root task as VBE controller and mode
 * information (region ".vbe", see vbe.h) in the boot information record.
 *
 * Pixels are 32-bit XRGB8888: blue in bits 0-7, green 8-15, red 16-23;
 * lines follow each other without padding.
 */
#pragma once

#include <primeload/types.h>

struct kxutil_kxmod_info;

enum : kx_uint32_t
{
  Ramfb_format         = 0x34325258,  ///< DRM fourcc "XR24" (XRGB8888)
  Ramfb_stride         = 4,           ///< bytes per pixel
  Ramfb_default_width  = 1280,
  Ramfb_default_height = 720,
};

/// Name of the optional resolution file, e.g. set with
/// "-fw_cfg name=opt/org.primeload/fb_res,string=1024x768".
constexpr char const Ramfb_resolution_file[] = "opt/org.primeload/fb_res";

/// What "etc/ramfb" takes; all fields big-endian.
struct __attribute__((packed)) Ramfb_cfg
{
  kx_uint64_t addr;    ///< physical address of the frame buffer
  kx_uint32_t fourcc;  ///< Ramfb_format
  kx_uint32_t flags;   ///< 0
  kx_uint32_t width;
  kx_uint32_t height;
  kx_uint32_t stride;  ///< bytes per line
};
static_assert(sizeof(Ramfb_cfg) == 28, "Ramfb_cfg layout");

/// Set up the frame buffer and fill the VBE fields of mbi (flag 0x800).
/// False, with mbi untouched, without a fw_cfg device, without the ramfb
/// display, with a config file of the wrong size, or when there is no RAM
/// for the VBE block (the display is programmed then). No RAM for the frame
/// buffer stops the boot.
bool setup_ramfb(kxutil_kxmod_info *mbi);
