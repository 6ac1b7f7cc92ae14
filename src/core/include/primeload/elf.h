/**
 * \brief  The 32-bit ELF records the loader reads, and the one check of an
 *         ELF program that both the loader and the image tool run.
 *
 * elf_check() looks at a file as the loader will use it and says whether it
 * can be loaded and started here: a 32-bit little-endian ARM ELF file whose
 * header, program headers and segment file bytes lie inside the file, with
 * at least one program header, no segment holding more file bytes than
 * memory, no segment that wraps past 4 GiB, no dynamic linker (PT_INTERP),
 * and an entry point inside a loaded segment. It prints nothing and never
 * stops: the caller reports the verdict (the loader stops the boot with it,
 * the image tool refuses the file with it).
 */
#pragma once

#include <primeload/types.h>

#include <stdint.h>
#include <string.h>

/* ------------------------------------------------------ the file format */

enum : kx_uint8_t { Elf_class_32 = 1, Elf_data_2lsb = 1 };
enum : kx_uint8_t { Ei_class = 4, Ei_data = 5 };
enum : kx_uint16_t { Elf_machine_arm = 40 };
enum : kx_uint32_t
{
  Pt_null = 0, Pt_load = 1, Pt_dynamic = 2, Pt_interp = 3, Pt_kip = 16, Pt_kopts = 17,
};
enum : kx_uint32_t { Pf_x = 1, Pf_w = 2, Pf_r = 4 };

// Both records may alias the bytes of the file they are read from.
struct __attribute__((__may_alias__)) Elf_ehdr
{
  kx_uint8_t  e_ident[16];
  kx_uint16_t e_type;
  kx_uint16_t e_machine;
  kx_uint32_t e_version;
  kx_uint32_t e_entry;
  kx_uint32_t e_phoff;
  kx_uint32_t e_shoff;
  kx_uint32_t e_flags;
  kx_uint16_t e_ehsize;
  kx_uint16_t e_phentsize;
  kx_uint16_t e_phnum;
  kx_uint16_t e_shentsize;
  kx_uint16_t e_shnum;
  kx_uint16_t e_shstrndx;
};
static_assert(sizeof(Elf_ehdr) == 52, "ELF header layout");

struct __attribute__((__may_alias__)) Elf_phdr
{
  kx_uint32_t p_type;
  kx_uint32_t p_offset;
  kx_uint32_t p_vaddr;
  kx_uint32_t p_paddr;
  kx_uint32_t p_filesz;
  kx_uint32_t p_memsz;
  kx_uint32_t p_flags;
  kx_uint32_t p_align;
};
static_assert(sizeof(Elf_phdr) == 32, "ELF program header layout");

/// The header of type T at p: read where it lies when p is aligned for T (a
/// module's headers on its own page always are), else copied into *copy,
/// since a file need not keep its headers aligned and an unaligned load
/// faults with the MMU off.
template <typename T>
inline T const &
elf_header_at(char const *p, T *copy)
{
  if ((reinterpret_cast<uintptr_t>(p) & (alignof(T) - 1)) == 0)
    return *reinterpret_cast<T const *>(p);
  memcpy(copy, p, sizeof(T));
  return *copy;
}

/// Program header i of the file that eh heads, as elf_header_at() reads it.
inline Elf_phdr const &
elf_phdr_at(char const *file, Elf_ehdr const &eh, unsigned i, Elf_phdr *copy)
{
  return elf_header_at(file + eh.e_phoff + i * kx_umword_t{eh.e_phentsize}, copy);
}

/* ------------------------------------------------------------ the check */

/// What elf_check() found.
struct Elf_verdict
{
  /// Null when the program can be loaded. Otherwise a short name of the
  /// fault, the message of a failed walk ("no ELF executable", "wrong ELF
  /// architecture", ...).
  char const *fault;
  /// The fault is in the header or the program-header table: the walk
  /// itself cannot read the file (exec_load_elf() fails with fault).
  bool in_headers;
  /// The entry address as loaded, when fault is null: e_entry where it lies
  /// in a loaded segment's physical range, else translated from the
  /// virtual range it lies in to that segment's physical one. Bit 0 (a
  /// Thumb entry) is kept.
  kx_umword_t entry;
  /// The fault in one line that names the field and its value, without the
  /// program's name (the caller puts that in front) and without a line end.
  char text[160];
};

/// Only what a walk needs before it can read the file safely: header, class,
/// byte order, machine, program-header size and table, and the file bytes
/// of every header but PT_NULL inside [file, file + size).
bool elf_check_headers(char const *file, kx_uint64_t size, Elf_verdict *v);

/// The whole check of the program in [file, file + size). True when it can
/// be loaded; *v holds the verdict either way.
bool elf_check(char const *file, kx_uint64_t size, Elf_verdict *v);
