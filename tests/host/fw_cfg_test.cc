// The fw_cfg client against a model of the device: detection, selection,
// the DMA records it sends, reads that continue, the directory search,
// texts, and the ways the device or the caller can fail.
#include <kx/fw_cfg.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_fw_cfg.h"
#include "low_stack.h"
#include "panic_catcher.h"

// Tests script a Fake_fw_cfg register block, run the static Fw_cfg client against it and compare
// returned values, panic texts and the fake's log of register accesses and DMA requests. The usual
// order is to prepare the device, enter on_low_stack, call bring_up(), select an item and then
// transfer. The low stack matters because records and buffers are locals, while the client writes
// just the lower 32 bits of a record's address. The client's state is global and outlives a device
// object, so the fixture has to reset it. The struct here forwards to dma_transfer, letting a test
// pass control words of its own choice.
struct Fw_cfg_private_access
{
  static bool dma_transfer(kx_uint32_t control, kx_uint32_t size, void const *buffer)
  { return Fw_cfg::dma_transfer(control, size, buffer); }
};

namespace {

typedef Fake_fw_cfg::Bytes Bytes;
typedef std::vector<Reg_access> Trace;

// Given to both the fake and init_regs(), which must agree. The warning test also searches for
// this address as text, "0x9020000", so a change here has to be made there too.
constexpr kx_umword_t Base = 0x09020000;

// Takes the characters without a terminating NUL, so bytes("data") is an item of exactly 4 bytes.
Bytes bytes(std::string const &s) { return Bytes(s.begin(), s.end()); }

/// Runs on a stack the device can reach; leaves no device behind.
class FwCfg : public testing::Test
{
protected:
  // The flag is global; left set, it would let the next test use the client without any detection.
  void TearDown() override { _fw_cfg_present = false; }

  /// A detected device, its log cleared.
  void bring_up()
  {
    // A failing ASSERT returns from bring_up() only, so the calling test still goes on, with the
    // log not cleared. Clearing drops the two detection requests, which is why later tests count
    // their own requests from index 0.
    ASSERT_TRUE(Fw_cfg::init_regs(Base, &dev));
    dev.clear_log();
  }

  Fake_fw_cfg dev{Base};
};

TEST_F(FwCfg, detection_reads_signature_and_features_by_dma)
{
  on_low_stack([&] {
    Panic_catcher::Result r;
    bool found = false;
    r = catch_panic([&] { found = Fw_cfg::init_regs(Base, &dev); });
    EXPECT_FALSE(r.panicked);
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(found);
    EXPECT_TRUE(Fw_cfg::is_present());
    EXPECT_EQ(_fw_cfg_mmio_base_addr, Base);

    // Select 0, one DMA read; select 1, one DMA read; nothing else: no
    // register is read, the data register and the high half of the DMA
    // address stay untouched.
    auto const &q = dev.requests();
    // Leaves the lambda on a mismatch, before q[0] and q[1] are indexed below.
    ASSERT_EQ(q.size(), 2u);
    // The log holds values as the CPU writes them, already swapped for the big-endian registers:
    // selector 1 shows up as 0x0100, and a record at 0x40001230 would show up as 0x30120040.
    EXPECT_EQ(dev.trace(), (Trace{W16(8, 0x0000), W32(20, __builtin_bswap32(q[0].record)),
                                  W16(8, 0x0100), W32(20, __builtin_bswap32(q[1].record))}));
    for (auto const &x : q)
      {
        EXPECT_EQ(x.control, Fw_cfg_dma_control_read);
        EXPECT_EQ(x.length, 4u);
        EXPECT_TRUE(x.answered);
      }
    EXPECT_EQ(q[0].item, 0);
    EXPECT_EQ(q[1].item, 1);
  });
}

// A non-null panic takes precedence: the test then checks the text alone and ignores the value of
// present.
struct Detect_case
{
  char const *signature;
  kx_uint32_t features;
  bool present;
  char const *panic;   ///< null: no panic
};

class FwCfgDetect : public FwCfg, public testing::WithParamInterface<Detect_case> {};

TEST_P(FwCfgDetect, signature_and_dma_feature_decide)
{
  Detect_case const &c = GetParam();
  dev.set_signature(c.signature);
  dev.set_features(c.features);
  on_low_stack([&] {
    // Starts as the opposite of what the absent cases expect, so a false can only have come from
    // init_regs().
    bool found = true;
    auto r = catch_panic([&] { found = Fw_cfg::init_regs(Base, &dev); });
    if (c.panic)
      {
        EXPECT_TRUE(r.panicked);
        EXPECT_NE(r.output.find(c.panic), std::string::npos) << r.output;
        // After a panic init_regs() has not returned, so found still holds its initial value and
        // says nothing.
        return;
      }
    EXPECT_FALSE(r.panicked) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(found, c.present);
    EXPECT_EQ(Fw_cfg::is_present(), c.present);
    // A foreign signature ends the detection before the features are read.
    EXPECT_EQ(dev.requests().size(), c.present ? 2u : 1u);
  });
}

// Bit 1 of the features decides: 3 and 2 have it and are accepted, 1 and 0x200 lack it and panic.
// The signature must match in full and in order.
INSTANTIATE_TEST_SUITE_P(Cases, FwCfgDetect, testing::Values(
  Detect_case{"QEMU", 3, true, nullptr},
  Detect_case{"QEMU", 2, true, nullptr},
  Detect_case{"QEMV", 3, false, nullptr},
  Detect_case{"UMEQ", 3, false, nullptr},       // the signature is not byte-swapped
  Detect_case{"QEMU", 1, false, "fw_cfg: Does not support DMA interface."},
  Detect_case{"QEMU", 0x200, false, "fw_cfg: Does not support DMA interface."}));

TEST_F(FwCfg, a_device_that_ignores_dma_counts_as_absent_with_a_warning)
{
  // The value is the number of transfers the device answers before it falls silent.
  for (unsigned answered : {0u, 1u})   // no answer to the signature, to the features
    {
      // A new device for each round, so that the count of answered transfers starts again at zero.
      Fake_fw_cfg d(Base);
      d.answer_transfers(answered);
      on_low_stack([&] {
        bool found = true;
        auto r = catch_panic([&] { found = Fw_cfg::init_regs(Base, &d); });
        EXPECT_FALSE(r.panicked) << r.output;
        EXPECT_FALSE(found);
        EXPECT_FALSE(Fw_cfg::is_present());
        // rfind() with position 0 can match only at the start, so this demands that the warning is
        // the first output.
        EXPECT_EQ(r.output.rfind("fw_cfg: Warning:", 0), 0u) << r.output;
        EXPECT_NE(r.output.find("0x9020000"), std::string::npos) << r.output;
        // The unanswered request is logged as well: 0 answered gives 1 request, 1 answered gives
        // 2.
        EXPECT_EQ(d.requests().size(), answered + 1);
      });
    }
}

TEST_F(FwCfg, a_transfer_without_answer_after_detection_stops_the_boot)
{
  // Just enough for the signature and the features. The read below is the third transfer, and
  // silence at that point is a panic rather than an absent device.
  dev.answer_transfers(2);
  on_low_stack([&] {
    bring_up();
    char buf[4];
    EXPECT_PANIC(Fw_cfg::read_bytes(4, buf), "fw_cfg: DMA transfer not completed");
  });
}

TEST_F(FwCfg, every_operation_needs_a_present_device)
{
  // A foreign signature makes detection return false without a panic, which leaves the client in
  // the "not present" state needed here.
  dev.set_signature("XXXX");
  std::vector<std::pair<char const *, std::function<void()>>> ops = {
    {"select", [] { Fw_cfg::select(0x19); }},
    {"read_bytes", [] { char b[4]; Fw_cfg::read_bytes(4, b); }},
    {"write_bytes", [] { char b[4] = {}; Fw_cfg::write_bytes(4, b); }},
    {"skip_bytes", [] { Fw_cfg::skip_bytes(4); }},
    {"find_file", [] { Fw_cfg::find_file("etc/ramfb", nullptr, nullptr); }},
    {"select_file", [] { Fw_cfg::select_file("etc/ramfb"); }},
  };
  on_low_stack([&] {
    EXPECT_FALSE(Fw_cfg::init_regs(Base, &dev));
    // Removes the signature request of the detection, so the empty trace at the end proves that
    // the refused operations touched no register.
    dev.clear_log();
    for (auto const &op : ops)
      {
        SCOPED_TRACE(op.first);
        EXPECT_PANIC(op.second(), "fw_cfg: Not present.");
      }
    EXPECT_EQ(dev.trace(), Trace{});
  });
}

TEST_F(FwCfg, a_transfer_sends_one_big_endian_record_between_barriers)
{
  on_low_stack([&] {
    bring_up();
    dev.set_item(0x30, Bytes(0x200, 0x5a));
    // A length with two different non-zero bytes, so that a wrong byte order would show in the
    // record.
    char buf[0x123];
    Fw_cfg::select(0x30);
    Fw_cfg::read_bytes(0x123, buf);

    ASSERT_EQ(dev.requests().size(), 1u);
    auto const &q = dev.requests()[0];
    kx_umword_t a = kx_addr(buf);
    // Control (4 bytes), length (4) and address (8), each with its highest byte first: read is 2,
    // the length 0x123 becomes 00 00 01 23. The upper half of the address is zero because the
    // buffer lies on the low stack.
    uint8_t const expect[16] = {
      0, 0, 0, 0x02,  0, 0, 0x01, 0x23,
      0, 0, 0, 0,     uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a) };
    EXPECT_EQ(0, memcmp(q.raw, expect, 16));
    EXPECT_EQ(dev.trace(), (Trace{W16(8, 0x3000), W32(20, __builtin_bswap32(q.record))}));
    // The record lay in the caller's frame, next to the buffer.
    EXPECT_GE(q.record, Low_stack_base);
    EXPECT_LT(q.record, Low_stack_base + Low_stack_size);
  });
}

TEST_F(FwCfg, reads_skips_and_writes_continue_where_the_last_one_ended)
{
  on_low_stack([&] {
    bring_up();
    // The last argument makes the item writable; with false the device refuses writes, as the
    // error bit test shows.
    dev.set_item(0x21, bytes("ABCDEFGHIJKL"), true);

    char a[4], b[4], c[2];
    Fw_cfg::select(0x21);
    Fw_cfg::read_bytes(4, a);
    Fw_cfg::read_bytes(4, b);
    EXPECT_EQ(std::string(a, 4), "ABCD");
    EXPECT_EQ(std::string(b, 4), "EFGH");
    Fw_cfg::skip_bytes(1);
    Fw_cfg::read_bytes(2, c);
    EXPECT_EQ(std::string(c, 2), "JK");

    // Past the end the device delivers zeros.
    char d[4] = {'?', '?', '?', '?'};
    // The position is 4 + 4 + 1 + 2 = 11 by now, so one byte of the twelve is left and three zeros
    // follow.
    Fw_cfg::read_bytes(4, d);
    EXPECT_EQ(std::string(d, 4), std::string("L\0\0\0", 4));

    // A new selection starts again at 0; read<T> takes the bytes as they are.
    Fw_cfg::select(0x21);
    // The bytes 41 42 43 44 load as 0x44434241 on a little-endian CPU. In the same way the 0x7a79
    // written next is stored as 79 7a, "yz".
    EXPECT_EQ(Fw_cfg::read<kx_uint32_t>(), 0x44434241u);
    Fw_cfg::write<kx_uint16_t>(0x7a79);          // "yz" over "EF"
    char const digits[2] = {'0', '1'};
    Fw_cfg::write_bytes(2, digits);              // over "GH"
    EXPECT_EQ(dev.item(0x21), bytes("ABCDyz01IJKL"));
    EXPECT_EQ(dev.position(), 8u);

    auto const &q = dev.requests();
    // Selections are no DMA requests and do not count: 0 and 1 are the first reads, 2 the skip, 3
    // to 5 the further reads, 6 the first write. A skip has no buffer, hence address 0.
    EXPECT_EQ(q.at(2).control, Fw_cfg_dma_control_skip);
    EXPECT_EQ(q.at(2).address, 0u);
    EXPECT_EQ(q.at(6).control, Fw_cfg_dma_control_write);
  });
}

TEST_F(FwCfg, an_item_that_does_not_exist_reads_as_zeros)
{
  on_low_stack([&] {
    bring_up();
    char buf[8];
    // Filled with a non-zero character, so that the zeros found afterwards must have been
    // delivered by the transfer.
    memset(buf, '?', sizeof(buf));
    Fw_cfg::select(0x4711);
    Fw_cfg::read_bytes(8, buf);
    EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
  });
}

TEST_F(FwCfg, zero_bytes_touch_nothing)
{
  on_low_stack([&] {
    bring_up();
    char buf[4] = {'a', 'b', 'c', 'd'};
    Fw_cfg::read_bytes(0, buf);
    Fw_cfg::write_bytes(0, buf);
    Fw_cfg::skip_bytes(0);
    EXPECT_EQ(dev.trace(), Trace{});
    EXPECT_EQ(std::string(buf, 4), "abcd");
  });
}

TEST_F(FwCfg, the_error_bit_stops_the_boot)
{
  // The index counts from 0 and includes detection, whose transfers are 0 and 1.
  dev.fail_transfer(2);   // the first one after detection
  on_low_stack([&] {
    bring_up();
    dev.set_item(0x22, bytes("data"));
    char buf[4];
    Fw_cfg::select(0x22);
    EXPECT_PANIC(Fw_cfg::read_bytes(4, buf), "fw_cfg: DMA transfer failed.");
  });

  // A write to an item that takes none is refused by the device alike.
  _fw_cfg_present = false;
  Fake_fw_cfg d(Base);
  d.set_item(0x23, bytes("data"), false);
  on_low_stack([&] {
    ASSERT_TRUE(Fw_cfg::init_regs(Base, &d));
    char const text[4] = {'a', 'b', 'c', 'd'};
    Fw_cfg::select(0x23);
    EXPECT_PANIC(Fw_cfg::write_bytes(4, text), "fw_cfg: DMA transfer failed.");
  });
}

TEST_F(FwCfg, only_read_skip_and_write_are_sent)
{
  on_low_stack([&] {
    bring_up();
    char buf[4];
    // 0x12 and 0x80002 contain the read bit, 2, and are still refused: the control word has to
    // match as a whole. Size 0 is tried too, since the check must come before the shortcut for
    // empty transfers.
    for (kx_uint32_t control : {0u, 1u, 8u, 0x12u, 0x20u, 0x80002u})
      for (kx_uint32_t size : {0u, 4u})
        {
          SCOPED_TRACE(control);
          // The number is printed in decimal, 0x12 as 18. The newline in the expected text keeps 1
          // from matching the start of a longer number.
          EXPECT_PANIC(Fw_cfg_private_access::dma_transfer(control, size, buf),
                       "fw_cfg: Unsupported DMA operation: " + std::to_string(control) + "\n");
        }
    EXPECT_EQ(dev.trace(), Trace{});
  });
}

/* ---------------------------------------------------------- directory */

TEST_F(FwCfg, find_file_reads_the_directory_up_to_the_match)
{
  dev.add_file("etc/boot-fail-wait", Bytes(4));
  // Has the wanted name as a prefix and stands before it, so a comparison that stopped at the end
  // of the query would return this entry.
  dev.add_file("etc/ramfb.x", Bytes(8));
  // The two bytes of the selector differ, so a swapped value would not pass as 0x1234.
  dev.add_file_at(0x1234, "etc/ramfb", Bytes(28), true);
  dev.add_file("etc/ramfb", Bytes(3));          // later duplicates lose
  on_low_stack([&] {
    bring_up();
    kx_uint16_t sel = 0;
    kx_uint32_t size = 0;
    EXPECT_TRUE(Fw_cfg::find_file("etc/ramfb", &sel, &size));
    EXPECT_EQ(sel, 0x1234);
    EXPECT_EQ(size, 28u);

    // The count, then three entries; the directory stays selected.
    std::vector<kx_uint32_t> lengths;
    for (auto const &q : dev.requests())
      lengths.push_back(q.length);
    EXPECT_EQ(lengths, (std::vector<kx_uint32_t>{4, 64, 64, 64}));
    EXPECT_EQ(dev.trace().front(), W16(8, 0x1900));
    EXPECT_EQ(dev.selected(), Fw_cfg_file_dir);
    // 4 bytes of count and three entries of 64 bytes give 196; the duplicate in the fourth entry
    // is not read.
    EXPECT_EQ(dev.position(), 4u + 3 * 64);

    // Null pointers are skipped; every search starts from the top again.
    EXPECT_TRUE(Fw_cfg::find_file("etc/boot-fail-wait", nullptr, nullptr));
    EXPECT_EQ(dev.position(), 4u + 64);
  });
}

struct Name_case
{
  std::string entry;
  std::string query;
  bool found;
};

class FwCfgNames : public FwCfg, public testing::WithParamInterface<Name_case> {};

TEST_P(FwCfgNames, names_compare_over_at_most_56_characters)
{
  Name_case const &c = GetParam();
  dev.add_file(c.entry, Bytes(1));
  on_low_stack([&] {
    bring_up();
    EXPECT_EQ(Fw_cfg::find_file(c.query.c_str(), nullptr, nullptr), c.found);
  });
}

// Fills the name field to its last byte; the other 8 bytes of a 64-byte entry hold no part of the
// name.
std::string const n56(56, 'n');

// Prefixes are tried in both directions, as neither a shorter query nor a shorter entry may match.
// With 55 characters the query ends where the entry still has an 'n', so the last position counts.
INSTANTIATE_TEST_SUITE_P(Cases, FwCfgNames, testing::Values(
  Name_case{"etc/ramfb", "etc/ramfb", true},
  Name_case{"etc/ramfb", "etc/ram", false},
  Name_case{"etc/ram", "etc/ramfb", false},
  Name_case{"etc/ramfb", "ETC/RAMFB", false},
  Name_case{n56, n56, true},                   // entry without a NUL
  Name_case{n56, n56 + "-and-more", true},     // the rest is not looked at
  Name_case{n56, std::string(55, 'n'), false}));

TEST_F(FwCfg, select_file_selects_the_file_or_returns_0)
{
  kx_uint16_t item = dev.add_file("opt/a", bytes("first"));
  dev.add_file("opt/b", Bytes());
  on_low_stack([&] {
    bring_up();
    // The return value is the file's size, 5 for "first", which is why an empty file cannot be
    // told from an absent one.
    EXPECT_EQ(Fw_cfg::select_file("opt/a"), 5u);
    EXPECT_EQ(dev.selected(), item);
    EXPECT_EQ(dev.position(), 0u);

    // Missing, and empty, look the same; the directory stays selected,
    // past its last entry when the name is missing.
    EXPECT_EQ(Fw_cfg::select_file("opt/missing"), 0u);
    EXPECT_EQ(dev.selected(), Fw_cfg_file_dir);
    EXPECT_EQ(dev.position(), 4u + 2 * 64);
    EXPECT_EQ(Fw_cfg::select_file("opt/b"), 0u);
  });
}

TEST_F(FwCfg, an_empty_directory_finds_nothing)
{
  on_low_stack([&] {
    bring_up();
    EXPECT_FALSE(Fw_cfg::find_file("etc/ramfb", nullptr, nullptr));
    // The one request reads the count; as it is zero, no entry is fetched.
    EXPECT_EQ(dev.requests().size(), 1u);
  });
}

/* ---------------------------------------------------------- texts */

struct Str_case
{
  kx_uint32_t file_size;
  kx_uint32_t asked;
  kx_uint32_t read;     ///< bytes expected before the NUL
};

class FwCfgStr : public FwCfg, public testing::WithParamInterface<Str_case> {};

TEST_P(FwCfgStr, read_str_reads_at_most_n_minus_1_and_terminates)
{
  Str_case const &c = GetParam();
  std::string content;
  for (kx_uint32_t i = 0; i < c.file_size; ++i)
    content += static_cast<char>('a' + i % 26);
  kx_uint16_t item = dev.add_file("opt/text", content);

  on_low_stack([&] {
    bring_up();
    // The member after the text sits directly behind it and catches a write past the end of the
    // buffer.
    struct { char text[32]; char after[4]; } b;
    memset(&b, '#', sizeof(b));
    Fw_cfg::select(item);
    // The size of the buffer is not passed; the limit of 31 follows from the array itself, so a
    // caller has to hand over an array and not a pointer.
    Fw_cfg::read_str(c.asked, b.text);

    EXPECT_EQ(std::string(b.text), content.substr(0, c.read));
    // Bytes behind the NUL must keep their filling. With 9 bytes read, the NUL is at index 9 and
    // the 22 bytes from 10 to 31 are still '#'.
    EXPECT_EQ(std::string(b.text + c.read + 1, 31 - c.read), std::string(31 - c.read, '#'));
    EXPECT_EQ(std::string(b.after, 4), "####");
    // Only the bytes stored are consumed: of the 100-byte file 31 are taken, and a further read
    // would continue at offset 31.
    EXPECT_EQ(dev.position(), c.read);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, FwCfgStr, testing::Values(
  Str_case{100, 100, 31},
  Str_case{9, 9, 9},
  Str_case{31, 31, 31},
  Str_case{32, 32, 31},
  Str_case{9, 0, 0}));

TEST_F(FwCfg, read_str_into_one_byte_only_terminates)
{
  kx_uint16_t item = dev.add_file("opt/text", "abc");
  on_low_stack([&] {
    bring_up();
    char one[1] = {'#'};
    Fw_cfg::select(item);
    Fw_cfg::read_str(3, one);
    EXPECT_EQ(one[0], '\0');
    // One byte has room for the NUL alone, which leaves a read of zero bytes, and that starts no
    // transfer.
    EXPECT_EQ(dev.trace().size(), 1u);   // the selection only
  });
}

}
