/**
 * \brief  Bounds of the platform table, from the link script.
 */
#pragma once

#include <primeload/platform_base.h>

inline Platform_base *const *platform_table_begin() { return __PLATFORMS_BEGIN; }
inline Platform_base *const *platform_table_end() { return __PLATFORMS_END; }
