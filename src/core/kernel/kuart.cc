/**
 * \brief  The console description handed to the kernel.
 *
 * Filled by the platform's init() and by the loader option "-noserial";
 * copied into the kernel options page just before the kernel starts.
 */
#include <primeload/koptions.h>

Kx_kernel_options::Uart kuart;
kx_uint32_t kuart_flags;
