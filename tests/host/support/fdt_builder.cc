/*
 * Wraps libfdt's sequential writer around one fixed-size buffer, so calls must follow blob order:
 * reservations, then nested nodes with their properties, then finish(). The property helpers all
 * end in raw(), and check() turns a libfdt error, such as a full buffer, into an abort. A finished
 * blob can be damaged with set_prop_len() or copied into simulated RAM by Fdt_in_ram.
 */
#include "fdt_builder.h"

#include <libfdt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

Fdt_builder::Fdt_builder(size_t capacity) : _buf(capacity)
{ check(fdt_create(_buf.data(), static_cast<int>(_buf.size())), "fdt_create"); }

void Fdt_builder::check(int rc, char const *what)
{
  if (rc >= 0)
    return;
  fprintf(stderr, "Fdt_builder: %s: %s\n", what, fdt_strerror(rc));
  abort();
}

void Fdt_builder::finish_reservemap()
{
  // Reached from each begin(), but libfdt accepts the end of the map only once.
  if (_rsv_done)
    return;
  check(fdt_finish_reservemap(_buf.data()), "fdt_finish_reservemap");
  _rsv_done = true;
}

Fdt_builder &Fdt_builder::memreserve(uint64_t addr, uint64_t size)
{
  if (_rsv_done)
    {
      fprintf(stderr, "Fdt_builder: memreserve() after begin()\n");
      abort();
    }
  check(fdt_add_reservemap_entry(_buf.data(), addr, size), "fdt_add_reservemap_entry");
  return *this;
}

Fdt_builder &Fdt_builder::begin(char const *name)
{
  finish_reservemap();
  check(fdt_begin_node(_buf.data(), name), "fdt_begin_node");
  return *this;
}

Fdt_builder &Fdt_builder::end()
{
  check(fdt_end_node(_buf.data()), "fdt_end_node");
  return *this;
}

Fdt_builder &Fdt_builder::cells(char const *name, std::initializer_list<uint32_t> values)
{
  // libfdt copies property data as it is, so the cells are converted here: 0x1000 is stored as 00
  // 00 10 00.
  std::vector<fdt32_t> be;
  for (uint32_t v : values)
    be.push_back(cpu_to_fdt32(v));
  return raw(name, be.data(), be.size() * sizeof(fdt32_t));
}

Fdt_builder &Fdt_builder::str(char const *name, char const *value)
{ return raw(name, value, strlen(value) + 1); }

Fdt_builder &Fdt_builder::strs(char const *name, std::initializer_list<char const *> values)
{
  std::vector<char> data;
  for (char const *s : values)
    data.insert(data.end(), s, s + strlen(s) + 1);
  return raw(name, data.data(), data.size());
}

Fdt_builder &Fdt_builder::raw(char const *name, void const *data, size_t len)
{
  check(fdt_property(_buf.data(), name, data, static_cast<int>(len)), "fdt_property");
  return *this;
}

std::vector<uint8_t> Fdt_builder::finish()
{
  finish_reservemap();
  check(fdt_finish(_buf.data()), "fdt_finish");
  // fdt_finish() sets totalsize to the bytes in use, so the unused capacity is cut off.
  std::vector<uint8_t> blob(_buf.begin(), _buf.begin() + fdt_totalsize(_buf.data()));
  return blob;
}

Fdt_in_ram::Fdt_in_ram(std::vector<uint8_t> const &blob, uint32_t addr)
: _ram(addr & ~0xfffU, Size), _addr(addr), _size(static_cast<uint32_t>(blob.size()))
{
  // The RAM starts at the page boundary at or below addr, so the offset within the page counts
  // too: at 0x48000010 a blob may have at most 0xffff0 bytes.
  if (addr - (addr & ~0xfffU) + blob.size() > Size)
    {
      fprintf(stderr, "Fdt_in_ram: blob of %zu bytes does not fit\n", blob.size());
      abort();
    }
  memcpy(ptr(), blob.data(), blob.size());
}

int set_prop_len(std::vector<uint8_t> &blob, char const *path, char const *name,
                 uint32_t len)
{
  void *fdt = blob.data();
  int const node = fdt_path_offset(fdt, path);
  int p;
  fdt_for_each_property_offset(p, fdt, node)
    {
      char const *n = nullptr;
      fdt_getprop_by_offset(fdt, p, &n, nullptr);
      if (n && !strcmp(n, name))
        {
          // Tag, then the length word.
          fdt32_st(&blob[fdt_off_dt_struct(fdt) + p + 4], len);
          // Leave the loop at once: stepping on from p would use the changed length.
          return p;
        }
    }
  fprintf(stderr, "set_prop_len: no property %s in %s\n", name, path);
  abort();
}
