/**
 * \brief  Host stand-in of the HYP to supervisor mode switch.
 *
 * The faked CPSR gets mode SVC and the A bit, as on the target, and
 * Cpu::fake.leave_hyp_calls counts the switch.
 */
#include <arch/cpu.h>

extern "C" void arm_leave_hyp_to_svc()
{
  Cpu::leave_hyp_to_svc();
}
