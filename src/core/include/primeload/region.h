/**
 * \brief  Regions and bounded region lists.
 *
 * A Region is a named, typed range of physical memory with 64-bit bounds and
 * an inclusive end: it always holds at least one byte. A Region_list is a
 * fixed-capacity array of regions, always ordered by begin (entries that may
 * overlap included; of equal begins the larger first, then the one inserted
 * first); it applies a size cap and an address limit, detects overlaps, cuts
 * ranges out, merges neighbours and finds free gaps.
 * There is no heap: the storage is handed in by whoever sets the list up.
 */
#pragma once

#include <primeload/types.h>

class Region
{
public:
  enum Type : kx_int16_t
  {
    No_mem = 0, Kernel = 1, Pivot0 = 2, Boot = 3, Root = 4, Arch = 5,
    Ram = 6, Info = 7,
  };

  enum Subtype_info : kx_int16_t
  {
    Info_acpi_rsdp = 0, Arch_acpi = 3, Arch_nvs = 4, Boot_temporary = 5,
  };

  Region() = default;

  /// [begin, end]; checks begin <= end ("_begin <= _end").
  Region(kx_uint64_t begin, kx_uint64_t end, char const *name = nullptr,
         Type t = No_mem, kx_int16_t sub = 0);

  /// The one-address region [p, p], no name, type No_mem (for look-ups).
  explicit Region(void const *p);

  /// [begin, begin + size - 1]; size must be > 0 ("size > 0").
  static Region start_size(kx_uint64_t begin, kx_umword_t size,
                           char const *name = nullptr, Type t = No_mem,
                           kx_int16_t sub = 0);
  static Region start_size(void const *begin, kx_umword_t size,
                           char const *name = nullptr, Type t = No_mem,
                           kx_int16_t sub = 0);

  kx_uint64_t begin() const { return _begin; }
  kx_uint64_t end() const { return _end; }
  kx_uint64_t size() const { return _end - _begin + 1; }
  char const *name() const { return _name; }
  Type type() const { return static_cast<Type>(_t); }
  kx_int16_t sub_type() const { return _s; }

  void begin(kx_uint64_t b);   ///< checks the invariant afterwards
  void end(kx_uint64_t e);     ///< checks the invariant afterwards
  void name(char const *n) { _name = n; }
  void type(Type t) { _t = t; }
  void sub_type(kx_int16_t s) { _s = s; }

  bool overlaps(Region const &o) const { return _end >= o._begin && o._end >= _begin; }
  bool contains(Region const &o) const { return _begin <= o._begin && o._end <= _end; }
  bool operator < (Region const &o) const { return _end < o._begin; }
  bool invalid() const { return _begin == 0 && _end == 0; }

  /// "  [%9llx, %9llx] {%9llx}" (no line end).
  void print() const;
  /// "  " + print() + " %s " type label + name + line end; a label (".")
  /// without its dot, any other name as short_name() cuts it.
  void vprint() const;
  /// The name as vprint() shows it (nothing for a region without a name).
  void print_name() const;
  /// That name: its first character in *start, its length returned.
  int shown_name(char const **start) const;

private:
  kx_uint64_t _begin = 0;
  kx_uint64_t _end = 0;
  char const *_name = nullptr;
  kx_int16_t _t = No_mem;
  kx_int16_t _s = 0;
};

/// A name as printouts show names that are not the loader's own labels:
/// the last 56 characters of its first word (a word ends at the first blank
/// or at the end). Module names are command lines: this is the program.
/// Its first character in *start, its length returned (for "%.*s").
int short_name(char const *name, char const **start);

class Region_list
{
public:
  void init(Region *storage, unsigned capacity, char const *name,
            kx_uint64_t max_combined_size = ~0ULL,
            kx_uint64_t address_limit = ~0ULL);

  Region *begin() const { return _reg; }
  Region *end() const { return _end; }
  char const *name() const { return _name; }
  kx_uint64_t combined_size() const { return _combined_size; }
  kx_uint64_t max_combined_size() const { return _max_combined_size; }
  kx_uint64_t address_limit() const { return _address_limit; }
  unsigned capacity() const { return static_cast<unsigned>(_max - _reg); }

  /// First entry in list order that overlaps o, or null.
  Region *find(Region const &o) const;
  /// First entry in list order that contains o whole, or null.
  Region *contains(Region const &o) const;

  /// Lowest / highest aligned start of a free gap of size bytes inside
  /// search; 0 when there is none. align is log2 of the alignment.
  kx_uint64_t find_free(Region const &search, kx_uint64_t size, unsigned align) const;
  kx_uint64_t find_free_rev(Region const &search, kx_uint64_t size, unsigned align) const;

  /// Insert after applying the address limit and the size cap (messages for
  /// refusals and clippings). Overlaps stop the boot unless may_overlap;
  /// the entry goes in at its place in the order either way.
  void add(Region const &r, bool may_overlap = false);
  void add_nolimitcheck(Region const &r, bool may_overlap = false);

  /// Cut r out of the entry that contains it whole; false if none does.
  bool sub(Region const &r);
  /// Change a bound of an entry in place and move the entry back to its
  /// place in the order; returns the slot that now holds it. (Region's own
  /// setters do not know the list: bounds of entries change through these.)
  Region *set_begin(Region *entry, kx_uint64_t b);
  Region *set_end(Region *entry, kx_uint64_t e);
  /// Delete one entry; returns the same slot, now holding the next entry.
  Region *remove(Region *r);
  /// Delete every entry for which drop(entry) is true, in one pass.
  template <typename F> void remove_if(F drop);
  /// Merge neighbours of the same type, subtype and name pointer.
  void optimize();
  /// "Regions of list '%s'" and the entries in list order, which is the
  /// order of their begins.
  void dump() const;

  /// First entry that ends at or above b (every entry before it ends
  /// below b), or _end. A binary search while no two entries overlap. The
  /// entries that overlap a range starting at b lie from here on, up to
  /// the last that begins within the range.
  Region *first_reaching(kx_uint64_t b) const;

private:
  Region *restore_order(Region *entry);
  /// optimize() neighbour by neighbour from entry c on.
  void merge_from(Region *c);
  /// Whether no two entries overlap; worked out again after a removal.
  bool disjoint() const;
  /// After entry went in or changed bounds: the list stays disjoint only
  /// if entry overlaps neither neighbour.
  void note_changed(Region const *entry);

  /// What is known about overlaps between entries. While the list is
  /// disjoint its ends ascend like its begins, so look-ups need not scan.
  enum class Layout : unsigned char { Disjoint, Overlapping, Unknown };

  Region *_end = nullptr;
  Region *_max = nullptr;
  Region *_reg = nullptr;
  char const *_name = nullptr;
  kx_uint64_t _max_combined_size = 0;
  kx_uint64_t _address_limit = 0;
  kx_uint64_t _combined_size = 0;
  mutable Layout _layout = Layout::Disjoint;
};

template <typename F>
void
Region_list::remove_if(F drop)
{
  Region *out = _reg;
  for (Region *r = _reg; r < _end; ++r)
    if (!drop(*r))
      *out++ = *r;
  if (out == _end)
    return;
  _end = out;
  // Removing entries may end the last overlap.
  if (_layout == Layout::Overlapping)
    _layout = Layout::Unknown;
}
