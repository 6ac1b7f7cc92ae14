/**
 * \brief  The machine a dry run simulates: the board's firmware facts, and
 *         the image and the tree placed where firmware and entry code
 *         leave them.
 */
#pragma once

#include <mkimage.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Platform_base;

namespace Dryrun {

/// An input the dry run cannot use: one line, exit status 2.
struct Usage_error
{
  std::string text;
};

enum class Console { Pl011, Uart16550, Imx };

/// What one board's firmware does (QEMU's machine model of it) and where
/// the dry run may put what the board does not have.
struct Board
{
  char const *name;             ///< "virt"
  char const *machine;          ///< QEMU's -M name
  Platform_base *platform;      ///< the loader's platform for it (null: not linked)
  uint32_t ram_base;
  uint32_t raw_load;            ///< where a raw -kernel image is loaded and entered
  uint32_t r1;                  ///< r1 at entry
  bool hyp_entry;               ///< entered in HYP mode by default
  Console console;
  uint32_t console_base;
  unsigned console_shift;       ///< registers 1 << shift bytes apart
  uint32_t fw_cfg_base;         ///< 0: no fw_cfg device
  /// The boot CPU's identification registers as the machine shows them
  /// (the rest are the host fake's Cortex-A15 values; virt's hides the
  /// Virtualization Extensions, ID_PFR1 bits 12-15, unless entered in HYP).
  uint32_t midr, ctr, mpidr, id_pfr1_svc, id_pfr1_hyp, id_dfr0, id_mmfr0, id_mmfr1;
  uint32_t host_stack;          ///< 1 MiB that is neither RAM nor a device: the run's stack
};

Board const *find_board(std::string const &name);
std::string board_names();
std::vector<std::string> board_name_list();

/// One loader of this build, as its entry code knows itself.
struct Loader_facts
{
  std::string path;             ///< its ELF file
  std::string board, build_id;
  uint32_t start, end;          ///< _start (the link address) and _end
  uint32_t image_info;          ///< where image_info lies
  uint32_t end_slot;            ///< the image end slot (crt_end_bin)
  uint32_t cpu_bootup_start, cpu_bootup_end, cpu_wait_loop;
};

/// The i-th of the loaders this build made (found beside this program),
/// each once; null past the last. A loader is read when first asked for.
Loader_facts const *this_builds_loader(size_t i);

/// An input's bytes: its file mapped privately (a page costs the host
/// only once it is read; an edit changes the run's copy), or bytes of the
/// run's own.
using Bytes = mkimage::Held_bytes;

/// The file at path, a regular file of at most 1 GiB (Usage_error naming
/// it as what, "image" or "device tree", if it cannot be read).
Bytes map_input(std::string const &path, char const *what);

/// An image file: raw (the ARM Linux header at offset 0) or ELF.
struct Image
{
  std::string path;
  Bytes bytes;                    ///< raw: the file; ELF: the loaded bytes from base on
  bool elf = false;
  uint32_t base = 0;              ///< ELF: lowest segment address
  uint32_t entry = 0;             ///< ELF: e_entry
  uint32_t link = 0;              ///< _start as linked
  uint32_t info_offset = 0;       ///< image information record, from the image's start
  uint32_t cpu_boot_offset = 0, cpu_boot_end_offset = 0;
  /// The loader's _end and its image end slot: this build's, where the
  /// image holds this build's loader; else what its records say.
  uint32_t loader_end = 0, end_slot = 0;
  bool end_known = false;         ///< loader_end and end_slot are the loader's own
  std::string board;              ///< the board its attribute block names ("": none)
  std::string build_id;           ///< its loader's build id ("": none recorded)
  bool this_build = false;        ///< its loader is one this build made
};

/// Read and check an image (Usage_error if it is not one of ours).
Image read_image(std::string const &path);

/// A device tree blob, checked by libfdt.
Bytes read_tree(std::string const &path);

/// RAM size from the tree's first memory node (0: none).
uint64_t tree_ram_size(Bytes const &tree);

/// Replace every /memory and /memory@... node by one for [base, base +
/// size), or add one where the tree has none, as QEMU does with -m. A tree
/// without room for it is opened into a larger buffer first, as QEMU opens
/// a -dtb file; a node that is not closed is refused (Usage_error).
void set_tree_memory(Bytes &tree, uint64_t base, uint64_t size);

/// /chosen/bootargs := text (/chosen added where there is none), as QEMU's
/// -append does; room made as above.
void set_tree_bootargs(Bytes &tree, std::string const &text);

/// Where the firmware and the entry code leave things, in simulated memory.
struct Placement
{
  uint32_t load;                 ///< where the image was loaded and entered
  uint32_t link;                 ///< where the entry code moved it
  uint32_t regs[4];              ///< r0-r3 when the C++ code starts
  uint32_t tree_at_load;         ///< where the firmware put the tree
  bool moved_tree = false;       ///< the entry code moved it out of the way
  uint32_t image_start, image_end_slot_value_hi, image_end_slot_value_lo;
  uint32_t loader_end;           ///< _end
  uint32_t info;                 ///< the image information record (linked place)
  uint32_t cpu_boot_start, cpu_boot_end;
  /// The entry code's machine check (made before it moves the image): the
  /// tree names another board (the CPU waits for good, silent), or its walk
  /// reads outside RAM at fault_address (a data abort).
  enum class Entry_check { Passed, Wrong_board, Fault } entry_check = Entry_check::Passed;
  uint32_t fault_address = 0;
};

/// Put image and tree into simulated memory (mapped) as the board's
/// firmware would, then apply the entry code's machine check (passed
/// whatever the tree's board with force_board) and its relocation.
Placement place(Board const &b, Image const &img, Bytes const &tree,
                uint64_t ram_size, bool force_board = false);

}
