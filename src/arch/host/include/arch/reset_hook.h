/**
 * \brief  The host build's machine reset: a hook the tests install.
 *
 * The fatal path runs the same code as on the target up to reboot_arch();
 * there, after the platform's reboot(), the host calls this hook instead of
 * waiting for a reset. Tests install one that unwinds back into the test
 * (longjmp); without one, or if it returns, the process aborts.
 */
#pragma once

typedef void (*Reset_hook)();
void set_reset_hook(Reset_hook hook);
