/**
 * \brief  Running test code on a stack below 4 GiB.
 *
 *   on_low_stack([&] { EXPECT_TRUE(Fw_cfg::init_regs(base, &dev)); });
 *
 * runs the function on a thread whose stack lies in simulated RAM at
 * Low_stack_base. Code that hands the address of a local variable to a
 * device as a 32-bit physical address (fw_cfg's DMA records and buffers)
 * needs this on the host, where the normal stacks lie far above 4 GiB.
 * The call returns when the function has returned; gtest assertions and
 * EXPECT_PANIC work inside it as anywhere else. One such thread at a time.
 */
#pragma once

#include <cstdint>
#include <functional>

enum : uint32_t
{
  Low_stack_base = 0x30000000,
  Low_stack_size = 8u << 20,
};

void on_low_stack(std::function<void()> const &f);
