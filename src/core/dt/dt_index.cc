/**
 * \brief  The node index: one walk over the tree when it is opened, and the
 *         look-ups that answer from it.
 */
#include <primeload/dt.h>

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
  int len = 0;
  void const *v = fdt_getprop_by_offset(fdt, off, nullptr, &len);
  return v && len == Memory_type_len && !memcmp(v, Memory_type, Memory_type_len);
}

namespace {

/// libfdt's name match for one path component: the whole name, or, for a
/// component without a unit address, the name before its "@".
bool name_matches(char const *name, int name_len, char const *comp, size_t len)
{
  if (name_len < 0 || static_cast<size_t>(name_len) < len || memcmp(name, comp, len))
    return false;
  if (static_cast<size_t>(name_len) == len)
    return true;
  return name[len] == '@' && !memchr(comp, '@', len);
}

}

Dt const *Dt::_indexed_tree;

int Dt::build_index(int *bad_off)
{
  _index_len = 0;
  _indexed = false;
  if (_indexed_tree == this)
    _indexed_tree = nullptr;
  if (!_fdt)
    return 0;

  // The entry of the latest node at each depth: a node's parent is the
  // latest one a level up, as the walk meets nodes in blob order. A tree
  // with more nodes than fit is still walked to its end: the walk is also
  // the check that the whole structure block can be read.
  kx_int16_t at_depth[Walk_depth + 1];
  // A node's name follows its tag; the walk has checked that it ends
  // inside the structure block.
  char const *const structure = static_cast<char const *>(_fdt) + fdt_off_dt_struct(_fdt);
  bool full = false;
  int const rc = walk_nodes([&](Node const &n, Lineage const &ancestors, bool memory)
    {
      if (_index_len == Index_nodes)
        full = true;
      if (full)
        return;
      Index_entry &e = _index[_index_len];
      e.off = n.offset();
      e.name = structure + e.off + FDT_TAGSIZE;
      e.depth = static_cast<kx_uint8_t>(ancestors.count());
      e.parent = e.depth ? at_depth[e.depth - 1] : -1;
      e.memory = memory;
      if (e.off == 0 || e.depth)
        at_depth[e.depth] = static_cast<kx_int16_t>(_index_len);
      ++_index_len;
    },
    bad_off);
  _indexed = rc == 0 && !full;
  if (_indexed)
    _indexed_tree = this;
  return rc;
}

int Dt::indexed_parent(int off) const
{
  if (!_indexed)
    return -1;
  // Entries are in blob order: a binary search by offset.
  unsigned lo = 0, hi = _index_len;
  while (lo < hi)
    {
      unsigned const mid = (lo + hi) / 2;
      if (_index[mid].off < off)
        lo = mid + 1;
      else
        hi = mid;
    }
  if (lo == _index_len || _index[lo].off != off || _index[lo].parent < 0)
    return -1;
  return _index[_index[lo].parent].off;
}

unsigned Dt::lineage_of(unsigned i, int *buf) const
{
  unsigned const d = _index[i].depth;
  int p = _index[i].parent;
  for (unsigned k = d; k-- > 0 && p >= 0; p = _index[p].parent)
    buf[k] = _index[p].off;
  return d;
}

Dt::Node Dt::node_by_path(char const *path) const
{
  if (!_indexed || !path || path[0] != '/')
    return Node(_fdt, fdt_path_offset(_fdt, path));

  // Entry 0 is the root when the blob starts with it.
  if (!_index_len || _index[0].off != 0)
    return Node(_fdt, -FDT_ERR_NOTFOUND);
  int cur = 0;
  char const *p = path;
  for (;;)
    {
      while (*p == '/')
        ++p;
      if (!*p)
        return Node(_fdt, _index[cur].off);
      char const *end = strchr(p, '/');
      size_t const len = end ? size_t(end - p) : strlen(p);

      int found = -1;
      for (unsigned i = cur + 1; i < _index_len && found < 0; ++i)
        {
          if (_index[i].parent != cur)
            continue;
          char const *name = _index[i].name;
          if (name_matches(name, static_cast<int>(strlen(name)), p, len))
            found = static_cast<int>(i);
        }
      if (found < 0)
        return Node(_fdt, -FDT_ERR_NOTFOUND);
      cur = found;
      p += len;
    }
}

Dt::Node Dt::node_by_compatible(char const *compatible) const
{
  if (!_indexed)
    return Node(_fdt, fdt_node_offset_by_compatible(_fdt, -1, compatible));

  for (unsigned i = 0; i < _index_len; ++i)
    if (fdt_node_check_compatible(_fdt, _index[i].off, compatible) == 0)
      return Node(_fdt, _index[i].off);
  return Node(_fdt, -FDT_ERR_NOTFOUND);
}
