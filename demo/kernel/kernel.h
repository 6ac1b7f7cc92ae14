/**
 * \brief  The demo kernel's own image: its KIP page and the symbols of its
 *         segments.
 */
#pragma once

#include <demo/handover.h>

/// The KIP page: the fixed fields, the version strings, the descriptor array.
struct Kip_page
{
  enum : uint32_t
  {
    Strings_offset  = 0x160,   ///< first 16-byte unit after the fixed fields
    Strings_size    = 0x400 - Strings_offset,
    Mem_desc_offset = 0x400,
    /// Room for every descriptor the loader can write: one per RAM entry
    /// (32) and one per used region (300).
    Mem_desc_slots  = 32 + 300,
  };

  Handover::Kip kip;
  char _pad[Strings_offset - sizeof(Handover::Kip)];
  char strings[Strings_size];
  Handover::Mem_desc mem_desc[Mem_desc_slots];
  char _tail[4096 - Mem_desc_offset - Mem_desc_slots * sizeof(Handover::Mem_desc)];
} __attribute__((aligned(4096)));

static_assert(__builtin_offsetof(Kip_page, strings) == Kip_page::Strings_offset, "KIP page layout");
static_assert(__builtin_offsetof(Kip_page, mem_desc) == Kip_page::Mem_desc_offset, "KIP page layout");

extern Kip_page kip_page;
extern Handover::Kopts kernel_options;

/// Bounds of the kernel's segments (linker script).
extern "C" char __kip_start[], __kip_end[], __kopts_start[], __kopts_end[],
  __text_start[], __text_end[], __data_start[], __data_end[];
