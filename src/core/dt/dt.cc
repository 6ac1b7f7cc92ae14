/**
 * \brief  Device tree view: blob checks, node properties, "reg" translation.
 */
#include <primeload/dt.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

bool Dt::open(kx_umword_t fdt_addr)
{
  _open_pending = true;
  _opened_at = fdt_addr;
  _open_rc = 0;
  _open_bad_off = -1;
  // No tree: none from now on, also for a view that held one before.
  _fdt = nullptr;
  if (!fdt_addr)
    {
      record(nullptr);
      return false;
    }

  void const *const fdt = kx_ptr<void const>(fdt_addr);
  int rc = fdt_check_header(fdt);
  if (rc < 0)
    {
      record(nullptr);
      _open_rc = rc;
      return false;
    }

  // The one walk over the structure block is also its check: a tree that
  // libfdt cannot read to its end is dropped here, before any look-up
  // could step into it (a property length that wraps the offset round
  // would make libfdt's own loops go on for ever).
  _fdt = fdt;
  int bad_off = 0;
  rc = record(&bad_off);
  if (rc >= 0)
    return true;

  _fdt = nullptr;
  record(nullptr);
  _open_rc = rc;
  _open_bad_off = bad_off;
  return false;
}

void Dt::init(kx_umword_t fdt_addr)
{
  // A tree that open() has just read at this address is not read again.
  if (!_open_pending || _opened_at != fdt_addr)
    open(fdt_addr);
  _open_pending = false;

  int const rc = _open_rc;
  if (rc >= 0)
    return;
  if (_open_bad_off < 0)
    warn("FDT sanity check failed: %s (%d)\n", fdt_strerror(rc), rc);
  else
    warn("FDT structure check failed at structure offset 0x%x: %s (%d)\n",
         static_cast<unsigned>(_open_bad_off), fdt_strerror(rc), rc);
}

int Dt::check_compatible(void const *fdt, int node, char const *compatible)
{
  int prev = node;
  int p = fdt_first_property_offset(fdt, node);
  for (; p >= 0; prev = p, p = fdt_next_property_offset(fdt, p))
    {
      if (p <= prev)
        return -FDT_ERR_BADSTRUCTURE;
      char const *name = nullptr;
      int len = 0;
      void const *v = fdt_getprop_by_offset(fdt, p, &name, &len);
      if (!v || !name)
        return len < 0 ? len : -FDT_ERR_BADSTRUCTURE;   // a name outside the strings
      if (!strcmp(name, "compatible"))
        return fdt_stringlist_contains(static_cast<char const *>(v), len, compatible) ? 0 : 1;
    }
  return p;
}

void Dt::check_for_dt() const
{
  if (!have_fdt())
    panic("This platform needs a device tree, please provide one.");
}

kx_umword_t Dt::fdt_size() const
{
  if (!_fdt)
    return 0;

  // totalsize: big-endian word at offset 4; the blob may be unaligned.
  kx_uint8_t const *b = static_cast<kx_uint8_t const *>(_fdt) + 4;
  return (kx_umword_t{b[0]} << 24) | (kx_umword_t{b[1]} << 16)
         | (kx_umword_t{b[2]} << 8) | kx_umword_t{b[3]};
}

void Dt::warn(char const *format, ...)
{
  printf("DT: ");
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

void Dt::dump() const
{
  printf("DT: Dumping device tree:\n");
  kx_uint8_t const *b = static_cast<kx_uint8_t const *>(_fdt);
  kx_umword_t size = fdt_size();
  for (kx_umword_t i = 0; i < size; ++i)
    printf("%02x ", b[i]);
  printf("\n");
}

Dt::Node Dt::Node::parent_node() const
{
  // fdt_parent_offset() walks from the root to the node: a parent a
  // look-up has learnt, or the walk recorded, is taken as it is.
  int p = learnt_parent(_fdt, _off);
  if (p < 0)
    p = recorded_parent(_fdt, _off);
  return Node(_fdt, p >= 0 ? p : fdt_parent_offset(_fdt, _off));
}

char const *Dt::Node::get_name(char const *default_name) const
{
  if (is_root_node())
    return "/";

  char const *name = fdt_get_name(_fdt, _off, nullptr);
  return name ? name : default_name;
}

char const *Dt::Node::get_prop_str(char const *name) const
{
  int len = 0;
  void const *p = fdt_getprop_namelen(_fdt, _off, name, strlen(name), &len);
  return prop_str(name, p, len);
}

char const *Dt::Node::prop_str(char const *name, void const *data, int len) const
{
  char const *p = static_cast<char const *>(data);
  if (!p)
    return nullptr;

  if (len > 0 && strnlen(p, static_cast<size_t>(len)) < static_cast<size_t>(len))
    return p;

  warn("Property '%s' does not hold a valid string.", name);
  return nullptr;
}

void Dt::Node::get_props(char const *const *names, unsigned count,
                         void const **data, int *len) const
{
  for (unsigned i = 0; i < count; ++i)
    data[i] = nullptr;

  // fdt_getprop()'s search for each name at once: a property whose name
  // libfdt cannot read matches none; the search's end (-FDT_ERR_NOTFOUND,
  // or the error that ended it) is the length of each name not found.
  unsigned left = count;
  int off = fdt_first_property_offset(_fdt, _off);
  for (; off >= 0 && left; off = fdt_next_property_offset(_fdt, off))
    {
      char const *name = nullptr;
      int l = 0;
      void const *v = fdt_getprop_by_offset(_fdt, off, &name, &l);
      if (!v || !name)
        continue;
      for (unsigned i = 0; i < count; ++i)
        if (!data[i] && !strcmp(name, names[i]))
          {
            data[i] = v;
            len[i] = l;
            --left;
          }
    }
  for (unsigned i = 0; i < count; ++i)
    if (!data[i])
      len[i] = off < 0 ? off : -FDT_ERR_NOTFOUND;
}

bool Dt::Node::stringlist_search(char const *name, char const *value) const
{ return fdt_stringlist_search(_fdt, _off, name, value) >= 0; }

bool Dt::Node::check_device_type(char const *type) const
{
  char const *s = get_prop_str("device_type");
  return s && !strcmp(s, type);
}

bool Dt::Node::is_enabled() const
{
  int len = 0;
  void const *p = fdt_getprop_namelen(_fdt, _off, "status", 6, &len);
  return is_enabled(p, len);
}

bool Dt::Node::is_enabled(void const *status, int len) const
{
  char const *s = prop_str("status", status, len);
  return !s || !strcmp(s, "ok") || !strcmp(s, "okay");
}

namespace {

/// A node's "#address-cells" or "#size-cells" as libfdt's
/// fdt_address_cells() and fdt_size_cells() give it: absent when the
/// property is missing, a negative error when it is malformed (not one
/// cell, above 4, or 0 where zero does not count), as it is read with
/// fdt_getprop() here. (libfdt keeps those two in one object with its
/// tree-writing functions, 3 KiB the loader would link for them alone.)
int cell_count(void const *data, int len, int absent, bool zero_counts)
{
  auto const *p = static_cast<fdt32_t const *>(data);
  int val = len;
  if (p)
    {
      if (len != sizeof(*p) || fdt32_ld(p) > FDT_MAX_NCELLS)
        return -FDT_ERR_BADNCELLS;
      val = static_cast<int>(fdt32_ld(p));
    }
  if (val == -FDT_ERR_NOTFOUND)
    return absent;
  return val || zero_counts ? val : -FDT_ERR_BADNCELLS;
}

}

Dt::Known_cells Dt::_cells[Known_cell_counts];
unsigned Dt::_cells_next;

bool Dt::Node::get_addr_size_cells(kx_uint32_t *addr_cells,
                                   kx_uint32_t *size_cells) const
{
  // Every translation climbs the same few buses, each look-up a search
  // through the node's properties: counts read before are taken as they
  // are.
  for (Known_cells const &k : _cells)
    if (k.fdt == _fdt && k.off == _off)
      {
        *addr_cells = k.addr;
        *size_cells = k.size;
        return true;
      }

  // 2 and 1 when absent, a negative error when malformed, for
  // "#address-cells" = 0 and for values above 4.
  // A bus's "ranges" comes in the same pass, for its translation.
  static char const *const names[3] = { "#address-cells", "#size-cells", "ranges" };
  void const *data[3];
  int len[3];
  get_props(names, 3, data, len);
  int a = cell_count(data[0], len[0], 2, false);
  int s = cell_count(data[1], len[1], 1, true);
  if (static_cast<unsigned>(a) > 2 || static_cast<unsigned>(s) > 2)
    {
      warn("Unsupported value for address/size cells: %d/%d\n", a, s);
      return false;
    }

  *addr_cells = static_cast<kx_uint32_t>(a);
  *size_cells = static_cast<kx_uint32_t>(s);
  _cells[_cells_next] = Known_cells{ _fdt, _off, *addr_cells, *size_cells,
                                     static_cast<fdt32_t const *>(data[2]), len[2] };
  _cells_next = (_cells_next + 1) % Known_cell_counts;
  return true;
}

Dt::Array_prop<3> Dt::Node::get_ranges(kx_uint32_t const (&cells)[3]) const
{
  for (Known_cells const &k : _cells)
    if (k.fdt == _fdt && k.off == _off)
      return k.ranges ? Array_prop<3>(k.ranges, static_cast<kx_uint32_t>(k.ranges_len / 4), cells)
                      : Array_prop<3>();
  return get_prop_array("ranges", cells);
}

bool Dt::Node::get_reg_array(Node const &parent, Reg_array_prop *regs) const
{
  int len = 0;
  void const *reg = parent.is_valid() ? fdt_getprop_namelen(_fdt, _off, "reg", 3, &len)
                                      : nullptr;
  return get_reg_array(parent, reg, len, regs);
}

bool Dt::Node::get_reg_array(Node const &parent, void const *reg, int len,
                             Reg_array_prop *regs) const
{
  if (!parent.is_valid())
    return false;

  kx_uint32_t ac, sc;
  if (!parent.get_addr_size_cells(&ac, &sc))
    return false;

  if (!reg)
    {
      *regs = Reg_array_prop();
      return false;
    }

  kx_uint32_t const cells[2] = { ac, sc };
  *regs = Reg_array_prop(static_cast<fdt32_t const *>(reg),
                         static_cast<kx_uint32_t>(len / 4), cells);
  return regs->is_valid();
}

bool Dt::Node::get_reg_val(Node const &parent, Lineage const &above,
                           Reg_array_prop const &regs, unsigned index,
                           kx_uint64_t *out_addr, kx_uint64_t *out_size) const
{
  if (index >= regs.elements())
    return false;

  kx_uint64_t addr = regs.get(index, 0);
  kx_uint64_t size = regs.get(index, 1);
  if (!translate_reg(parent, above, &addr, size))
    return false;

  if (out_addr)
    *out_addr = addr;
  if (out_size)
    *out_size = size;
  return true;
}

bool Dt::Node::translate_reg(Node const &parent, Lineage const &above,
                             kx_uint64_t *addr, kx_uint64_t size) const
{
  // One bus per turn, from the node's own bus up to the root. A loop rather
  // than recursion: the depth of the tree is not under our control. The
  // buses' parents come from the lineage as long as it lasts, then from
  // libfdt.
  // Each bus's cell counts are read once: as the parent's of the bus below,
  // then as its own.
  Node bus = parent;
  Lineage lineage = above;
  kx_uint32_t ac = 0, sc = 0;
  bool cells_read = false;
  for (;;)
    {
      // Root-level addresses are CPU addresses; the root's "ranges" (if
      // any) is not consulted.
      if (bus.is_root_node())
        return true;

      if (!cells_read && !bus.get_addr_size_cells(&ac, &sc))
        return false;

      Node up = bus.parent_node(lineage);
      if (lineage.is_known())
        lineage = lineage.up();
      kx_uint32_t pac, psc;
      if (!up.get_addr_size_cells(&pac, &psc))
        return false;

      kx_uint32_t const cells[3] = { ac, pac, sc };
      Array_prop<3> ranges = bus.get_ranges(cells);
      if (!ranges.is_present())
        return false;   // the bus is not mapped into its parent's space

      if (!ranges.is_valid())
        {
          bus.warn("Unexpected ranges property size.\n");
          return false;
        }

      // Empty "ranges": identity mapping, and the buses above are not
      // examined.
      if (!ranges.elements())
        return true;

      bool found = false;
      for (unsigned i = 0; i < ranges.elements() && !found; ++i)
        found = Range(ranges.get(i, 0), ranges.get(i, 1), ranges.get(i, 2))
                  .translate(*addr, size);
      if (!found)
        return false;

      bus = up;
      ac = pac;
      sc = psc;
      cells_read = true;
    }
}

bool Dt::Node::get_reg(unsigned index, kx_uint64_t *addr, kx_uint64_t *size) const
{
  Node parent = parent_node();
  Reg_array_prop regs;
  if (!get_reg_array(parent, &regs))
    return false;
  return get_reg_val(parent, regs, index, addr, size);
}

void Dt::Node::warn(char const *format, ...) const
{
  char const *name = get_name(nullptr);
  if (name)
    printf("DT[%s]: ", name);
  else
    printf("DT[@%d]: ", _off);

  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}
