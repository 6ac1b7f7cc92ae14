// Module image discovery: checks and absolute addresses at entry, module
// access by index, module names, and the regions the module data occupies.

#include <primeload/boot_modules.h>
#include <primeload/memory.h>
#include <primeload/platform_base.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "module_image_builder.h"
#include "inert_platform.h"
#include "panic_catcher.h"
#include "sim_ram.h"

namespace {

// Lays synthetic boot images into simulated RAM at a fixed address, runs the loader's entry code
// on them, and compares the loader's globals and the rewritten image with the addresses the
// builder reported. The usual order is build(), an optional edit of the image through hdr() or
// rec(), init(), then the module accessors or reserve(), which rely on the globals init() has set.
// Those globals and the installed platform outlive a single test, so the fixture resets them.
// Expected texts such as 0x41008000 are spelled out from Base, so the two must change together.
constexpr kx_umword_t Base = 0x41000000;

/// Three modules of different sizes, the last ending off a page boundary.
std::vector<Test_module> three_modules()
{
  // Name and command line differ in records 0 and 2, so a test can tell which of the two strings a
  // Module carries. Record 2 is also the last payload in the image, which the bounds tests use to
  // step just past the end.
  return {
    { Mod_info_flag_mod_kernel, "corvax", "corvax -serial_esc", payload_of(0x1800, 0x11) },
    { Mod_info_flag_mod_pivot0, "pivot0", "pivot0", payload_of(0x1000, 0x22) },
    { Mod_info_flag_mod_unspec, "data.bin", "data.bin a b", payload_of(0x123, 0x33) },
  };
}

class Test_platform : public Inert_platform
{
public:
  // Zero makes physical and virtual addresses equal. The reserve test sets it to 0x1000000 so that
  // a missing to_phys() call shows up as a wrong address.
  kx_uint64_t shift = 0;
  kx_uint64_t to_phys(kx_umword_t a) override { return a + shift; }
};

struct Image_test : testing::Test
{
  SimRam mem { Base, 0x100000 };
  Test_platform plat;
  // Initialised before the constructor body installs plat, so it holds the former platform.
  // Without the restore in the destructor the global would keep pointing at a destroyed member.
  Platform_base *saved = Platform_base::platform;

  Image_test()
  {
    Platform_base::platform = &plat;
    // These globals still hold pointers into the image of the previous test, whose RAM is gone.
    mod_header = nullptr;
    module_infos = nullptr;
    modinfo_max_payload_addr = 0;
  }
  ~Image_test() override { Platform_base::platform = saved; }

  // Wipes all of the RAM first, so addresses from an earlier Built_image now refer to the new
  // image's bytes. The highest-string mark must be reset as well: it only rises, and a second,
  // smaller image in the same test would otherwise inherit the old value.
  Built_image build(Test_image_plan s)
  {
    memset(mem.ptr(), 0, mem.size());
    modinfo_max_payload_addr = 0;
    return build_module_image(s);
  }

  Built_image build(std::vector<Test_module> mods = three_modules())
  {
    Test_image_plan s;
    s.mods = mods;
    return build(s);
  }

  // Takes the end address separately so that a test can pass one that does not match the image.
  // The run address is Base; the test of a moved image calls init_modules_infos() directly
  // instead.
  static void init(Built_image &b, kx_uint64_t end)
  { init_modules_infos(&b.info, Base, end); }

  static void init(Built_image &b) { init(b, b.end); }

  // This and rec() use the addresses noted by the builder, not mod_header and module_infos, so
  // they work before init() and after an init() that stopped.
  Mod_header *hdr(Built_image const &b) const { return kx_ptr<Mod_header>(b.header); }
  Mod_info *rec(Built_image const &b, unsigned i) const
  { return kx_ptr<Mod_info>(b.mods[i].record); }
};

// ---- init_modules_infos -------------------------------------------------

TEST_F(Image_test, relative_direct_and_mixed_images_give_the_same_absolute_addresses)
{
  struct Case { char const *what; bool header_direct; std::vector<bool> direct; };
  // Header and records choose their addressing independently, so the conversion has to look at
  // each flag by itself. Going by the header flag alone would add a base twice in the mixed row
  // and leave the records relative in the last one.
  Case const cases[] = {
    { "all relative", false, { false, false, false } },
    { "all direct", true, { true, true, true } },
    { "mixed records", false, { true, false, true } },
    { "direct header, relative records", true, { false, false, false } },
  };

  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Test_image_plan s;
      s.header_direct = c.header_direct;
      s.mods = three_modules();
      for (size_t i = 0; i < s.mods.size(); ++i)
        s.mods[i].direct = c.direct[i];
      Built_image b = build(s);
      rec(b, 1)->attrs = 0x1234;   // not an address: stays as it is

      init(b);

      // ASSERT, because the checks below dereference both pointers.
      ASSERT_EQ(kx_addr(mod_header), b.header);
      ASSERT_EQ(kx_addr(module_infos), b.records);
      // Compared as a whole value: the relative flag has to be gone, not merely joined by the
      // direct one. In the records below, the kind bits have to survive beside the direct flag.
      EXPECT_EQ(mod_header->flags, Mod_header_flag_direct_addressing);
      EXPECT_EQ(mod_header->mbi_cmdline, b.mbi_cmdline);
      EXPECT_EQ(mod_header->mods, b.records);
      EXPECT_STREQ(kx_ptr<char>(static_cast<kx_umword_t>(mod_header->mbi_cmdline)), "primeload");
      EXPECT_EQ(mod_end_iter(), module_infos + 3);

      for (unsigned i = 0; i < 3; ++i)
        {
          Mod_info const *m = rec(b, i);
          auto const &p = b.mods[i];
          EXPECT_EQ(m->flags, s.mods[i].kind | Mod_info_flag_direct_addressing) << i;
          EXPECT_EQ(m->start, p.payload) << i;
          EXPECT_EQ(m->name, p.name) << i;
          EXPECT_EQ(m->cmdline, p.cmdline) << i;
          EXPECT_EQ(m->md5sum_compr, p.md5_compr) << i;
          EXPECT_EQ(m->md5sum_uncompr, p.md5_uncompr) << i;
          EXPECT_EQ(m->size, s.mods[i].payload.size()) << i;
        }
      EXPECT_EQ(rec(b, 1)->attrs, 0x1234u);
      EXPECT_EQ(modinfo_max_payload_addr, b.strings_end);
    }
}

TEST_F(Image_test, header_0x190_into_the_module_data_puts_the_first_payload_on_the_next_page)
{
  Test_image_plan s;
  s.header_offset = 0x190;
  s.mods = three_modules();
  Built_image b = build(s);
  kx_umword_t const h = b.header;
  ASSERT_EQ(h, b.module_data_start + 0x190);
  // Relative fields count from the structure that holds them: mods from the header, start from its
  // record. Record 0 is thus at h + 0x38 and its payload at h + 0x38 + 0xe38 = h + 0xe70. With h
  // at module_data_start + 0x190 that is module_data_start + 0x1000, the next page.
  ASSERT_EQ(hdr(b)->mods, 0x38u);
  ASSERT_EQ(rec(b, 0)->start, 0xe38u);

  init(b);

  EXPECT_EQ(kx_addr(module_infos), h + 0x38);
  EXPECT_EQ(module_infos[0].start, h + 0xe70);
  EXPECT_EQ(module_infos[0].start, b.module_data_start + 0x1000);
}

TEST_F(Image_test, max_payload_addr_is_one_past_the_last_digest_of_the_last_record)
{
  Built_image b = build();
  init(b);
  // An MD5 digest in hex is 32 characters; with its NUL the string takes 33 bytes.
  EXPECT_EQ(modinfo_max_payload_addr, b.mods[2].md5_uncompr + 33);

  // It only ever rises.
  char *low = kx_ptr<char>(Base + 0x100);
  strcpy(low, "below");
  max_payload_addr_str(low);
  EXPECT_EQ(modinfo_max_payload_addr, b.mods[2].md5_uncompr + 33);
  // Five characters and a NUL, so the mark moves to 6 bytes past the start of this string.
  char *high = kx_ptr<char>(b.end + 0x10);
  strcpy(high, "above");
  max_payload_addr_str(high);
  EXPECT_EQ(modinfo_max_payload_addr, b.end + 0x10 + 6);
}

TEST_F(Image_test, an_image_loaded_elsewhere_is_moved_to_where_it_runs)
{
  // The image is linked for Base but lies at Run, so link addresses in the image info have to rise
  // by Run - Base = 0x10000.
  constexpr kx_umword_t Run = Base + 0x10000;
  for (kx_uint64_t slot : { kx_uint64_t(Base + 0x40), kx_uint64_t(0) })
    {
      SCOPED_TRACE(slot);
      Test_image_plan s;
      s.image_start = Run;
      s.link_start = Base;
      s.mods = three_modules();
      Built_image b = build(s);
      // A filled slot moves with the image, from Base + 0x40 to Run + 0x40. A slot of 0 means it
      // is not in use and must stay 0 instead of becoming 0x10000.
      b.info.bin_addr_end_bin = slot;
      // Saved now because init_modules_infos() updates the info in place.
      kx_uint64_t const eob = b.info.end_of_binary;

      init_modules_infos(&b.info, Run, b.end);

      EXPECT_EQ(b.info.start_of_binary, Run);
      EXPECT_EQ(b.info.end_of_binary, eob + 0x10000);
      EXPECT_EQ(b.info.module_data_start, b.module_data_start);
      EXPECT_EQ(b.info.bin_addr_end_bin, slot ? slot + 0x10000 : 0);
      EXPECT_EQ(kx_addr(mod_header), b.header);
      EXPECT_EQ(module_infos[2].start, b.mods[2].payload);
      EXPECT_EQ(module_infos[2].name, b.mods[2].name);
    }
}

TEST_F(Image_test, a_second_run_changes_nothing)
{
  Test_image_plan s;
  s.mods = three_modules();
  // One record starts out direct, so the first run meets both kinds of record and the second run
  // finds only direct ones.
  s.mods[1].direct = true;
  Built_image b = build(s);
  init(b);

  // The range covers the header, the records and the strings, which is where addresses get
  // rewritten; payload bytes lie beyond strings_end. A second run that added a base again would
  // change the copy's counterpart in RAM.
  std::vector<kx_uint8_t> before(kx_ptr<kx_uint8_t>(b.header), kx_ptr<kx_uint8_t>(b.strings_end));
  Image_info const info = b.info;
  init(b);

  EXPECT_EQ(0, memcmp(before.data(), kx_ptr<kx_uint8_t>(b.header), before.size()));
  EXPECT_EQ(0, memcmp(&info, &b.info, sizeof(info)));
  EXPECT_EQ(kx_addr(mod_header), b.header);
  EXPECT_EQ(kx_addr(module_infos), b.records);
}

TEST_F(Image_test, an_image_the_tool_did_not_fill_stops_the_boot)
{
  struct Case { char const *field; void (*clear)(Image_info &); };
  // Each row clears a single field of an otherwise good image, so every one of the four has to be
  // checked for itself.
  Case const cases[] = {
    { "version", [](Image_info &i) { i.version = 0; } },
    { "end_of_binary", [](Image_info &i) { i.end_of_binary = 0; } },
    { "module_data_start", [](Image_info &i) { i.module_data_start = 0; } },
    { "module_header", [](Image_info &i) { i.module_header = 0; } },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.field);
      Built_image b = build();
      c.clear(b.info);
      EXPECT_PANIC(init(b), "primeload ELF file post-processing did not run");
      // Still relative: the check came before the header was converted.
      EXPECT_EQ(hdr(b)->flags, Mod_header_flag_relative_addressing);
    }
}

// The boot information record has 128 entries and one is kept for the
// device tree: an image of more modules is refused as its header is read,
// before anything is rewritten.
TEST_F(Image_test, more_than_127_modules_are_refused_when_the_header_is_read)
{
  // The number of records laid out and the number the header claims are separate, so that the last
  // row can claim 0x10000 while three exist. It must be refused on the count alone, without
  // walking records that are not there.
  struct Case { char const *what; unsigned built, claimed; bool refused; };
  Case const cases[] = {
    { "127 modules", 127, 127, false },
    { "128 modules", 128, 128, true },
    { "a count far beyond the records", 3, 0x10000, true },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      std::vector<Test_module> mods(c.built);
      // Payloads start on pages of their own, so one byte apiece still costs a page. 128 of them
      // take about 0x80000 bytes and fit the 0x100000 bytes of simulated RAM.
      for (unsigned i = 0; i < c.built; ++i)
        mods[i] = { i ? Mod_info_flag_mod_unspec : Mod_info_flag_mod_kernel,
                    "m" + std::to_string(i), "m" + std::to_string(i), payload_of(1) };
      Built_image b = build(mods);
      hdr(b)->num_mods = c.claimed;
      if (!c.refused)
        {
          output_of([&] { init(b); });
          EXPECT_EQ(mod_end_iter() - module_infos, 127);
          continue;
        }
      EXPECT_PANIC(init(b), "Bad module image: header field 'num_mods': "
                            + std::to_string(c.claimed) + " modules, the loader takes at "
                            "most 127 (its boot information record has 128 entries, one "
                            "is the device tree)\n");
      EXPECT_EQ(hdr(b)->flags, Mod_header_flag_relative_addressing);
    }
}

// The image trailer below the end address vouches for that address: an image
// cut short, or a trailer of another image, stops the boot naming the end.
TEST(Image_trailer, vouches_for_the_end_address)
{
  SimRam mem(Base, 0x10000);
  kx_uint64_t const End = Base + 0x8000;
  // Writes a 16-byte trailer at any address, including misplaced ones. The eight magic characters
  // fill their field with no NUL, hence memcpy and not a string copy.
  auto put = [&](kx_uint64_t at, char const *magic, kx_uint32_t start, kx_uint32_t size) {
    Image_trailer t;
    memcpy(t.magic, magic, sizeof(t.magic));
    t.start = start;
    t.size = size;
    memcpy(kx_ptr<void>(static_cast<kx_umword_t>(at)), &t, sizeof(t));
  };
  // Only the beginning of the message: rfind(text, 0) == 0 in the loop means "starts with".
  std::string const cut = "Image truncated: no image trailer below its end address 0x41008000;";

  // Start and size are checked separately, not just their sum: a trailer with start 0x41001000 and
  // size 0x7000 also ends at 0x41008000, yet is refused because its start is not Base. In the row
  // cut by 8 bytes the magic sits at End - 8, so the place where it is expected, End - 16, still
  // holds zeros.
  struct Case
  {
    char const *what;
    std::function<void()> lay;
    kx_uint64_t end;
    std::string panic;   ///< empty: accepted
  } const cases[] = {
    { "the tool's trailer", [&] { put(End - 16, "PLIMGEND", Base, 0x8000); }, End, "" },
    { "nothing there (cut short)", [] {}, End, cut },
    { "cut by 8 bytes: the first half of a trailer",
      [&] { put(End - 8, "PLIMGEND", Base, 0x8000); }, End, cut },
    { "another image's size", [&] { put(End - 16, "PLIMGEND", Base, 0x9000); }, End, cut },
    { "another link address", [&] { put(End - 16, "PLIMGEND", Base + 0x1000, 0x7000); }, End, cut },
    { "another magic", [&] { put(End - 16, "PLIMGENd", Base, 0x8000); }, End, cut },
    { "an end below the image", [] {}, Base + 8,
      "Image truncated: no image trailer below its end address 0x41000008;" },
    { "an end beyond 4 GiB", [] {}, 0x100000010ULL,
      "Image truncated: no image trailer below its end address 0x100000010;" },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      memset(mem.ptr(), 0, mem.size());
      c.lay();
      kx_uint64_t got = 0;
      // On success the result is the trailer's own address, 0x41007ff0 here, so the trailer does
      // not count as module data.
      auto r = catch_panic([&] { got = image_data_end(Base, c.end); });
      EXPECT_EQ(r.panicked, !c.panic.empty()) << r.output;
      if (c.panic.empty())
        EXPECT_EQ(got, End - 16);
      else
        EXPECT_EQ(r.output.rfind(c.panic, 0), 0u) << r.output;
    }

  // The end slot of an image the tool never processed: passed on, so that
  // the module image check says what is wrong.
  EXPECT_EQ(image_data_end(Base, 0), 0u);
}

TEST_F(Image_test, a_misaligned_header_or_record_array_fails_its_check)
{
  Test_image_plan s;
  s.mods = three_modules();
  s.header_offset = 4;
  Built_image b = build(s);
  EXPECT_PANIC(init(b), "Assertion `((unsigned long)mod_header & 7ul) == 0' failed.");

  // With the header aligned again only the record array is off by 4, so it is the second assertion
  // that is reached.
  s.header_offset = 0;
  s.records_gap = 4;
  b = build(s);
  EXPECT_PANIC(init(b), "Assertion `((unsigned long)module_infos & 7ul) == 0' failed.");
}

// Everything the loader reads at entry must lie inside the module data, and
// each payload must start on a page; the boot stops with the record and the
// field named, before anything is rewritten.
TEST_F(Image_test, module_data_outside_the_image_stops_the_boot_before_anything_changes)
{
  // Each row damages a good image, or the end address passed along with it, in one place. Several
  // expected texts begin in the middle of the message because the addresses in it are left out.
  struct Case
  {
    char const *what;
    std::function<void(Image_test &, Built_image &, kx_uint64_t &end)> spoil;
    std::string expected;
  };
  kx_uint64_t const Huge = 0xfffffffffffff000ULL;
  std::vector<Case> const cases = {
    { "header past the image end",
      [](Image_test &, Built_image &b, kx_uint64_t &) { b.info.module_header = b.end - Base; },
      "Bad module image: image info field 'module_header': header at 0x" },
    { "end slot never filled",
      [](Image_test &, Built_image &, kx_uint64_t &end) { end = 0; },
      "image info field 'module_header'" },
    { "header below the module data",
      [](Image_test &, Built_image &b, kx_uint64_t &) { b.info.module_data_start += 8; },
      "image info field 'module_header'" },
    { "record array past the image end",
      [](Image_test &t, Built_image &b, kx_uint64_t &) { t.hdr(b)->mods = b.end - 0x100 - b.header; },
      "Bad module image: header field 'num_mods': 3 records at 0x" },
    { "loader command line past the end",
      [](Image_test &t, Built_image &b, kx_uint64_t &) { t.hdr(b)->mbi_cmdline = b.end - b.header; },
      "Bad module image: header field 'mbi_cmdline': string at 0x" },
    { "name past the end",
      [](Image_test &t, Built_image &b, kx_uint64_t &) { t.rec(b, 1)->name = b.end - b.mods[1].record; },
      "Bad module image: record 1 field 'name': string at 0x" },
    { "command line inside the loader",
      [](Image_test &t, Built_image &b, kx_uint64_t &) { t.rec(b, 2)->cmdline = -0x100; },
      "record 2 field 'cmdline'" },
    { "digest at address 0 (direct record)",
      [](Image_test &t, Built_image &b, kx_uint64_t &) {
        // The direct flag applies to the whole record, so name and command line need absolute
        // addresses too; otherwise one of them would be reported before the digest. The payload
        // start stays relative, since the digest is refused first.
        Mod_info *m = t.rec(b, 0);
        m->flags |= Mod_info_flag_direct_addressing;
        m->name = b.mods[0].name;
        m->cmdline = b.mods[0].cmdline;
        m->md5sum_compr = 0;
      },
      "record 0 field 'md5sum_compr'" },
    { "digest without NUL before the end",
      [](Image_test &t, Built_image &b, kx_uint64_t &) {
        // Leaves the scan four bytes in which to find a NUL; it has to give up at the image end.
        t.rec(b, 2)->md5sum_uncompr = (b.end - 4) - b.mods[2].record;
      },
      "record 2 field 'md5sum_uncompr'" },
    { "payload past the end",
      [](Image_test &t, Built_image &b, kx_uint64_t &) { t.rec(b, 1)->start += 0x10000; },
      "Bad module image: record 1 ('pivot0') fields 'start'/'size': payload [0x" },
    { "payload one byte too long",
      [](Image_test &t, Built_image &b, kx_uint64_t &) { t.rec(b, 2)->size += 1; },
      "record 2 ('data.bin') fields 'start'/'size'" },
    { "payload wrapping around the address space",
      [Huge](Image_test &t, Built_image &b, kx_uint64_t &) {
        Mod_info *m = t.rec(b, 1);
        // Subtracting the record address makes the relative field resolve to Huge itself. Huge +
        // 0x2000 wraps to 0x1000, which lies below the image end, so comparing start + size with
        // the end would let this payload through.
        m->start = Huge - b.mods[1].record;
        m->size = 0x2000;
      },
      "record 1 ('pivot0') fields 'start'/'size'" },
    { "payload off its page",
      [](Image_test &t, Built_image &b, kx_uint64_t &) { t.rec(b, 0)->start += 8; },
      "Bad module image: record 0 ('corvax') field 'start': payload at 0x" },
  };

  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Built_image b = build();
      kx_uint64_t end = b.end;
      c.spoil(*this, b, end);
      EXPECT_PANIC(init(b, end), c.expected);
      EXPECT_EQ(hdr(b)->flags, Mod_header_flag_relative_addressing);
      EXPECT_EQ(rec(b, 2)->flags, Mod_info_flag_mod_unspec);
    }
}

// The last payload, without a single NUL, reaches the end of mapped memory:
// a scan that did not stop at the image end would fault.
TEST(Image_bounds, string_scan_stops_at_the_image_end)
{
  Test_image_plan s;
  s.mods = three_modules();
  s.mods[2].payload = payload_of(0x2000, 'x');
  // The image is built twice: once in ample RAM to learn its size, then in RAM of exactly that
  // size. The inner scope unmaps the first RAM before the second is mapped at the same address.
  kx_umword_t size;
  {
    SimRam room(Base, 0x100000);
    size = build_module_image(s).end - Base;
  }
  // The mapping can only stop exactly at the image end if that end is page-aligned, which is why
  // the last payload is 0x2000 bytes.
  ASSERT_EQ(size & 0xfff, 0u);
  SimRam mem(Base, size);

  Built_image b = build_module_image(s);
  // Points the command line of record 1 at the payload of record 2, which is 'x' up to the last
  // mapped byte.
  kx_ptr<Mod_info>(b.mods[1].record)->cmdline = b.mods[2].payload - b.mods[1].record;
  EXPECT_PANIC(init_modules_infos(&b.info, Base, b.end), "record 1 field 'cmdline'");
}

// ---- module access ----------------------------------------------------------

TEST_F(Image_test, base_mod_idx_finds_the_first_module_of_a_kind)
{
  std::vector<Test_module> mods;
  // By index the kinds are kernel, unspec, roottask, unspec, pivot0, roottask. Their order differs
  // from their numeric order, so an index cannot be mistaken for a kind.
  for (kx_uint64_t k : { 1, 0, 3, 0, 2, 3 })
    mods.push_back({ k, "m" + std::to_string(k), "m", payload_of(16) });
  Built_image b = build(mods);
  init(b);
  Boot_modules_image_mode bm;

  struct Case { int kind; int idx; };
  // Like 9, -7 has 001 in its low three bits, so comparing only the masked value would return the
  // kernel for it.
  Case const cases[] = {
    { Mod_info_flag_mod_kernel, 0 },
    { Mod_info_flag_mod_roottask, 2 },   // two carry it: the first
    { Mod_info_flag_mod_unspec, 1 },
    { Mod_info_flag_mod_pivot0, 4 },
    { 4, -1 },
    { 9, -1 },                           // not the kernel, though 9 & 7 = 1
    { -1, -1 },
    { -7, -1 },
  };
  for (auto const &c : cases)
    EXPECT_EQ(bm.base_mod_idx(c.kind), c.idx) << "kind " << c.kind;
}

TEST_F(Image_test, module_hands_out_the_payload_in_place_with_its_name)
{
  Built_image b = build();
  init(b);
  Boot_modules_image_mode bm;
  ASSERT_EQ(bm.num_modules(), 3u);

  auto mods = three_modules();
  for (unsigned i = 0; i < 3; ++i)
    {
      Boot_modules::Module m = bm.module(i);
      EXPECT_EQ(kx_addr(m.start), b.mods[i].payload) << i;
      EXPECT_EQ(size_t(m.end - m.start), mods[i].payload.size()) << i;
      // The module's cmdline is the record's name field: "data.bin" for the last one, not
      // "data.bin a b".
      EXPECT_EQ(kx_addr(m.cmdline), b.mods[i].name) << i;
      EXPECT_STREQ(m.cmdline, mods[i].name.c_str());
      EXPECT_EQ(0, memcmp(m.start, mods[i].payload.data(), mods[i].payload.size()));
    }

  // After a move the record's start is the new place.
  module_infos[1].start = 0x48000000;
  EXPECT_EQ(kx_addr(bm.module(1).start), 0x48000000u);
  EXPECT_EQ(kx_addr(bm.module(1).end), 0x48001000u);
}

TEST(Module_name, prints_the_last_56_characters_of_the_first_word)
{
  std::string const w56(56, 'a');
  std::string const w70 = std::string(14, 'x') + std::string(56, 'y');
  // The alternative text is for a null name only. An empty string, or one that starts with a
  // blank, has an empty first word and prints nothing.
  struct Case { bool null; std::string name; char const *alt; std::string out; };
  Case const cases[] = {
    { false, "primeload -modaddr 0x01100000", "[X]", "primeload" },
    { false, "corvax", "[X]", "corvax" },
    { false, w56, "[X]", w56 },
    { false, w56 + "b", "[X]", w56.substr(1) + "b" },
    { false, w70 + " arg", "[X]", std::string(56, 'y') },
    { true, "", "[KERNEL]", "[KERNEL]" },
    { false, " leading blank", "[X]", "" },
    { false, "", "[X]", "" },
  };
  for (auto const &c : cases)
    {
      char const *name = c.null ? nullptr : c.name.c_str();
      auto r = catch_panic([&] { print_module_name(name, c.alt); });
      EXPECT_FALSE(r.panicked);
      EXPECT_EQ(r.output, c.out) << (c.null ? "(null)" : c.name);
    }
}

// ---- reserve --------------------------------------------------------------

TEST_F(Image_test, reserve_records_the_module_info_area_and_each_payload)
{
  Built_image b = build();
  init(b);
  setup_region_lists(~0ULL);
  plat.shift = 0x1000000;   // to_phys is applied to the payloads
  Boot_modules_image_mode bm;

  auto r = catch_panic([&] { bm.reserve(); });
  ASSERT_FALSE(r.panicked) << r.output;

  // One region for the module info and one for each of the three payloads.
  ASSERT_EQ(regions.end() - regions.begin(), 4);
  Region const *info = regions.find(Region(b.header, b.header));
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->name(), ".modinfo");
  EXPECT_EQ(info->type(), Region::Boot);
  EXPECT_EQ(info->sub_type(), 0);
  EXPECT_EQ(info->begin(), b.header);
  // Up to and including the NUL of the highest string.
  EXPECT_EQ(info->end(), b.strings_end - 1);

  auto mods = three_modules();
  for (unsigned i = 0; i < 3; ++i)
    {
      // reserve() writes the physical address back into the record, so the record and the region
      // must agree on the shifted value.
      kx_uint64_t phys = b.mods[i].payload + plat.shift;
      EXPECT_EQ(module_infos[i].start, phys) << i;
      Region const *p = regions.find(Region(phys, phys));
      ASSERT_NE(p, nullptr) << i;
      // Compares pointers, not text: payload regions carry the very Mod_reg string. The sub-type
      // holds the module index, which links a region to its record.
      EXPECT_EQ(p->name(), Boot_modules::Mod_reg);
      EXPECT_EQ(p->type(), Region::Boot);
      EXPECT_EQ(p->sub_type(), int(i));
      EXPECT_EQ(p->begin(), phys);
      EXPECT_EQ(p->size(), mods[i].payload.size()) << "exact, not page-rounded";
    }
  EXPECT_STREQ(Boot_modules::Mod_reg, ".Module");
}

TEST_F(Image_test, reserve_stops_at_an_empty_module_or_an_overlap)
{
  auto mods = three_modules();
  // init() accepts an empty payload; it is reserve() that refuses it, because a region with an
  // inclusive end cannot describe zero bytes.
  mods[1].payload.clear();
  Built_image b = build(mods);
  init(b);
  setup_region_lists(~0ULL);
  Boot_modules_image_mode bm;
  EXPECT_PANIC(bm.reserve(), "Module 1 'pivot0' empty, modules must not have zero size.");

  b = build();
  init(b);
  setup_region_lists(~0ULL);
  // Payload 2 is 0x123 bytes long, so this region shares bytes 0x100 to 0x122 with it. Image and
  // region lists are made anew above because the first reserve() stopped part-way.
  regions.add(Region(b.mods[2].payload + 0x100, b.mods[2].payload + 0x1ff, ".other", Region::Boot));
  EXPECT_PANIC(bm.reserve(), "region overlap");
}

TEST(Image_info_record, starts_with_its_magic_and_nothing_else)
{
  // 31 characters and the NUL make 32 bytes.
  EXPECT_EQ(0, memcmp(image_info.magic, "<< Vexa Primeload Image Info >>", 32));
  // Apart from the magic the built-in record has to be all zero, the state in which
  // init_modules_infos() reports that post-processing did not run.
  Image_info zero {};
  memcpy(zero.magic, image_info.magic, sizeof(zero.magic));
  EXPECT_EQ(0, memcmp(&zero, &image_info, sizeof(zero)));
}

}
