/**
 * \brief  The record of the one walk over the tree when it is opened, and
 *         the look-ups that answer from it.
 */
#include <primeload/dt.h>

#include <stdint.h>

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

Dt::Slot_table<Dt::Slot_bits> Dt::_names PRIMELOAD_NOINIT;
int Dt::_names_above[Names_above];
unsigned Dt::_names_above_count;
bool Dt::_names_above_all;
Dt::Slot_table<Dt::Phandle_slot_bits> Dt::_phandles PRIMELOAD_NOINIT;
Dt const *Dt::_slots_owner;

template <unsigned BITS>
bool Dt::Slot_table<BITS>::insert(unsigned key, int off, int parent)
{
  if (count >= Room)
    {
      if (full_at < 0)
        full_at = off;
      return false;
    }

  // Only the first node of a key is kept: the walk goes in tree order.
  // Three quarters full at most: a free slot comes after a few.
  for (unsigned at = home(key);; at = (at + 1) & (Size - 1))
    {
      if (!is_taken(at))
        {
          slot[at] = Slot{ key, off, parent };
          taken[at / 32] |= 1u << (at % 32);
          ++count;
          return true;
        }
      if (slot[at].key == key)
        return true;
    }
}

template <unsigned BITS>
Dt::Slot const *Dt::Slot_table<BITS>::find(unsigned key) const
{
  for (unsigned at = home(key); is_taken(at); at = (at + 1) & (Size - 1))
    if (slot[at].key == key)
      return &slot[at];
  return nullptr;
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

  // The node of an expected compatible string and the buses above it.
  Dt const &t = *_slots_owner;
  for (unsigned i = 0; i < t._expected_count; ++i)
    {
      unsigned const d = t._expected_depth[i];
      if (t._expected_off[i] == off && d)
        return t._expected_lineage[i][d - 1];
      for (unsigned j = 1; j < d; ++j)
        if (t._expected_lineage[i][j] == off)
          return t._expected_lineage[i][j - 1];
    }
  return -FDT_ERR_NOTFOUND;
}

void Dt::forget_parents()
{
  for (Known_parent &k : _parents)
    k = Known_parent{ nullptr, -1, -1 };
  for (Known_cells &k : _cells)
    k = Known_cells{ nullptr, -1, 0, 0, nullptr, 0 };
}

namespace {

#define PRIMELOAD_HOT inline __attribute__((always_inline))

/// A word of the blob that may be read as a word of any type.
typedef kx_uint32_t __attribute__((may_alias)) Blob_word;

/// The word at p, a word boundary, in memory order.
PRIMELOAD_HOT kx_uint32_t aligned_word(void const *p)
{ return *static_cast<Blob_word const *>(__builtin_assume_aligned(p, 4)); }

/// A big-endian cell of the structure block, read in place (a tag the walk
/// has checked); aligned: the structure block starts on a word boundary.
PRIMELOAD_HOT kx_uint32_t cell_at(fdt32_t const *p, bool aligned)
{
  if (aligned)
    {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      return __builtin_bswap32(aligned_word(p));
#else
      return aligned_word(p);
#endif
    }
  kx_uint8_t const *b = reinterpret_cast<kx_uint8_t const *>(p);
  return kx_uint32_t(b[0]) << 24 | kx_uint32_t(b[1]) << 16 | kx_uint32_t(b[2]) << 8 | b[3];
}

/// Non-zero when one of the word's bytes is 0 (and only then).
PRIMELOAD_HOT kx_uint32_t zero_byte_in(kx_uint32_t w)
{ return (w - 0x01010101u) & ~w & 0x80808080u; }

/// The four bytes at p (a word boundary or not) as a word in memory order.
inline kx_uint32_t word_at(char const *p)
{
  kx_uint8_t const *b = reinterpret_cast<kx_uint8_t const *>(p);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return kx_uint32_t(b[3]) << 24 | kx_uint32_t(b[2]) << 16 | kx_uint32_t(b[1]) << 8 | b[0];
#else
  return kx_uint32_t(b[0]) << 24 | kx_uint32_t(b[1]) << 16 | kx_uint32_t(b[2]) << 8 | b[3];
#endif
}

/// The first n (0 to 3) bytes of w in memory order, the others 0.
PRIMELOAD_HOT kx_uint32_t first_bytes(kx_uint32_t w, unsigned n)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return w & ((1u << (8 * n)) - 1);
#else
  return n ? w & ~(0xffffffffu >> (8 * n)) : 0;
#endif
}

/// The names' hash, four bytes at a time: the bytes of the name in memory
/// order as a word, the last word filled up with zeros.
unsigned const Hash_seed = 2166136261u;
PRIMELOAD_HOT unsigned hash_word(unsigned h, kx_uint32_t w)
{
  h = (h ^ w) * 0x9e3779b1u;
  return h ^ (h >> 15);
}

PRIMELOAD_HOT unsigned hash_tail(unsigned h, kx_uint32_t w, unsigned n)
{ return n ? hash_word(h, first_bytes(w, n)) : h; }

}

unsigned Dt::name_key(int parent, char const *s, size_t len)
{
  unsigned h = Hash_seed;
  for (; len >= 4; s += 4, len -= 4)
    h = hash_word(h, word_at(s));
  kx_uint32_t w = 0;
  if (len)
    {
      char b[4] = {};
      for (size_t i = 0; i < len; ++i)
        b[i] = s[i];
      w = word_at(b);
    }
  return name_key_of(parent, hash_tail(h, w, static_cast<unsigned>(len)));
}

PRIMELOAD_HOT bool Dt::name_keys_in_place(int parent, char const *name, unsigned *whole, unsigned *base)
{
  // The name starts on a tag boundary and its last word lies inside the
  // structure block (the tag after it starts on the next boundary): a word
  // at a time, the one that holds the first "@" (if any) and the one that
  // holds the NUL taken up to them.
  unsigned h = Hash_seed;
  bool unit = false;
  for (char const *p = name;; p += 4)
    {
      kx_uint32_t const w = aligned_word(p);
      kx_uint32_t const nul = zero_byte_in(w);
      if (!unit && (nul | zero_byte_in(w ^ 0x40404040u)))
        {
          unsigned n = 0;
          while (p[n] && p[n] != '@')
            ++n;
          if (p[n] == '@')
            {
              unit = true;
              *base = name_key_of(parent, hash_tail(h, w, n));
            }
        }
      if (nul)
        {
          unsigned n = 0;
          while (p[n])
            ++n;
          *whole = name_key_of(parent, hash_tail(h, w, n));
          return unit;
        }
      h = hash_word(h, w);
    }
}

void Dt::expect_compatibles(char const *list)
{
  // The list the record holds already: the record stays.
  if (list == _expected_list)
    return;
  _expected_list = list;
  _expected_count = 0;
  for (char const *c = list; c && *c && _expected_count < Expected; c += strlen(c) + 1)
    {
      _expected[_expected_count] = c;
      _expected_len[_expected_count] = static_cast<unsigned>(strlen(c));
      ++_expected_count;
    }
  _expected_whole = false;
}

unsigned Dt::expected_in(char const *v, int len) const
{
  // fdt_stringlist_contains() of each expected string: a string of the
  // list of the same length and bytes, or a last one without its NUL that
  // the byte after the property ends (libfdt compares the NUL too).
  unsigned found = 0;
  char const *const end = v + len;
  auto match = [&](char const *str, size_t n, bool terminated)
    {
      for (unsigned i = 0; i < _expected_count; ++i)
        if (n == _expected_len[i] && (terminated || !*end) && !memcmp(str, _expected[i], n))
          found |= 1u << i;
    };

  for (char const *s = v, *p = v;;)
    {
      // To the next NUL: byte by byte up to a word boundary, then a word
      // at a time.
      while (p < end && (reinterpret_cast<uintptr_t>(p) & 3) && *p)
        ++p;
      if (p < end && *p)
        {
          for (; end - p >= 4; p += 4)
            {
              if (zero_byte_in(aligned_word(p)))
                break;
            }
          while (p < end && *p)
            ++p;
        }
      if (p == end)
        {
          if (s < end)
            match(s, size_t(end - s), false);
          return found;
        }
      match(s, size_t(p - s), true);
      s = ++p;
    }
}

namespace {

/// The property names the walk records, read in the strings block (the
/// offset checked to leave room for the whole name and its NUL).
class Recorded_names
{
public:
  enum Which { Other, Compatible, Phandle, Linux_phandle, Device_type, Count };

  explicit Recorded_names(void const *fdt)
  : _strings(static_cast<char const *>(fdt) + fdt_off_dt_strings(fdt)),
    _size(fdt_version(fdt) >= 17 ? fdt_size_dt_strings(fdt)
                                 : fdt_totalsize(fdt) - fdt_off_dt_strings(fdt))
  { memset(_seen, 0, sizeof(_seen)); }

  PRIMELOAD_HOT Which which(kx_uint32_t nameoff)
  {
    // Trees name every property of a name with one string, as a rule: the
    // name offsets met last, each with what it names.
    // (An empty entry matches only offset ~0, which names nothing.)
    kx_uint32_t const e = _seen[(nameoff ^ (nameoff >> 7)) % Seen];
    if (e >> 3 == nameoff + 1)
      return static_cast<Which>(e & 7);
    return learn(nameoff);
  }

private:
  Which learn(kx_uint32_t nameoff)
  {
    Which w = Other;
    if (nameoff < _size)
      for (unsigned n = Compatible; n < Count; ++n)
        if (_size - nameoff >= _sizes[n] && !memcmp(_strings + nameoff, _names[n], _sizes[n]))
          w = static_cast<Which>(n);
    if (nameoff + 1 < (1u << 29))
      _seen[(nameoff ^ (nameoff >> 7)) % Seen] = (nameoff + 1) << 3 | w;
    return w;
  }

  enum { Seen = 64 };
  static constexpr char const *_names[Count] = { "", "compatible", "phandle", "linux,phandle",
                                                 "device_type" };
  static constexpr kx_uint32_t _sizes[Count] = { 1, 11, 8, 14, 12 };
  char const *_strings;
  kx_uint32_t _size;
  /// The name offset plus one (shifted up by 3) and what it names.
  kx_uint32_t _seen[Seen];
};

/// No phandle of a name.
kx_uint64_t const No_phandle = ~0ULL;

/// The key of a phandle in the table (one to one).
unsigned phandle_key(kx_uint32_t phandle) { return phandle; }

}

int Dt::record(int *bad_off)
{
  for (int &k : _known)
    k = -FDT_ERR_NOTFOUND;
  for (unsigned i = 0; i < Expected; ++i)
    {
      _expected_off[i] = -FDT_ERR_NOTFOUND;
      _expected_depth[i] = 0;
    }
  _expected_whole = false;
  _memory_count = 0;
  _memory_whole = false;
  _too_deep = -1;
  _names_in_place = false;
  forget_parents();
  if (_lineages_owner == this)
    _lineages_owner = nullptr;
  if (_slots_owner == this)
    _slots_owner = nullptr;
  if (!_fdt)
    return 0;
  _names.clear();
  _phandles.clear();
  _names_above_count = 0;
  _names_above_all = false;

  // The walk is also the check that the whole structure block can be
  // read: it has checked each tag to lie inside the block before it hands
  // on the tag's node or property, so their names and values can be read
  // in place. What is done for each tag is kept short; what few nodes
  // need, out of line.
  struct Record
  {
    Dt &dt;
    char const *structure;
    // Trees older than version 16 hold full paths as node names and align
    // some values further: their names and values are read through libfdt,
    // as those of a structure block that does not start on a word boundary
    // (the walk reads them a word at a time).
    bool aligned;
    bool in_place;
    Recorded_names names;

    // The node whose own properties are being read: which of the recorded
    // names it has had (libfdt reads the first property of a name),
    // whether its device_type is "memory", its phandle as libfdt reads it
    // (the first "phandle" of one cell, else the first "linux,phandle" of
    // one cell), and the expected compatible strings it lists.
    int props_of = -1;
    unsigned had = 0;
    bool memory = false;
    kx_uint64_t phandle = No_phandle, linux_phandle = No_phandle;
    unsigned lists = 0;

    bool whole = true;   // every memory node recorded
    unsigned used = 0;   // cells of _lineages taken
    unsigned unfound;    // the expected strings no node has listed yet


    Record(Dt &dt, char const *structure)
    : dt(dt), structure(structure),
      aligned(!(reinterpret_cast<uintptr_t>(structure) & 3)),
      in_place(fdt_version(dt._fdt) >= 0x10 && aligned), names(dt._fdt),
      unfound((1u << dt._expected_count) - 1)
    {}

    __attribute__((noinline))
    void prop(Recorded_names::Which which, struct fdt_property const *p, int off, int node)
    {
      if (node != props_of)
        {
          props_of = node;
          had = 0;
          memory = false;
          phandle = linux_phandle = No_phandle;
          lists = 0;
        }
      if (had & 1u << which)
        return;
      had |= 1u << which;

      int len = 0;
      char const *v;
      if (in_place)
        {
          v = p->data;
          len = static_cast<int>(cell_at(&p->len, aligned));
        }
      else
        v = static_cast<char const *>(fdt_getprop_by_offset(dt._fdt, off, nullptr, &len));
      if (!v)
        return;

      switch (which)
        {
        case Recorded_names::Compatible:
          // Only the first node of each string is kept.
          if (unfound)
            lists = dt.expected_in(v, len) & unfound;
          break;
        case Recorded_names::Device_type:
          memory = len == Memory_type_len && !memcmp(v, Memory_type, Memory_type_len);
          break;
        default:
          {
            // One cell, or no phandle of this name.
            kx_uint64_t const value = len == 4 ? cell_at(reinterpret_cast<fdt32_t const *>(v),
                                                         aligned)
                                               : No_phandle;
            (which == Recorded_names::Phandle ? phandle : linux_phandle) = value;
          }
        }
    }

    /// The first child of the root of each standard name, as libfdt's
    /// path look-up matches a name without a unit address: the name
    /// itself, or the name and "@..."; the root is at offset 0.
    __attribute__((noinline)) void root_child(int off)
    {
      char const *name = structure + off + FDT_TAGSIZE;
      for (unsigned k = 0; k < Known_nodes; ++k)
        if (dt._known[k] < 0 && name[0] == _known_names[k][0])
          {
            size_t const want = strlen(_known_names[k]);
            if (!strncmp(name, _known_names[k], want) && (!name[want] || name[want] == '@'))
              dt._known[k] = off;
          }
    }

    /// The ancestors of the first node the name table did not take.
    __attribute__((noinline)) void names_full(Lineage const &ancestors)
    {
      unsigned const n = ancestors.count();
      unsigned const k = n < unsigned{Names_above} ? n : unsigned{Names_above};
      for (unsigned i = 0; i < k; ++i)
        _names_above[i] = _walk_path[n - k + i];
      _names_above_count = k;
      _names_above_all = k == n && n;
    }

    /// The end of the own properties of a node that had some of the
    /// recorded ones.
    __attribute__((noinline)) void node(int off, int parent, Lineage const &ancestors)
    {
      props_of = -1;

      kx_uint64_t const ph = phandle != No_phandle ? phandle : linux_phandle;
      if (ph != No_phandle && ph && ph != ~0u)
        _phandles.insert(phandle_key(static_cast<kx_uint32_t>(ph)), off, parent);

      unfound &= ~lists;
      for (unsigned i = 0; lists; ++i, lists >>= 1)
        if (lists & 1)
          {
            dt._expected_off[i] = off;
            unsigned const d = ancestors.count() < unsigned{Expected_lineage}
                               ? ancestors.count() : unsigned{Expected_lineage};
            for (unsigned j = 0; j < d; ++j)
              dt._expected_lineage[i][j] = _walk_path[ancestors.count() - d + j];
            dt._expected_depth[i] = d;
          }

      if (!memory)
        return;
      if (ancestors.is_too_deep())
        {
          if (dt._too_deep < 0)
            dt._too_deep = off;
          return;
        }
      unsigned const depth = ancestors.count();
      if (dt._memory_count == Memory_nodes || depth > Lineage_cells - used)
        {
          whole = false;
          return;
        }
      Memory_node &m = dt._memory[dt._memory_count++];
      m.off = off;
      m.lineage_at = used;
      m.depth = depth;
      // The walk's lineage, root first, is the path it keeps.
      for (unsigned i = 0; i < depth; ++i)
        _lineages[used + i] = _walk_path[i];
      used += depth;
    }
  } r(*this, static_cast<char const *>(_fdt) + fdt_off_dt_struct(_fdt));

  auto prop_cb = [&r](Node const &n, int off, int)
    {
      struct fdt_property const *p
        = reinterpret_cast<struct fdt_property const *>(r.structure + off);
      Recorded_names::Which const which = r.names.which(cell_at(&p->nameoff, r.aligned));
      if (which != Recorded_names::Other)
        r.prop(which, p, off, n.offset());
    };

  auto node_cb = [&r](Node const &n, Lineage const &ancestors)
    {
      int const off = n.offset();
      int const parent = ancestors.is_known() ? ancestors.nearest() : -1;

      // The node's slots: by its name, and by its name before the "@".
      if (r.in_place && parent >= 0)
        {
          unsigned whole_key = 0, base_key = 0;
          if (name_keys_in_place(parent, r.structure + off + FDT_TAGSIZE, &whole_key, &base_key)
              && !_names.insert(base_key, off, parent) && _names.full_at == off)
            r.names_full(ancestors);
          if (!_names.insert(whole_key, off, parent) && _names.full_at == off)
            r.names_full(ancestors);
          if (ancestors.count() == 1)
            r.root_child(off);
        }

      // (A node without any of the recorded properties has had none.)
      if (off == r.props_of)
        r.node(off, parent, ancestors);
    };

  int const rc = walk(node_cb, prop_cb, bad_off);
  _memory_whole = rc == 0 && r.whole;
  if (_memory_whole)
    _lineages_owner = this;
  if (rc == 0)
    {
      _slots_owner = this;
      _expected_whole = true;
    }
  _names_in_place = r.in_place;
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
  if (_slots_owner != this || !_names_in_place)
    return -FDT_ERR_INTERNAL;

  // libfdt's match: the whole name, or for a name without a unit address
  // also the name before a child's "@". Both have the name before the "@"
  // in common, the table's key.
  char const *const structure = static_cast<char const *>(_fdt) + fdt_off_dt_struct(_fdt);
  char const *const at = static_cast<char const *>(memchr(p, '@', len));
  size_t const base = at ? size_t(at - p) : len;
  Slot const *s = _names.find(name_key(parent, p, at ? len : base));
  if (!s)
    {
      // No recorded child has the name; those the table did not take come
      // after all it took.
      return _names.full_at < 0 ? -FDT_ERR_NOTFOUND : child_beyond_slots(parent, p, len);
    }
  // The key's first node, if it is the name's: another name of the same
  // key leaves the answer to libfdt.
  char const *name = structure + s->off + FDT_TAGSIZE;
  if (s->parent == parent && !strncmp(name, p, len) && (!name[len] || (name[len] == '@' && !at)))
    return s->off;
  return -FDT_ERR_INTERNAL;
}

int Dt::child_beyond_slots(int parent, char const *p, size_t len) const
{
  int const first = _names.full_at;
  bool const plain = !memchr(p, '@', len);
  for (unsigned k = 0; k < _names_above_count; ++k)
    if (_names_above[k] == parent)
      {
        // The nodes from the first one not taken on, as long as they lie
        // inside parent; its children one level below it.
        int depth = static_cast<int>(_names_above_count - k);
        for (int off = first; off >= 0 && depth > 0; off = fdt_next_node(_fdt, off, &depth))
          {
            char const *name = depth == 1 ? fdt_get_name(_fdt, off, nullptr) : nullptr;
            if (name && !strncmp(name, p, len) && (!name[len] || (name[len] == '@' && plain)))
              return off;
          }
        return -FDT_ERR_NOTFOUND;
      }
  // A parent before that node and not above it has ended before it: every
  // child of it is recorded.
  if (parent < first && _names_above_all)
    return -FDT_ERR_NOTFOUND;
  return -FDT_ERR_INTERNAL;
}

Dt::Node Dt::node_by_phandle(kx_uint32_t phandle) const
{
  if (_slots_owner != this || !phandle || phandle == ~0u)
    return Node(_fdt, fdt_node_offset_by_phandle(_fdt, phandle));

  // Keys and phandles are one to one: the key's entry is the node.
  Slot const *s = _phandles.find(phandle_key(phandle));
  if (s)
    {
      learn_parent(_fdt, s->off, s->parent);
      return Node(_fdt, s->off);
    }
  // The nodes the table did not take, from the first of them on.
  for (int off = _phandles.full_at; off >= 0; off = fdt_next_node(_fdt, off, nullptr))
    if (fdt_get_phandle(_fdt, off) == phandle)
      return Node(_fdt, off);
  return Node(_fdt, -FDT_ERR_NOTFOUND);
}

Dt::Node Dt::node_by_compatible(char const *compatible) const
{
  if (_slots_owner == this && _expected_whole)
    for (unsigned i = 0; i < _expected_count; ++i)
      if (!strcmp(_expected[i], compatible))
        {
          // The node's parents up to the root (or those kept).
          int child = _expected_off[i];
          for (unsigned j = _expected_depth[i]; j-- > 0; child = _expected_lineage[i][j])
            learn_parent(_fdt, child, _expected_lineage[i][j]);
          return Node(_fdt, _expected_off[i]);
        }
  return Node(_fdt, fdt_node_offset_by_compatible(_fdt, -1, compatible));
}
