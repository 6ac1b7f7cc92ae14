/**
 * \brief  The boot sequence and the state the entry code hands to it.
 */
#pragma once

#include <primeload/types.h>

/// The argument registers r0-r3 as the firmware left them at entry. By the
/// ARM boot convention r[2] is the device tree address; it goes into the
/// boot record once (record_entry()), and the steps that move the tree
/// change the record, not these words.
struct Boot_args
{
  kx_umword_t r[4];
};

extern Boot_args boot_args;

/// The command line used when the module image gives none (empty).
extern char const builtin_cmdline[];

/// Where the boot information record puts the relocated modules (at or
/// above it): the board's default module address (Board_facts) unless
/// "-modaddr" says otherwise.
extern kx_umword_t _mod_addr;

/// The boot sequence: loader options, banner, RAM, modules, programs, kernel
/// info page, hand-over. cmdline is the loader's command line (may be null).
/// Enters the kernel; returns only if the platform's boot_kernel() does.
void startup(char const *cmdline);

/// Build identification for the banner, generated when the loader is built.
extern "C" char const primeload_build_number[];
extern "C" char const primeload_build_date[];
extern "C" char const primeload_build_compiler[];
