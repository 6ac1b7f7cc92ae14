/**
 * \brief  The check of an ELF program, shared by the loader and the image
 *         tool: a verdict with its message, never a stop.
 *
 * Every header is read through elf_header_at(), in place where it is
 * aligned and through a copy where not, and every sum of file offsets or addresses is taken
 * in 64 bits, so that nothing wraps.
 */

#include <primeload/elf.h>

#include <stdarg.h>
#include <stdio.h>

namespace {

// The attribute sits on a separate declaration because GCC does not accept it after the declarator
// of a definition. It lets the compiler check the arguments from the fifth on against fmt.
bool
refuse(Elf_verdict *v, bool in_headers, char const *fault, char const *fmt, ...)
  __attribute__((format(printf, 4, 5)));

// Returns false so that a failed check can end in one statement. fault is stored as a pointer and
// must outlive the verdict, which string literals do; the formatted text is copied into v->text
// and cut to its size.
bool
refuse(Elf_verdict *v, bool in_headers, char const *fault, char const *fmt, ...)
{
  v->fault = fault;
  v->in_headers = in_headers;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(v->text, sizeof(v->text), fmt, ap);
  va_end(ap);
  return false;
}

typedef unsigned long long Ull;
typedef unsigned long Ul;

bool
is_loaded(Elf_phdr const &ph)
{ return ph.p_type == Pt_load && ph.p_memsz; }

/// a lies in [start, start + size).
bool
inside(kx_umword_t a, kx_umword_t start, kx_umword_t size)
{ return a >= start && kx_uint64_t{a} < kx_uint64_t{start} + size; }

/// The interpreter path for a message: at most the first 60 characters up
/// to its terminator, anything unprintable as '?'.
void
printable(char *out, size_t out_size, char const *s, kx_umword_t len)
{
  // len is tested before s[n], so a path without a terminator is not read past its file bytes.
  // Space for the final 0 is kept back.
  size_t n = 0;
  for (; n + 1 < out_size && n < len && s[n]; ++n)
    out[n] = s[n] >= 0x20 && s[n] < 0x7F ? s[n] : '?';
  out[n] = 0;
}

}

bool
elf_check_headers(char const *x, kx_uint64_t size, Elf_verdict *v)
{
  v->fault = nullptr;
  v->in_headers = false;
  v->entry = 0;
  v->text[0] = 0;

  if (size < 4 || x[0] != '\177' || x[1] != 'E' || x[2] != 'L' || x[3] != 'F')
    return refuse(v, true, "no ELF executable", "not an ELF file (no ELF magic 7f 45 4c 46 at its start)");

  if (size < sizeof(Elf_ehdr))
    return refuse(v, true, "ELF header beyond the end of the module",
                  "the file's %llu bytes end inside the 52-byte ELF header", Ull{size});

  Elf_ehdr eh_copy;
  Elf_ehdr const &eh = elf_header_at(x, &eh_copy);
  char const *const arch = "wrong ELF architecture";
  if (eh.e_ident[Ei_class] != Elf_class_32)
    return refuse(v, true, arch, "ELF class (EI_CLASS) is %u%s, not 1 (32-bit)",
                  eh.e_ident[Ei_class], eh.e_ident[Ei_class] == 2 ? " (64-bit)" : "");
  if (eh.e_ident[Ei_data] != Elf_data_2lsb)
    return refuse(v, true, arch, "ELF byte order (EI_DATA) is %u%s, not 1 (little-endian)",
                  eh.e_ident[Ei_data], eh.e_ident[Ei_data] == 2 ? " (big-endian)" : "");
  if (eh.e_machine != Elf_machine_arm)
    return refuse(v, true, arch, "ELF machine (e_machine) is %u, not 40 (ARM)", eh.e_machine);

  if (!eh.e_phnum)
    return true;

  if (eh.e_phentsize < sizeof(Elf_phdr))
    return refuse(v, true, "program header size too small",
                  "program header size (e_phentsize) is %u, smaller than a program header (32)",
                  eh.e_phentsize);

  kx_uint64_t const table_end = kx_uint64_t{eh.e_phoff}
                                + kx_uint64_t{eh.e_phentsize} * (eh.e_phnum - 1U)
                                + sizeof(Elf_phdr);
  if (table_end > size)
    return refuse(v, true, "program headers beyond the end of the module",
                  "program headers (e_phoff %lx, %u of %u bytes) end at %llx, beyond the "
                  "file's %llx bytes", Ul{eh.e_phoff}, eh.e_phnum, eh.e_phentsize,
                  Ull{table_end}, Ull{size});

  for (unsigned i = 0; i < eh.e_phnum; ++i)
    {
      Elf_phdr ph_copy;
      Elf_phdr const &ph = elf_phdr_at(x, eh, i, &ph_copy);
      // A segment without file bytes reads nothing, wherever it points.
      kx_uint64_t const file_end = kx_uint64_t{ph.p_offset} + ph.p_filesz;
      if (ph.p_type != Pt_null && ph.p_filesz && file_end > size)
        return refuse(v, true, "segment beyond the end of the module",
                      "segment %u: file bytes [%lx, %llx) beyond the file's %llx bytes",
                      i, Ul{ph.p_offset}, Ull{file_end}, Ull{size});
    }
  return true;
}

bool
elf_check(char const *x, kx_uint64_t size, Elf_verdict *v)
{
  if (!elf_check_headers(x, size, v))
    return false;

  Elf_ehdr eh_copy;
  Elf_ehdr const &eh = elf_header_at(x, &eh_copy);
  if (!eh.e_phnum)
    return refuse(v, false, "no program headers",
                  "no program headers (e_phnum is 0): nothing to load");

  for (unsigned i = 0; i < eh.e_phnum; ++i)
    {
      Elf_phdr ph_copy;
      Elf_phdr const &ph = elf_phdr_at(x, eh, i, &ph_copy);
      if (ph.p_type == Pt_interp)
        {
          char path[64];
          printable(path, sizeof(path), x + ph.p_offset, ph.p_filesz);
          return refuse(v, false, "needs a dynamic linker",
                        "needs the dynamic linker \"%s\" (PT_INTERP, segment %u); "
                        "only static programs run here", path, i);
        }
      if (ph.p_type != Pt_load)
        continue;
      if (ph.p_filesz > ph.p_memsz)
        return refuse(v, false, "more file bytes than memory",
                      "segment %u at %lx has more file bytes (p_filesz 0x%lx) than memory "
                      "(p_memsz 0x%lx)", i, Ul{ph.p_paddr}, Ul{ph.p_filesz}, Ul{ph.p_memsz});
      kx_uint64_t const last = kx_uint64_t{ph.p_paddr} + ph.p_memsz - 1;
      if (ph.p_memsz && last > 0xFFFFFFFFU)
        return refuse(v, false, "segment wraps past 4 GiB",
                      "segment %u [%lx, %llx] wraps past 4 GiB", i, Ul{ph.p_paddr}, Ull{last});
    }

  // The entry: in a segment's physical range as it is, else in a virtual
  // range, moved with that segment to its physical place.
  kx_umword_t const thumb = eh.e_entry & 1;
  kx_umword_t const e = eh.e_entry & ~kx_umword_t{1};
  for (int pass = 0; pass < 2; ++pass)
    for (unsigned i = 0; i < eh.e_phnum; ++i)
      {
        Elf_phdr ph_copy;
      Elf_phdr const &ph = elf_phdr_at(x, eh, i, &ph_copy);
        if (!is_loaded(ph))
          continue;
        if (pass == 0 && inside(e, ph.p_paddr, ph.p_memsz))
          {
            v->entry = eh.e_entry;
            return true;
          }
        if (pass == 1 && inside(e, ph.p_vaddr, ph.p_memsz))
          {
            v->entry = (e - ph.p_vaddr + ph.p_paddr) | thumb;
            return true;
          }
      }

  return refuse(v, false, "entry point outside the loaded segments",
                "entry %08lx lies in no loaded segment", Ul{eh.e_entry});
}
