/*
 * Registers the low stack at construction, so DMA records on it resolve; other records fail the
 * test without ending it.
 */
#include "fake_fw_cfg.h"
#include "low_stack.h"

#include <gtest/gtest.h>

Fake_fw_cfg::Fake_fw_cfg(kx_umword_t base)
: Fw_cfg_model(base)
{
  add_memory(Low_stack_base, Low_stack_size);
}

void Fake_fw_cfg::bad_record(kx_umword_t record) const
{
  ADD_FAILURE() << "fw_cfg: DMA record at 0x" << std::hex << record
                << " lies outside the memory the device reaches";
}
