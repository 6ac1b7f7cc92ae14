/**
 * \brief  What the device-tree ARM boards share: the machine check, the
 *         tree's placement and the console the tree names.
 */
#include <platform_dt_arm.h>

#include <primeload/block_ops.h>
#include <primeload/koptions.h>

#include <libfdt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

/// Big-endian 32-bit word at p, a byte at a time (any alignment).
kx_uint32_t be32_at(kx_uint8_t const *p)
{ return kx_uint32_t(p[0]) << 24 | kx_uint32_t(p[1]) << 16 | kx_uint32_t(p[2]) << 8 | p[3]; }

/// The tree's total size when at holds a tree's magic, else 0. Read a byte
/// at a time: libfdt refuses a tree that is not 8-byte aligned.
kx_umword_t tree_size_at(kx_umword_t at)
{
  kx_uint8_t const *p = kx_ptr<kx_uint8_t const>(at);
  if (be32_at(p) != FDT_MAGIC)
    return 0;
  kx_umword_t const size = be32_at(p + 4);
  return size >= sizeof(fdt_header) ? size : 0;
}

}

kx_umword_t move_tree_below(kx_umword_t src, kx_umword_t ram_base, kx_umword_t below)
{
  kx_umword_t const size = tree_size_at(src);
  if (!size)
    return 0;
  if (below < ram_base || size > below - ram_base
      || ((below - size) & ~Kx_page_mask) < ram_base)
    return 0;

  kx_umword_t const dst = (below - size) & ~Kx_page_mask;
  block_copy(kx_ptr(dst), kx_ptr<void const>(src), size);
  return dst;
}

bool Platform_dt_arm::place_tree_aligned(kx_umword_t below)
{
  kx_umword_t const at = get_fdt_addr();
  if (!(at & 7))
    return true;

  // No tree's magic there: nothing to move.
  if (!tree_size_at(at))
    return true;
  kx_umword_t const dst = move_tree_below(at, facts().ram_base, below);
  if (!dst)
    return false;
  tree_moved(dst);
  return true;
}

bool Platform_dt_arm::probe()
{
  _dt_early = 0;
  if (!get_fdt_addr())
    return true;
  if (!place_tree_aligned())
    return false;

  // A blob that fails the header check is no tree at all, nor one whose
  // root properties cannot be read to their end: no verdict on the board
  // (as the entry code's check gives none): the boot goes on and reports
  // it when it opens the tree. A root that lists none of the board's
  // entries, or has no "compatible", is another board's.
  void const *fdt = kx_ptr<void const>(get_fdt_addr());
  if (fdt_check_header(fdt) != 0)
    return true;
  int rc = 1;
  for (char const *c = facts().compatibles; *c && rc == 1; c += strlen(c) + 1)
    rc = Dt::check_compatible(fdt, 0, c);
  return rc == 0 || (rc < 0 && rc != -FDT_ERR_NOTFOUND);
}

void describe_kernel_uart(kx_uint8_t variant, kx_uint64_t base, kx_uint32_t clock,
                          kx_uint32_t baud, kx_uint16_t irq, kx_uint8_t reg_shift)
{
  using namespace Kx_kernel_options;
  kuart.variant = variant;
  kuart.base_baud = clock;
  kuart.baud = baud;
  kuart.irqno = irq;
  kuart.reg_shift = reg_shift;
  kuart.access_type = Uart_type_mmio;
  kuart.base_address = base;
  kuart_flags |= F_uart_baud | F_uart_base | F_uart_irq;
}

namespace {

/// Why the last console look-up fell back to the board's default although
/// the tree has a stdout-path; said once the console exists (init_dt()).
char console_fallback[192];

void note_console_fallback(char const *format, ...) __attribute__((format(printf, 1, 2)));
void note_console_fallback(char const *format, ...)
{
  va_list args;
  va_start(args, format);
  vsnprintf(console_fallback, sizeof(console_fallback), format, args);
  va_end(args);
}

}

bool Platform_dt_arm::stdout_uart(Dt const &tree, kx_uint64_t *base, kx_umword_t *baud,
                                  Dt::Node *node)
{
  console_fallback[0] = 0;
  if (!tree.have_fdt())
    return false;
  Dt::Node chosen = tree.node_by_path("/chosen");
  if (!chosen.is_valid())
    return false;
  char const *stdout_path = chosen.get_prop_str("stdout-path");
  if (!stdout_path)
    return false;

  // "serial0:115200n8": the path or alias up to the ':', the options after.
  char path[128];
  char const *colon = strchr(stdout_path, ':');
  size_t const len = colon ? size_t(colon - stdout_path) : strlen(stdout_path);
  if (len == 0 || len >= sizeof(path))
    return false;
  memcpy(path, stdout_path, len);
  path[len] = 0;

  // An alias is resolved once, and only to an absolute path: libfdt takes
  // any other path for an alias again, and an alias that names itself (or
  // a ring of them) would never end.
  char const *full = path;
  if (path[0] != '/')
    {
      Dt::Node aliases = tree.node_by_path("/aliases");
      full = aliases.is_valid() ? aliases.get_prop_str(path) : nullptr;
      if (!full)
        {
          note_console_fallback("stdout-path '%s': no such alias", stdout_path);
          return false;
        }
      if (full[0] != '/')
        {
          note_console_fallback("stdout-path '%s': alias '%s' is '%s', not an absolute path",
                                stdout_path, path, full);
          return false;
        }
    }

  Dt::Node uart = tree.node_by_path(full);
  if (!uart.is_valid())
    {
      note_console_fallback("stdout-path '%s': no node at '%s'", stdout_path, full);
      return false;
    }
  if (!uart.get_reg(0, base))
    return false;
  if (node)
    *node = uart;

  if (colon)
    {
      unsigned long const b = strtoul(colon + 1, nullptr, 10);
      if (b)
        *baud = static_cast<kx_umword_t>(b);
    }
  return true;
}

void Platform_dt_arm::init_dt(Internal_module_list &mods)
{
  Platform_dt<Platform_arm>::init_dt(mods);
  if (console_fallback[0])
    {
      Dt::warn("%s; the board's default console is used.\n", console_fallback);
      console_fallback[0] = 0;
    }
}

bool Platform_dt_arm::console_uart(Dt const &tree, kx_uint64_t *base, kx_umword_t *baud,
                                   Dt::Node *node)
{
  if (stdout_uart(tree, base, baud, node))
    return true;
  if (!tree.have_fdt())
    return false;
  Dt::Node chosen = tree.node_by_path("/chosen");
  if (chosen.is_valid() && chosen.get_prop_str("stdout-path"))
    return false;

  Dt::Node aliases = tree.node_by_path("/aliases");
  char const *path = aliases.is_valid() ? aliases.get_prop_str("serial0") : nullptr;
  Dt::Node uart = path && path[0] == '/' ? tree.node_by_path(path) : Dt::Node();
  if (!uart.is_valid() || !uart.get_reg(0, base))
    return false;
  if (node)
    *node = uart;
  return true;
}

namespace {

/// A cell count property as get_props() read it, or dflt.
int cells_of(void const *data, int len, int dflt)
{
  auto const *p = static_cast<fdt32_t const *>(data);
  return p && len == 4 ? int(fdt32_to_cpu(*p)) : dflt;
}

/// What the interrupt look-up reads of each node on its way, all in one
/// pass over the node's properties.
enum Irq_prop { Irq_parent, Irq_cells, Irq_map, Irq_addr_cells, Irq_mask, Irq_props };
char const *const irq_prop_names[Irq_props] = {
  "interrupt-parent", "#interrupt-cells", "interrupt-map", "#address-cells",
  "interrupt-map-mask" };

struct Irq_node
{
  void const *data[Irq_props] = {};
  int len[Irq_props] = {};

  void read(void const *fdt, int node)
  { Dt::Node(fdt, node).get_props(irq_prop_names, Irq_props, data, len); }
  fdt32_t const *cells(Irq_prop p) const { return static_cast<fdt32_t const *>(data[p]); }
  int cell(Irq_prop p, int dflt) const { return cells_of(data[p], len[p], dflt); }
};

/// The interrupt parent of the node whose "interrupt-parent" is in *at:
/// that one, else its tree parent, up to the first that has
/// "#interrupt-cells" (an interrupt controller or a nexus with an
/// "interrupt-map"), whose properties *at then holds.
int interrupt_parent(Dt const &tree, int node, Irq_node *at)
{
  void const *fdt = tree.fdt();
  for (int i = 0; i < 64 && node >= 0; ++i)
    {
      fdt32_t const *ph = at->cells(Irq_parent);
      node = ph && at->len[Irq_parent] == 4 ? tree.node_by_phandle(fdt32_to_cpu(*ph)).offset()
                                            : Dt::Node(fdt, node).parent_node().offset();
      if (node < 0)
        break;
      at->read(fdt, node);
      if (at->data[Irq_cells])
        return node;
    }
  return -1;
}

}

bool Platform_dt_arm::gic_irq_of(Dt const &tree, Dt::Node const &n, kx_uint16_t *irq)
{
  void const *fdt = tree.fdt();
  if (!fdt || !n.is_valid())
    return false;
  static char const *const own_names[3] = { "interrupts", "reg", "interrupt-parent" };
  void const *own[3];
  int own_len[3];
  n.get_props(own_names, 3, own, own_len);
  auto const *specifier = static_cast<fdt32_t const *>(own[0]);
  int const len = own_len[0];
  if (!specifier || len < 4)
    return false;
  int cells = len / 4;
  auto const *reg = static_cast<fdt32_t const *>(own[1]);
  int const reg_len = own_len[1];

  // A specifier of the parent's own form goes through the "interrupt-map"
  // of a nexus that is the node's interrupt parent (a bus that routes its
  // children's lines to the GIC, as the Versatile Express motherboard's):
  // the node's unit address ("reg") and specifier, masked, pick the entry.
  Irq_node at;
  at.data[Irq_parent] = own[2];
  at.len[Irq_parent] = own_len[2];
  int parent = interrupt_parent(tree, n.offset(), &at);
  for (int depth = 0; parent >= 0 && depth < 4; ++depth)
    {
      fdt32_t const *map = at.cells(Irq_map);
      int const map_len = at.len[Irq_map];
      if (!map)
        break;
      int const na = at.cell(Irq_addr_cells, 2);
      int const ni = at.cell(Irq_cells, 1);
      if (na < 0 || na > 3 || ni < 1 || ni > 3 || cells < ni)
        return false;
      kx_uint32_t child[6] = {};
      for (int i = 0; i < na; ++i)
        child[i] = reg && reg_len >= (i + 1) * 4 ? fdt32_to_cpu(reg[i]) : 0;
      for (int i = 0; i < ni; ++i)
        child[na + i] = fdt32_to_cpu(specifier[i]);
      fdt32_t const *mask = at.cells(Irq_mask);
      for (int i = 0; i < na + ni; ++i)
        if (mask && at.len[Irq_mask] >= (i + 1) * 4)
          child[i] &= fdt32_to_cpu(mask[i]);

      // The entries of a map name one parent, as a rule: its node and
      // properties are looked up once for a run of the same phandle (and
      // serve the next turn when it is the one).
      int const words = map_len / 4;
      int next = -1;
      kx_uint32_t seen = 0;
      int p = -1, pna = 0, pni = 1;
      Irq_node pn;
      for (int at_word = 0; at_word + na + ni + 1 <= words;)
        {
          bool hit = true;
          for (int i = 0; i < na + ni; ++i)
            hit = hit && fdt32_to_cpu(map[at_word + i]) == child[i];
          kx_uint32_t const phandle = fdt32_to_cpu(map[at_word + na + ni]);
          if (p < 0 || phandle != seen)
            {
              p = tree.node_by_phandle(phandle).offset();
              if (p < 0)
                return false;
              seen = phandle;
              pn.read(fdt, p);
              pna = pn.cell(Irq_addr_cells, 0);
              pni = pn.cell(Irq_cells, 1);
            }
          int const specifier_at = at_word + na + ni + 1 + pna;
          if (pna < 0 || pni < 1 || specifier_at + pni > words)
            return false;
          if (hit)
            {
              specifier = map + specifier_at;
              cells = pni;
              next = p;
              break;
            }
          at_word = specifier_at + pni;
        }
      if (next < 0)
        return false;
      parent = next;
      at = pn;
    }

  // The GIC's form: <kind number flags>, kind 0 a shared peripheral
  // interrupt (from 32), kind 1 a private one (from 16).
  if (cells < 3 || fdt32_to_cpu(specifier[0]) > 1 || fdt32_to_cpu(specifier[1]) > 0x3ff)
    return false;
  *irq = static_cast<kx_uint16_t>(fdt32_to_cpu(specifier[1]) + (fdt32_to_cpu(specifier[0]) ? 16 : 32));
  return true;
}

void Platform_dt_arm::adopt_tree_at_ram_base()
{
  kx_umword_t const ram = facts().ram_base;
  if (!get_fdt_addr() && tree_size_at(ram))
    tree_moved(ram);
}

bool Platform_dt_arm::psci_conduit_of(Dt const &tree, Psci::Conduit *conduit)
{
  if (!tree.have_fdt())
    return false;
  Dt::Node psci = tree.node_by_path("/psci");
  char const *method = psci.is_valid() ? psci.get_prop_str("method") : nullptr;
  if (!method)
    return false;
  if (!strcmp(method, "hvc"))
    *conduit = Psci::Hvc;
  else if (!strcmp(method, "smc"))
    *conduit = Psci::Smc;
  else
    return false;
  return true;
}
