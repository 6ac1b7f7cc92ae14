/**
 * \brief  Platform_arm: the operations with nothing ARM-specific to do.
 *
 * The kernel configuration at the hand-over lives in platform_arm_config.cc.
 */
#include <platform_arm.h>

void Platform_arm::setup_kernel_options(Kx_kernel_options::Options *)
{}

void Platform_arm::module_load_hook(kx_umword_t, kx_umword_t, kx_umword_t,
                                    char const *)
{}

bool Platform_arm::arm_switch_to_hyp()
{
  return false;
}
