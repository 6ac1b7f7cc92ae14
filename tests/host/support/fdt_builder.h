/**
 * \brief  Tiny device trees for host tests, made with libfdt's
 *         sequential-write functions.
 *
 *   Fdt_builder b;
 *   b.begin("")                                  // the root node
 *      .cells("#address-cells", {1})
 *      .begin("memory@40000000")
 *        .str("device_type", "memory")
 *        .cells("reg", {0x40000000, 0x10000000})
 *      .end()
 *    .end();
 *   Fdt_in_ram tree(b.finish());                 // at Fdt_in_ram::Base
 *   dt.init(tree.addr());
 *
 * Memory reservation entries (memreserve()) come before the first begin().
 * Any libfdt error while building aborts the test program: a fixture that
 * cannot be built is a bug in the test.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "sim_ram.h"

class Fdt_builder
{
public:
  explicit Fdt_builder(size_t capacity = 64 * 1024);

  Fdt_builder &memreserve(uint64_t addr, uint64_t size);

  Fdt_builder &begin(char const *name);
  Fdt_builder &end();

  /// A property of 32-bit big-endian cells (none: an empty property).
  Fdt_builder &cells(char const *name, std::initializer_list<uint32_t> values);
  /// A string property with its terminating NUL.
  Fdt_builder &str(char const *name, char const *value);
  /// A string list: each string with its NUL.
  Fdt_builder &strs(char const *name, std::initializer_list<char const *> values);
  /// Exactly these bytes.
  Fdt_builder &raw(char const *name, void const *data, size_t len);
  Fdt_builder &empty(char const *name) { return raw(name, nullptr, 0); }

  /// The finished blob (totalsize bytes).
  std::vector<uint8_t> finish();

private:
  void check(int rc, char const *what);
  void finish_reservemap();

  std::vector<uint8_t> _buf;
  bool _rsv_done = false;
};

/// Damages a finished blob: the length word of property name of the node
/// at path becomes len. Returns the property's structure offset; aborts
/// when there is no such property (a bug in the test).
int set_prop_len(std::vector<uint8_t> &blob, char const *path, char const *name,
                 uint32_t len);

/// A blob copied into simulated RAM at a fixed physical address.
class Fdt_in_ram
{
public:
  enum : uint32_t { Base = 0x48000000, Size = 0x100000 };

  explicit Fdt_in_ram(std::vector<uint8_t> const &blob, uint32_t addr = Base);

  uint32_t addr() const { return _addr; }
  uint32_t size() const { return _size; }
  uint8_t *ptr() const { return _ram.ptr(_addr); }

private:
  SimRam _ram;
  uint32_t _addr;
  uint32_t _size;
};
