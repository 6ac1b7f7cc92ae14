/**
 * \brief  The fatal-error path and the internal consistency check.
 *
 * Declared here, below everything, so that drivers and libraries can stop
 * the boot the same way the core does; the runtime of the core defines
 * them (src/core/runtime), the architecture the reset the path ends in
 * (reboot_arch(): src/arch/arm/reboot.cc, src/arch/host/reboot.cc).
 */
#pragma once

/// Print the message and a line end, then end in kx_exit(). Never returns.
[[noreturn]] void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// "Key press reboots...", one key, "Rebooting.", reboot().
[[noreturn]] void kx_exit(int code);
/// The machine's reset.
[[noreturn]] void reboot();
/// The architecture's reset: reboot() of the current platform; should that
/// come back (or should there be no platform), wait forever. On the host
/// build the reset hook of <arch/reset_hook.h> stands in for the wait.
[[noreturn]] void reboot_arch();

/// Internal consistency check failure: prints
/// "%s:%d: %s: Assertion `%s' failed.\n" and panics with "Assertion".
[[noreturn]] void kx_assert_fail(const char *assertion, const char *file,
                                 int line, const char *function);

#define kx_assert_fn(expr, fn) \
  ((expr) ? (void)0 : kx_assert_fail(#expr, __FILE__, __LINE__, fn))
/// Internal consistency check; names the checking function by its signature.
#define kx_assert(expr) kx_assert_fn(expr, __PRETTY_FUNCTION__)
