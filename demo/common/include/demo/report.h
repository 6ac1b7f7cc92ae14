/**
 * \brief  Pieces of the payloads' line-oriented reports.
 *
 * A report line is "<WHO> <topic> key=value ...". Numbers are hexadecimal
 * with "0x" for addresses and bit fields, decimal for counts and sizes;
 * texts are in double quotes with \", \\ and \xNN (for bytes below 0x20 or
 * above 0x7e) escaped.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace Demo {

/// Print s (up to NUL or max bytes) in double quotes, escaped as above.
void print_quoted(char const *s, size_t max = 4096);

/// Print the address as a quoted text, or "none" for address 0.
void print_cmdline(uint64_t addr);

}
