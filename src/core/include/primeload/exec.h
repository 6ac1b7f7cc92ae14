/**
 * \brief  ELF programs read in place from boot modules.
 *
 * The kernel, pivot0 and the root task are 32-bit little-endian ARM ELF
 * executables stored whole inside modules. exec_load_elf() checks the ELF
 * header and hands every program header to a callback; the four callbacks
 * below find one header kind, gather a program's extent, record its future
 * regions and copy its segments. add_elf_regions() and load_elf_module()
 * drive them for the boot sequence.
 *
 * An ELF file is only ever read inside its own module: a program-header
 * table or a segment's file bytes that reach beyond the module make the
 * walk fail with a message (elf_check_headers(), primeload/elf.h). Before a
 * program is planned or loaded, elf_check() decides whether it can run here
 * at all, and gives its entry address as loaded.
 */
#pragma once

#include <primeload/boot_modules.h>
#include <primeload/region.h>

/// What a program header is, as the callbacks see it.
typedef kx_uint32_t exec_sectype_t;

enum : exec_sectype_t
{
  Sectype_read  = 0x1,      ///< PF_R
  Sectype_write = 0x2,      ///< PF_W
  Sectype_exec  = 0x4,      ///< PF_X
  Sectype_alloc = 0x100,    ///< PT_LOAD: takes memory
  Sectype_load  = 0x200,    ///< PT_LOAD: has bytes to copy

  Sectype_kind_mask    = 0xFF0000,
  Sectype_kind_dynamic = 0x010000, ///< PT_DYNAMIC: position independent
  Sectype_kind_kip     = 0x100000, ///< p_type 16: holds the kernel info page
  Sectype_kind_kopts   = 0x110000, ///< p_type 17: holds the kernel options page
};

/// Start of every callback context: the module that holds the ELF file
/// (mod.start is the file's first byte, mod.end one past its last).
struct Elf_handle
{
  Boot_modules::Module mod;
  /// Index of the program header being passed to the callback (set by the
  /// walk), for messages that name the segment.
  unsigned phdr = 0;
};

/// kx_exec_read_exec: copy the segments, moved by offset.
struct Load_info : Elf_handle
{
  kx_umword_t offset;
};

/// kx_exec_add_region: record the segments as regions of type, moved by offset.
struct Elf_info : Elf_handle
{
  Region::Type type;
  kx_umword_t offset;
};

/// kx_exec_find_hdr: the first header whose kind is hdr_type.
struct Hdr_info : Elf_handle
{
  kx_umword_t hdr_type;
  kx_umword_t start;  ///< p_paddr of the header found
  kx_umword_t size;   ///< p_memsz of the header found
};

/// kx_exec_gather_info: extent and placement needs of a program.
struct Section_info : Elf_handle
{
  kx_umword_t start;  ///< lowest segment address
  kx_umword_t end;    ///< highest segment address, inclusive
  kx_umword_t align;  ///< largest segment alignment
  bool has_dynamic;
  bool needs_relocation;
};

/// Called for each program header but PT_NULL; 0 goes on, anything else ends
/// the walk and becomes its result.
typedef int exec_handler_func_t(Elf_handle *handle, kx_umword_t file_ofs,
                                kx_umword_t file_size, kx_umword_t mem_addr,
                                kx_umword_t v_addr, kx_umword_t mem_size,
                                kx_umword_t align, exec_sectype_t section_type);

/// Walk the program headers of the ELF file at handle->mod.start.
/// Returns 0 when every callback returned 0, -1 for a bad file (with
/// *error_msg naming the fault), or the first non-zero callback result
/// (with *error_msg empty). entry, if not null, receives e_entry.
int exec_load_elf(exec_handler_func_t *handler, Elf_handle *handle,
                  char const **error_msg, kx_umword_t *entry);

exec_handler_func_t kx_exec_find_hdr;     ///< context Hdr_info
exec_handler_func_t kx_exec_gather_info;  ///< context Section_info
exec_handler_func_t kx_exec_add_region;   ///< context Elf_info
exec_handler_func_t kx_exec_read_exec;    ///< context Load_info

/// Look for the first program header of kind hdr_type (a Sectype_kind_*)
/// in program m: true with *addr set to its address moved by offset, false
/// when m has no such header or is no usable ELF file.
bool exec_find_hdr(Boot_modules::Module const &m, kx_umword_t hdr_type,
                   kx_umword_t offset, kx_umword_t *addr);

/// Where add_elf_regions() puts a program, as it will be loaded.
struct Elf_place
{
  kx_umword_t offset;   ///< what its segments are moved by (wraps for a move down)
  kx_umword_t entry;    ///< its entry address: elf_check()'s (a virtual entry translated
                        ///< to its physical place, the Thumb bit kept) plus offset
  kx_umword_t start;    ///< the first byte of its segments
  kx_umword_t end;      ///< the last byte of its segments
};

/// Check program m (elf_check()), move it if it is position independent and
/// its place is taken (aligned to at least min_align), and record its
/// segments as regions of type. *place receives the load offset, the entry
/// and the extent. Stops the boot on error, a refused program with a line
/// naming it and the fault.
void add_elf_regions(Boot_modules::Module const &m, Region::Type type,
                     Elf_place *place, kx_umword_t min_align);

/// Copy program mod to its place (moved by place.offset), free its ELF
/// image and return its entry address (place.entry). The program was
/// checked when it was placed. n names the program when mod has no name.
/// Stops the boot on error.
kx_umword_t load_elf_module(Boot_modules::Module const &mod, char const *n,
                            Elf_place const &place);

/// Copy size bytes between two addresses that are both multiples of 8, the
/// file bytes of a segment: through block_copy() (primeload/block_ops.h),
/// which counts them in block_op_stats. Segments at other addresses go
/// through memcpy().
void memcpy_aligned(void *dst_aligned, void const *src_aligned, kx_umword_t size);
