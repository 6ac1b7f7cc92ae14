/**
 * \brief  Platforms for host programs (tests, fuzz targets) that do not run
 *         a board: every required operation inert.
 *
 * Nothing, no and null, with the facts of a test board laid out like virt
 * (RAM from 0x40000000, modules at 0x41100000, RAM limit 0xBD000000).
 * Inert_platform stands on Platform_base, Inert_arm_platform keeps the ARM
 * platform's own operations (kernel configuration, options, load hook).
 * Derive and override what the test watches.
 */
#pragma once

#include <platform_arm.h>

/// The facts of the test board.
constexpr Board_facts inert_board_facts = {
  "test", "test_board", 0x40000000, 0x41100000, 0xBD000000, "primeload,test-board\0", "",
};

/// What a board adds to the shared platform classes, inert.
template <typename BASE>
class Inert_board : public BASE
{
public:
  void init() override {}
  void setup_memory_map() override {}
  Boot_modules *modules() override { return nullptr; }
  bool probe() override { return false; }
  void reboot() override {}
  void init_dt(Internal_module_list &) override {}
  void late_setup(kx_kernel_info_t *) override {}
  Board_facts const &facts() const override { return inert_board_facts; }
};

using Inert_arm_platform = Inert_board<Platform_arm>;

class Inert_platform : public Inert_board<Platform_base>
{
public:
  void setup_kernel_config(kx_kernel_info_t *) override {}
  void setup_kernel_options(Kx_kernel_options::Options *) override {}
  void module_load_hook(kx_umword_t, kx_umword_t, kx_umword_t, char const *) override {}
};
