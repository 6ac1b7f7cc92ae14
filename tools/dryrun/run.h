/**
 * \brief  One run of the loader core over the simulated machine.
 */
#pragma once

#include "machine.h"

#include <cstdio>
#include <string>

namespace Dryrun {

enum class Outcome
{
  Kernel,    ///< reached the kernel's entry
  Stopped,   ///< the fatal path: waits for a key to reboot
  Hung,      ///< no platform: the loader waits for good
  Unmodelled_console,   ///< the loader's console is a device the dry run has no model for
  Entry_fault,          ///< the entry code's machine check reads outside RAM
};

struct Run_options
{
  bool force_board = false;
  bool hyp = false;             ///< entered in HYP mode
  bool fb = false;              ///< a ramfb display
  /// The text of its resolution file, as the loader reads and judges it
  /// (empty: no file, the default resolution).
  std::string fb_res;
  FILE *console = nullptr;      ///< where the console bytes go as they come
};

struct Result
{
  Outcome outcome = Outcome::Hung;
  std::string console;          ///< every byte the console sent
  uint32_t entry = 0;           ///< Kernel: the entry address
  uint32_t cpsr = 0;            ///< CPSR when the kernel is entered (or at the stop)
  uint32_t kip = 0, kopts = 0;  ///< Kernel: its info page and options page
  std::string console_device;   ///< Unmodelled_console: the device, named
  uint64_t console_base = 0;    ///< Unmodelled_console: its address
};

/// Run the core from where the C++ code starts, with image and tree
/// placed (p). The simulated memory keeps what the run left there.
Result run(Board const &b, Placement const &p, Run_options const &o);

}
