/**
 * \brief  Read-only view of the flattened device tree.
 *
 * Dt holds the address of the blob the firmware handed over; Dt::Node names
 * one node of it. All decoding of the blob is left to libfdt; this view adds
 * the addressing rules ("#address-cells", "#size-cells", "ranges"), checks
 * cell counts and strings, and prints warnings in one format:
 * "DT: " for the tree as a whole, "DT[<node name>]: " for a node, and
 * "DT[@<offset>]: " for a node whose name cannot be read.
 *
 * Nothing here writes to the blob or allocates memory. Nodes and property
 * views are small values that point into the blob. All lookups require a
 * blob (have_fdt()); callers test for it first.
 */
#pragma once

#include <primeload/types.h>
#include <primeload/libc_support.h>

#include <libfdt.h>
#include <string.h>

namespace Dt_detail {
template <typename T> struct Is_void { enum { value = 0 }; };
template <> struct Is_void<void> { enum { value = 1 }; };
}

class Dt
{
public:
  /// Result of an iteration callback. A callback returning void continues.
  enum Cb { Break = 0, Continue = 1 };

  /**
   * A property that is an array of elements, each element made of N values
   * and each value of a fixed number of 32-bit big-endian cells.
   */
  template <unsigned N>
  class Array_prop
  {
  public:
    /// The absent property.
    Array_prop() = default;

    /// prop: the cells in the blob, len: length in cells, cell_size: cells
    /// per value, in element order.
    Array_prop(fdt32_t const *prop, kx_uint32_t len,
               kx_uint32_t const (&cell_size)[N])
    : _prop(prop), _len(len)
    {
      for (unsigned i = 0; i < N; ++i)
        {
          _cell_size[i] = cell_size[i];
          _elem_size += cell_size[i];
        }
    }

    bool is_present() const { return _prop != nullptr; }
    bool is_valid() const
    { return is_present() && _elem_size && _len % _elem_size == 0; }
    unsigned elements() const { return _elem_size ? _len / _elem_size : 0; }

    /// Value number cell of element number element, in host order.
    template <typename T = kx_uint64_t>
    T get(unsigned element, unsigned cell) const
    {
      kx_assert(cell < N);
      kx_assert(element < elements());
      kx_uint32_t off = element * _elem_size;
      for (unsigned i = 0; i < cell; ++i)
        off += _cell_size[i];
      return Dt::read_value<T>(_prop + off, _cell_size[cell]);
    }

  private:
    fdt32_t const *_prop = nullptr;
    kx_uint32_t _len = 0;
    kx_uint32_t _cell_size[N] = {};
    kx_uint32_t _elem_size = 0;
  };

  /// "reg": (address, size) elements.
  typedef Array_prop<2> Reg_array_prop;

  /// One window of a "ranges" property.
  class Range
  {
  public:
    typedef kx_uint64_t Cell;

    Range(Cell child, Cell parent, Cell length)
    : _child(child), _parent(parent), _length(length) {}

    /// [addr, addr + size) lies inside the window (modulo 2^64 sums).
    bool match(Cell addr, Cell size) const
    { return addr >= _child && addr + size <= _child + _length; }

    /// Child address to parent address if the range matches.
    bool translate(Cell &addr, Cell size) const
    {
      if (!match(addr, size))
        return false;
      addr = addr - _child + _parent;
      return true;
    }

  private:
    Cell _child;
    Cell _parent;
    Cell _length;
  };

  /**
   * The ancestors of a node as a walk over the tree met them, the root
   * first: nearest() is the node's parent. An empty lineage means "not
   * known"; the operations that take one then ask libfdt
   * (fdt_parent_offset()), as their forms without a lineage always do.
   * A lineage points into the walker's storage and lives no longer.
   */
  class Lineage
  {
  public:
    Lineage() = default;
    Lineage(int const *offsets, unsigned count) : _off(offsets), _count(count) {}

    /// The lineage of a node more than Walk_depth levels below the root:
    /// not known, and too long to keep.
    static Lineage too_deep() { Lineage l; l._deep = true; return l; }

    bool is_known() const { return _count != 0; }
    bool is_too_deep() const { return _deep; }
    unsigned count() const { return _count; }
    /// Offset of the nearest ancestor; only when known.
    int nearest() const { return _off[_count - 1]; }
    /// The ancestors of nearest().
    Lineage up() const { return Lineage(_off, _count - 1); }

  private:
    int const *_off = nullptr;
    unsigned _count = 0;
    bool _deep = false;
  };

  class Node
  {
  public:
    Node() = default;
    Node(void const *fdt, int off) : _fdt(fdt), _off(off) {}

    bool is_valid() const { return _off >= 0; }
    bool is_root_node() const { return _off == 0; }
    int offset() const { return _off; }
    Node parent_node() const;
    /// The parent from a known lineage, otherwise parent_node().
    Node parent_node(Lineage const &ancestors) const
    { return ancestors.is_known() ? Node(_fdt, ancestors.nearest()) : parent_node(); }

    /// "/" for the root; the node name with its unit address; or
    /// default_name when libfdt cannot read the name.
    char const *get_name(char const *default_name = nullptr) const;

    /// Property data, null when absent; *size receives the length in units
    /// of R (rounded down) when the property exists.
    template <typename R>
    R const *get_prop(char const *name, int *size = nullptr) const
    {
      int len = 0;
      void const *p = fdt_getprop_namelen(_fdt, _off, name, strlen(name), &len);
      if (!p)
        return nullptr;
      if (size)
        *size = len < 0 ? 0 : len / static_cast<int>(sizeof(R));
      return static_cast<R const *>(p);
    }

    template <unsigned N>
    Array_prop<N> get_prop_array(char const *name,
                                 kx_uint32_t const (&cells)[N]) const
    {
      int len = 0;
      fdt32_t const *p = get_prop<fdt32_t>(name, &len);
      if (!p)
        return Array_prop<N>();
      return Array_prop<N>(p, static_cast<kx_uint32_t>(len), cells);
    }

    /// A NUL-terminated string property, or null (absent or not a string;
    /// the latter with a warning).
    char const *get_prop_str(char const *name) const;

    /// Several properties in one pass over the node's properties: for each
    /// of the count names, what get_prop() gives (the first property of
    /// that name; null when there is none) into data[i], its length in
    /// bytes into len[i] (libfdt's error when there is none).
    void get_props(char const *const *names, unsigned count,
                   void const **data, int *len) const;

    /// The string list property name holds value.
    bool stringlist_search(char const *name, char const *value) const;

    /// "device_type" exists and equals type.
    bool check_device_type(char const *type) const;

    /// "status" absent, "ok" or "okay".
    bool is_enabled() const;
    /// The same for the node's "status" as get_props() read it.
    bool is_enabled(void const *status, int len) const;

    /// This node's "#address-cells" and "#size-cells" (those that apply to
    /// its children). Values above 2 are refused with a warning; the
    /// outputs are then left alone.
    bool get_addr_size_cells(kx_uint32_t *addr_cells, kx_uint32_t *size_cells) const;

    /// This node's "ranges" as get_prop_array() gives it, taken from
    /// what get_addr_size_cells() read with the node's counts where it can.
    Array_prop<3> get_ranges(kx_uint32_t const (&cells)[3]) const;

    /// This node's "reg" with the cell counts of parent (this node's parent).
    bool get_reg_array(Node const &parent, Reg_array_prop *regs) const;
    /// The same for the node's "reg" as get_props() read it.
    bool get_reg_array(Node const &parent, void const *reg, int len,
                       Reg_array_prop *regs) const;

    /// Entry index of regs, translated to a CPU address. Either output may
    /// be null. False (and nothing written) when it does not translate.
    bool get_reg_val(Node const &parent, Reg_array_prop const &regs,
                     unsigned index, kx_uint64_t *addr, kx_uint64_t *size) const
    { return get_reg_val(parent, Lineage(), regs, index, addr, size); }

    /// The same with the ancestors of parent (parent's own lineage), so
    /// that the walk up to the root needs no search for parents.
    bool get_reg_val(Node const &parent, Lineage const &above,
                     Reg_array_prop const &regs, unsigned index,
                     kx_uint64_t *addr, kx_uint64_t *size) const;

    /// Translate addr (in the address space of bus parent) through the
    /// "ranges" up to the root.
    bool translate_reg(Node const &parent, kx_uint64_t *addr,
                       kx_uint64_t size) const
    { return translate_reg(parent, Lineage(), addr, size); }

    /// The same with the ancestors of parent (parent's own lineage).
    bool translate_reg(Node const &parent, Lineage const &above,
                       kx_uint64_t *addr, kx_uint64_t size) const;

    /// Entry index of "reg" as a CPU address.
    bool get_reg(unsigned index, kx_uint64_t *addr, kx_uint64_t *size = nullptr) const;

    /// cb(addr, size) for every "reg" entry that translates.
    template <typename CB>
    void for_each_reg(CB &&cb) const
    { for_each_reg(Lineage(), cb); }

    /// The same for a node whose ancestors a walk has met.
    template <typename CB>
    void for_each_reg(Lineage const &ancestors, CB &&cb) const
    {
      Node parent = parent_node(ancestors);
      Lineage above = ancestors.is_known() ? ancestors.up() : Lineage();
      Reg_array_prop regs;
      if (!get_reg_array(parent, &regs))
        return;
      for (unsigned i = 0; i < regs.elements(); ++i)
        {
          kx_uint64_t addr, size;
          if (get_reg_val(parent, above, regs, i, &addr, &size))
            if (call(cb, addr, size) == Break)
              return;
        }
    }

    /// cb(child) for each direct child in blob order.
    template <typename CB>
    void for_each_subnode(CB &&cb) const
    {
      for (int off = fdt_first_subnode(_fdt, _off); off >= 0;
           off = fdt_next_subnode(_fdt, off))
        if (call(cb, Node(_fdt, off)) == Break)
          return;
    }

    /// "DT[<name>]: " or "DT[@<offset>]: ", then the message.
    void warn(char const *format, ...) const __attribute__((format(printf, 2, 3)));

  private:
    friend class Dt;
    /// get_prop_str()'s check of a property already read.
    char const *prop_str(char const *name, void const *data, int len) const;

    void const *_fdt = nullptr;
    int _off = -FDT_ERR_NOTFOUND;
  };

  /// Takes the blob address; 0 means no tree. A blob that fails libfdt's
  /// header check, or whose structure block cannot be read to its end
  /// (the walk of the index), is reported and dropped.
  void init(kx_umword_t fdt_addr);

  /// The checks of init() without a word: have_fdt() afterwards. The next
  /// init() at the same address reports what they found instead of
  /// reading the blob again.
  bool open(kx_umword_t fdt_addr);

  /// Stops the boot when there is no tree.
  void check_for_dt() const;

  /// The blob inside the RAM the loader describes: a blob that does not lie
  /// whole in one RAM entry (RAM from "-mem=" or capped by "-maxmem=" that
  /// leaves the firmware's tree outside) moves to the highest free page of
  /// RAM, and its ".dtb" region with it. Call once the loader, the modules
  /// and the programs' targets are recorded. Returns the new address, 0
  /// when the blob stays (or there is none); stops the boot when no free
  /// RAM takes it.
  kx_umword_t move_into_ram();

  bool have_fdt() const { return _fdt != nullptr; }
  void const *fdt() const { return _fdt; }
  /// The header's totalsize; 0 without a tree.
  kx_umword_t fdt_size() const;

  /// The node at a path, as fdt_path_offset() finds it (the first child of
  /// that name, a name without "@" also matching one with a unit address).
  /// A path that starts at one of the root's standard children ("/aliases",
  /// "/chosen", "/cpus", "/psci", "/reserved-memory") starts where the walk
  /// of init() found that child; the rest of the path, and every other
  /// path, through libfdt. A path that does not start with "/" is an alias
  /// for libfdt.
  Node node_by_path(char const *path) const;
  /// The first node in tree order with the phandle, as
  /// fdt_node_offset_by_phandle() finds it; answered from the record of
  /// the walk of init() where it can be.
  Node node_by_phandle(kx_uint32_t phandle) const;
  /// The first node in tree order whose "compatible" lists the string, as
  /// fdt_node_offset_by_compatible() from -1 finds it; for a string given
  /// to expect_compatibles() answered from the record of the walk of
  /// init(), for any other by libfdt.
  Node node_by_compatible(char const *compatible) const;

  /// The compatible strings node_by_compatible() will be asked for (each
  /// NUL-terminated, the list ends with an empty one; at most Expected of
  /// them, further ones are left to libfdt): the walk of the next open()
  /// or init() records the first node of each. The list must stay.
  void expect_compatibles(char const *list);

  /// cb(node) for every node whose property name equals the len bytes at
  /// value, in tree order.
  template <typename CB>
  void nodes_by_prop_value(char const *name, void const *value, int len,
                           CB &&cb) const
  {
    for (int off = fdt_node_offset_by_prop_value(_fdt, -1, name, value, len);
         off >= 0;
         off = fdt_node_offset_by_prop_value(_fdt, off, name, value, len))
      if (call(cb, Node(_fdt, off)) == Break)
        return;
  }

  /// How many levels of ancestors walk() keeps (in static storage, one
  /// walk at a time); deeper nodes get an unknown lineage, and the memory
  /// set-up skips them.
  enum { Walk_depth = 4096 };

  /**
   * One pass over the structure block, tag by tag (fdt_next_tag()), in
   * blob order: for each node, first prop_cb(node, offset, next) for every
   * property of the node's own property list (those before its first
   * child, the ones libfdt's property look-ups see; offset is the
   * property's tag, next the tag after it), then node_cb(node, lineage).
   * Every node that fdt_next_node() would reach from -1 is visited, and
   * the walk ends where that would: at FDT_END or at the first tag libfdt
   * cannot read; and also at a tag that does not lead forward, where
   * libfdt would go round for ever. The lineage is known for the nodes
   * under the root at offset 0 (not for the root itself, nor for anything
   * after the root's end) down to Walk_depth levels; below that it is
   * Lineage::too_deep(). Either callback may return Break.
   *
   * Returns 0 when the walk reached FDT_END or a callback stopped it;
   * otherwise the structure block cannot be read to its end: the negative
   * libfdt error, with the offset of the tag that could not be read in
   * *bad_off (if given). node_cb sees a node only once the walk has read
   * the node's own property list to its end.
   */
  template <typename NODE_CB, typename PROP_CB>
  int walk(NODE_CB &&node_cb, PROP_CB &&prop_cb, int *bad_off = nullptr) const
  {
    int *const path = _walk_path;   // the open nodes under the root, the root first
    unsigned open = 0;      // how many nodes are open (may exceed Walk_depth)
    bool in_root = false;   // inside the subtree of the root at offset 0
    int own = -1;           // node whose own properties come next, if any
    unsigned own_known = 0; // the length of its lineage
    bool own_deep = false;  // it lies below Walk_depth levels

    int off = 0;
    for (;;)
      {
        int next = 0;
        kx_uint32_t const tag = fdt_next_tag(_fdt, off, &next);
        if (next <= off)
          {
            // A tag libfdt cannot read (its error in next), or one whose
            // next offset does not lie beyond its own: a property length
            // that wraps the offset round, on which libfdt's own loops
            // would meet the same tags again and again. The node whose
            // own properties were being read is not handed on: a look-up
            // in them would step onto this tag.
            if (bad_off)
              *bad_off = off;
            return next < 0 ? next : -FDT_ERR_BADSTRUCTURE;
          }
        if (tag == FDT_PROP)
          {
            if (own >= 0 && call(prop_cb, Node(_fdt, own), off, next) == Break)
              return 0;
            off = next;
            continue;
          }
        // FDT_NOP: nothing to do (libfdt reports every other tag as FDT_END
        // with an error).
        if (tag == FDT_NOP)
          {
            off = next;
            continue;
          }

        // The node whose own properties just ended.
        if (own >= 0)
          {
            Node const n(_fdt, own);
            own = -1;
            if (call(node_cb, n, own_deep ? Lineage::too_deep() : Lineage(path, own_known))
                  == Break || tag == FDT_END)
              return 0;
          }
        if (tag == FDT_BEGIN_NODE)
          {
            if (off == 0)
              in_root = true;
            own = off;
            own_known = in_root && open > 0 && open <= Walk_depth ? open : 0;
            own_deep = in_root && open > Walk_depth;
            if (in_root)
              {
                if (open < Walk_depth)
                  path[open] = off;
                ++open;
              }
          }
        else if (tag == FDT_END_NODE)
          {
            if (in_root && --open == 0)
              in_root = false;   // the root has ended
          }
        else
          return 0;   // FDT_END
        off = next;
      }
  }

  /**
   * fdt_node_check_compatible() for a tree that has not been opened (the
   * board probe): 0 when the node's "compatible" lists the string, 1 when
   * it does not, a negative libfdt error when there is no such property
   * or the node's property list cannot be read to its end (a property
   * whose name lies outside the strings block among them). The one check
   * the walk makes on every tag, made on the node's own properties: a
   * property whose next offset does not lie beyond its own (a length that
   * wraps the offset round) would keep libfdt's look-up going for ever.
   */
  static int check_compatible(void const *fdt, int node, char const *compatible);

  /// walk() over the nodes only: cb(node, lineage, memory) for every node,
  /// memory telling whether its first device_type is "memory" (only the
  /// properties that can hold that value are read for it).
  template <typename CB>
  int walk_nodes(CB &&cb, int *bad_off = nullptr) const
  {
    bool maybe_memory = false;
    return walk([&](Node const &n, Lineage const &ancestors)
      {
        bool const memory = maybe_memory && is_memory_node(n);
        maybe_memory = false;
        return call(cb, n, ancestors, memory);
      },
      [&](Node const &, int off, int next)
      {
        if (!maybe_memory)
          maybe_memory = may_be_memory_type(_fdt, off, next);
      },
      bad_off);
  }

  /// "DT: " and the message.
  static void warn(char const *format, ...) __attribute__((format(printf, 1, 2)));

  /// count big-endian cells as one value; only the last cells that fit T
  /// survive (with a warning).
  template <typename T>
  static T read_value(fdt32_t const *cells, unsigned count)
  {
    T v = 0;
    for (unsigned i = 0; i < count; ++i)
      v = static_cast<T>((static_cast<kx_uint64_t>(v) << 32) | fdt32_ld(cells + i));
    if (count * 4 > sizeof(T))
      warn("Cell size %zu larger than provided storage type %zu!\n",
           static_cast<size_t>(count) * 4, sizeof(T));
    return v;
  }

  /// The whole blob in hexadecimal (diagnostics).
  void dump() const;

  /// RAM from the enabled memory nodes into ram; the children of
  /// "/reserved-memory", the blob and its memory reservation block into
  /// regions. Requires a tree.
  void setup_memory() const;

  /// The blob as ".dtb" and its memory reservation block into regions.
  /// Part of setup_memory(); the boot calls it on its own when RAM came
  /// from "-mem=". Does nothing without a tree.
  void add_dtb_region() const;

  /// The one release address of the "spin-table" CPUs; all ones if none.
  kx_uint64_t cpu_release_addr() const;

private:
  template <typename CB, typename... A>
  static Cb call(CB &cb, A &&... a)
  {
    if constexpr (Dt_detail::Is_void<decltype(cb(a...))>::value)
      {
        cb(a...);
        return Continue;
      }
    else
      return static_cast<Cb>(cb(a...));
  }

  /// The ancestors walk() keeps while it goes (walk() is never nested).
  static int _walk_path[Walk_depth];

  /**
   * What the one walk of init() records, so that no look-up has to search
   * the tree from its first tag again: the root's standard children and
   * the name table below (for node_by_path()), the first node of each
   * expected compatible string (for node_by_compatible()), the phandle
   * table (for node_by_phandle()), and the memory nodes in tree order,
   * each with its ancestors (for setup_memory()). The ancestors go into
   * storage that the last tree opened owns; a tree with more memory nodes
   * or longer lineages than fit walks again in setup_memory().
   */
  enum Known_node { Known_aliases, Known_chosen, Known_cpus, Known_psci,
                    Known_reserved_memory, Known_nodes };
  static char const *const _known_names[Known_nodes];
  /// Room for the lineage of one memory node as deep as a walk keeps and
  /// for those of a few more.
  enum { Memory_nodes = 32, Lineage_cells = Walk_depth + 512 };
  struct Memory_node
  {
    int off;
    unsigned lineage_at;   ///< its ancestors' first cell in _lineages
    unsigned depth;        ///< how many
  };
  static int _lineages[Lineage_cells];
  static Dt const *_lineages_owner;

  /**
   * The two tables the walk of init() fills, each entry the first node in
   * tree order of a key and its parent, in the first free slot from the
   * key's own on (a few at most):
   * - the key of a node's parent and its name, and for a name with a unit
   *   address also the key of the parent and the name before the "@" (the
   *   two ways fdt_path_offset() matches a name);
   * - the key of a node's phandle as libfdt reads it (one key for each
   *   phandle).
   * A look-up finds the key's entry before the first free slot, or knows
   * that no recorded node has the key; an entry whose node does not match
   * (another name of the same key) leaves the look-up to libfdt. A table
   * three quarters full takes no more, so that filling it stays cheap
   * however large the tree: the nodes from the first one it did not take
   * on (full_at) are left to libfdt, which a look-up asks from there on
   * (for a name, unless its parent lies beyond full_at or too far above
   * it: then below the parent). Kept for the last tree opened
   * (_slots_owner).
   */
  enum { Slot_bits = 11, Slots = 1 << Slot_bits, Phandle_slot_bits = 9,
         Phandle_slots = 1 << Phandle_slot_bits };
  struct Slot
  {
    unsigned key;
    int off;
    int parent;     ///< negative: not known
  };
  /// A table: its slots (left as they are between trees) and which of
  /// them are taken (cleared for each tree).
  template <unsigned BITS>
  struct Slot_table
  {
    enum { Size = 1u << BITS, Room = Size / 4 * 3 };
    Slot slot[Size];
    kx_uint32_t taken[Size / 32];
    unsigned count;   ///< slots taken
    int full_at;      ///< the first node not taken; -1: every node went in

    bool is_taken(unsigned at) const { return taken[at / 32] >> (at % 32) & 1; }
    /// Empty, for a tree.
    void clear()
    {
      memset(taken, 0, sizeof(taken));
      count = 0;
      full_at = -1;
    }
    static unsigned home(unsigned key) { return (key * 0x9e3779b1u) >> (32 - BITS); }
    /// The entry, unless the key has one already. False (and full_at
    /// set) when the table is full.
    bool insert(unsigned key, int off, int parent);
    /// The key's entry, or null.
    Slot const *find(unsigned key) const;
  };
  static Slot_table<Slot_bits> _names;
  static Slot_table<Phandle_slot_bits> _phandles;
  static Dt const *_slots_owner;
  /// The key of a name (the name before the "@", len bytes at s) under
  /// parent. The walk reads the names word by word in place.
  static unsigned name_key(int parent, char const *s, size_t len);
  /// The keys of a name in the structure block: of the whole name, and of
  /// the name before the "@" when it has one (true).
  static bool name_keys_in_place(int parent, char const *name, unsigned *whole,
                                 unsigned *base);
  static unsigned name_key_of(int parent, unsigned name_hash)
  { return (name_hash ^ static_cast<unsigned>(parent)) * 0x85ebca6bu; }
  /// The child of parent that the name at p (len bytes) names, from the
  /// name table: its offset, -FDT_ERR_NOTFOUND, or -FDT_ERR_INTERNAL when
  /// the table cannot tell.
  int child_from_slots(int parent, char const *p, size_t len) const;
  /// The same among the children the full name table did not take: those
  /// from its full_at node on, which libfdt steps through when parent is
  /// one of that node's nearest ancestors (_names_above), kept by the walk.
  int child_beyond_slots(int parent, char const *p, size_t len) const;
  enum { Names_above = 16 };
  static int _names_above[Names_above];   ///< root side first
  static unsigned _names_above_count;
  static bool _names_above_all;           ///< up to the root

  /// The compatible strings look-ups will ask for (expect_compatibles()),
  /// and the first node of each in tree order with its nearest ancestors
  /// (for the translation of its "reg" through the buses above it).
  enum { Expected = 8, Expected_lineage = 8 };
  char const *_expected_list = nullptr;
  char const *_expected[Expected] = {};
  unsigned _expected_len[Expected] = {};
  unsigned _expected_count = 0;
  int _expected_off[Expected] = {};
  int _expected_lineage[Expected][Expected_lineage] = {};   ///< nearest last
  unsigned _expected_depth[Expected] = {};
  bool _expected_whole = false;   ///< the walk of the last open() recorded them
  /// The expected strings the string list (len bytes at v) holds, as
  /// fdt_stringlist_contains() matches them: one bit each.
  unsigned expected_in(char const *v, int len) const;

  /// Parents that look-ups have learnt (the nodes of a path, the node a
  /// compatible string names), for parent_node(): a few, the latest kept.
  enum { Known_parents = 16 };
  struct Known_parent { void const *fdt; int off; int parent; };
  static Known_parent _parents[Known_parents];
  static unsigned _parents_next;
  static void learn_parent(void const *fdt, int off, int parent);
  static int learnt_parent(void const *fdt, int off);
  /// The parent of the node at off as the walk recorded it: of the first
  /// node of an expected compatible string or of one of the buses above
  /// it; or -FDT_ERR_NOTFOUND.
  static int recorded_parent(void const *fdt, int off);
  static void forget_parents();

  /// Cell counts that get_addr_size_cells() has read (those it took), and
  /// the node's "ranges" read with them, for the buses that every
  /// translation climbs again: a few, the latest kept; forgotten with the
  /// parents when a tree is opened.
  enum { Known_cell_counts = 8 };
  struct Known_cells
  {
    void const *fdt;
    int off;
    kx_uint32_t addr, size;
    fdt32_t const *ranges;   ///< null: none
    int ranges_len;          ///< in bytes
  };
  static Known_cells _cells[Known_cell_counts];
  static unsigned _cells_next;

  /// The walk of init(): the structure check, and the record above. 0, or
  /// the walk's error (and the tag's offset in *bad_off).
  int record(int *bad_off);
  /// setup_memory()'s handling of each memory node, in tree order: from
  /// the record, or from a walk of its own when the record is not whole.
  template <typename CB>
  void for_each_memory_node(CB &&cb) const;

  /// The node's first "device_type" is exactly "memory" with its NUL (what
  /// fdt_node_offset_by_prop_value() tests).
  static bool is_memory_node(Node const &n);
  /// A property at structure offset off (next: the tag after it) that may
  /// be device_type = "memory": a value of exactly those 7 bytes, whatever
  /// its name. Cheap enough to ask of every property; is_memory_node()
  /// decides.
  static bool may_be_memory_type(void const *fdt, int off, int next);

public:
  Dt() = default;
  Dt(Dt const &) = delete;
  Dt &operator=(Dt const &) = delete;
  ~Dt()
  {
    if (_lineages_owner == this)
      _lineages_owner = nullptr;
    if (_slots_owner == this)
      _slots_owner = nullptr;
  }

private:
  void const *_fdt = nullptr;
  int _known[Known_nodes] = {};
  Memory_node _memory[Memory_nodes];
  unsigned _memory_count = 0;
  bool _memory_whole = false;   ///< every memory node is in _memory
  int _too_deep = -1;           ///< the first memory node below Walk_depth levels
  bool _names_in_place = false; ///< the name table was filled (names read in place)
  // What the last open() found, until init() reports it.
  bool _open_pending = false;
  kx_umword_t _opened_at = 0;
  int _open_rc = 0;
  int _open_bad_off = -1;   ///< structure offset of a failed walk; -1: the header failed
};
