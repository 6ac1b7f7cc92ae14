/*
 * The demo kernel's KIP and kernel options page, pre-filled as the loader
 * expects them: magic, version, feature strings, the stacks of pivot0 and
 * the root task, and a cleared memory descriptor array with a slot for
 * every descriptor the loader can write.
 *
 * One source, several kernels: DEMO_KERNEL_VARIANT picks the features and
 * the version (see demo/CMakeLists.txt).
 */
#include "kernel.h"

#define DEMO_VARIANT_DEFAULT     0
#define DEMO_VARIANT_HYP         1
#define DEMO_VARIANT_SMMU        2
#define DEMO_VARIANT_UTEST       3
#define DEMO_VARIANT_BAD_VERSION 4

#ifndef DEMO_KERNEL_VARIANT
#define DEMO_KERNEL_VARIANT DEMO_VARIANT_DEFAULT
#endif

#define DEMO_BANNER "Demo kernel for primeload\nreports the hand-over, then starts pivot0 and the root task"

#if DEMO_KERNEL_VARIANT == DEMO_VARIANT_HYP
#define DEMO_FEATURES "arm:hyp\0"
#elif DEMO_KERNEL_VARIANT == DEMO_VARIANT_SMMU
#define DEMO_FEATURES "arm,smmu-v3\0"
#elif DEMO_KERNEL_VARIANT == DEMO_VARIANT_UTEST
/* "utest_opts=" and 24 blanks: room for the loader's -utest_opts= value */
#define DEMO_FEATURES "utest_opts=                        \0"
#else
#define DEMO_FEATURES ""
#endif

#if DEMO_KERNEL_VARIANT == DEMO_VARIANT_BAD_VERSION
#define DEMO_KIP_VERSION 0x87004445u
#else
#define DEMO_KIP_VERSION Handover::Kip_version_corvax
#endif

extern "C" char __pivot0_stack_top[], __roottask_stack_top[];

/* The banner, the features, and the empty string that ends them (the
   literal's own NUL). */
#define DEMO_VERSION_STRINGS DEMO_BANNER "\0" DEMO_FEATURES
static_assert(sizeof(DEMO_VERSION_STRINGS) <= Kip_page::Strings_size, "version strings too long");

// Both pages are zero but for the fields named. g++ 12 reports every member
// a designated initialiser leaves out, so here, and only here, it is told
// that this is meant.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

Kip_page kip_page __attribute__((section(".kip"), used)) = {
  .kip = {
    .magic = Handover::Kip_magic,
    .version = DEMO_KIP_VERSION,
    .offset_version_strings = Kip_page::Strings_offset / 16,
    /* Address constants, resolved by the linker: static initialisation
       (the link fails if a constructor appears). */
    .pivot0_esp = (uint32_t)(uintptr_t)__pivot0_stack_top,
    .root_esp = (uint32_t)(uintptr_t)__roottask_stack_top,
    .mem_info = Kip_page::Mem_desc_offset << 16 | Kip_page::Mem_desc_slots,
  },
  .strings = DEMO_VERSION_STRINGS,
  .mem_desc = {},
};

Handover::Kopts kernel_options
  __attribute__((section(".kopts"), aligned(4096), used)) = {
  .magic = Handover::Kopts_magic,
  .version = Handover::Kopts_version,
};

#pragma GCC diagnostic pop

static_assert(sizeof(Kip_page) == 4096, "the KIP is one page");
