/**
 * \brief  Regions and bounded region lists.
 *
 * Lists are plain arrays: insertion and removal shift the tail. Every list is ordered by begin at all times, overlapping
 * entries included: of two entries with the same begin the larger stands
 * first, and of two equal ones the one inserted first. Every operation that
 * changes bounds in place puts the entry back into that order, so the
 * printout, the free search, the overlap test and every walk over a list
 * meet the entries in address order.
 *
 * Look-ups start at the first entry that reaches the address looked for:
 * every entry before it ends below, every entry behind it begins no lower,
 * so only that one can be the answer. While no two entries overlap (the
 * usual case: overlaps are allowed only where a caller asks for them) the
 * ends ascend too and that entry is found by a binary search; otherwise by
 * a scan. Insertion finds its slot by a binary search on the order.
 */

#include <primeload/region.h>
#include <primeload/libc_support.h>

#include <stdio.h>
#include <string.h>

namespace {

/// Labels of Region::Type, six characters each.
char const *const types[] =
{
  "Gap   ", "Kern  ", "Pivot0", "Boot  ", "Root  ", "Arch  ", "Ram   ", "Info  ",
};

/// a stands before b in a list: lower begin, or the same begin and larger.
inline bool goes_before(Region const &a, Region const &b)
{
  return a.begin() < b.begin()
         || (a.begin() == b.begin() && a.end() > b.end());
}

inline kx_umword_t page_round_down(kx_umword_t a) { return a & ~Kx_page_mask; }

/// Whole MiB of a 64-bit limit, as printed in the limit messages.
inline long long mb(kx_uint64_t v) { return static_cast<long long>(v >> 20); }

}

/* ------------------------------------------------------------------ Region */

Region::Region(kx_uint64_t begin, kx_uint64_t end, char const *name, Type t,
               kx_int16_t sub)
: _begin(begin), _end(end), _name(name), _t(t), _s(sub)
{
  kx_assert(_begin <= _end);
}

Region::Region(void const *p)
: _begin(kx_addr(p)), _end(kx_addr(p))
{}

Region
Region::start_size(kx_uint64_t begin, kx_umword_t size, char const *name,
                   Type t, kx_int16_t sub)
{
  kx_assert(size > 0);
  // 64-bit end: a begin near the top of the address space makes the end
  // wrap below the begin, which the constructor refuses.
  return Region(begin, begin + size - 1, name, t, sub);
}

Region
Region::start_size(void const *begin, kx_umword_t size, char const *name,
                   Type t, kx_int16_t sub)
{
  return start_size(static_cast<kx_uint64_t>(kx_addr(begin)), size, name, t, sub);
}

void
Region::begin(kx_uint64_t b)
{
  _begin = b;
  kx_assert(_begin <= _end);
}

void
Region::end(kx_uint64_t e)
{
  _end = e;
  kx_assert(_begin <= _end);
}

void
Region::print() const
{
  printf("  [%9llx, %9llx] {%9llx}", static_cast<unsigned long long>(_begin),
         static_cast<unsigned long long>(_end),
         static_cast<unsigned long long>(size()));
}

int
short_name(char const *name, char const **start)
{
  char const *e = name;
  while (*e && *e != ' ')
    ++e;
  char const *s = e;
  while (s > name && e - s < 56)
    --s;
  *start = s;
  return static_cast<int>(e - s);
}

int
Region::shown_name(char const **start) const
{
  *start = "";
  if (!_name)
    return 0;
  if (_name[0] == '.')
    {
      *start = _name + 1;
      return static_cast<int>(strlen(_name + 1));
    }
  return short_name(_name, start);
}

void
Region::vprint() const
{
  // One call a line: the formatter's start costs more than a field.
  unsigned t = static_cast<kx_uint16_t>(_t);
  char const *name;
  int len = shown_name(&name);
  printf("    [%9llx, %9llx] {%9llx} %s %.*s\n", static_cast<unsigned long long>(_begin),
         static_cast<unsigned long long>(_end), static_cast<unsigned long long>(size()),
         t < sizeof(types) / sizeof(types[0]) ? types[t] : "??????", len, name);
}

void
Region::print_name() const
{
  char const *s;
  int len = shown_name(&s);
  printf("%.*s", len, s);
}

/* ------------------------------------------------------------- Region_list */

void
Region_list::init(Region *storage, unsigned capacity, char const *name,
                  kx_uint64_t max_combined_size, kx_uint64_t address_limit)
{
  _reg = storage;
  _end = storage;
  _max = storage + capacity;
  _name = name;
  _max_combined_size = max_combined_size;
  _address_limit = address_limit;
  _combined_size = 0;
  _layout = Layout::Disjoint;
}

bool
Region_list::disjoint() const
{
  if (_layout == Layout::Unknown)
    {
      _layout = Layout::Disjoint;
      for (Region const *c = _reg; c + 1 < _end; ++c)
        if (c->end() >= (c + 1)->begin())
          {
            _layout = Layout::Overlapping;
            break;
          }
    }
  return _layout == Layout::Disjoint;
}

void
Region_list::note_changed(Region const *entry)
{
  if (_layout != Layout::Disjoint)
    return;
  // The others are disjoint and ordered: the one before ends highest of
  // those before, the one behind begins lowest of those behind.
  if ((entry > _reg && (entry - 1)->end() >= entry->begin())
      || (entry + 1 < _end && entry->end() >= (entry + 1)->begin()))
    _layout = Layout::Overlapping;
}

Region *
Region_list::first_reaching(kx_uint64_t b) const
{
  if (!disjoint())
    {
      Region *c = _reg;
      while (c < _end && c->end() < b)
        ++c;
      return c;
    }

  Region *lo = _reg;
  Region *hi = _end;
  while (lo < hi)
    {
      Region *mid = lo + (hi - lo) / 2;
      if (mid->end() < b)
        lo = mid + 1;
      else
        hi = mid;
    }
  return lo;
}

Region *
Region_list::find(Region const &o) const
{
  Region *c = first_reaching(o.begin());
  return c < _end && c->begin() <= o.end() ? c : nullptr;
}

Region *
Region_list::contains(Region const &o) const
{
  if (disjoint())
    {
      // Only the entry that reaches o's begin can hold it.
      Region *c = first_reaching(o.begin());
      return c < _end && c->contains(o) ? c : nullptr;
    }
  for (Region *c = _reg; c < _end; ++c)
    if (c->contains(o))
      return c;
  return nullptr;
}

kx_uint64_t
Region_list::find_free(Region const &search, kx_uint64_t size, unsigned align) const
{
  if (size == 0 || align >= 64)
    return 0;

  kx_uint64_t const mask = (kx_uint64_t{1} << align) - 1;
  kx_uint64_t start = search.begin();
  for (;;)
    {
      if (start > ~kx_uint64_t{0} - mask)
        return 0;
      start = (start + mask) & ~mask;

      if (size - 1 > ~kx_uint64_t{0} - start || start + (size - 1) > search.end())
        return 0;

      Region const *r = find(Region(start, start + (size - 1)));
      if (!r)
        return start;

      if (r->end() >= search.end())
        return 0;
      start = r->end() + 1;
    }
}

kx_uint64_t
Region_list::find_free_rev(Region const &search, kx_uint64_t size, unsigned align) const
{
  if (size == 0 || align >= 64)
    return 0;

  kx_uint64_t const mask = (kx_uint64_t{1} << align) - 1;
  kx_uint64_t end = search.end();
  for (;;)
    {
      if (end < size - 1)
        return 0;
      kx_uint64_t start = (end - (size - 1)) & ~mask;

      if (start < search.begin())
        return 0;

      Region const *r = find(Region(start, start + (size - 1)));
      if (!r)
        return start;

      if (r->begin() <= search.begin())
        return 0;
      end = r->begin() - 1;
    }
}

void
Region_list::add(Region const &region, bool may_overlap)
{
  Region r = region;

  if (r.invalid())
    {
      printf("  WARNING: trying to add invalid region to %s list.\n", _name);
      return;
    }

  if (r.begin() >= _address_limit)
    {
      printf("  Dropping '%s' region ", _name);
      r.print();
      printf(" due to %lld MB address limit\n", mb(_address_limit));
      return;
    }

  if (r.end() >= _address_limit)
    {
      printf("  Limiting '%s' region ", _name);
      r.print();
      r.end(_address_limit - 1);
      printf(" to ");
      r.print();
      printf(" due to %lld MB address limit\n", mb(_address_limit));
    }

  if (_combined_size >= _max_combined_size)
    {
      printf("  Dropping '%s' region ", _name);
      r.print();
      printf(" due to %lld MB size limit\n", mb(_max_combined_size));
      return;
    }

  // _combined_size < _max_combined_size here, so the difference is the room
  // left; comparing against it cannot overflow.
  if (r.size() > _max_combined_size - _combined_size)
    {
      printf("  Limiting '%s' region ", _name);
      r.print();
      r.end(r.begin() + (_max_combined_size - _combined_size) - 1);
      printf(" to ");
      r.print();
      printf(" due to %lld MB size limit\n", mb(_max_combined_size));
    }

  add_nolimitcheck(r, may_overlap);
}

void
Region_list::add_nolimitcheck(Region const &region, bool may_overlap)
{
  if (_end == _max)
    {
      optimize();
      if (_end == _max)
        panic("Primeload: %s: Region overflow\n  list '%s': entry %u does not fit, "
              "the list holds %u", __func__, _name, capacity() + 1, capacity());
    }

  Region *r;
  if (_end == _reg
      || (may_overlap ? goes_before(*(_end - 1), region)
                      : (_end - 1)->end() < region.begin() && disjoint()))
    // Behind the last entry, the common case of regions found in address
    // order. (In a disjoint list the last entry ends highest: a region
    // behind its end overlaps none.)
    r = _end;
  else if (!may_overlap)
    {
      // The first entry that reaches the new begin: every entry before it
      // ends below the new region, every entry after it begins no lower
      // than it, so the new region overlaps an entry exactly when it
      // overlaps this one; when it does not, it goes right before it.
      r = first_reaching(region.begin());
      if (r < _end && r->begin() <= region.end())
        {
          console_fatal();
          printf("  New region for list %s:\t", _name);
          region.vprint();
          printf("  overlaps with:         \t");
          r->vprint();
          dump();
          panic("region overlap");
        }
    }
  else
    {
      // Behind every entry that stands before it or is equal to it: the
      // first entry that the new one goes before.
      r = _reg;
      Region *hi = _end;
      while (r < hi)
        {
          Region *mid = r + (hi - r) / 2;
          if (goes_before(region, *mid))
            hi = mid;
          else
            r = mid + 1;
        }
    }

  memmove(r + 1, r, (_end - r) * sizeof(Region));
  *r = region;
  ++_end;
  if (may_overlap)
    note_changed(r);

  _combined_size += region.size();
}

bool
Region_list::sub(Region const &cut)
{
  // By value: cut may be an entry of this list, which the shifts below move.
  Region const r = cut;
  Region *c = contains(r);
  if (!c)
    return false;

  if (c->begin() == r.begin())
    {
      if (c->end() == r.end())
        remove(c);
      else
        set_begin(c, r.end() + 1);
      return true;
    }

  if (c->end() == r.end())
    {
      set_end(c, r.begin() - 1);
      return true;
    }

  // The tail was part of the entry already: whatever overlaps it (a
  // reservation inside the entry) was allowed when it went in.
  Region tail = *c;
  tail.begin(r.end() + 1);
  set_end(c, r.begin() - 1);
  add(tail, true);
  return true;
}

Region *
Region_list::set_begin(Region *entry, kx_uint64_t b)
{
  entry->begin(b);
  return restore_order(entry);
}

Region *
Region_list::set_end(Region *entry, kx_uint64_t e)
{
  entry->end(e);
  return restore_order(entry);
}

Region *
Region_list::restore_order(Region *entry)
{
  Region const moved = *entry;
  Region *r = entry;
  // Only one entry is out of place: move it towards the front past every
  // entry it stands before, or towards the back past every entry that
  // stands before it (not past an equal one).
  while (r > _reg && goes_before(moved, *(r - 1)))
    {
      *r = *(r - 1);
      --r;
    }
  while (r + 1 < _end && goes_before(*(r + 1), moved))
    {
      *r = *(r + 1);
      ++r;
    }
  *r = moved;
  note_changed(r);
  return r;
}

Region *
Region_list::remove(Region *r)
{
  memmove(r, r + 1, (_end - r - 1) * sizeof(Region));
  --_end;
  // Removing an entry may end the last overlap.
  if (_layout == Layout::Overlapping)
    _layout = Layout::Unknown;
  return r;
}

namespace {

/// n, the entry behind c, merges into c: same type, subtype and name
/// pointer, and n begins no later than the page after c's last byte.
inline bool mergeable(Region const &c, Region const &n)
{
  return n.type() == c.type() && n.sub_type() == c.sub_type() && n.name() == c.name()
         && kx_page_round_up(static_cast<kx_umword_t>(c.end()))
            >= page_round_down(static_cast<kx_umword_t>(n.begin()));
}

}

void
Region_list::merge_from(Region *c)
{
  while (c < _end && c + 1 < _end)
    {
      Region *n = c + 1;
      if (mergeable(*c, *n))
        {
          // Remove n first: a longer c can only move towards the front.
          kx_uint64_t const e = n->end();
          remove(n);
          if (e > c->end())
            c = set_end(c, e);
        }
      else
        c = n;
    }
}

void
Region_list::optimize()
{
  if (_end - _reg < 2)
    return;

  // In one pass: w is the entry the next ones merge into, [_reg, w] what
  // stays, r the next entry to look at. This is what merging neighbour by
  // neighbour gives as long as no grown entry has to move to the front.
  Region *w = _reg;
  Region *r = _reg + 1;
  for (; r < _end; ++r)
    {
      if (!mergeable(*w, *r))
        {
          *++w = *r;
          continue;
        }
      if (r->end() <= w->end())
        continue;
      w->end(r->end());
      if (w > _reg && goes_before(*w, *(w - 1)))
        {
          // It now stands before an entry of the same begin: close the
          // gap behind it and go on neighbour by neighbour from its place.
          Region *const rest = r + 1;
          memmove(w + 1, rest, (_end - rest) * sizeof(Region));
          _end = w + 1 + (_end - rest);
          _layout = Layout::Unknown;
          merge_from(restore_order(w));
          return;
        }
    }

  if (w + 1 == _end)
    return;
  _end = w + 1;
  // Merging may have ended an overlap or made one.
  _layout = Layout::Unknown;
}

void
Region_list::dump() const
{
  printf("Regions of list '%s'\n", _name);

  for (Region const *r = _reg; r < _end; ++r)
    r->vprint();
}
