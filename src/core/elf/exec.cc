/**
 * \brief  ELF walk, program placement and program loading.
 *
 * The ELF file is read where its module lies. Segments go to their physical
 * addresses (p_paddr) plus a load offset that is 0 unless the program is
 * position independent (it has PT_DYNAMIC) and its linked place is taken.
 * There is no symbol processing and no relocation of contents.
 */

#include <primeload/elf.h>
#include <primeload/exec.h>
#include <primeload/libc_support.h>
#include <primeload/memory.h>
#include <primeload/platform_base.h>

#include <stdio.h>
#include <string.h>

namespace {

/// Root-task regions carry the access rights read 4 + write 2 + execute 1.
enum : kx_int16_t { Root_rights = 7 };

char const *const Unknown_name = ".[Unknown]";
// The same string without its leading dot: regions are listed with the dot, messages print the
// name without it.
char const *const Unknown_program = Unknown_name + 1;

char const *
region_name(Boot_modules::Module const &m)
{ return m.cmdline ? m.cmdline : Unknown_name; }

// Only PT_LOAD yields Sectype_alloc, the bit by which the callbacks pick what occupies memory. The
// other known types yield a kind for kx_exec_find_hdr() to match; the rest carry their access
// rights alone.
exec_sectype_t
section_type(Elf_phdr const &ph)
{
  exec_sectype_t t = 0;
  if (ph.p_flags & Pf_r)
    t |= Sectype_read;
  if (ph.p_flags & Pf_w)
    t |= Sectype_write;
  if (ph.p_flags & Pf_x)
    t |= Sectype_exec;

  switch (ph.p_type)
    {
    case Pt_load:    t |= Sectype_alloc | Sectype_load; break;
    case Pt_dynamic: t |= Sectype_kind_dynamic; break;
    case Pt_kip:     t |= Sectype_kind_kip; break;
    case Pt_kopts:   t |= Sectype_kind_kopts; break;
    default:         break;
    }
  return t;
}

/// "NAME: what the check found", NAME the module's name or alt.
void
report(Boot_modules::Module const &m, char const *alt, Elf_verdict const &v)
{
  print_module_name(m.cmdline, alt);
  printf(": %s\n", v.text);
}

// An empty or reversed module counts as 0 bytes, which the ELF check then refuses for lack of the
// magic.
kx_uint64_t
module_size(Boot_modules::Module const &m)
{ return m.end > m.start ? static_cast<kx_uint64_t>(m.end - m.start) : 0; }

// Shared by kx_exec_add_region() and kx_exec_read_exec(), so that the segments copied are the same
// ones that had a region recorded.
bool
is_loadable(kx_umword_t mem_size, exec_sectype_t section_type)
{ return mem_size && (section_type & Sectype_alloc); }

// Exact for powers of two: 4096 gives 12. Both 0 and 1 give 0.
unsigned
log2_floor(kx_umword_t v)
{
  unsigned l = 0;
  while (v >>= 1)
    ++l;
  return l;
}

}

/* ------------------------------------------------------------- the walk */

namespace {

/// The walk over the program headers of a file whose headers have passed
/// elf_check_headers().
int
walk_checked(exec_handler_func_t *handler, Elf_handle *handle, char const **error_msg,
             kx_umword_t *entry)
{
  char const *x = handle->mod.start;
  Elf_ehdr eh_copy;
  Elf_ehdr const &eh = elf_header_at(x, &eh_copy);
  if (entry)
    *entry = eh.e_entry;

  for (unsigned i = 0; i < eh.e_phnum; ++i)
    {
      Elf_phdr ph_copy;
      Elf_phdr const &ph = elf_phdr_at(x, eh, i, &ph_copy);
      if (ph.p_type == Pt_null)
        continue;

      handle->phdr = i;
      int r = handler(handle, ph.p_offset, ph.p_filesz, ph.p_paddr, ph.p_vaddr,
                      ph.p_memsz, ph.p_align, section_type(ph));
      if (r)
        {
          *error_msg = "";
          return r;
        }
    }

  *error_msg = "";
  return 0;
}

}

int
exec_load_elf(exec_handler_func_t *handler, Elf_handle *handle,
              char const **error_msg, kx_umword_t *entry)
{
  Elf_verdict v;
  if (!elf_check_headers(handle->mod.start, module_size(handle->mod), &v))
    {
      *error_msg = v.fault;
      return -1;
    }
  return walk_checked(handler, handle, error_msg, entry);
}

/* -------------------------------------------------------- the callbacks */

int
kx_exec_find_hdr(Elf_handle *handle, kx_umword_t, kx_umword_t,
                 kx_umword_t mem_addr, kx_umword_t, kx_umword_t mem_size,
                 kx_umword_t, exec_sectype_t section_type)
{
  // The downcast holds only because exec_find_hdr() passes a Hdr_info along with this callback;
  // each callback below is likewise tied to its own info type.
  Hdr_info *info = static_cast<Hdr_info *>(handle);
  if (info->hdr_type != (section_type & Sectype_kind_mask))
    return 0;

  info->start = mem_addr;
  info->size = mem_size;
  // Stops at the first header of the wanted kind; later ones are not looked at.
  return 1;
}

// Collects the span, the largest alignment and the need to move over all load segments. Nothing is
// recorded in regions yet, since the offset is known only after the last segment.
int
kx_exec_gather_info(Elf_handle *handle, kx_umword_t, kx_umword_t file_size,
                    kx_umword_t mem_addr, kx_umword_t, kx_umword_t mem_size,
                    kx_umword_t align, exec_sectype_t section_type)
{
  Section_info *info = static_cast<Section_info *>(handle);

  // Without this, mem_size - 1 below would wrap for an empty segment.
  if (!mem_size)
    return 0;

  // Must come before the Sectype_alloc test, because a PT_DYNAMIC header does not carry that bit
  // and would be skipped.
  if ((section_type & Sectype_kind_mask) == Sectype_kind_dynamic)
    info->has_dynamic = true;

  if (!(section_type & Sectype_alloc))
    return 0;

  kx_umword_t last = mem_addr + mem_size - 1;
  if (mem_addr < info->start)
    info->start = mem_addr;
  if (last > info->end)
    info->end = last;
  if (align > info->align)
    info->align = align;

  // One segment outside RAM or on a used region is enough, as the whole program moves by a single
  // offset. Module payloads do not count as an overlap here.
  Region r(mem_addr, kx_uint64_t{mem_addr} + mem_size - 1, nullptr, Region::No_mem);
  if (!ram.contains(r) || find_region_overlap(r))
    info->needs_relocation = true;

  return 0;
}

int
kx_exec_add_region(Elf_handle *handle, kx_umword_t, kx_umword_t,
                   kx_umword_t mem_addr, kx_umword_t, kx_umword_t mem_size,
                   kx_umword_t, exec_sectype_t section_type)
{
  Elf_info const *info = static_cast<Elf_info *>(handle);
  if (!is_loadable(mem_size, section_type))
    return 0;

  Region n = Region::start_size(kx_uint64_t{mem_addr + info->offset}, mem_size,
                                region_name(info->mod), info->type,
                                info->type == Region::Root ? Root_rights : 0);

  if (Region const *r = find_region_overlap(n))
    {
      console_fatal();
      printf("  New region for list %s:\t", regions.name());
      n.vprint();
      printf("  overlaps with:         \t");
      r->vprint();
      print_module_name(info->mod.cmdline, Unknown_program);
      printf(" segment %u [%llx, %llx] overlaps ", handle->phdr,
             static_cast<unsigned long long>(n.begin()), static_cast<unsigned long long>(n.end()));
      r->print_name();
      printf(" [%llx, %llx]\n", static_cast<unsigned long long>(r->begin()),
             static_cast<unsigned long long>(r->end()));
      regions.dump();
      panic("region overlap");
    }

  // A module payload that n overlaps stays listed until the modules move.
  regions.add(n, true);
  return 0;
}

int
kx_exec_read_exec(Elf_handle *handle, kx_umword_t file_ofs,
                  kx_umword_t file_size, kx_umword_t mem_addr, kx_umword_t,
                  kx_umword_t mem_size, kx_umword_t, exec_sectype_t section_type)
{
  Load_info const *info = static_cast<Load_info *>(handle);
  if (!is_loadable(mem_size, section_type))
    return 0;

  kx_umword_t dst = mem_addr + info->offset;
  if (!ram.contains(Region(dst, kx_uint64_t{dst} + mem_size - 1)))
    {
      console_fatal();
      printf("To be loaded binary region is out of memory region.\n");
      printf(" Binary region: %lx - %lx\n", static_cast<unsigned long>(dst),
             static_cast<unsigned long>(dst + mem_size));
      kx_uint64_t last = kx_uint64_t{dst} + mem_size - 1;
      print_module_name(info->mod.cmdline, Unknown_program);
      printf(" segment %u [%lx, %llx] %s\n", handle->phdr, static_cast<unsigned long>(dst),
             static_cast<unsigned long long>(last),
             last > 0xFFFFFFFFU ? "wraps past 4 GiB" : "is not inside one RAM range");
      dump_ram_map(false);
      panic("Binary outside memory");
    }

  char const *src = info->mod.start + file_ofs;
  char *d = kx_ptr<char>(dst);
  if (((kx_addr(src) | dst) & 7) == 0)
    memcpy_aligned(d, src, file_size);
  else
    memcpy(d, src, file_size);

  if (mem_size > file_size)
    memset(d + file_size, 0, mem_size - file_size);

  Region *r = regions.find(Region(dst, dst));
  if (!r)
    {
      console_fatal();
      printf("could not find %lx\n", static_cast<unsigned long>(dst));
      regions.dump();
      panic("Oops: region for module not found\n");
    }

  char const *name = region_name(info->mod);
  r->name(name);

  Platform_base::platform->module_load_hook(dst, file_size, mem_size, name);
  return 0;
}

/* ------------------------------------------------- placing and loading */

bool
exec_find_hdr(Boot_modules::Module const &m, kx_umword_t hdr_type,
              kx_umword_t offset, kx_umword_t *addr)
{
  Hdr_info info;
  info.mod = m;
  info.hdr_type = hdr_type;
  info.start = 0;
  info.size = 0;

  char const *error_msg = nullptr;
  // Bad headers (-1) and no such header (0) both end as false, with *addr left untouched. offset
  // has to be the program's load offset, since the walk reports linked addresses.
  if (exec_load_elf(kx_exec_find_hdr, &info, &error_msg, nullptr) != 1)
    return false;
  *addr = info.start + offset;
  return true;
}

void
add_elf_regions(Boot_modules::Module const &m, Region::Type type,
                Elf_place *place, kx_umword_t min_align)
{
  Section_info si{{m}, 0xFFFFFFFFU, 0, 1, false, false};
  char const *msg;

  printf("  Scanning %s\n", region_name(m));

  Elf_verdict v;
  if (!elf_check(m.start, module_size(m), &v))
    {
      report(m, Unknown_program, v);
      if (v.in_headers)
        panic("\nCould not gather load section infos (%s)", v.fault);
      panic("\n\nThis is an invalid binary, fix it (%s).", v.fault);
    }

  // elf_check() has checked the headers of these very bytes.
  if (walk_checked(kx_exec_gather_info, &si, &msg, nullptr))
    panic("\nCould not gather load section infos (%s)", msg);

  kx_umword_t load_offset = 0;
  if (si.needs_relocation && si.has_dynamic && si.start < si.end)
    {
      kx_umword_t align = si.align < min_align ? min_align : si.align;
      kx_umword_t start = si.start & ~(align - 1);
      kx_umword_t addr = mem_manager->find_free_ram(si.end - start + 1, 0,
                                                    0xFFFFFFFFU, log2_floor(align));
      if (!addr)
        panic("Not enough free memory to load binary");

      load_offset = addr - start;  // wraps when the program moves down
    }

  *place = Elf_place{ load_offset, v.entry + load_offset, si.start + load_offset,
                      si.end + load_offset };

  Elf_info ei{{m}, type, load_offset};
  if (walk_checked(kx_exec_add_region, &ei, &msg, nullptr))
    panic("\n\nThis is an invalid binary, fix it (%s).", msg);
}

kx_umword_t
load_elf_module(Boot_modules::Module const &mod, char const *n,
                Elf_place const &place)
{
  kx_umword_t const offset = place.offset;
  char const *name;
  int const len = module_name(mod.cmdline, n, &name);
  if (offset)
    {
      // Offsets above 0x7ffffffe are a move down.
      bool down = offset > 0x7FFFFFFEU;
      printf("  Loading %.*s (offset %c0x%lx)\n", len, name, down ? '-' : '+',
             static_cast<unsigned long>(down ? 0U - offset : offset));
    }
  else
    printf("  Loading %.*s\n", len, name);

  Load_info li{{mod}, offset};
  char const *msg;
  if (exec_load_elf(kx_exec_read_exec, &li, &msg, nullptr))
    panic("  => can't load module (%s)", msg);

  // The ELF image is no longer needed as such (its bytes stay: the kernel's
  // headers are searched again later).
  kx_umword_t b = kx_addr(mod.start);
  kx_umword_t e = kx_addr(mod.end);
  if (!regions.sub(Region(b, kx_page_round_up(e) - 1)))
    {
      Region exact(b, e - 1);
      if (!regions.sub(exact))
        {
          console_fatal();
          exact.vprint();
          regions.dump();
          panic("could not free region for load ELF module");
        }
    }

  // The entry as loaded (a virtual one translated), not e_entry.
  return place.entry;
}
