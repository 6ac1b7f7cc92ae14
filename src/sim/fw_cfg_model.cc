#include "fw_cfg_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum : kx_umword_t { Selector = 8, Dma_addr_high = 16, Dma_addr_low = 20 };
enum : uint32_t { Ctl_error = 1, Ctl_read = 2, Ctl_skip = 4, Ctl_select = 8, Ctl_write = 0x10 };
enum : uint16_t { File_dir = 0x19 };

uint32_t get_be32(uint8_t const *p)
{ return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

void put_be32(uint8_t *p, uint32_t v)
{
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// item() returns a reference, so its answer for an absent item needs storage that outlives the
// call.
Fw_cfg_model::Bytes const no_bytes;

}

Fw_cfg_model::Fw_cfg_model(kx_umword_t base)
: _base(base)
{
  set_signature("QEMU");
  set_features(3);
  rebuild_directory();
}

void Fw_cfg_model::bad_record(kx_umword_t record) const
{
  fprintf(stderr, "fw_cfg: DMA record at 0x%lx lies outside the memory the device reaches\n",
          static_cast<unsigned long>(record));
  abort();
}

void Fw_cfg_model::set_item(uint16_t item, Bytes const &data, bool writable)
{
  _items[item] = Item{data, writable};
}

void Fw_cfg_model::remove_item(uint16_t item)
{
  _items.erase(item);
}

Fw_cfg_model::Bytes const &Fw_cfg_model::item(uint16_t item) const
{
  auto it = _items.find(item);
  return it == _items.end() ? no_bytes : it->second.data;
}

bool Fw_cfg_model::has_item(uint16_t item) const
{
  return _items.count(item) != 0;
}

void Fw_cfg_model::set_signature(std::string const &s)
{
  set_item(0, Bytes(s.begin(), s.end()));
}

void Fw_cfg_model::set_features(uint32_t bits)
{
  set_item(1, Bytes{static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                    static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)});
}

uint16_t Fw_cfg_model::add_file(std::string const &name, Bytes const &data, bool writable)
{
  // Takes the lowest free number: with 0x20 and 0x21 in use, the file gets 0x22.
  uint16_t item = First_file_item;
  while (has_item(item))
    ++item;
  add_file_at(item, name, data, writable);
  return item;
}

void Fw_cfg_model::add_file_at(uint16_t item, std::string const &name,
                              Bytes const &data, bool writable)
{
  set_item(item, data, writable);
  _files.push_back(File{name, item});
  rebuild_directory();
}

// Layout: a big-endian count, then 64 bytes per file: size (4), item number (2), two zero bytes,
// name (56). Two files give 132 bytes, the second entry at offset 68. Sizes are those at the time
// of the call; set_item() alone does not refresh them.
void Fw_cfg_model::rebuild_directory()
{
  Bytes dir(4 + 64 * _files.size(), 0);
  put_be32(&dir[0], static_cast<uint32_t>(_files.size()));
  for (size_t i = 0; i < _files.size(); ++i)
    {
      uint8_t *e = &dir[4 + 64 * i];
      File const &f = _files[i];
      put_be32(e, static_cast<uint32_t>(item(f.item).size()));
      e[4] = static_cast<uint8_t>(f.item >> 8);
      e[5] = static_cast<uint8_t>(f.item);
      memcpy(e + 8, f.name.data(), std::min<size_t>(f.name.size(), 56));
    }
  set_item(File_dir, dir);
}

void Fw_cfg_model::add_memory(kx_umword_t base, kx_umword_t size)
{
  _memory.push_back(Window{base, size});
}

// The range must fit inside a single window; adjacent windows are not joined.
bool Fw_cfg_model::reachable(uint64_t addr, uint64_t size) const
{
  for (Window const &w : _memory)
    if (addr >= w.base && addr + size <= uint64_t{w.base} + w.size)
      return true;
  return false;
}

kx_uint32_t Fw_cfg_model::read(kx_umword_t reg, unsigned width) const
{
  _trace.push_back(Reg_access{Reg_access::Read, reg, width, 0, 1});
  return 0;
}

void Fw_cfg_model::write(kx_umword_t reg, unsigned width, kx_uint32_t v) const
{
  _trace.push_back(Reg_access{Reg_access::Write, reg, width, v, 1});

  if (reg == Selector && width == 16)
    {
      // The value arrives byte-swapped: 0x1900 selects item 0x19.
      _selected = static_cast<uint16_t>(__builtin_bswap16(static_cast<uint16_t>(v)));
      _position = 0;
    }
  else if (reg == Dma_addr_low && width == 32)
    dma(__builtin_bswap32(v));
}

void Fw_cfg_model::dma(kx_umword_t record) const
{
  Dma_request r{};
  r.record = record;
  if (!reachable(record, 16))
    {
      // An override may return; the request is then logged unanswered and does not count as a
      // transfer.
      bad_record(record);
      _requests.push_back(r);
      return;
    }

  uint8_t *rec = kx_ptr<uint8_t>(record);
  memcpy(r.raw, rec, 16);
  r.control = get_be32(rec);
  r.length = get_be32(rec + 4);
  r.address = uint64_t{get_be32(rec + 8)} << 32 | get_be32(rec + 12);

  unsigned n = _transfers++;
  if (n >= _answer_limit)
    {
      r.item = _selected;
      r.position = _position;
      _requests.push_back(r);
      return;
    }

  // The item number sits in the upper half: control 0x0019000a selects item 0x19 and reads it from
  // position 0.
  if (r.control & Ctl_select)
    {
      _selected = static_cast<uint16_t>(r.control >> 16);
      _position = 0;
    }
  r.item = _selected;
  r.position = _position;

  // A transfer made to fail has already applied its select, but moves no data.
  bool error = n == _fail_transfer;
  auto it = _items.find(_selected);
  Item *item = it == _items.end() ? nullptr : &it->second;
  uint32_t avail = item && _position < item->data.size()
                   ? static_cast<uint32_t>(item->data.size() - _position) : 0;
  uint32_t len = std::min(r.length, avail);
  uint8_t *buf = kx_ptr<uint8_t>(static_cast<kx_umword_t>(r.address));

  if (error)
    ;
  else if (r.control & Ctl_read)
    {
      // Checks the full length, since the zero fill writes past len: 8 bytes asked of a 5-byte
      // item give 5 bytes and 3 zeros, and the position advances by 5.
      if (!reachable(r.address, r.length))
        error = true;
      else
        {
          if (len)
            memcpy(buf, &item->data[_position], len);
          memset(buf + len, 0, r.length - len);
          _position += len;
        }
    }
  else if (r.control & Ctl_write)
    {
      // All or nothing: a write longer than the room left changes neither data nor position.
      if (!item || !item->writable || len != r.length || !reachable(r.address, r.length))
        error = true;
      else
        {
          memcpy(&item->data[_position], buf, len);
          _position += len;
        }
    }
  else if (r.control & Ctl_skip)
    _position += len;

  put_be32(rec, error ? uint32_t(Ctl_error) : 0);
  r.answered = true;
  _requests.push_back(r);
}
