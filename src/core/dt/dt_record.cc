/**
 * \brief  The record of the one walk over the tree when it is opened, and
 *         the look-ups that answer from it.
 */
#include <primeload/dt.h>

// The walk's storage needs no clearing at start: a walk writes every cell
// before it reads it. In the loader it stays out of the cleared .bss.
#ifdef __arm__
#define PRIMELOAD_NOINIT __attribute__((section(".noinit")))
#else
#define PRIMELOAD_NOINIT
#endif

namespace {

/// device_type = "memory": its value is these 7 bytes, NUL included.
char const Memory_type[] = "memory";
int const Memory_type_len = 7;

/// Tag, length and name offset (4 bytes each) and 7 bytes of value, padded
/// to whole tags: the room a 7-byte property takes in the structure block.
/// The same in trees older than version 16, which align only values of 8
/// bytes and more.
int const Memory_type_tag_bytes = 20;

}

bool Dt::is_memory_node(Node const &n)
{
  int len = 0;
  char const *v = n.get_prop<char>("device_type", &len);
  return v && len == Memory_type_len && !memcmp(v, Memory_type, Memory_type_len);
}

bool Dt::may_be_memory_type(void const *fdt, int off, int next)
{
  if (next - off != Memory_type_tag_bytes)
    return false;
  // The walk has read the property to its end: its length in place.
  struct fdt_property const *prop = static_cast<struct fdt_property const *>(
    fdt_offset_ptr(fdt, off, sizeof(struct fdt_property)));
  if (!prop || fdt32_ld(&prop->len) != Memory_type_len)
    return false;
  int len = 0;
  void const *v = fdt_getprop_by_offset(fdt, off, nullptr, &len);
  return v && len == Memory_type_len && !memcmp(v, Memory_type, Memory_type_len);
}


int Dt::_walk_path[Walk_depth] PRIMELOAD_NOINIT;
int Dt::_lineages[Lineage_cells] PRIMELOAD_NOINIT;
Dt const *Dt::_lineages_owner;

char const *const Dt::_known_names[Known_nodes] = {
  "aliases", "chosen", "cpus", "psci", "reserved-memory"
};

Dt::Slot_table Dt::_names PRIMELOAD_NOINIT;
Dt::Slot_table Dt::_compat PRIMELOAD_NOINIT;
Dt::Slot_table Dt::_phandles PRIMELOAD_NOINIT;
Dt const *Dt::_slots_owner;

void Dt::Slot_table::clear()
{
  memset(taken, 0, sizeof(taken));
  count = 0;
  whole = true;
}

int Dt::Slot_table::insert(unsigned key, int off, int parent)
{
  if (count >= Slots / 4 * 3)
    {
      whole = false;
      return -1;
    }

  // Only the first node of a key is kept: the walk goes in tree order.
  for (unsigned i = 0; i < Probes; ++i)
    {
      unsigned const at = (key + i) & (Slots - 1);
      if (!is_taken(at))
        {
          slot[at] = Slot{ off, parent, key };
          taken[at / 32] |= 1u << (at % 32);
          ++count;
          return static_cast<int>(at);
        }
      if (slot[at].key == key)
        return -1;
    }
  return -1;
}

template <typename MATCH>
int Dt::Slot_table::find(unsigned key, MATCH &&match) const
{
  // The key's entry, if it has one, lies before the first free slot from
  // the key's own on. Its node is the first of the key in tree order; one
  // that does not match (another name or string of the same key) leaves
  // the answer to libfdt.
  for (unsigned i = 0; i < Probes; ++i)
    {
      unsigned const at = (key + i) & (Slots - 1);
      if (!is_taken(at))
        return whole ? -1 : -2;
      Slot const &s = slot[at];
      if (s.key == key)
        return match(s) ? static_cast<int>(at) : -2;
    }
  return -2;
}

Dt::Known_parent Dt::_parents[Known_parents];
unsigned Dt::_parents_next;

void Dt::learn_parent(void const *fdt, int off, int parent)
{
  if (parent < 0 || learnt_parent(fdt, off) >= 0)
    return;
  _parents[_parents_next] = Known_parent{ fdt, off, parent };
  _parents_next = (_parents_next + 1) % Known_parents;
}

int Dt::learnt_parent(void const *fdt, int off)
{
  for (Known_parent const &k : _parents)
    if (k.fdt == fdt && k.off == off)
      return k.parent;
  return -FDT_ERR_NOTFOUND;
}

int Dt::recorded_parent(void const *fdt, int off)
{
  if (!_slots_owner || _slots_owner->_fdt != fdt || off <= 0)
    return -FDT_ERR_NOTFOUND;

  // A bus is, as a rule, the first node of its own "compatible" string.
  int len = 0;
  char const *v = static_cast<char const *>(fdt_getprop(fdt, off, "compatible", &len));
  for (char const *p = v, *end = v + (v && len > 0 ? len : 0); p < end;)
    {
      size_t const n = strnlen(p, static_cast<size_t>(end - p));
      int const at = _compat.find(string_hash(p, n), [&](Slot const &s) { return s.off == off; });
      if (at >= 0 && _compat.slot[at].parent >= 0)
        return _compat.slot[at].parent;
      p += n + 1;
    }
  return -FDT_ERR_NOTFOUND;
}

void Dt::forget_parents()
{
  for (Known_parent &k : _parents)
    k = Known_parent{ nullptr, -1, -1 };
}

namespace {

/// A big-endian cell of the structure block, read in place (a tag the walk
/// has checked).
inline kx_uint32_t cell_at(fdt32_t const *p)
{
  kx_uint8_t const *b = reinterpret_cast<kx_uint8_t const *>(p);
  return kx_uint32_t(b[0]) << 24 | kx_uint32_t(b[1]) << 16 | kx_uint32_t(b[2]) << 8 | b[3];
}

// FNV-1a, a byte at a time.
unsigned const Hash_seed = 2166136261u;
inline unsigned hash_step(unsigned h, char c)
{ return (h ^ static_cast<unsigned char>(c)) * 16777619u; }

}

unsigned Dt::string_hash(char const *s, size_t len)
{
  unsigned h = Hash_seed;
  for (size_t i = 0; i < len; ++i)
    h = hash_step(h, s[i]);
  return h;
}

namespace {

/// The property names the walk records, read in the strings block (the
/// offset checked to leave room for the whole name and its NUL).
class Recorded_names
{
public:
  enum Which { Other, Compatible, Phandle, Linux_phandle, Count };

  explicit Recorded_names(void const *fdt)
  : _strings(static_cast<char const *>(fdt) + fdt_off_dt_strings(fdt)),
    _size(fdt_version(fdt) >= 17 ? fdt_size_dt_strings(fdt)
                                 : fdt_totalsize(fdt) - fdt_off_dt_strings(fdt))
  { memset(_other, 0xff, sizeof(_other)); }

  Which which(kx_uint32_t nameoff)
  {
    // Trees name every property of a name with one string, as a rule; and
    // most names start with another letter.
    for (unsigned w = Compatible; w < Count; ++w)
      if (nameoff == _known[w])
        return static_cast<Which>(w);
    if (nameoff >= _size)
      return Other;
    char const first = _strings[nameoff];
    if (first != 'c' && first != 'p' && first != 'l')
      return Other;
    kx_uint32_t &other = _other[nameoff % Others];
    if (other == nameoff)
      return Other;
    for (unsigned w = Compatible; w < Count; ++w)
      if (first == _names[w][0] && _size - nameoff >= _sizes[w]
          && !memcmp(_strings + nameoff, _names[w], _sizes[w]))
        {
          _known[w] = nameoff;
          return static_cast<Which>(w);
        }
    other = nameoff;
    return Other;
  }

private:
  enum { Others = 32 };
  static constexpr char const *_names[Count] = { "", "compatible", "phandle", "linux,phandle" };
  static constexpr kx_uint32_t _sizes[Count] = { 1, 11, 8, 14 };
  char const *_strings;
  kx_uint32_t _size;
  kx_uint32_t _known[Count] = { ~0u, ~0u, ~0u, ~0u };
  /// Names met that start with one of those letters and are none of them.
  kx_uint32_t _other[Others];
};

/// The key of a phandle in the table (one to one).
unsigned phandle_key(kx_uint32_t phandle) { return phandle * 0x9e3779b1u; }

}

int Dt::record(int *bad_off)
{
  for (int &k : _known)
    k = -FDT_ERR_NOTFOUND;
  _memory_count = 0;
  _memory_whole = false;
  _too_deep = -1;
  _names_whole = false;
  forget_parents();
  if (_lineages_owner == this)
    _lineages_owner = nullptr;
  if (_slots_owner == this)
    _slots_owner = nullptr;
  if (!_fdt)
    return 0;
  _names.clear();
  _compat.clear();
  _phandles.clear();

  // The walk is also the check that the whole structure block can be
  // read: it has checked each tag to lie inside the block before it hands
  // on the tag's node or property, so their names and values can be read
  // in place.
  char const *const structure = static_cast<char const *>(_fdt) + fdt_off_dt_struct(_fdt);
  // Trees older than version 16 hold full paths as node names and align
  // some values further: their names and values are read through libfdt.
  bool const values_in_place = fdt_version(_fdt) >= 0x10;
  Recorded_names names(_fdt);

  // The node whose own properties are being read: whether it has had its
  // "compatible", its device_type may be "memory", its phandle as libfdt
  // reads it (the first "phandle" of one cell, else the first
  // "linux,phandle" of one cell), and the compatible slots it took (their
  // parent comes with the node).
  int props_of = -1;
  bool had_compatible = false, maybe_memory = false;
  bool had_phandle = false, had_linux_phandle = false;
  kx_uint64_t const No_phandle = ~0ULL;
  kx_uint64_t phandle = No_phandle, linux_phandle = No_phandle;
  enum { Pending = 16 };
  unsigned pending[Pending];
  unsigned pending_count = 0;

  auto prop_cb = [&](Node const &n, int off, int next)
    {
      if (n.offset() != props_of)
        {
          props_of = n.offset();
          had_compatible = had_phandle = had_linux_phandle = false;
          phandle = linux_phandle = No_phandle;
        }
      if (!maybe_memory)
        maybe_memory = may_be_memory_type(_fdt, off, next);

      struct fdt_property const *prop
        = reinterpret_cast<struct fdt_property const *>(structure + off);
      Recorded_names::Which const which = names.which(cell_at(&prop->nameoff));
      if (which == Recorded_names::Other
          || (which == Recorded_names::Compatible && had_compatible)
          || (which == Recorded_names::Phandle && had_phandle)
          || (which == Recorded_names::Linux_phandle && had_linux_phandle))
        return;

      int len = 0;
      char const *v;
      if (values_in_place)
        {
          v = prop->data;
          len = static_cast<int>(cell_at(&prop->len));
        }
      else
        v = static_cast<char const *>(fdt_getprop_by_offset(_fdt, off, nullptr, &len));
      if (!v)
        return;

      if (which != Recorded_names::Compatible)
        {
          // One cell, or no phandle of this name.
          kx_uint64_t const value = len == 4 ? cell_at(reinterpret_cast<fdt32_t const *>(v))
                                             : No_phandle;
          if (which == Recorded_names::Phandle)
            {
              had_phandle = true;
              phandle = value;
            }
          else
            {
              had_linux_phandle = true;
              linux_phandle = value;
            }
          return;
        }
      had_compatible = true;

      // Each string; a last one without its NUL counts as well (libfdt's
      // string-list match may still take it).
      for (char const *p = v, *end = v + len; p < end; ++p)
        {
          unsigned h = Hash_seed;   // string_hash() of the string
          for (; p < end && *p; ++p)
            h = hash_step(h, *p);
          int const at = _compat.insert(h, n.offset(), -1);
          if (at >= 0 && pending_count < Pending)
            pending[pending_count++] = static_cast<unsigned>(at);
        }
    };

  bool whole = true;
  unsigned used = 0;   // cells of _lineages taken
  auto node_cb = [&](Node const &n, Lineage const &ancestors)
    {
      bool const memory = maybe_memory && is_memory_node(n);
      maybe_memory = false;
      int const parent = ancestors.is_known() ? ancestors.nearest() : -1;
      for (unsigned i = 0; i < pending_count; ++i)
        _compat.slot[pending[i]].parent = parent;
      pending_count = 0;

      // (A node without properties has had none of them.)
      kx_uint64_t const ph = n.offset() != props_of ? No_phandle
                             : phandle != No_phandle ? phandle : linux_phandle;
      if (ph != No_phandle && ph && ph != ~0u)
        _phandles.insert(phandle_key(static_cast<kx_uint32_t>(ph)), n.offset(), parent);

      // The node's slots: by its name, and by its name before the "@".
      if (values_in_place && parent >= 0)
        {
          unsigned h = Hash_seed, base = 0;
          bool unit = false;
          for (char const *c = structure + n.offset() + FDT_TAGSIZE; *c; ++c)
            {
              if (*c == '@' && !unit)
                {
                  unit = true;
                  base = h;
                }
              h = hash_step(h, *c);
            }
          _names.insert(name_key(parent, h), n.offset(), parent);
          if (unit)
            _names.insert(name_key(parent, base), n.offset(), parent);
        }

      // The first child of the root of each standard name, as libfdt's
      // path look-up matches a name without a unit address: the name
      // itself, or the name and "@..."; the root is at offset 0.
      if (values_in_place && ancestors.count() == 1)
        {
          char const *name = structure + n.offset() + FDT_TAGSIZE;
          for (unsigned k = 0; k < Known_nodes; ++k)
            if (_known[k] < 0 && name[0] == _known_names[k][0])
              {
                size_t const want = strlen(_known_names[k]);
                if (!strncmp(name, _known_names[k], want) && (!name[want] || name[want] == '@'))
                  _known[k] = n.offset();
              }
        }

      if (!memory)
        return;
      if (ancestors.is_too_deep())
        {
          if (_too_deep < 0)
            _too_deep = n.offset();
          return;
        }
      unsigned const depth = ancestors.count();
      if (_memory_count == Memory_nodes || depth > Lineage_cells - used)
        {
          whole = false;
          return;
        }
      Memory_node &m = _memory[_memory_count++];
      m.off = n.offset();
      m.lineage_at = used;
      m.depth = depth;
      // The walk's lineage, root first, is the path it keeps.
      for (unsigned i = 0; i < depth; ++i)
        _lineages[used + i] = _walk_path[i];
      used += depth;
    };

  int const rc = walk(node_cb, prop_cb, bad_off);
  _memory_whole = rc == 0 && whole;
  if (_memory_whole)
    _lineages_owner = this;
  if (rc == 0)
    _slots_owner = this;
  _names_whole = values_in_place;
  return rc;
}

Dt::Node Dt::node_by_path(char const *path) const
{
  if (!path || path[0] != '/')
    return Node(_fdt, fdt_path_offset(_fdt, path));

  // One name at a time, as fdt_path_offset() goes, each below the last; a
  // first name that is one of the root's standard children starts where
  // the walk found that child. The parents met on the way are learnt.
  int cur = 0;
  bool first = true;
  for (char const *p = path;;)
    {
      while (*p == '/')
        ++p;
      if (!*p)
        return Node(_fdt, cur);
      char const *end = strchr(p, '/');
      size_t const len = end ? size_t(end - p) : strlen(p);

      int child = -FDT_ERR_NOTFOUND;
      unsigned k = Known_nodes;
      if (first)
        for (k = 0; k < Known_nodes; ++k)
          if (strlen(_known_names[k]) == len && !memcmp(_known_names[k], p, len))
            break;
      if (k < Known_nodes)
        child = _known[k];   // the standard names carry no unit address
      else if ((child = child_from_slots(cur, p, len)) == -FDT_ERR_INTERNAL)
        child = fdt_subnode_offset_namelen(_fdt, cur, p, static_cast<int>(len));
      if (child < 0)
        return Node(_fdt, child);
      learn_parent(_fdt, child, cur);
      cur = child;
      first = false;
      p += len;
    }
}

int Dt::child_from_slots(int parent, char const *p, size_t len) const
{
  if (_slots_owner != this || !_names_whole)
    return -FDT_ERR_INTERNAL;

  // libfdt's match: the whole name, or for a name without a unit address
  // also the name before a child's "@".
  char const *const structure = static_cast<char const *>(_fdt) + fdt_off_dt_struct(_fdt);
  bool const plain = !memchr(p, '@', len);
  int const at = _names.find(name_key(parent, string_hash(p, len)), [&](Slot const &s)
    {
      char const *name = structure + s.off + FDT_TAGSIZE;
      return s.parent == parent && !strncmp(name, p, len)
             && (!name[len] || (name[len] == '@' && plain));
    });
  if (at == -1)
    return -FDT_ERR_NOTFOUND;
  return at < 0 ? -FDT_ERR_INTERNAL : _names.slot[at].off;
}

Dt::Node Dt::node_by_phandle(kx_uint32_t phandle) const
{
  if (_slots_owner != this || !phandle || phandle == ~0u)
    return Node(_fdt, fdt_node_offset_by_phandle(_fdt, phandle));

  // Keys and phandles are one to one: the key's entry is the node.
  int const at = _phandles.find(phandle_key(phandle), [](Slot const &) { return true; });
  if (at == -1)
    return Node(_fdt, -FDT_ERR_NOTFOUND);
  if (at < 0)
    return Node(_fdt, fdt_node_offset_by_phandle(_fdt, phandle));
  learn_parent(_fdt, _phandles.slot[at].off, _phandles.slot[at].parent);
  return Node(_fdt, _phandles.slot[at].off);
}

Dt::Node Dt::node_by_compatible(char const *compatible) const
{
  size_t const len = strlen(compatible);
  if (_slots_owner != this || !len)
    return Node(_fdt, fdt_node_offset_by_compatible(_fdt, -1, compatible));

  int const at = _compat.find(string_hash(compatible, len), [&](Slot const &s)
    { return fdt_node_check_compatible(_fdt, s.off, compatible) == 0; });
  if (at == -1)
    return Node(_fdt, -FDT_ERR_NOTFOUND);
  if (at < 0)
    return Node(_fdt, fdt_node_offset_by_compatible(_fdt, -1, compatible));
  learn_parent(_fdt, _compat.slot[at].off, _compat.slot[at].parent);
  return Node(_fdt, _compat.slot[at].off);
}
