/**
 * \brief  VBE controller and mode information records, as the root task
 *         finds them through the boot information record.
 *
 * The layout of the VESA BIOS Extensions' controller information block
 * (512 bytes) and mode information block (256 bytes), packed and
 * little-endian. The loader puts the two records one after the other in a
 * 768-byte block and fills only the fields that describe its linear frame
 * buffer (marked below); the other bytes keep whatever the RAM held.
 * Plain C++ without library dependencies: programs started by the loader
 * include it as well.
 */
#pragma once

#include <primeload/types.h>

struct __attribute__((packed)) kxutil_mb_vbe_ctrl_t
{
  kx_uint8_t  signature[4];
  kx_uint16_t version;
  kx_uint32_t oem_string;
  kx_uint32_t capabilities;
  kx_uint32_t video_mode;
  kx_uint16_t total_memory;        ///< filled: frame-buffer size in 64 KiB units
  kx_uint16_t oem_software_rev;
  kx_uint32_t oem_vendor_name;
  kx_uint32_t oem_product_name;
  kx_uint32_t oem_product_rev;
  kx_uint8_t  reserved[222];
  kx_uint8_t  oem_data[256];
};
static_assert(sizeof(kxutil_mb_vbe_ctrl_t) == 512, "kxutil_mb_vbe_ctrl_t layout");

struct __attribute__((packed)) kxutil_mb_vbe_mode_t
{
  kx_uint16_t mode_attributes;
  kx_uint8_t  win_a_attributes;
  kx_uint8_t  win_b_attributes;
  kx_uint16_t win_granularity;
  kx_uint16_t win_size;
  kx_uint16_t win_a_segment;
  kx_uint16_t win_b_segment;
  kx_uint32_t win_func;
  kx_uint16_t bytes_per_scanline;  ///< filled
  kx_uint16_t x_resolution;        ///< filled
  kx_uint16_t y_resolution;        ///< filled
  kx_uint8_t  x_char_size;
  kx_uint8_t  y_char_size;
  kx_uint8_t  number_of_planes;
  kx_uint8_t  bits_per_pixel;      ///< filled
  kx_uint8_t  number_of_banks;
  kx_uint8_t  memory_model;
  kx_uint8_t  bank_size;
  kx_uint8_t  number_of_image_pages;
  kx_uint8_t  reserved0;
  kx_uint8_t  red_mask_size;       ///< filled
  kx_uint8_t  red_field_position;  ///< filled
  kx_uint8_t  green_mask_size;     ///< filled
  kx_uint8_t  green_field_position;///< filled
  kx_uint8_t  blue_mask_size;      ///< filled
  kx_uint8_t  blue_field_position; ///< filled
  kx_uint8_t  reserved_mask_size;
  kx_uint8_t  reserved_field_position;
  kx_uint8_t  direct_color_mode_info;
  kx_uint32_t phys_base;           ///< filled: physical address of the frame buffer
  kx_uint32_t reserved1;           ///< filled: 0
  kx_uint16_t reversed2;
  kx_uint16_t linear_bytes_per_scanline;
  kx_uint8_t  banked_number_of_image_pages;
  kx_uint8_t  linear_number_of_image_pages;
  kx_uint8_t  linear_red_mask_size;
  kx_uint8_t  linear_red_field_position;
  kx_uint8_t  linear_green_mask_size;
  kx_uint8_t  linear_green_field_position;
  kx_uint8_t  linear_blue_mask_size;
  kx_uint8_t  linear_blue_field_position;
  kx_uint8_t  linear_reserved_mask_size;
  kx_uint8_t  linear_reserved_field_position;
  kx_uint32_t max_pixel_clock;
  kx_uint8_t  reserved3[190];
};
static_assert(sizeof(kxutil_mb_vbe_mode_t) == 256, "kxutil_mb_vbe_mode_t layout");
