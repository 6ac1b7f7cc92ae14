/**
 * \brief  Runtime support: console, fatal-error path, internal checks.
 *
 * All output of the loader goes through the standard library's printf family.
 * On the target, standard output ends in console_write(), which sends "\r"
 * before every "\n" to the console UART (a whole line from its line buffer
 * in console_write_line()); the target glue (arch/arm) defines
 * write(), getchar(), lseek(), exit() and _exit() on top of the functions
 * declared here. The host build keeps the host's libc and uses the same
 * functions through their own names, so that tests can drive them.
 */
#pragma once

#include <primeload/fatal.h>
#include <primeload/types.h>

namespace Kx { class Uart; }

/// Console UART; null means no console (output dropped, no key input).
void set_stdio_uart(Kx::Uart *uart);
Kx::Uart *uart();

/// The output primitive behind write(): CR before LF, blocking byte writes.
/// Returns count, or -1 with errno EBADF for a descriptor other than 1 or 2.
int console_write(int fd, const void *buf, size_t count);

/// A whole line for the console (standard output's line buffer): the len
/// bytes at line, which hold no "\n", and then a line end. The buffer has
/// room for two more bytes behind them, where the line end is put: without
/// "-quiet" the line goes out as one blocking write with its CR LF, the
/// bytes console_write() would send for the line and its "\n".
void console_write_line(char *line, size_t len);

/// "-quiet": from now on console_write() passes only the lines that a
/// quiet boot shows, judged by how they begin after their leading blanks:
/// empty lines, the banner ("Kx Primeloader", "Build:") and the "-wait"
/// prompt's answers, the warnings ("WARNING:", "Warning:", "DT:", "DT["),
/// the RAM list's "Dropping" and "Limiting". Off: every line.
void set_console_quiet(bool quiet);
/// The first line of a fatal path follows: everything prints from here on,
/// "-quiet" or not (panic(), the assertion path and kx_exit() call it too).
void console_fatal();

/// One key from the console (busy polling), or -1 at once without a console.
int console_getchar();

/// Static constructors.
typedef void (*Ctor_func)();
void call_ctors(Ctor_func const *start, Ctor_func const *end);
/// The three constructor tables of the link (target build).
void ctor_init();
