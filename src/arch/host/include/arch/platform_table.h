/**
 * \brief  Bounds of the platform table on the host.
 *
 * The host linker bounds the section "primeload_platforms" with
 * __start_/__stop_ symbols; both are null when no platform is linked in.
 */
#pragma once

#include <primeload/platform_base.h>

extern "C" Platform_base *const __start_primeload_platforms[] __attribute__((weak));
extern "C" Platform_base *const __stop_primeload_platforms[] __attribute__((weak));

inline Platform_base *const *platform_table_begin() { return __start_primeload_platforms; }
inline Platform_base *const *platform_table_end() { return __stop_primeload_platforms; }
