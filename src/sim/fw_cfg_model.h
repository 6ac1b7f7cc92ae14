/**
 * \brief  A model of QEMU's memory-mapped fw_cfg device, for host programs
 *         (tests, the dry run).
 *
 * Put in place of the device's register block (Fw_cfg::init_regs, or
 * attached at the device's address, arch/mmio.h). It
 * behaves as QEMU documents the device: a 16-bit big-endian write to the
 * selector register (offset 8) selects an item and sets the position to 0;
 * a 32-bit big-endian write to the low half of the DMA address register
 * (offset 20) makes it process the DMA access record at that physical
 * address at once: read, skip or write "length" bytes at the position of
 * the selected item, then store 0 (or the error bit) into the record's
 * control field. Reads beyond the end of an item, or of an item that does
 * not exist, yield zeros; writes need a writable item and room in it.
 *
 * Records and buffers must lie in memory the device can reach: what
 * add_memory() adds. A buffer outside it gets the error bit, like a failed
 * bus access; a record outside it goes to bad_record() (there is nowhere
 * to report to on the bus), which prints and aborts unless overridden.
 *
 * At the start the device has the signature "QEMU", the feature bits
 * traditional and DMA, and an empty file directory. Every register access
 * and every DMA request is logged.
 */
#pragma once

#include <reg_access.h>

#include <kx/io_register_block.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Fw_cfg_model : public Kx::Io_register_block
{
public:
  typedef std::vector<uint8_t> Bytes;

  /// One DMA request as the device saw it.
  struct Dma_request
  {
    kx_umword_t record;      ///< address written to the register
    uint8_t raw[16];         ///< the record's bytes on arrival
    uint32_t control;        ///< decoded from big-endian
    uint32_t length;
    uint64_t address;
    uint16_t item;           ///< selected item at the time
    uint32_t position;       ///< its position before the transfer
    bool answered;           ///< the record was completed
  };

  enum : uint16_t { First_file_item = 0x20 };

  explicit Fw_cfg_model(kx_umword_t base = 0x09020000);
  ~Fw_cfg_model() override = default;

  // --- content
  void set_item(uint16_t item, Bytes const &data, bool writable = false);
  void remove_item(uint16_t item);
  Bytes const &item(uint16_t item) const;
  bool has_item(uint16_t item) const;

  void set_signature(std::string const &four_chars);
  void set_features(uint32_t bits);   ///< stored little-endian

  /// A file in the directory, at the next free item from 0x20 on (or at the
  /// item given). Names longer than 56 characters are cut (no NUL then).
  uint16_t add_file(std::string const &name, Bytes const &data, bool writable = false);
  uint16_t add_file(std::string const &name, std::string const &text)
  { return add_file(name, Bytes(text.begin(), text.end())); }
  void add_file_at(uint16_t item, std::string const &name, Bytes const &data,
                   bool writable = false);

  // --- reach of the DMA engine
  void add_memory(kx_umword_t base, kx_umword_t size);

  // --- faults
  /// Transfer number n (counted from 0 over the device's life) fails with
  /// the error bit.
  void fail_transfer(unsigned n) { _fail_transfer = n; }
  /// Only the first n transfers are answered; later records stay as the
  /// loader wrote them (0: a device that ignores DMA requests).
  void answer_transfers(unsigned n) { _answer_limit = n; }

  // --- observation
  uint16_t selected() const { return _selected; }
  uint32_t position() const { return _position; }
  std::vector<Reg_access> const &trace() const { return _trace; }
  std::vector<Dma_request> const &requests() const { return _requests; }
  void clear_log() { _trace.clear(); _requests.clear(); }

  // --- Kx::Io_register_block
  kx_uint8_t  read8(kx_umword_t reg) const override  { return static_cast<kx_uint8_t>(read(reg, 8)); }
  kx_uint16_t read16(kx_umword_t reg) const override { return static_cast<kx_uint16_t>(read(reg, 16)); }
  kx_uint32_t read32(kx_umword_t reg) const override { return read(reg, 32); }
  void write8(kx_umword_t reg, kx_uint8_t v) const override   { write(reg, 8, v); }
  void write16(kx_umword_t reg, kx_uint16_t v) const override { write(reg, 16, v); }
  void write32(kx_umword_t reg, kx_uint32_t v) const override { write(reg, 32, v); }
  kx_umword_t addr(kx_umword_t reg) const override { return _base + reg; }
  void delay() const override {}

protected:
  /// A DMA record the device cannot reach.
  virtual void bad_record(kx_umword_t record) const;

private:
  struct Item { Bytes data; bool writable; };
  struct Window { kx_umword_t base, size; };

  kx_uint32_t read(kx_umword_t reg, unsigned width) const;
  void write(kx_umword_t reg, unsigned width, kx_uint32_t v) const;
  void dma(kx_umword_t record) const;
  bool reachable(uint64_t addr, uint64_t size) const;
  void rebuild_directory();

  struct File { std::string name; uint16_t item; };

  kx_umword_t _base;
  mutable std::map<uint16_t, Item> _items;   // DMA writes change them
  std::vector<File> _files;
  std::vector<Window> _memory;
  unsigned _fail_transfer = ~0u;
  unsigned _answer_limit = ~0u;

  mutable uint16_t _selected = 0;
  mutable uint32_t _position = 0;
  mutable unsigned _transfers = 0;
  mutable std::vector<Reg_access> _trace;
  mutable std::vector<Dma_request> _requests;
};
