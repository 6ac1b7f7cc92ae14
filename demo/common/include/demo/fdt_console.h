/**
 * \brief  The console a device tree names, read the way a kernel reads it.
 *
 * /chosen/stdout-path (a path or an alias, options after ':' ignored), or
 * without one the alias serial0; the node must be enabled (no "status" or
 * "okay"); its kind from "compatible"; its first "reg" address translated
 * to a CPU address through every bus's "ranges".
 */
#pragma once

#include <stdint.h>

namespace Demo {

struct Fdt_console
{
  unsigned variant;   ///< the options page's UART variant (demo/console.h)
  unsigned shift;     ///< "reg-shift"
  uint64_t base;      ///< CPU address of the registers
};

enum class Fdt_console_result
{
  Found,
  None,          ///< the tree names no console
  Disabled,      ///< the node it names is not enabled
  Unknown_kind,  ///< not a UART the payloads drive
  No_address,    ///< "reg" missing or not translatable
};

Fdt_console_result fdt_console(void const *fdt, Fdt_console *out);

}
