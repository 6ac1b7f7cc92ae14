/**
 * \brief  Boards, image and tree reading, and the placement that firmware
 *         and entry code would have made.
 */
#include "machine.h"

#include <primeload/module_check.h>
#include <primeload/module_image.h>
#include <primeload/platform_base.h>
#include <primeload/types.h>
#include <arch/platform_table.h>
#include <board_table.h>

#include <libfdt.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Dryrun {

namespace {

constexpr uint32_t Mib = 1u << 20;

/// QEMU loads a raw -kernel image this far above the start of RAM, on
/// every 32-bit ARM machine.
constexpr uint32_t Qemu_raw_offset = 0x10000;

/// The identification registers of a CPU type as QEMU 7.2 shows them (the
/// rest are the host fake's Cortex-A15 values). ID_PFR1 in SVC and in HYP
/// entry: virt hides the Virtualization Extensions (bits 12-15) unless
/// entered in HYP.
struct Cpu_ids
{
  char const *cpu;
  uint32_t midr, ctr, id_pfr1_svc, id_pfr1_hyp, id_dfr0, id_mmfr0, id_mmfr1;
};

Cpu_ids const cpus[] = {
  { "cortex-a15", 0x414fc0f0, 0x8444c004, 0x00010001, 0x00011001, 0x02010505, 0x10201105,
    0x20000000 },
  // No Virtualization Extensions in either mode.
  { "cortex-a9", 0x410fc090, 0x80038003, 0x00000011, 0x00000011, 0x00000000, 0x00100103,
    0x20000000 },
  { "cortex-a7", 0x410fc075, 0x84448003, 0x00011011, 0x00011011, 0x02010555, 0x10101105,
    0x40000000 },
};

/// The linked platform of a board: the one whose facts carry its name.
Platform_base *platform_of(char const *name)
{
  for (Platform_base *const *p = platform_table_begin(); p != platform_table_end(); ++p)
    if (!strcmp((*p)->facts().name, name))
      return *p;
  return nullptr;
}

/// The boards, from their descriptions (board_table.h) and the CPU table.
std::vector<Board> const &boards()
{
  static std::vector<Board> const all = [] {
    std::vector<Board> v;
    for (Board_description const &d : board_table)
      {
        Cpu_ids const *c = nullptr;
        for (Cpu_ids const &x : cpus)
          if (!strcmp(x.cpu, d.cpu))
            c = &x;
        if (!c || !d.spare_window)
          continue;      // a board the dry run cannot simulate
        Board b = { d.name, d.qemu_machine, platform_of(d.name), d.ram_base,
                    d.ram_base + Qemu_raw_offset, d.qemu_r1, !strcmp(d.entry_mode, "hyp"),
                    !strcmp(d.uart_kind, "16550") ? Console::Uart16550
                    : !strcmp(d.uart_kind, "imx") ? Console::Imx : Console::Pl011,
                    d.uart_base, d.uart_shift, d.qemu_fw_cfg,
                    c->midr, c->ctr, d.qemu_boot_mpidr, c->id_pfr1_svc, c->id_pfr1_hyp,
                    c->id_dfr0, c->id_mmfr0, c->id_mmfr1, d.spare_window };
        v.push_back(b);
      }
    return v;
  }();
  return all;
}

uint32_t get32(Bytes const &b, size_t off)
{
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}

uint64_t page_up(uint64_t v) { return (v + 0xfff) & ~uint64_t{0xfff}; }

/// Copy n bytes to physical address a of the (fresh, zeroed) simulated
/// memory, leaving out whole pages of zeros: what stays untouched costs no
/// host memory (a tree is mostly free space, an image ends in its bss).
void put(uint32_t a, uint8_t const *src, size_t n)
{
  static uint8_t const zeros[0x1000] = {};
  for (size_t off = 0; off < n; )
    {
      size_t chunk = std::min<size_t>(n - off, 0x1000 - ((a + off) & 0xfff));
      if (memcmp(src + off, zeros, chunk))
        memcpy(kx_ptr(static_cast<uint32_t>(a + off)), src + off, chunk);
      off += chunk;
    }
}

/// The bytes [off, off + n) of f at physical address a, as a copy leaves
/// them: where f is a file, its whole pages are mapped there (privately:
/// a page costs the host only once it is read, and a write changes the
/// simulated memory, not the file); what is left is copied. A mapping
/// never reaches past the 32-bit space.
void put_file(uint32_t a, Bytes const &f, size_t off, size_t n)
{
  uint8_t *const dst = kx_ptr<uint8_t>(a);
  size_t const head = std::min<size_t>(n, (0x1000 - (a & 0xfff)) & 0xfff);
  size_t const pages = (n - head) & ~size_t{0xfff};
  memcpy(dst, f.data() + off, head);
  if (!pages || f.fd() < 0 || ((off + head) & 0xfff) || uint64_t{a} + n > (1ULL << 32)
      || mmap(dst + head, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, f.fd(),
              static_cast<off_t>(off + head)) == MAP_FAILED)
    memcpy(dst + head, f.data() + off + head, pages);
  memcpy(dst + head + pages, f.data() + off + head + pages, n - head - pages);
}

/// The loaded bytes of an ELF file, from its lowest segment on.
void flatten_elf(Image &img, Bytes const &f)
{
  auto bad = [&](char const *why) { return Usage_error{img.path + ": not a primeload image (" + why + ")"}; };
  if (f.size() < sizeof(Elf32_Ehdr))
    throw bad("ELF header cut short");
  Elf32_Ehdr eh;
  memcpy(&eh, f.data(), sizeof(eh));
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB
      || eh.e_machine != EM_ARM)
    throw bad("not a 32-bit little-endian ARM ELF file");
  std::vector<Elf32_Phdr> loads;
  for (unsigned i = 0; i < eh.e_phnum; ++i)
    {
      uint64_t at = uint64_t{eh.e_phoff} + uint64_t{i} * eh.e_phentsize;
      if (eh.e_phentsize < sizeof(Elf32_Phdr) || at + sizeof(Elf32_Phdr) > f.size())
        throw bad("program headers cut short");
      Elf32_Phdr ph;
      memcpy(&ph, f.data() + at, sizeof(ph));
      if (ph.p_type != PT_LOAD || !ph.p_memsz)
        continue;
      if (uint64_t{ph.p_offset} + ph.p_filesz > f.size())
        throw bad("a segment lies beyond the end of the file");
      loads.push_back(ph);
    }
  if (loads.empty())
    throw bad("no loadable segment");
  uint32_t lo = ~0u;
  uint64_t hi = 0;
  for (auto const &p : loads)
    {
      lo = std::min(lo, p.p_paddr);
      hi = std::max(hi, uint64_t{p.p_paddr} + p.p_filesz);
    }
  if (hi - lo > 512 * Mib)
    throw bad("segments spread over more than 512 MiB");
  if (hi > (1ULL << 32) - 0x1000)
    throw bad("segments beyond the 32-bit address space");
  std::vector<uint8_t> bytes(hi - lo);
  for (auto const &p : loads)
    memcpy(bytes.data() + (p.p_paddr - lo), f.data() + p.p_offset, p.p_filesz);
  img.bytes = Bytes(std::move(bytes));
  img.base = lo;
  img.entry = eh.e_entry;
}

}

Bytes map_input(std::string const &path, char const *what)
{
  auto refuse = [&](std::string const &why) {
    return Usage_error{path + ": cannot read the " + what + ": " + why};
  };
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    throw refuse(strerror(errno));
  if (!S_ISREG(st.st_mode))
    throw refuse("not a regular file");
  if (st.st_size > (1LL << 30))
    throw refuse("larger than 1 GiB");
  int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    throw refuse(strerror(errno));
  Bytes b;
  bool const regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1LL << 30);
  bool const mapped = regular && Bytes::map(fd, static_cast<size_t>(st.st_size), b);
  int const err = errno;
  close(fd);
  if (!mapped)
    throw refuse(regular ? strerror(err) : "it changed while it was opened");
  return b;
}

Board const *find_board(std::string const &name)
{
  for (Board const &b : boards())
    if (name == b.name)
      return &b;
  throw Usage_error{"--board " + name + ": unknown board (boards: " + board_names() + ")"};
}

std::vector<std::string> board_name_list()
{
  std::vector<std::string> v;
  for (Board const &b : boards())
    v.push_back(b.name);
  return v;
}

std::string board_names()
{
  std::string s;
  for (Board const &b : boards())
    s += (s.empty() ? "" : ", ") + std::string(b.name);
  return s;
}

Image read_image(std::string const &path)
{
  Image img;
  img.path = path;
  Bytes f = map_input(path, "image");
  if (f.size() >= 4 && !memcmp(f.data(), ELFMAG, SELFMAG))
    {
      img.elf = true;
      flatten_elf(img, f);
    }
  else
    img.bytes = std::move(f);

  auto bad = [&](std::string const &why) { return Usage_error{path + ": not a primeload image (" + why + ")"}; };
  Bytes const &b = img.bytes;

  // A loader of this build: its attribute block right after the loader's
  // end (on the next page) names its build. Everything else the entry
  // code knows of itself: nothing of the image header is read.
  for (size_t i = 0; Loader_facts const *lp = this_builds_loader(i); ++i)
    {
      Loader_facts const &l = *lp;
      uint64_t const at = ((uint64_t{l.end} + 0xfff) & ~uint64_t{0xfff}) - l.start;
      if (at >= b.size() || l.image_info - l.start + sizeof(Image_info) > b.size()
          || l.cpu_bootup_end - l.start > b.size())
        continue;
      char const *id = image_attr(b.data() + at, b.size() - at, PRIMELOAD_ATTR_BUILD_ID);
      if (!id || l.build_id != id)
        continue;
      char const *board = image_attr(b.data() + at, b.size() - at, PRIMELOAD_ATTR_BOARD);
      img.board = board ? board : l.board;
      img.build_id = l.build_id;
      img.this_build = true;
      img.link = l.start;
      img.info_offset = l.image_info - l.start;
      img.cpu_boot_offset = l.cpu_bootup_start - l.start;
      img.cpu_boot_end_offset = l.cpu_bootup_end - l.start;
      img.loader_end = l.end;
      img.end_slot = l.end_slot;
      img.end_known = true;
      if (img.elf && img.base != img.link)
        throw bad("the ELF file does not load it where its loader is linked");
      return img;
    }

  // Another build's image: its records and header as they stand.
  if (b.size() < 0x100 || get32(b, Image_header_magic_offset) != Image_header_magic)
    throw bad("no ARM Linux image header with magic 0x016f2818 at offset 0x24");
  img.link = get32(b, Image_header_start_offset);
  if (img.elf && img.link != img.base)
    throw bad("the image header's start address is not where the ELF file loads it");

  // The image information record, found by its magic (the text and its NUL).
  char const *m = PRIMELOAD_IMAGE_INFO_MAGIC;
  auto it = std::search(b.begin(), b.end(), m, m + sizeof(PRIMELOAD_IMAGE_INFO_MAGIC));
  if (it == b.end() || size_t(b.end() - it) < sizeof(Image_info))
    throw bad("no image information record");
  img.info_offset = static_cast<uint32_t>(it - b.begin());

  Image_info info;
  memcpy(&info, b.data() + img.info_offset, sizeof(info));
  if (info.attrs && info.attrs < b.size())
    {
      size_t const at = static_cast<size_t>(info.attrs);
      if (char const *board = image_attr(b.data() + at, b.size() - at, PRIMELOAD_ATTR_BOARD))
        img.board = board;
      if (char const *id = image_attr(b.data() + at, b.size() - at, PRIMELOAD_ATTR_BUILD_ID))
        img.build_id = id;
    }

  // The entry code branches from 0x30 to the CPU start-up code, which ends
  // with the two words of the secondary CPUs' wait loop.
  uint32_t const br = get32(b, Image_header_size);
  if ((br & 0x0f000000) != 0x0a000000)
    throw bad("no branch to the CPU start-up code at offset 0x30");
  int32_t const imm = static_cast<int32_t>(br << 8) >> 6;
  img.cpu_boot_offset = Image_header_size + 8 + imm;
  for (uint32_t o = img.cpu_boot_offset; o + 8 <= b.size() && o < img.cpu_boot_offset + 0x400; o += 4)
    if (get32(b, o) == 0xe320f003 && get32(b, o + 4) == 0xeafffffd)
      {
        img.cpu_boot_end_offset = o + 8;
        break;
      }
  if (!img.cpu_boot_end_offset)
    throw bad("no end of the CPU start-up code");
  return img;
}

Bytes read_tree(std::string const &path)
{
  Bytes t = map_input(path, "device tree");
  if (t.size() < sizeof(fdt_header))
    throw Usage_error{path + ": not a device tree blob (" + std::to_string(t.size()) + " bytes)"};
  int err = fdt_check_header(t.data());
  if (!err && fdt_totalsize(t.data()) > t.size())
    err = -FDT_ERR_TRUNCATED;
  if (err)
    throw Usage_error{path + ": libfdt refuses the device tree: " + fdt_strerror(err)};
  t.cut(fdt_totalsize(t.data()));

  // The whole structure block, tag by tag, as the loader checks it when it
  // opens the tree: a tag that does not lead forward (a property length
  // that wraps the offset round) would keep libfdt's own loops, and those
  // of this tool, going for ever.
  int off = 0, next = 0;
  while (fdt_next_tag(t.data(), off, &next) != FDT_END && next > off)
    off = next;
  if (next <= off)
    {
      char at[16];
      snprintf(at, sizeof(at), "0x%x", static_cast<unsigned>(off));
      throw Usage_error{path + ": libfdt refuses the device tree: "
                        + fdt_strerror(next < 0 ? next : -FDT_ERR_BADSTRUCTURE)
                        + " (structure block at offset " + at + ")"};
    }
  return t;
}

namespace {

bool is_memory_node(void const *fdt, int node)
{
  char const *name = fdt_get_name(fdt, node, nullptr);
  return name && (!strcmp(name, "memory") || !strncmp(name, "memory@", 7));
}

uint64_t read_cells(fdt32_t const *p, int n)
{
  uint64_t v = 0;
  for (int i = 0; i < n; ++i)
    v = (v << 32) | fdt32_to_cpu(p[i]);
  return v;
}

}

uint64_t tree_ram_size(Bytes const &tree)
{
  void const *fdt = tree.data();
  int const ac = fdt_address_cells(fdt, 0), sc = fdt_size_cells(fdt, 0);
  int node;
  fdt_for_each_subnode(node, fdt, 0)
    {
      char const *dt = static_cast<char const *>(fdt_getprop(fdt, node, "device_type", nullptr));
      if (!is_memory_node(fdt, node) && !(dt && !strcmp(dt, "memory")))
        continue;
      int len;
      auto const *reg = static_cast<fdt32_t const *>(fdt_getprop(fdt, node, "reg", &len));
      if (reg && ac > 0 && sc > 0 && len >= 4 * (ac + sc))
        return read_cells(reg + ac, sc);
    }
  return 0;
}

namespace {

/// Room for an edit of at least need bytes. A tree without it is opened as
/// QEMU opens a -dtb file, into a buffer of (size + 10000) * 2 bytes.
void make_room(Bytes &tree, size_t need)
{
  fdt_header const *h = reinterpret_cast<fdt_header const *>(tree.data());
  size_t const used = fdt_off_dt_strings(h) + fdt_size_dt_strings(h);
  if (tree.size() >= used + need + 1024)
    return;
  std::vector<uint8_t> grown(std::max((tree.size() + 10000) * 2, used + need + 4096));
  int const err = fdt_open_into(tree.data(), grown.data(), static_cast<int>(grown.size()));
  if (err)
    throw Usage_error{std::string("cannot make room in the device tree: ") + fdt_strerror(err)};
  tree = Bytes(std::move(grown));
}

}

void set_tree_bootargs(Bytes &tree, std::string const &text)
{
  make_room(tree, text.size() + 64);
  void *fdt = tree.data();
  int node = fdt_path_offset(fdt, "/chosen");
  if (node == -FDT_ERR_NOTFOUND)
    node = fdt_add_subnode(fdt, 0, "chosen");
  int const err = node < 0 ? node : fdt_setprop_string(fdt, node, "bootargs", text.c_str());
  if (err)
    throw Usage_error{std::string("--append: cannot put /chosen/bootargs into the tree: ")
                      + fdt_strerror(err)};
}

void set_tree_memory(Bytes &tree, uint64_t base, uint64_t size)
{
  make_room(tree, 128);
  void *fdt = tree.data();
  int const ac = fdt_address_cells(fdt, 0), sc = fdt_size_cells(fdt, 0);
  if (sc < 2 && size >= (1ULL << 32))
    throw Usage_error{"--ram: the tree's #size-cells is 1, so RAM must be below 4 GiB"};

  for (bool again = true; again; )
    {
      again = false;
      int node;
      fdt_for_each_subnode(node, fdt, 0)
        if (is_memory_node(fdt, node))
          {
            // A node that is never closed cannot be cut out (QEMU refuses
            // the tree there too).
            if (int err = fdt_nop_node(fdt, node))
              throw Usage_error{std::string("--ram: the tree's node ")
                                + fdt_get_name(fdt, node, nullptr) + " is not closed: "
                                + fdt_strerror(err)};
            again = true;
            break;
          }
    }

  char name[32];
  snprintf(name, sizeof(name), "memory@%llx", static_cast<unsigned long long>(base));
  int node = fdt_add_subnode(fdt, 0, name);
  fdt32_t cells[4];
  int n = 0;
  for (int i = ac - 1; i >= 0; --i)
    cells[n++] = cpu_to_fdt32(static_cast<uint32_t>(i < 2 ? base >> (32 * i) : 0));
  for (int i = sc - 1; i >= 0; --i)
    cells[n++] = cpu_to_fdt32(static_cast<uint32_t>(i < 2 ? size >> (32 * i) : 0));
  int err = node < 0 ? node : 0;
  if (!err && (ac < 1 || ac > 2 || sc < 1 || sc > 2))
    err = -FDT_ERR_BADNCELLS;
  if (!err)
    err = fdt_setprop_string(fdt, node, "device_type", "memory");
  if (!err)
    err = fdt_setprop(fdt, node, "reg", cells, n * 4);
  if (err)
    throw Usage_error{std::string("--ram: cannot put the memory node into the tree: ")
                      + fdt_strerror(err)};
}

namespace {

uint32_t copy_end(Placement const &p, uint32_t slot, size_t loaded)
{
  uint32_t const loader = (p.loader_end + 3) & ~3u;
  if (slot < uint64_t{p.loader_end} + sizeof(Image_trailer) || (slot & 3))
    return loader;
  // A trailer beyond what was loaded is not there: memory past the image.
  uint32_t const size = slot - p.link;
  if (size > loaded)
    return loader;
  // The loader's own check of the trailer, on the image as loaded.
  Module_image_verdict v;
  if (!check_image_trailer(kx_ptr<unsigned char const>(p.load), p.link, slot, &v))
    return loader;
  return slot;
}

}

namespace {

/// A read the entry code makes, at a: the word or byte there, or a fault
/// where there is no RAM.
struct Entry_reads
{
  uint64_t ram_begin, ram_end;
  uint32_t fault = 0;
  bool faulted = false;

  bool ok(uint32_t a, unsigned n)
  {
    if (faulted)
      return false;
    if (a < ram_begin || uint64_t{a} + n > ram_end)
      {
        fault = a;
        faulted = true;
        return false;
      }
    return true;
  }
  uint32_t be32(uint32_t a)
  {
    if (!ok(a, 4))
      return 0;
    uint8_t const *p = kx_ptr<uint8_t const>(a);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  uint8_t byte(uint32_t a) { return ok(a, 1) ? *kx_ptr<uint8_t const>(a) : 0; }
};

/// The entry code's machine check, step by step as it reads the tree at
/// r2 (src/arch/arm/crt0.S, check_board): a tree it cannot read as libfdt
/// would (no block sizes, a block outside the tree, a step that leaves the
/// structure block, a name outside the strings) gives no verdict (Passed);
/// a readable root without one of the board's "compatible" entries is
/// another board's.
Placement::Entry_check entry_board_check(uint32_t r2, char const *compatibles,
                                         Entry_reads &rd)
{
  using C = Placement::Entry_check;
  if (!r2 || (r2 & 3))
    return C::Passed;
  uint32_t const magic = rd.be32(r2);
  if (rd.faulted)
    return C::Fault;
  if (magic != FDT_MAGIC)
    return C::Passed;
  uint32_t const version = rd.be32(r2 + 0x14), total = rd.be32(r2 + 4);
  uint32_t const so = rd.be32(r2 + 8), ss = rd.be32(r2 + 0x24);
  uint32_t const to = rd.be32(r2 + 12), ts = rd.be32(r2 + 0x20);
  if (rd.faulted)
    return C::Fault;
  if (version < 17 || total < sizeof(fdt_header) || uint64_t{r2} + total > (1ULL << 32)
      || uint64_t{so} + ss > total || uint64_t{to} + ts > total || (so & 3))
    return C::Passed;
  uint32_t s = r2 + so;
  uint32_t const send = s + ss, strs = r2 + to, strs_end = strs + ts;
  if (uint64_t{s} + 4 > send)
    return C::Passed;
  uint32_t tok = rd.be32(s);
  s += 4;
  if (rd.faulted)
    return C::Fault;
  if (tok != FDT_BEGIN_NODE)
    return C::Passed;
  for (;;)
    {
      if (s >= send)
        return C::Passed;
      uint8_t const c = rd.byte(s++);
      if (rd.faulted)
        return C::Fault;
      if (!c)
        break;
    }
  s = (s + 3) & ~3u;
  for (;;)
    {
      if (uint64_t{s} + 4 > send)
        return C::Passed;
      tok = rd.be32(s);
      s += 4;
      if (rd.faulted)
        return C::Fault;
      if (tok == FDT_NOP)
        continue;
      if (tok == FDT_BEGIN_NODE || tok == FDT_END_NODE)
        return C::Wrong_board;
      if (tok != FDT_PROP || uint64_t{s} + 8 > send)
        return C::Passed;
      uint32_t const len = rd.be32(s);
      uint32_t const nameoff = rd.be32(s + 4);
      s += 8;
      if (rd.faulted)
        return C::Fault;
      if (len > send - s || nameoff >= ts)
        return C::Passed;
      uint32_t n = strs + nameoff;
      char const *want = "compatible";
      uint8_t c;
      for (;; ++want)
        {
          if (n >= strs_end)
            return C::Passed;
          c = rd.byte(n++);
          if (rd.faulted)
            return C::Fault;
          if (c != static_cast<uint8_t>(*want) || !*want)
            break;
        }
      if (c != static_cast<uint8_t>(*want))
        {
          // Another property: its name to its end, then past its value.
          while (c)
            {
              if (n >= strs_end)
                return C::Passed;
              c = rd.byte(n++);
              if (rd.faulted)
                return C::Fault;
            }
          s = (s + len + 3) & ~3u;
          continue;
        }
      // "compatible": each of its entries against each of the board's.
      uint32_t const end = s + len;
      while (s < end)
        {
          bool ran_out = false;
          for (char const *e = compatibles; *e && !ran_out; e += strlen(e) + 1)
            {
              uint32_t t = s;
              for (char const *q = e;; ++q)
                {
                  if (t >= end)
                    {
                      ran_out = true;   // on to the tree's next entry
                      break;
                    }
                  uint8_t const c = rd.byte(t++);
                  if (rd.faulted)
                    return C::Fault;
                  if (c != static_cast<uint8_t>(*q))
                    break;
                  if (!*q)
                    return C::Passed;
                }
            }
          for (;;)
            {
              if (s >= end)
                return C::Wrong_board;
              uint8_t const c = rd.byte(s++);
              if (rd.faulted)
                return C::Fault;
              if (!c)
                break;
            }
        }
      return C::Wrong_board;
    }
}

}

Placement place(Board const &b, Image const &img, Bytes const &tree,
                uint64_t ram_size, bool force_board)
{
  Placement p{};
  p.link = img.link;
  p.load = img.elf ? img.base : b.raw_load;
  if (img.elf)
    put(p.load, img.bytes.data(), img.bytes.size());
  else
    put_file(p.load, img.bytes, 0, img.bytes.size());

  // The tree: a raw image finds it in r2, at half the RAM (128 MiB at
  // most) or right behind the image if that reaches further; an ELF image
  // finds it at the start of RAM and r2 = 0 (QEMU's rules).
  uint32_t r2;
  if (img.elf)
    {
      p.tree_at_load = b.ram_base;
      r2 = 0;
    }
  else
    {
      uint64_t t = b.ram_base + std::min<uint64_t>(ram_size / 2, 128 * Mib);
      t = page_up(std::max<uint64_t>(t, uint64_t{p.load} + img.bytes.size()));
      p.tree_at_load = static_cast<uint32_t>(t);
      r2 = p.tree_at_load;
    }
  put(p.tree_at_load, tree.data(), tree.size());

  Image_info info;
  memcpy(&info, img.bytes.data() + img.info_offset, sizeof(info));
  uint64_t const end_slot = img.end_known ? img.end_slot : info.bin_addr_end_bin;
  p.loader_end = img.end_known ? img.loader_end : static_cast<uint32_t>(info.end_of_binary);
  uint32_t slot_lo = 0;
  if (end_slot >= img.link && end_slot - img.link + 8 <= img.bytes.size())
    slot_lo = get32(img.bytes, static_cast<size_t>(end_slot - img.link + 4));

  if (p.load != p.link && b.platform)
    {
      Entry_reads rd{ b.ram_base, b.ram_base + ram_size };
      p.entry_check = entry_board_check(r2, b.platform->facts().compatibles, rd);
      p.fault_address = rd.fault;
      if (force_board && p.entry_check == Placement::Entry_check::Wrong_board)
        p.entry_check = Placement::Entry_check::Passed;
      if (p.entry_check != Placement::Entry_check::Passed)
        {
          p.regs[1] = b.r1;
          p.regs[2] = r2;
          return p;
        }
    }
  if (p.load != p.link)
    {
      // What the entry code does when it runs elsewhere than linked: the
      // end of what it copies (the image end slot if the image's trailer
      // at that end, as loaded, names this image; else only the loader,
      // up to _end), the tree moved first if the copy would overwrite it,
      // then the image from the CPU start-up code on to its linked place.
      uint32_t const r8 = copy_end(p, slot_lo, img.bytes.size());
      uint32_t const r9 = r8 - p.link + p.load;
      if (r2 && !(r2 & 3) && fdt_magic(kx_ptr(r2)) == FDT_MAGIC)
        {
          uint32_t const size = (fdt_totalsize(kx_ptr(r2)) + 3) & ~3u;
          if (r2 + size > p.link && r2 < r8)
            {
              uint32_t const to = static_cast<uint32_t>(page_up(std::max(r8, r9)));
              memmove(kx_ptr(to), kx_ptr(r2), size);
              r2 = to;
              p.moved_tree = true;
            }
        }
      uint32_t const from = p.load + img.cpu_boot_offset, to = p.link + img.cpu_boot_offset;
      if (r8 <= to || uint64_t{r8} - p.link > img.bytes.size() + 256 * uint64_t{Mib}
          || uint64_t{p.load} + (r8 - p.link) > (1ULL << 32))
        throw Usage_error{img.path + ": not a primeload image (its information record puts"
                          " the loader's end outside the image)"};
      // What it copies is the file as loaded where it lies within it
      // (nothing has written there since).
      if (!img.elf && r8 - p.link <= img.bytes.size())
        put_file(to, img.bytes, img.cpu_boot_offset, r8 - to);
      else
        memmove(kx_ptr(to), kx_ptr(from), r8 - to);
    }

  p.regs[0] = 0;
  p.regs[1] = b.r1;
  p.regs[2] = r2;
  p.regs[3] = 0;
  p.image_start = p.link;
  uint32_t const slot = static_cast<uint32_t>(end_slot);
  // The slot may lie anywhere a damaged record puts it: read a byte at a time.
  p.image_end_slot_value_hi = p.image_end_slot_value_lo = 0;
  if (slot)
    {
      memcpy(&p.image_end_slot_value_hi, kx_ptr(slot), 4);
      memcpy(&p.image_end_slot_value_lo, kx_ptr(slot + 4), 4);
    }
  p.info = p.link + img.info_offset;
  p.cpu_boot_start = p.link + img.cpu_boot_offset;
  p.cpu_boot_end = p.link + img.cpu_boot_end_offset;
  return p;
}

}
