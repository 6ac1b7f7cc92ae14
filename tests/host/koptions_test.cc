/**
 * \brief  The kernel options page: finding it, the kernel command line, the
 *         console description and the CPU release address.
 *
 * Pages live in simulated RAM at real addresses. Several cases put the page
 * at an odd address: the page is packed and the loader must not assume more
 * (the sanitizer reports any wider access there).
 */
#include <primeload/kip.h>
#include <primeload/koptions.h>
#include <primeload/memory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "panic_catcher.h"
#include "sim_ram.h"

using namespace Kx_kernel_options;

namespace {

// 16 MiB of simulated RAM, up to 0x40ffffff. The page and KIP addresses used by the tests below
// lie inside it; the highest is 0x40300000.
enum : uint32_t { Ram_base = 0x40000000, Ram_size = 0x01000000 };

/// The kernel's ELF file as the loader sees it.
Boot_modules::Module module(std::vector<uint8_t> const &elf)
{ return Elf_builder::module(elf, "corvax"); }

// Writes byte by byte, low byte first, so p may be odd and the result does not depend on the
// host's byte order.
void put_le32(uint8_t *p, uint32_t v)
{
  for (int i = 0; i < 4; ++i, v >>= 8)
    p[i] = static_cast<uint8_t>(v);
}

// The top byte is cast to uint32_t before its shift: p[3] would otherwise be promoted to int, and
// a value of 0x80 or more shifted by 24 would reach the sign bit.
uint32_t get_le32(uint8_t const *p)
{ return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Gives each test simulated RAM and a region list that holds just the kernel. find_kopts measures
// the page it finds against that kernel region.
class Kopts : public ::testing::Test
{
protected:
  SimRam sim{Ram_base, Ram_size};

  void SetUp() override
  {
    setup_region_lists(~0ULL);
    // The end address is inclusive: 0x40200000 to 0x40207fff is 0x8000 bytes, the size the tests'
    // ELF files give the loaded kernel.
    regions.add(Region(0x40200000, 0x40207fff, "corvax", Region::Kernel));
  }

  /// An options page as the kernel image brings it, at addr.
  uint8_t *make_page(uint32_t addr, uint32_t magic = Magic, uint32_t version = Version_current)
  {
    // Zeroes the whole structure first and then sets the magic at offset 0 and the version at
    // offset 4. Tests that check for untouched bytes rely on those zeros.
    uint8_t *p = sim.ptr(addr);
    memset(p, 0, sizeof(Options));
    put_le32(p + 0, magic);
    put_le32(p + 4, version);
    return p;
  }

  // No test writes KIP fields, so what find_kopts derives from the KIP in these cases comes from
  // its address.
  kx_kernel_info_t const *kip(uint32_t addr) const { return sim.ptr<kx_kernel_info_t>(addr); }
};

// ---------------------------------------------------------------- find_kopts

TEST_F(Kopts, found_through_its_program_header_plus_the_load_offset)
{
  // The header of type 17 names 0x40105003. With the load offset 0x100000 passed to find_kopts
  // that gives 0x40205003, the odd address where the page is put.
  make_page(0x40205003);
  auto elf = Elf_builder().load(0x40100000, 0x8000).segment(17, 0x40105003, 0x1000).build();

  Options *lko = nullptr;
  auto r = catch_panic([&] { lko = find_kopts(module(elf), 0x100000, kip(0x40200000)); });
  ASSERT_FALSE(r.panicked) << r.output;
  EXPECT_EQ(kx_addr(lko), 0x40205003u);
  EXPECT_EQ(r.output, "  found kernel options (via ELF) at 40205003\n");
}

TEST_F(Kopts, without_a_header_the_page_after_the_kip_is_assumed)
{
  struct Case { uint32_t kip, lko; };
  // The cases pin the size of the KIP's fixed fields to 0x158 bytes. 0x40200ea8 + 0x158 is
  // 0x40201000, already a page start, so it is taken as it is; 0x40200eb0 + 0x158 is 0x40201008
  // and rounds up to 0x40202000.
  Case const cases[] =
  {
    { 0x40200000, 0x40201000 },   // page-aligned KIP: the next page
    { 0x40200100, 0x40201000 },
    { 0x40200ea8, 0x40201000 },   // fixed fields end exactly on the boundary
    { 0x40200eb0, 0x40202000 },
  };
  // No segment of type 17 here, which sends find_kopts down the path that works from the KIP's
  // address.
  auto elf = Elf_builder().load(0x40200000, 0x8000).build();

  for (Case const &c : cases)
    {
      SCOPED_TRACE(::testing::Message() << std::hex << c.kip);
      // Clears three pages, so that a valid page left at 0x40201000 by an earlier case cannot be
      // found by the case that expects 0x40202000.
      memset(sim.ptr(0x40200000), 0, 0x3000);
      make_page(c.lko);
      Options *lko = nullptr;
      auto r = catch_panic([&] { lko = find_kopts(module(elf), 0, kip(c.kip)); });
      ASSERT_FALSE(r.panicked) << r.output;
      EXPECT_EQ(kx_addr(lko), c.lko);
      EXPECT_EQ(r.output, "  assuming kernel options directly following the KIP.\n");
    }
}

TEST_F(Kopts, a_page_that_is_not_the_kernels_stops_the_boot)
{
  auto assumed = Elf_builder().build();
  // The ELF file has no options header, so the page is looked for at 0x40201000. Its magic differs
  // from Magic, and that alone has to stop the boot.
  make_page(0x40201000, 0x4b784b44);
  EXPECT_PANIC(find_kopts(module(assumed), 0, kip(0x40200000)),
               "Could not find kernel options page");

  // The same place now holds the right magic but version 2, so the panic names the version and no
  // longer the missing page.
  make_page(0x40201000, Magic, 2);
  EXPECT_PANIC(find_kopts(module(assumed), 0, kip(0x40200000)),
               "Cannot boot kernel with incompatible options version: 2, need 3");

  // A header naming a place outside the kernel's segments, even with a
  // good page there.
  make_page(0x40300000);
  auto stale = Elf_builder().segment(17, 0x40300000, 0x1000).build();
  EXPECT_PANIC(find_kopts(module(stale), 0, kip(0x40200000)),
               "Could not find kernel options page: 40300000 is not inside the kernel's "
               "loaded segments");

  // The page's last bytes past the kernel's end.
  auto edge = Elf_builder().segment(17, 0x40207f80, 0x1000).build();
  // The page starts inside the kernel region, but just 0x80 bytes remain before 0x40208000. The
  // options reach at least to offset 188 (the word at 184), so checking the start address alone
  // would accept this page.
  EXPECT_PANIC(find_kopts(module(edge), 0, kip(0x40200000)), "is not inside the kernel's");
}

// ---------------------------------------------------------------- kcmdline_parse

/// The page at an odd address, prefilled the way a kernel image might be.
class Kcmdline : public Kopts
{
protected:
  // Flags the image brings with it. Tests compare against these bits plus the expected ones, so a
  // parser that assigned the flags instead of adding to them would fail.
  enum : uint32_t { Image_flags = F_keymap_de | 0x40 };

  // page and lko refer to the same memory: lko goes to the code under test, page is for checks by
  // byte offset that do not depend on the Options type.
  uint8_t *page = nullptr;
  Options *lko = nullptr;

  // Also called by the tests between their table rows, to give each row a fresh page; flags set by
  // one row would otherwise still be set in the next.
  void SetUp() override
  {
    Kopts::SetUp();
    page = make_page(0x40201001);
    // Recognisable values in the fields the parser may write: flags at 8, the -kmemsize value at
    // 12, -tbuf_entries at 180 and -out_buf at 184. A field that keeps its value was not written.
    put_le32(page + 8, Image_flags);
    put_le32(page + 12, 0x11111111);
    put_le32(page + 180, 0x22222222);
    put_le32(page + 184, 0x33333333);
    // Fills the 128 bytes of the command field without a terminator, so an untouched field reads
    // back as exactly 128 times 'k'.
    memset(page + 52, 'k', 128);
    lko = reinterpret_cast<Options *>(page);
  }

  uint32_t flags() const { return get_le32(page + 8); }
  uint32_t word(unsigned ofs) const { return get_le32(page + ofs); }
  // strnlen bounds the read to the field, because the prefilled field has no NUL and a plain
  // string read would run on into the word at 180.
  std::string kdsh_cmd() const
  { return std::string(reinterpret_cast<char const *>(page + 52), strnlen(reinterpret_cast<char const *>(page + 52), 128)); }

  // A panic is recorded as a failure without ending the test, so the remaining table rows still
  // run. The returned text is what the parser printed.
  std::string parse(char const *cmdline)
  {
    auto r = catch_panic([&] { kcmdline_parse(cmdline, lko); });
    EXPECT_FALSE(r.panicked) << r.output;
    return r.output;
  }
};

TEST_F(Kcmdline, each_boolean_option_sets_its_flag)
{
  struct Case { char const *opt; uint32_t flag; };
  Case const cases[] =
  {
    { "-wait", F_wait },           { "-serial_esc", F_serial_esc },
    { "-noserial", F_noserial },   { "-noscreen", F_noscreen },
    { "-esc", F_esc },             { "-nokdsh", F_nokdsh },
    { "-nohlt", F_nohlt },         { "-apic", F_apic },
    { "-loadcnt", F_loadcnt },     { "-watchdog", F_watchdog },
    { "-irq0", F_irq0 },           { "-nosfn", F_nosfn },
    { "-kdsh_never_stop", F_kdsh_never_stop },
  };
  for (Case const &c : cases)
    {
      SetUp();
      std::string cmdline = std::string("corvax ") + c.opt;
      parse(cmdline.c_str());
      EXPECT_EQ(flags(), Image_flags | c.flag) << cmdline;
    }
}

TEST_F(Kcmdline, options_count_only_after_a_blank_and_by_plain_substring)
{
  struct Case { char const *cmdline; uint32_t flags; };
  // "-escape" sets F_esc because the name only has to begin the word. " -serial_esc" does not set
  // it, because the blank stands before "-serial" and not before "-esc".
  Case const cases[] =
  {
    { "corvax",                   0 },
    { nullptr,                    0 },
    { "-wait corvax",             0 },                          // at the start: no blank
    { "corvax x-wait",            0 },
    { "corvax -escape",           F_esc },
    { "corvax -serial_esc",       F_serial_esc },               // not F_esc
    { "corvax -waiting -nohltx",  F_wait | F_nohlt },
    { "corvax\t-wait",            0 },                          // only a blank counts
    { "corvax -nokdsh -apic -nokdsh", F_nokdsh | F_apic },
  };
  for (Case const &c : cases)
    {
      SetUp();
      parse(c.cmdline);
      EXPECT_EQ(flags(), Image_flags | c.flags) << c.cmdline;
      EXPECT_EQ(word(12), 0x11111111u) << c.cmdline;
      EXPECT_EQ(kdsh_cmd(), std::string(128, 'k')) << c.cmdline;
    }
}

TEST_F(Kcmdline, numeric_options_need_a_blank_or_equals_after_the_name)
{
  // A row with taken false expects both the flag and the word at ofs to stay as the image had
  // them; its value is then not looked at.
  struct Case
  {
    char const *cmdline;
    unsigned ofs;
    uint32_t flag;
    bool taken;
    uint32_t value;
  };
  // Numbers follow C notation: 0x1000 is 4096, 010 is octal 8, and -1 wraps to 0xffffffff. Text
  // without a digit counts as 0 but still sets the flag, whereas a wrong separator such as ':'
  // leaves flag and value alone.
  Case const cases[] =
  {
    { "corvax -kmemsize=0x1000",   12,  F_kmemsize,     true,  4096 },
    { "corvax -kmemsize 010",      12,  F_kmemsize,     true,  8 },
    { "corvax -kmemsize= 42",      12,  F_kmemsize,     true,  42 },
    { "corvax -kmemsize=-1",       12,  F_kmemsize,     true,  0xffffffff },
    { "corvax -kmemsize=zz",       12,  F_kmemsize,     true,  0 },      // no digit
    { "corvax -kmemsize=",         12,  F_kmemsize,     true,  0 },
    { "corvax -kmemsize:5",        12,  F_kmemsize,     false, 0 },
    { "corvax -kmemsizex",         12,  F_kmemsize,     false, 0 },
    { "corvax -kmemsize",          12,  F_kmemsize,     false, 0 },
    { "corvax -kmemsize=5 -kmemsize=6", 12, F_kmemsize, true,  5 },
    { "corvax -kmemsize:5 -kmemsize=6", 12, F_kmemsize, false, 0 },    // first match only
    { "corvax x-kmemsize=5 -kmemsize=6", 12, F_kmemsize, true, 6 },    // the first after a blank
    { "corvax -tbuf_entries=0x20", 180, F_tbuf_entries, true,  0x20 },
    { "corvax -out_buf 4096",      184, F_out_buf,      true,  4096 },
  };
  for (Case const &c : cases)
    {
      SetUp();
      uint32_t before = word(c.ofs);
      parse(c.cmdline);
      EXPECT_EQ(flags(), Image_flags | (c.taken ? c.flag : 0)) << c.cmdline;
      EXPECT_EQ(word(c.ofs), c.taken ? c.value : before) << c.cmdline;
    }
}

TEST_F(Kcmdline, kdsh_cmd_is_one_word_of_at_most_127_characters)
{
  struct Case { std::string cmdline; bool taken; std::string value; };
  // The field has 128 bytes and one goes to the terminator, so 200 characters are cut to 127. The
  // name followed by '=' gives an empty command that counts as set; the bare name at the end of
  // the line does not count.
  Case const cases[] =
  {
    { "corvax -kdsh_cmd=" + std::string(200, 'a'), true,  std::string(127, 'a') },
    { "corvax -kdsh_cmd=" + std::string(127, 'b'), true,  std::string(127, 'b') },
    { "corvax -kdsh_cmd ls -l",                   true,  "ls" },
    { "corvax -kdsh_cmd=",                        true,  "" },
    { "corvax -kdsh_cmd",                         false, "" },   // at the very end
    { "corvax -kdsh_cmdx",                        false, "" },
  };
  for (Case const &c : cases)
    {
      SetUp();
      parse(c.cmdline.c_str());
      EXPECT_EQ(flags(), Image_flags | (c.taken ? kx_uint32_t(F_kdsh_cmd) : 0)) << c.cmdline;
      if (c.taken)
        {
          EXPECT_EQ(kdsh_cmd(), c.value) << c.cmdline;
          // Checks the terminator itself. For the 127-character rows this is page[179], the last
          // byte of the field.
          EXPECT_EQ(page[52 + c.value.size()], 0) << c.cmdline;
        }
      else
        EXPECT_EQ(kdsh_cmd(), std::string(128, 'k')) << c.cmdline;
      EXPECT_EQ(word(180), 0x22222222u) << c.cmdline;   // the field after it
    }
}

TEST_F(Kcmdline, retired_options_warn_once_and_change_nothing)
{
  // The third line warns although no blank stands before "-comport", unlike the options that set
  // flags. The second names three retired options and still prints the text once.
  char const *const cmdlines[] =
  {
    "corvax -comspeed",
    "corvax -comspeed 115200 -comport 1 -comirq=4",
    "corvax x-comport",
  };
  for (char const *cmdline : cmdlines)
    {
      SetUp();
      std::string out = parse(cmdline);
      EXPECT_EQ(out,
                "WARNING: Command line options -comport, -comspeed and -comirq\n"
                "         have been moved to primeload and are shared between\n"
                "         Corvax and primeload now. Please remove them from\n"
                "         your Corvax command line, they do not have an effect\n"
                "         there.\n") << cmdline;
      EXPECT_EQ(flags(), uint32_t(Image_flags)) << cmdline;
    }

  SetUp();
  EXPECT_EQ(parse("corvax -wait"), "");
}

// ---------------------------------------------------------------- UART, spin address

TEST_F(Kcmdline, uart_copy_replaces_the_kernels_and_adds_the_platform_flags)
{
  // Fills the 28 bytes at 16 to 43 with a value the expected result does not contain, so a byte
  // that the copy left out shows up.
  memset(page + 16, 0xee, 28);
  // kuart and kuart_flags are globals shared with other tests. They are put back at the end, which
  // is reached even after a failure because the checks in between are EXPECTs.
  Uart saved = kuart;
  kx_uint32_t saved_flags = kuart_flags;

  kuart = Uart{};
  kuart.base_baud = 23990400;
  kuart.baud = 115200;
  kuart.irqno = 33;
  kuart.reg_shift = 0;
  kuart.access_type = Uart_type_mmio;
  kuart.base_address = 0x09000000;
  kuart_flags = F_uart_baud | F_uart_base | F_uart_irq;

  kopts_copy_uart(lko);

  // The image of the structure in memory, low byte first: 23990400 is 0x016e1080, hence 80 10 6e
  // 01, and 115200 is 0x0001c200. The address takes the last eight bytes, and the leading eight
  // are zero from Uart{}.
  uint8_t const expect[28] =
  {
    0, 0, 0, 0, 0, 0, 0, 0,
    0x80, 0x10, 0x6e, 0x01,         // 23990400
    0x00, 0xc2, 0x01, 0x00,         // 115200
    33, 0, 0, Uart_type_mmio,
    0x00, 0x00, 0x00, 0x09, 0, 0, 0, 0,
  };
  EXPECT_EQ(memcmp(page + 16, expect, sizeof(expect)), 0);
  // The three UART flags set above together make 0x700000; they join the flags already in the
  // page.
  EXPECT_EQ(flags(), Image_flags | 0x700000u);
  EXPECT_EQ(word(12), 0x11111111u);
  EXPECT_EQ(page[44], 0);   // core_spin_addr untouched

  kuart = saved;
  kuart_flags = saved_flags;
}

TEST_F(Kcmdline, core_spin_addr_is_written_low_byte_first)
{
  // The eight bytes all differ, so a swapped half or a reversed order would be seen. The field
  // covers offsets 44 to 51, and the checks on 43 and 52 show that its neighbours are not touched.
  kopts_set_core_spin_addr(lko, 0x1122334455667788ULL);
  uint8_t const expect[8] = { 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11 };
  EXPECT_EQ(memcmp(page + 44, expect, 8), 0);
  EXPECT_EQ(page[52], 'k');
  EXPECT_EQ(page[43], 0);

  kopts_set_core_spin_addr(lko, ~0ULL);
  for (int i = 44; i < 52; ++i)
    EXPECT_EQ(page[i], 0xff) << i;
}

}
