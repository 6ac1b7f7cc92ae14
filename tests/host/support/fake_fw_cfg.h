/**
 * \brief  The fw_cfg device model for host tests: it reaches the low test
 *         stack, and a record it cannot reach is a test failure.
 */
#pragma once

#include <fw_cfg_model.h>

#include "recording_regs.h"

class Fake_fw_cfg : public Fw_cfg_model
{
public:
  explicit Fake_fw_cfg(kx_umword_t base = 0x09020000);

protected:
  void bad_record(kx_umword_t record) const override;
};

/// Expected-trace helper for the selector register: W16(8, 0x1900).
inline Reg_access W16(kx_umword_t off, kx_uint32_t v)
{ return Reg_access{Reg_access::Write, off, 16, v, 1}; }
