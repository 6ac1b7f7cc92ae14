// The image tool primeload-mkimage, run as a program: the layout it writes,
// parsed back field by field; that the loader's discovery accepts it; the ELF
// output; --inspect; and every refusal.
//
// The tool is found next to this test's build folder (build/bin), or through
// PRIMELOAD_MKIMAGE.

#include <primeload/boot_modules.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <md5.h>

#include "elf_builder.h"
#include "panic_catcher.h"
#include "sim_ram.h"
#include "symbol_elf.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The addresses of the test loader's layout. Image offsets are these minus Base, so the end slot
// lies at 0x40 and image_info at 0x1100. The loader ends at 0x41002200, and the next page start,
// 0x41003000, is where the tool puts the module data.
constexpr uint32_t Base = 0x41000000;
constexpr uint32_t Slot_addr = 0x41000040;
constexpr uint32_t Data_addr = 0x41001000;
constexpr uint32_t Info_addr = 0x41001100;
constexpr uint32_t Loader_end = 0x41002200;
constexpr uint32_t Module_data = 0x41003000;

char const Fox[] = "The quick brown fox jumps over the lazy dog";
char const Fox_md5[] = "9e107d9d372bb6826bd81d3542a419d6";

// Goes through memcpy because o need not be aligned for a word. The value is read in the host's
// byte order, so the tests expect a little-endian host, like the images.
uint32_t get32(Bytes const &b, size_t o) { uint32_t v; memcpy(&v, b.data() + o, 4); return v; }
void put32(Bytes &b, size_t o, uint32_t v) { memcpy(b.data() + o, &v, 4); }
// Rounds up to a 4 KiB boundary and leaves a value already on one as it is: 0x41002200 becomes
// 0x41003000, and 0x41003000 stays.
uint64_t page_up(uint64_t v) { return (v + 0xfff) & ~0xfffULL; }

// Takes an address as linked, not a file offset, and copies the record out so that its alignment
// in the vector does not matter. There is no bounds check; addr must lie in the image together
// with the whole record.
template <typename T> T record_at(Bytes const &img, uint64_t addr)
{
  T v;
  memcpy(&v, img.data() + (addr - Base), sizeof(T));
  return v;
}

// Reads up to the first NUL, so addr must point into the image at text that is terminated there.
std::string string_at(Bytes const &img, uint64_t addr)
{ return std::string(reinterpret_cast<char const *>(img.data() + (addr - Base))); }

/// The module header of an image of the test loader, found as the loader
/// finds it.
uint64_t header_of(Bytes const &img)
{ return Base + record_at<Image_info>(img, Info_addr).module_header; }

// ---- the loader ELF of the tests -------------------------------------------

struct Loader_opts
{
  // Without the symbol the tool has to find image_info by its magic; with the magic missing as
  // well it must refuse the loader.
  bool image_info_symbol = true;
  bool image_info_magic = true;
  bool end_symbol = true;
  bool slot_symbol = true;
  // Controls the word at offset 0x24, by which the tool recognises the image header at _start.
  bool image_header = true;
  char const *board = "testboard";   ///< null: no .primeload_board section
  uint32_t module_address = 0;       ///< 0: no .primeload_module_address section
};

// The CPU start-up code of the test loader, with its wait loop.
constexpr uint32_t Cpu_bootup_start = 0x41000100;
// Inside the start-up code, at 0x40 from its start. The tool records these three addresses as
// offsets from Base: 0x100, 0x148 and 0x140.
constexpr uint32_t Cpu_wait_loop = 0x41000140;
constexpr uint32_t Cpu_bootup_end = 0x41000148;

/// A loader in the shape of the real one: the image header at _start, the
/// end slot at 0x40, image_info in the data, and zero-initialised data up to
/// _end.
struct Loader_segments { Bytes text, data; };

// Returns the file bytes of both segments on their own, so that the layout test can compute the
// build id over the same bytes as the tool does.
Loader_segments loader_segments(Loader_opts const &o)
{
  // The text fills just half of its page. The filler 0xab lets the tests tell loader bytes from
  // the zeros the tool puts into the gaps.
  Bytes text(0x800, 0xab);
  for (unsigned i = 0; i < 8; ++i)
    put32(text, 4 * i, 0xe320f000);
  put32(text, 0x20, 0xea000002);
  put32(text, 0x24, o.image_header ? 0x016f2818 : 0);
  put32(text, 0x28, Base);
  // The image's end address belongs here and in the slot at 0x40. Both are zero in the loader as
  // linked and are filled in by the tool.
  put32(text, 0x2c, 0);
  put32(text, 0x40, 0);
  put32(text, 0x44, 0);

  Bytes data(0x200, 0xcd);
  // Apart from the magic the record is zero, as in a loader that has not been through the tool;
  // --inspect reports such a record as not filled in.
  Image_info info {};
  if (o.image_info_magic)
    memcpy(info.magic, PRIMELOAD_IMAGE_INFO_MAGIC, sizeof(info.magic));
  memcpy(data.data() + (Info_addr - Data_addr), &info, sizeof(info));
  return { text, data };
}

Bytes test_loader(Loader_opts o = {})
{
  // The data segment has 0x200 file bytes but takes up 0x1200 bytes of memory. The 0x1000 bytes in
  // between exist just as a size, and the tool has to write them as zeros.
  auto [text, data] = loader_segments(o);
  Symbol_elf e;
  e.entry(Base)
   .segment(Base, text, text.size(), PF_R | PF_X)
   .segment(Data_addr, data, Loader_end - Data_addr, PF_R | PF_W)
   .symbol("_start", Base)
   .symbol("crt0_stack_low", Loader_end - 0x2000, false)
   .symbol("cpu_bootup_code_start", Cpu_bootup_start)
   .symbol("cpu_bootup_code_end", Cpu_bootup_end)
   .symbol("cpu_wait_loop", Cpu_wait_loop, false);
  // The + 1 takes the terminating NUL into the section along with the name.
  if (o.board)
    e.section(".primeload_board", Bytes(o.board, o.board + strlen(o.board) + 1));
  if (o.module_address)
    {
      // The section holds the address as a single 32-bit word.
      Bytes w(4);
      put32(w, 0, o.module_address);
      e.section(".primeload_module_address", w);
    }
  if (o.end_symbol)
    e.symbol("_end", Loader_end);
  if (o.slot_symbol)
    e.symbol("crt_end_bin", Slot_addr);
  if (o.image_info_symbol)
    e.symbol("image_info", Info_addr);
  return e.build();
}

/// A program: a valid ELF header and one segment; fill makes each unique.
Bytes arm_program(uint8_t fill, size_t size = 0x300, uint32_t at = 0x80000000)
{
  // The entry is the segment's first byte, so it lies inside the loaded segment as the tool
  // demands. The default address 0x80000000 is far from the loader at 0x41000000, so the program
  // does not get in the way of the modules' placement.
  return Symbol_elf().entry(at).segment(at, Bytes(size, fill), size).build();
}

// ---- running the tool ---------------------------------------------------------

std::string tool_path()
{
  // The environment variable wins, which allows a tool outside the build folder to be tested.
  if (char const *p = getenv("PRIMELOAD_MKIMAGE"))
    return p;
  // Goes from the running test binary to its folder's parent and from there to bin, so the result
  // does not depend on the directory the test was started in.
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin"
          / "primeload-mkimage").string();
}

// What one run left behind. The status is the exit code, or 128 plus the signal number where a
// signal ended the tool.
struct Tool_run
{
  int status = -1;
  std::string out, err;
  bool timed_out = false;   ///< killed after the deadline (a tool that hangs)
};

// A file that cannot be opened gives an empty string and no error, so a check against non-empty
// text also catches a missing file.
std::string slurp(fs::path const &p)
{
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

/// The tool started in cwd, its output going to files there; in_child
/// runs in the child just before the tool starts (limits, signals).
pid_t start_tool(std::vector<std::string> const &args, fs::path const &cwd,
                 std::function<void()> const &in_child = {})
{
  // Looked up on the first call and kept for later ones, so a change of the environment variable
  // after that has no effect.
  static std::string const tool = tool_path();
  // An EXPECT, because GoogleTest's ASSERT macros return without a value and this function has to
  // return a pid.
  EXPECT_TRUE(fs::exists(tool)) << "image tool not found at " << tool
                                << " (build primeload-mkimage or set PRIMELOAD_MKIMAGE)";
  fs::path const o = cwd / ".run.out", e = cwd / ".run.err";
  pid_t pid = fork();
  if (pid == 0)
    {
      // The child leaves through _exit on its error paths, so it does not run the test program's
      // exit handlers or write its buffered output a second time. 126 means the directory could
      // not be entered, 127 that the tool could not be started.
      if (chdir(cwd.c_str()) != 0)
        _exit(126);
      int fo = open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int fe = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fo, 1);
      dup2(fe, 2);
      // execv takes non-const pointers but does not change the strings, which is why the casts are
      // allowed. The strings belong to args and tool, so they are still there at the call.
      std::vector<char *> argv { const_cast<char *>(tool.c_str()) };
      for (auto const &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      // Runs after the output has been redirected, so a caller can still replace descriptor 1, as
      // the test with /dev/full does. Limits set here hold for the tool and not for the test
      // process.
      if (in_child)
        in_child();
      execv(tool.c_str(), argv.data());
      _exit(127);
    }
  return pid;
}

/// Waits for the tool; one that has not ended after 30 s is killed.
Tool_run finish_tool(pid_t pid, fs::path const &cwd)
{
  Tool_run r;
  int st = 0;
  // The steady clock is used because a change of the system time must not shorten or stretch the
  // deadline.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // With WNOHANG, waitpid returns 0 while the tool is running. This makes it possible to check the
  // deadline between polls, which a blocking wait would not.
  while (waitpid(pid, &st, WNOHANG) == 0)
    {
      if (std::chrono::steady_clock::now() > deadline)
        {
          r.timed_out = true;
          kill(pid, SIGKILL);
          // SIGKILL cannot be caught, so this blocking wait ends soon. It also reaps the child and
          // leaves its end status in st.
          waitpid(pid, &st, 0);
          break;
        }
      usleep(2000);
    }
  // A tool ended by SIGTERM (15), for example, gives 143.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  fs::path const o = cwd / ".run.out", e = cwd / ".run.err";
  r.out = slurp(o);
  r.err = slurp(e);
  // The two output files lie in the test's own folder. They are removed so that later listings and
  // snapshots of it show what the tool itself left there.
  fs::remove(o);
  fs::remove(e);
  return r;
}

// Starts the tool and waits for it. Tests that have to act while the tool is running call the two
// halves themselves.
Tool_run run_tool(std::vector<std::string> const &args, fs::path const &cwd)
{ return finish_tool(start_tool(args, cwd), cwd); }

// Gives every test a folder of its own, in which the tool also runs. The relative paths in the
// arguments, and thus in the expected messages, refer to it.
struct Mkimage_test : testing::Test
{
  fs::path dir;

  Mkimage_test()
  {
    std::string t = (fs::temp_directory_path() / "mkimage_test.XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so it needs the writable string t and
    // not a temporary constant.
    dir = mkdtemp(t.data());
  }
  ~Mkimage_test() override { fs::remove_all(dir); }

  // Creates missing folders on the way, so a name such as "sub/mods.list" works. An existing file
  // is overwritten. The stream is a temporary that closes at the end of its statement, so the file
  // is complete before the tool can read it.
  std::string file(std::string const &name, Bytes const &data)
  {
    fs::path p = dir / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<char const *>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
    return p.string();
  }
  // For text without a terminator: the file gets the characters of the string and no trailing NUL.
  std::string file(std::string const &name, std::string const &text)
  { return file(name, Bytes(text.begin(), text.end())); }

  Bytes read(std::string const &name)
  {
    std::string s = slurp(dir / name);
    return Bytes(s.begin(), s.end());
  }

  Tool_run run(std::vector<std::string> const &args) { return run_tool(args, dir); }

  /// The standard inputs: loader, three programs, two plain modules and a
  /// list file in a subfolder.
  void standard_inputs()
  {
    file("loader.elf", test_loader());
    file("corvax", arm_program(1));
    file("pivot0.elf", arm_program(2));
    // A size other than the default, so that a root task mixed up with another program also shows
    // in the sizes.
    file("roottask.elf", arm_program(3, 0x1234));
    file("fox.txt", std::string(Fox));
    // 0x1801 bytes end one byte past a multiple of 0x800, so the padding after this module has to
    // start at an odd address. The pattern rises by 7 per byte modulo 256, so a copy shifted by
    // one byte does not match.
    Bytes big(0x1801);
    for (size_t i = 0; i < big.size(); ++i)
      big[i] = static_cast<uint8_t>(i * 7 + 1);
    file("big.bin", big);
    // The list tries the forgiving side of the format: comments, one of them indented, an empty
    // line, blanks before the end and a CR LF line end. Its paths are relative to the list's own
    // folder, hence the "../". It also sets the loader's command line.
    file("sub/mods.list",
         "# the test system\n"
         "roottask ../roottask.elf -v\n"
         "\n"
         "   # indented comment\n"
         "module ../fox.txt  first  second  \r\n"
         "cmdline primeload -modaddr 0x41100000\n");
  }

  /// Modules in scrambled order: the image must still list kernel, pivot0,
  /// root task, then big.bin and fox.txt in the order given.
  std::vector<std::string> standard_args()
  {
    // Other tests replace args[3], the name after -o, so these first four entries must keep their
    // places. Options are given in both forms, with the value as the next argument and after '='.
    return { "--loader", "loader.elf", "-o", "out.img", "--module", "big.bin",
             "--list", "sub/mods.list", "--kernel", "corvax -serial_esc",
             "--pivot0=pivot0.elf" };
  }
};

// What one record should say; file names the input, relative to the test folder, whose bytes the
// payload must equal.
struct Expected_module
{
  uint64_t kind;
  std::string name, cmdline, file;
};

// The expected order is by role first and then as given: big.bin comes from --module, which stands
// before --list. A command line starts with the file's base name, so "../roottask.elf -v" becomes
// "roottask.elf -v", while the two blanks inside "first  second" are kept.
std::vector<Expected_module> const standard_modules = {
  { Mod_info_flag_mod_kernel, "corvax", "corvax -serial_esc", "corvax" },
  { Mod_info_flag_mod_pivot0, "pivot0.elf", "pivot0.elf", "pivot0.elf" },
  { Mod_info_flag_mod_roottask, "roottask.elf", "roottask.elf -v", "roottask.elf" },
  { Mod_info_flag_mod_unspec, "big.bin", "big.bin", "big.bin" },
  { Mod_info_flag_mod_unspec, "fox.txt", "fox.txt first  second", "fox.txt" },
};

// Checks the form alone, 32 lower-case hex digits, for digests whose value is not worked out
// beforehand.
bool is_md5_text(std::string const &s)
{
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ---- layout -------------------------------------------------------------------

TEST_F(Mkimage_test, layout_parsed_back_field_by_field)
{
  standard_inputs();
  Tool_run r = run(standard_args());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  Bytes const img = read("out.img");
  // The checks below index the image up to this offset without looking at its size, so a shorter
  // file has to end the test here.
  ASSERT_GT(img.size(), Module_data - Base);
  // The sum counts file sizes without padding: the three programs, 0x1801 bytes of big.bin and the
  // 43 characters of fox.txt.
  size_t const payload = read("corvax").size() + read("pivot0.elf").size()
                         + read("roottask.elf").size() + 0x1801 + strlen(Fox);
  EXPECT_EQ(r.out, "out.img: raw image of " + std::to_string(img.size()) + " bytes for board "
                   "testboard, 5 modules (kernel corvax, pivot0 pivot0.elf, roottask roottask.elf, "
                   "2 more; " + std::to_string(payload) + " payload bytes)\n");
  uint64_t const end = Base + img.size();
  EXPECT_EQ(end % 4, 0u);

  // The loader, flattened: text, data, zeroed bss, zeros up to the page.
  Bytes text(0x800, 0xab), data(0x200, 0xcd);
  EXPECT_EQ(get32(img, 0x00), 0xe320f000u);
  EXPECT_EQ(get32(img, 0x24), 0x016f2818u);
  EXPECT_EQ(get32(img, 0x28), Base);
  // The tool stores the image's end address twice: in the header as one word, and in the slot as
  // two words with the upper half first. The upper one is zero here because the end lies below 4
  // GiB.
  EXPECT_EQ(get32(img, 0x2c), end) << "image header end word";
  EXPECT_EQ(get32(img, 0x40), 0u) << "end slot, upper half";
  EXPECT_EQ(get32(img, 0x44), end) << "end slot, lower half";
  // Starts at 0x48, behind the words the tool fills in (0x2c and 0x40 to 0x47); the rest of the
  // text must be as linked.
  EXPECT_EQ(0, memcmp(img.data() + 0x48, text.data(), 0x800 - 0x48));
  // Compares just the first 0x100 bytes, because image_info, which the tool fills in, starts right
  // behind them.
  EXPECT_EQ(0, memcmp(img.data() + (Data_addr - Base), data.data(), 0x100));
  // Covers 0x41001200 to 0x41003000: first the loader's zero-initialised data up to 0x41002200,
  // then the padding to the page where the module data starts.
  EXPECT_TRUE(std::all_of(img.begin() + (Data_addr + 0x200 - Base), img.begin() + (Module_data - Base),
                          [](uint8_t b) { return b == 0; }));

  Image_info const ii = record_at<Image_info>(img, Info_addr);
  EXPECT_EQ(0, memcmp(ii.magic, PRIMELOAD_IMAGE_INFO_MAGIC, 32));
  EXPECT_EQ(ii.crc32, 0u);
  EXPECT_EQ(ii.version, 2u);
  EXPECT_EQ(ii.flags, 2u);
  // The record mixes two kinds of value: the binary's bounds, the module data start and the slot
  // are addresses, whereas attrs and module_header are offsets from Base. Thus attrs is 0x3000 for
  // a block at 0x41003000.
  EXPECT_EQ(ii.start_of_binary, Base);
  EXPECT_EQ(ii.end_of_binary, Loader_end);
  EXPECT_EQ(ii.module_data_start, Module_data);
  EXPECT_EQ(ii.bin_addr_end_bin, Slot_addr);
  EXPECT_EQ(ii.attrs, Module_data - Base);

  // The attribute block opens the module data, the header follows it.
  Image_attrs const a = record_at<Image_attrs>(img, Module_data);
  EXPECT_EQ(0, memcmp(a.magic, "ATTR", 4));
  // A multiple of 8 keeps the module header, which follows the block directly, aligned to 8 bytes.
  EXPECT_EQ(a.size % 8, 0u);
  EXPECT_EQ(ii.module_header, Module_data + a.size - Base);
  // The entries are NUL-terminated "key=value" texts one after the other. An empty string ends the
  // list, so the loop stops there and leaves out any padding behind it.
  std::vector<std::string> entries;
  for (uint64_t at = Module_data + sizeof(a); !string_at(img, at).empty();
       at += string_at(img, at).size() + 1)
    entries.push_back(string_at(img, at));
  // The build id: the loader's loadable bytes as linked.
  Loader_segments const ls = loader_segments({});
  // Works out the expected build id from 0x800 text and 0x200 data bytes, before the tool has
  // filled anything in and without the zero-initialised part. The id therefore depends on the
  // loader and not on the modules packed with it.
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, ls.text.data(), ls.text.size());
  MD5Update(&ctx, ls.data.data(), ls.data.size());
  char id[MD5_DIGEST_STRING_LENGTH];
  MD5End(&ctx, id);
  EXPECT_EQ(entries, (std::vector<std::string> { "board=testboard", std::string("build-id=") + id,
                                                 "cpu_bootup_code_start=0x100",
                                                 "cpu_bootup_code_end=0x148",
                                                 "cpu_wait_loop=0x140" }));
  EXPECT_STREQ(image_attr(img.data() + (Module_data - Base), a.size, "board"), "testboard");
  // A key has to match in full: "boar" is a prefix of "board" and must find nothing. A block size
  // of 7 is too short to hold an entry, and the lookup has to return null for it too.
  EXPECT_EQ(image_attr(img.data() + (Module_data - Base), a.size, "boar"), nullptr);
  EXPECT_EQ(image_attr(img.data() + (Module_data - Base), 7, "board"), nullptr);

  uint64_t const h = Base + ii.module_header;
  Mod_header const hdr = record_at<Mod_header>(img, h);
  EXPECT_EQ(0, memcmp(hdr.magic, "<< Vexa-primeload-modinfo-hdr >>", 32));
  // An ASSERT, since the loop below uses num_mods to index standard_modules and a larger count
  // would run past its end.
  ASSERT_EQ(hdr.num_mods, standard_modules.size());
  EXPECT_EQ(hdr.flags, Mod_header_flag_relative_addressing);
  // The records start 0x38 bytes from the header. This offset and mbi_cmdline count from the
  // header, while the offsets within a record count from that record.
  EXPECT_EQ(hdr.mods, 0x38u);

  // Strings: packed, in the order cmdline, then name, cmdline, two digests
  // per record, right after the records.
  uint64_t cursor = h + 0x38 + 5 * sizeof(Mod_info);
  // Returns the address of the string under the cursor and moves the cursor past its NUL. The
  // calls below must therefore come in the order in which the strings are stored; a gap or a
  // swapped pair makes the next comparison fail.
  auto next_string = [&](std::string const &what) {
    uint64_t a = cursor;
    cursor += string_at(img, a).size() + 1;
    SCOPED_TRACE(what);
    return a;
  };
  EXPECT_EQ(h + hdr.mbi_cmdline, next_string("cmdline"));
  EXPECT_EQ(string_at(img, h + hdr.mbi_cmdline), "primeload -modaddr 0x41100000");

  std::vector<uint64_t> payloads;
  for (unsigned i = 0; i < hdr.num_mods; ++i)
    {
      SCOPED_TRACE(standard_modules[i].name);
      // The base for this record's offsets. The same string or payload has a different offset seen
      // from another record, so each value must be added to its own rec.
      uint64_t const rec = h + 0x38 + i * sizeof(Mod_info);
      Mod_info const m = record_at<Mod_info>(img, rec);
      Expected_module const &x = standard_modules[i];
      EXPECT_EQ(0, memcmp(m.magic, "<< Vexa-primeload-modinfo-mod >>", 32));
      // Equality, not a bit test: no flag besides the kind may be set.
      EXPECT_EQ(m.flags, x.kind) << "kind, relative addressing";
      EXPECT_EQ(rec + m.name, next_string("name"));
      EXPECT_EQ(rec + m.cmdline, next_string("cmdline"));
      // Both digests have a string of their own, although they are equal for modules that are
      // stored uncompressed.
      EXPECT_EQ(rec + m.md5sum_compr, next_string("md5"));
      EXPECT_EQ(rec + m.md5sum_uncompr, next_string("md5"));
      EXPECT_EQ(string_at(img, rec + m.name), x.name);
      EXPECT_EQ(string_at(img, rec + m.cmdline), x.cmdline);
      std::string const md5 = string_at(img, rec + m.md5sum_compr);
      EXPECT_TRUE(is_md5_text(md5)) << md5;
      EXPECT_EQ(string_at(img, rec + m.md5sum_uncompr), md5);
      if (x.name == "fox.txt")
        {
          // A digest known beforehand shows that the tool hashes the file's bytes themselves; the
          // checks on the other modules look at form and agreement.
          EXPECT_EQ(md5, Fox_md5);
        }
      EXPECT_EQ(m.attrs, 0u);

      Bytes const content = read(x.file);
      EXPECT_EQ(m.size, content.size());
      EXPECT_EQ(m.size_uncompressed, m.size);
      uint64_t const start = rec + m.start;
      EXPECT_EQ(start % 0x1000, 0u);
      // Has to hold before the comparison below, which would otherwise read past the end of the
      // image.
      ASSERT_LE(start - Base + m.size, img.size());
      EXPECT_EQ(0, memcmp(img.data() + (start - Base), content.data(), content.size()));
      payloads.push_back(start);
    }

  // Payloads: the first on the page after the strings, each following one
  // on the page after its predecessor, zeros in between; the image ends
  // after the last one, padded to a word.
  auto zeros = [&](uint64_t from, uint64_t to) {
    // Takes addresses, with to not included. An empty range counts as zeros, which covers a
    // payload that ends exactly on a page boundary.
    return std::all_of(img.begin() + (from - Base), img.begin() + (to - Base),
                       [](uint8_t b) { return b == 0; });
  };
  // After the last next_string call, cursor stands just behind the last string, so this is the
  // first page start at or after the strings.
  EXPECT_EQ(payloads[0], page_up(cursor));
  EXPECT_TRUE(zeros(cursor, payloads[0]));
  for (unsigned i = 1; i < payloads.size(); ++i)
    {
      uint64_t prev_end = payloads[i - 1] + read(standard_modules[i - 1].file).size();
      EXPECT_EQ(payloads[i], page_up(prev_end)) << i;
      EXPECT_TRUE(zeros(prev_end, payloads[i])) << i;
    }
  // Then zeros up to 8 bytes, and the image trailer ends the image.
  uint64_t const last_end = payloads.back() + strlen(Fox);
  // fox.txt starts on a page and has 43 bytes, so it ends at 0x2b within the page. The trailer
  // starts at 0x30, after five zero bytes.
  uint64_t const trailer = (last_end + 7) & ~7ULL;
  EXPECT_EQ(end, trailer + sizeof(Image_trailer));
  EXPECT_TRUE(zeros(last_end, trailer));
  Image_trailer const t = record_at<Image_trailer>(img, trailer);
  EXPECT_EQ(0, memcmp(t.magic, "PLIMGEND", 8));
  EXPECT_EQ(t.start, Base);
  // Start and size let the trailer be checked against the end address stored in the header: both
  // must describe the same image.
  EXPECT_EQ(t.size, end - Base);
  // The same eight magic bytes once more as two 32-bit words, low word first, which ties the byte
  // string to the two constants.
  EXPECT_EQ(get32(img, trailer - Base), uint32_t(Image_trailer_magic_lo)) << "as the entry code reads it";
  EXPECT_EQ(get32(img, trailer - Base + 4), uint32_t(Image_trailer_magic_hi));
}

// What the tool writes, the loader's discovery takes: loaded at its link
// address, the image passes every check and yields the modules in order.
TEST_F(Mkimage_test, the_loader_accepts_the_image)
{
  standard_inputs();
  Tool_run r = run(standard_args());
  ASSERT_EQ(r.status, 0) << r.err;
  Bytes const img = read("out.img");

  // The RAM starts at the link address and its size is rounded up to whole pages, so the addresses
  // stored in the image are valid as they stand.
  SimRam ram(Base, static_cast<uint32_t>(page_up(img.size())));
  memcpy(ram.ptr(), img.data(), img.size());
  kx_uint32_t const *slot = kx_ptr<kx_uint32_t>(Slot_addr);
  // The slot holds the upper word first, so it cannot be read as one little-endian 64-bit value.
  kx_uint64_t const end = (kx_uint64_t(slot[0]) << 32) | slot[1];
  // A global that an earlier test may have raised; without the reset, the comparison at the end of
  // this test could fail for reasons of another test.
  modinfo_max_payload_addr = 0;

  auto res = catch_panic([&] {
    // The end from the slot goes through image_data_end first, the function that looks for the
    // image trailer, so the trailer is tried here as well as the records.
    init_modules_infos(kx_ptr<Image_info>(Info_addr), Base, image_data_end(Base, end));
  });
  ASSERT_FALSE(res.panicked) << res.output;

  Boot_modules_image_mode bm;
  ASSERT_EQ(bm.num_modules(), 5u);
  EXPECT_EQ(bm.base_mod_idx(Mod_info_flag_mod_kernel), 0);
  EXPECT_EQ(bm.base_mod_idx(Mod_info_flag_mod_pivot0), 1);
  EXPECT_EQ(bm.base_mod_idx(Mod_info_flag_mod_roottask), 2);
  EXPECT_EQ(bm.base_mod_idx(Mod_info_flag_mod_unspec), 3);
  // After init_modules_infos the field can be used as an address; in the file it is an offset from
  // the module header.
  EXPECT_STREQ(kx_ptr<char>(static_cast<kx_umword_t>(mod_header->mbi_cmdline)),
               "primeload -modaddr 0x41100000");
  for (unsigned i = 0; i < 5; ++i)
    {
      Boot_modules::Module m = bm.module(i);
      Bytes const content = read(standard_modules[i].file);
      // What module() gives as cmdline is the record's name without arguments: "corvax" and not
      // "corvax -serial_esc".
      EXPECT_STREQ(m.cmdline, standard_modules[i].name.c_str());
      ASSERT_EQ(size_t(m.end - m.start), content.size());
      EXPECT_EQ(0, memcmp(m.start, content.data(), content.size()));
    }
  // The recorded address must not go past the start of the kernel's payload, which is the first
  // one in the image.
  EXPECT_LE(modinfo_max_payload_addr, kx_addr(bm.module(0).start));
}

TEST_F(Mkimage_test, elf_output_has_one_segment_over_the_raw_image)
{
  standard_inputs();
  auto args = standard_args();
  args.insert(args.end(), { "--elf", "out.elf" });
  Tool_run r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;

  Bytes const raw = read("out.img");
  Bytes const elf = read("out.elf");
  // The two headers are copied out of the file below, so it has to be large enough for both.
  ASSERT_GE(elf.size(), sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr));
  Elf32_Ehdr eh;
  memcpy(&eh, elf.data(), sizeof(eh));
  EXPECT_EQ(0, memcmp(eh.e_ident, ELFMAG, SELFMAG));
  EXPECT_EQ(eh.e_ident[EI_CLASS], ELFCLASS32);
  EXPECT_EQ(eh.e_ident[EI_DATA], ELFDATA2LSB);
  EXPECT_EQ(eh.e_type, ET_EXEC);
  EXPECT_EQ(eh.e_machine, EM_ARM);
  EXPECT_EQ(eh.e_entry, Base);
  EXPECT_EQ(eh.e_flags, uint32_t(EF_ARM_EABI_VER5 | 0x400)) << "the loader's flags";
  // One program header is copied and checked below, so the file has to have exactly one, of the
  // size of the structure used here.
  ASSERT_EQ(eh.e_phnum, 1);
  ASSERT_EQ(eh.e_phentsize, sizeof(Elf32_Phdr));

  Elf32_Phdr ph;
  memcpy(&ph, elf.data() + eh.e_phoff, sizeof(ph));
  EXPECT_EQ(ph.p_type, uint32_t(PT_LOAD));
  EXPECT_EQ(ph.p_vaddr, Base);
  EXPECT_EQ(ph.p_paddr, Base);
  // File size and memory size are equal because the raw image already contains the loader's
  // zero-initialised data as zero bytes.
  EXPECT_EQ(ph.p_filesz, raw.size());
  EXPECT_EQ(ph.p_memsz, raw.size());
  // ELF asks that the offset and the address of a loadable segment agree modulo its alignment, so
  // that the file can be mapped page by page.
  EXPECT_EQ(ph.p_offset % ph.p_align, ph.p_vaddr % ph.p_align);
  ASSERT_LE(ph.p_offset + raw.size(), elf.size());
  EXPECT_EQ(0, memcmp(elf.data() + ph.p_offset, raw.data(), raw.size()));
}

TEST_F(Mkimage_test, image_info_is_found_by_its_magic_without_the_symbol)
{
  standard_inputs();
  Loader_opts o;
  // The magic stays in place, so the record can still be found. The checks below read it at its
  // known address, to show that the tool filled in the right one.
  o.image_info_symbol = false;
  file("loader.elf", test_loader(o));
  Tool_run r = run(standard_args());
  ASSERT_EQ(r.status, 0) << r.err;
  Image_info const ii = record_at<Image_info>(read("out.img"), Info_addr);
  EXPECT_EQ(ii.version, 2u);
  EXPECT_EQ(ii.attrs, Module_data - Base);
}

TEST_F(Mkimage_test, the_default_command_line_and_the_warnings_for_missing_programs)
{
  file("loader.elf", test_loader());
  file("corvax", arm_program(1));
  Tool_run r = run({ "--loader", "loader.elf", "-o", "out.img", "--kernel", "corvax" });
  ASSERT_EQ(r.status, 0) << r.err;
  // Missing pivot0 and root task programs give warnings and status 0; a missing kernel, in the
  // test of refusals, is an error.
  EXPECT_EQ(r.err,
            "WARNING: No pivot0 module specified -- setup might not boot!\n"
            "WARNING: No roottask module specified -- setup might not boot!\n");
  Bytes const img = read("out.img");
  Mod_header const hdr = record_at<Mod_header>(img, header_of(img));
  EXPECT_EQ(hdr.num_mods, 1u);
  EXPECT_EQ(string_at(img, header_of(img) + hdr.mbi_cmdline), "primeload");

  file("pivot0.elf", arm_program(2));
  // An empty --cmdline is a value of its own: the image then holds an empty string and not the
  // default "primeload".
  r = run({ "--loader", "loader.elf", "-o", "out.img", "--kernel", "corvax",
            "--pivot0", "pivot0.elf", "--cmdline", "" });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "WARNING: No roottask module specified -- setup might not boot!\n");
  Bytes const img2 = read("out.img");
  EXPECT_EQ(string_at(img2, header_of(img2) + record_at<Mod_header>(img2, header_of(img2)).mbi_cmdline), "");
}

// Payloads large enough for the zeros in front of them go where the
// loader's module moves put them (its module address, above what it holds
// there), so that the moves copy nothing; others follow on the next page.
TEST_F(Mkimage_test, large_payloads_are_placed_at_the_module_address)
{
  // The packed place for the first payload is 0x41004000, the page after the module data that
  // starts at 0x41003000. Reaching 0x41010000 from there costs 0xc000 bytes of zeros.
  constexpr uint32_t Mod_addr = 0x41010000;   // 48 KiB above the packed place
  Loader_opts o;
  o.module_address = Mod_addr;
  file("loader.elf", test_loader(o));
  file("corvax", arm_program(1));
  // This program occupies 0x41012000 to 0x41012300 once it is loaded. Payloads must keep clear of
  // that range, so they start at 0x41013000, which is Mod_addr + 0x3000.
  file("in-the-way", arm_program(1, 0x300, Mod_addr + 0x2000));
  // Four times the gap is 0x30000 bytes. big.bin has 0x40000 and is worth the zeros; small.bin
  // with 0x2e000 stays below that even with the small kernel added, so those payloads remain
  // packed.
  file("big.bin", Bytes(0x40000, 7));      // 4 x 48 KiB and more
  file("small.bin", Bytes(0x2e000, 7));    // less

  // first is the address where the kernel's payload, the first in the image, has to start.
  struct Case { char const *what; std::vector<std::string> args; uint64_t first; };
  // In the third case the loader's command line overrides the address from the section. 0x2000000
  // lies below the image, so no amount of zeros could reach it and the payloads are packed.
  Case const cases[] = {
    { "large payloads", { "--kernel", "corvax", "--module", "big.bin" }, Mod_addr },
    { "small payloads", { "--kernel", "corvax", "--module", "small.bin" }, 0x41004000 },
    { "another module address", { "--kernel", "corvax", "--module", "big.bin",
                                   "--cmdline", "primeload -modaddr 0x2000000" }, 0x41004000 },
    { "a program there", { "--kernel", "in-the-way", "--module", "big.bin" }, Mod_addr + 0x3000 },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      std::vector<std::string> args = { "--loader", "loader.elf", "-o", "out.img" };
      args.insert(args.end(), c.args.begin(), c.args.end());
      Tool_run r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      Bytes const img = read("out.img");
      uint64_t const rec = header_of(img) + 0x38;
      // The second record follows the first directly, and its start counts from its own address,
      // hence the extra sizeof(Mod_info) in the check below.
      Mod_info const k = record_at<Mod_info>(img, rec), m = record_at<Mod_info>(img, rec + sizeof(Mod_info));
      EXPECT_EQ(rec + k.start, c.first);
      EXPECT_EQ(rec + sizeof(Mod_info) + m.start, page_up(c.first + k.size)) << "packed behind it";
      // --inspect must accept the image with the larger gap in front of the payloads too.
      EXPECT_EQ(run({ "--inspect", "out.img" }).status, 0);
    }
}

// ---- inspect --------------------------------------------------------------------

TEST_F(Mkimage_test, inspect_lists_the_modules_of_raw_and_elf_images)
{
  standard_inputs();
  auto args = standard_args();
  args.insert(args.end(), { "--elf", "out.elf" });
  ASSERT_EQ(run(args).status, 0);

  Tool_run raw = run({ "--inspect", "out.img" });
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.err, "");
  Tool_run elf = run({ "--inspect", "out.elf" });
  ASSERT_EQ(elf.status, 0) << elf.err;

  Bytes const img = read("out.img");
  for (unsigned i = 0; i < standard_modules.size(); ++i)
    {
      Mod_info const m = record_at<Mod_info>(img, header_of(img) + 0x38 + i * sizeof(Mod_info));
      uint64_t rec = header_of(img) + 0x38 + i * sizeof(Mod_info);
      // Builds the listing line exactly as expected, with column widths. The payload is given as
      // an address, rec + m.start, and not as the offset stored in the record.
      char line[256];
      std::string const kinds[] = { "kernel", "pivot0", "roottask", "module", "module" };
      snprintf(line, sizeof(line), "  %3u %-8s 0x%08llx  0x%08x  %s \"%s\" \"%s\"\n", i,
               kinds[i].c_str(), (unsigned long long)(rec + m.start), m.size,
               string_at(img, rec + m.md5sum_compr).c_str(), standard_modules[i].name.c_str(),
               standard_modules[i].cmdline.c_str());
      // The same line must appear for both files, so the ELF form has to be unpacked to the same
      // image, with the same addresses.
      EXPECT_NE(raw.out.find(line), std::string::npos) << line << "in:\n" << raw.out;
      EXPECT_NE(elf.out.find(line), std::string::npos) << line << "in:\n" << elf.out;
    }
  EXPECT_NE(raw.out.find("cmdline      \"primeload -modaddr 0x41100000\""), std::string::npos)
    << raw.out;
  // What the attribute block records, in the lines scripts read.
  for (Tool_run const *r : { &raw, &elf })
    {
      EXPECT_NE(r->out.find("\nboard: testboard\n"), std::string::npos) << r->out;
      // The text searched for is 11 characters long including the line end, so the digest starts
      // at id + 11.
      size_t id = r->out.find("\nbuild id: ");
      ASSERT_NE(id, std::string::npos) << r->out;
      EXPECT_TRUE(is_md5_text(r->out.substr(id + 11, 32))) << r->out;
      EXPECT_NE(r->out.find("  entry code   CPU start-up code 0x100-0x148, wait loop at 0x140"),
                std::string::npos) << r->out;
    }
}

TEST_F(Mkimage_test, inspect_reports_a_damaged_image)
{
  standard_inputs();
  ASSERT_EQ(run(standard_args()).status, 0);
  // The intact image; each case damages a copy, so the damages do not add up.
  Bytes img = read("out.img");

  // The magics summary: what --inspect found at the three kinds of magic.
  char const ok[] = "  magics       image_info, module header and 5 records as expected\n";
  size_t const hdr_at = header_of(img) - Base, rec2_at = hdr_at + 0x38 + 2 * sizeof(Mod_info);
  // expected is looked for in the error output and magics in the listing: --inspect prints its
  // listing even for an image it rejects.
  struct Case { char const *what; std::function<void(Bytes &)> damage; char const *expected, *magics; };
  // The first case hits the text of fox.txt and not its padding. The text covers offsets 0 to 0x2a
  // of its page and the trailer starts at 0x30, so 8 bytes before that is offset 0x28. The cut
  // image keeps its old end address, below which no trailer is found any more.
  Case const cases[] = {
    { "payload byte", [](Bytes &b) { b[b.size() - sizeof(Image_trailer) - 8] ^= 1; },
      "record 4: payload digest", ok },
    { "cut by 8 bytes", [](Bytes &b) { b.resize(b.size() - 8); },
      "bad.img: the loader stops at entry: Image truncated: no image trailer below its end "
      "address 0x", ok },
    { "trailer of another size",
      [](Bytes &b) { put32(b, b.size() - 4, get32(b, b.size() - 4) - 0x1000); },
      "bad.img: the loader stops at entry: Image truncated: no image trailer below its end "
      "address 0x", ok },
    { "payload off its page",
      [](Bytes &b) {
        // Adding 4 to the start of record 1 keeps it inside the image but takes it off its page
        // boundary, so the alignment rule is what fails.
        size_t rec = header_of(b) - Base + 0x38 + 1 * sizeof(Mod_info);
        put32(b, rec + offsetof(Mod_info, start), get32(b, rec + offsetof(Mod_info, start)) + 4);
      },
      "bad.img: the loader stops at entry: Bad module image: record 1 ('pivot0.elf') field "
      "'start': payload at 0x", ok },
    { "command line inside a payload",
      [&](Bytes &b) {
        // The last payload, fox.txt, holds a NUL-terminated text.
        size_t rec = hdr_at + 0x38 + 4 * sizeof(Mod_info);
        // The payload's address from record 4, turned below into an offset from the module header,
        // which is what mbi_cmdline counts from. The text is still terminated, because zeros
        // follow fox.txt, so just its place is wrong.
        uint64_t fox = header_of(b) + 0x38 + 4 * sizeof(Mod_info)
                       + get32(b, rec + offsetof(Mod_info, start));
        put32(b, hdr_at + offsetof(Mod_header, mbi_cmdline), uint32_t(fox - header_of(b)));
      },
      "bad.img: the loader stops recording the module data: new region .Module [0x", ok },
    { "kernel record without its kind",
      [&](Bytes &b) { b[hdr_at + 0x38 + offsetof(Mod_info, flags)] &= ~7; },
      "bad.img: the loader stops: No kernel module available", ok },
    { "end slot", [](Bytes &b) { put32(b, Slot_addr - Base + 4, 0); },
      "image end slot holds 0x0", ok },
    { "header end word", [](Bytes &b) { put32(b, 0x2c, 0x41000000); },
      "image header end word 0x41000000", ok },
    { "module header magic", [&](Bytes &b) { b[hdr_at + 30] = 0x1b; },
      "module header: magic \"<< Vexa-primeload-modinfo-hdr \\x1b>\" where "
      "\"<< Vexa-primeload-modinfo-hdr >>\" belongs",
      "  magics       wrong in module header\n" },
    { "record magic", [&](Bytes &b) { memset(b.data() + rec2_at, 0, 32); },
      "record 2: magic \"\\x00\\x00", "  magics       wrong in record 2\n" },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Bytes b = img;
      c.damage(b);
      file("bad.img", b);
      Tool_run r = run({ "--inspect", "bad.img" });
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
      EXPECT_NE(r.out.find(c.magics), std::string::npos) << r.out;
    }
  {
    // The overlap named as the loader's report names it.
    Bytes b = img;
    // Index 4 is the case with the command line inside a payload; this number has to follow if the
    // table changes its order.
    cases[4].damage(b);
    file("bad.img", b);
    Tool_run r = run({ "--inspect", "bad.img" });
    EXPECT_NE(r.err.find("(record 0) overlaps with .modinfo [0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("]: region overlap\n"), std::string::npos) << r.err;
  }

  // Records in another order than the tool writes: pivot0's first. The
  // loader boots it, as the kernel; --inspect warns.
  {
    Bytes b = img;
    // One byte is enough: the kinds fit into the low byte, which comes first in the field, and no
    // other flags are set in these records.
    b[hdr_at + 0x38 + offsetof(Mod_info, flags)] = Mod_info_flag_mod_pivot0;
    b[hdr_at + 0x38 + sizeof(Mod_info) + offsetof(Mod_info, flags)] = Mod_info_flag_mod_kernel;
    file("swapped.img", b);
    Tool_run r = run({ "--inspect", "swapped.img" });
    // The changed order is reported but does not make the image invalid, so the status stays 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "swapped.img: warning: the first program record, record 0, is the pivot0, not "
                     "the kernel: the loader lists it first in the boot information record, where "
                     "the kernel belongs (and the kernel's command line is the first entry's)\n");
  }

  // An ELF image with a symbol table names image_info by its symbol, so its
  // magic can be wrong too.
  Bytes b = img;
  // Turns "<< V" into "<< X". A raw image could not show this error, since without a symbol the
  // magic is the way to find the record.
  b[Info_addr - Base + 3] = 'X';
  file("bad.elf", Symbol_elf().entry(Base).segment(Base, b, b.size()).symbol("image_info", Info_addr).build());
  Tool_run e = run({ "--inspect", "bad.elf" });
  EXPECT_EQ(e.status, 1);
  EXPECT_NE(e.err.find("bad.elf: image_info: magic \"<< X"), std::string::npos) << e.err;
  EXPECT_NE(e.out.find("  magics       wrong in image_info\n"), std::string::npos) << e.out;

  // The bare loader has an image_info with its magic but no contents, which needs a message other
  // than that for a file with no record at all.
  Tool_run r = run({ "--inspect", "loader.elf" });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("loader.elf: image_info is not filled in"), std::string::npos) << r.err;
}

// ---- refusals ---------------------------------------------------------------------

TEST_F(Mkimage_test, refusals_name_the_file_and_the_reason_and_leave_no_output)
{
  standard_inputs();
  file("empty.bin", std::string());
  file("notes.txt", std::string("plain text"));
  // Each unsuitable program is a valid one with a single header field changed, so the refusal has
  // to come from that field.
  Bytes elf64 = arm_program(4);
  elf64[EI_CLASS] = ELFCLASS64;
  file("k64.elf", elf64);
  Bytes be = arm_program(5);
  be[EI_DATA] = ELFDATA2MSB;
  file("be.elf", be);
  Bytes x86 = arm_program(6);
  // The low byte of the two-byte e_machine field. Its high byte is already zero for ARM (40), so
  // writing 3 here gives the value for x86.
  x86[18] = EM_386;   // e_machine
  file("x86.elf", x86);
  // Both ways to find the record are taken away; with the magic left in place the tool would
  // accept the loader.
  Loader_opts no_info; no_info.image_info_symbol = false; no_info.image_info_magic = false;
  file("noinfo.elf", test_loader(no_info));
  Loader_opts no_end; no_end.end_symbol = false;
  file("noend.elf", test_loader(no_end));
  Loader_opts no_slot; no_slot.slot_symbol = false;
  file("noslot.elf", test_loader(no_slot));
  Loader_opts no_hdr; no_hdr.image_header = false;
  file("nohdr.elf", test_loader(no_hdr));
  Loader_opts no_board; no_board.board = nullptr;
  file("noboard.elf", test_loader(no_board));
  Loader_opts bad_board; bad_board.board = "virt\n";
  file("badboard.elf", test_loader(bad_board));
  file("bad.list", "kernel corvax\n# fine so far\nkernal pivot0.elf\n");
  file("nopath.list", "module\n");
  file("cmd.list", "cmdline one\n");
  file("sub/quote.list", "module ../fox.txt\nmodule \"../fox.txt\n");
  fs::create_directories(dir / "adir");
  std::string many;
  // 127 modules from the list and the kernel make 128, one more than the loader takes.
  for (int i = 0; i < 127; ++i)
    many += "module fox.txt\n";
  file("many.list", many);

  std::vector<std::string> const base = { "--loader", "loader.elf", "-o", "out.img",
                                          "--kernel", "corvax" };
  // Appends more to b, or to the usual arguments where b is empty. Cases that need another loader
  // or kernel pass the whole list as b and an empty more.
  auto with = [&](std::vector<std::string> more, std::vector<std::string> b = {}) {
    std::vector<std::string> a = b.empty() ? base : b;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  std::vector<std::string> const no_kernel = { "--loader", "loader.elf", "-o", "out.img" };

  // Status 2 stands for a command line that is wrong in itself, status 1 for one that fails on
  // what its files or modules are. An unclosed quote therefore gives 2 in an option but 1 in a
  // list file.
  struct Case { char const *what; std::vector<std::string> args; int status; std::string expected; };
  std::vector<Case> const cases = {
    { "missing module", with({ "--module", "gone.bin" }), 1,
      "gone.bin: cannot open: No such file or directory" },
    { "module is a folder", with({ "--module", "adir" }), 1, "adir: is a directory" },
    { "empty module", with({ "--module", "empty.bin" }), 1,
      "empty.bin: empty module" },
    { "no kernel", with({ "--pivot0", "pivot0.elf" }, no_kernel), 1, "no kernel module" },
    { "second kernel", with({ "--kernel", "pivot0.elf" }), 1,
      "pivot0.elf: a second kernel module (the kernel is already corvax)" },
    { "second pivot0", with({ "--pivot0", "pivot0.elf", "--pivot0", "roottask.elf" }), 1,
      "roottask.elf: a second pivot0 module" },
    { "second roottask, one from a list", with({ "--list", "sub/mods.list", "--roottask", "roottask.elf" }), 1,
      "roottask.elf: a second roottask module" },
    { "kernel not ELF", with({}, { "--loader", "loader.elf", "-o", "out.img", "--kernel", "notes.txt" }), 1,
      "notes.txt: not an ELF file (no ELF magic 7f 45 4c 46 at its start)" },
    { "pivot0 64-bit", with({ "--pivot0", "k64.elf" }), 1,
      "k64.elf: ELF class (EI_CLASS) is 2 (64-bit), not 1 (32-bit)" },
    { "roottask big-endian", with({ "--roottask", "be.elf" }), 1,
      "be.elf: ELF byte order (EI_DATA) is 2 (big-endian), not 1 (little-endian)" },
    { "kernel for x86", with({}, { "--loader", "loader.elf", "-o", "out.img", "--kernel", "x86.elf" }), 1,
      "x86.elf: ELF machine (e_machine) is 3, not 40 (ARM)" },
    { "loader without image_info", with({}, { "--loader", "noinfo.elf", "-o", "out.img", "--kernel", "corvax" }), 1,
      "noinfo.elf: loader ELF without image_info" },
    { "loader without _end", with({}, { "--loader", "noend.elf", "-o", "out.img", "--kernel", "corvax" }), 1,
      "noend.elf: loader ELF has no symbol '_end'" },
    { "loader without end slot", with({}, { "--loader", "noslot.elf", "-o", "out.img", "--kernel", "corvax" }), 1,
      "noslot.elf: loader ELF has no symbol 'crt_end_bin'" },
    { "loader without image header", with({}, { "--loader", "nohdr.elf", "-o", "out.img", "--kernel", "corvax" }), 1,
      "nohdr.elf: no image header at _start" },
    { "loader naming no board", with({}, { "--loader", "noboard.elf", "-o", "out.img", "--kernel", "corvax" }), 1,
      "noboard.elf: loader ELF names no board (no section .primeload_board)" },
    { "loader naming a board with a line end", with({}, { "--loader", "badboard.elf", "-o", "out.img", "--kernel", "corvax" }), 1,
      "badboard.elf: section .primeload_board holds no board name" },
    { "loader not ELF", with({}, { "--loader", "notes.txt", "-o", "out.img", "--kernel", "corvax" }), 1,
      "notes.txt: not an ELF file" },
    { "loader missing", with({}, { "--loader", "nope.elf", "-o", "out.img", "--kernel", "corvax" }), 1,
      "nope.elf: cannot open" },
    { "too many modules", with({ "--list", "many.list" }), 1,
      "too many modules: 128 (the loader takes at most 127" },
    { "unknown list keyword", with({ "--list", "bad.list" }, no_kernel), 1,
      "bad.list:3: unknown keyword 'kernal'" },
    { "list entry without path", with({ "--list", "nopath.list" }), 1,
      "nopath.list:1: 'module' needs a path" },
    { "missing list", with({ "--list", "none.list" }), 1, "none.list: cannot open" },
    { "second command line", with({ "--cmdline", "a", "--list", "cmd.list" }), 1,
      "cmd.list:1: a second loader command line" },
    { "unknown option", with({ "--frob" }), 2, "unknown option --frob (see --help)" },
    { "option without value", with({ "--module" }), 2, "option --module needs a value" },
    { "empty spec", with({ "--pivot0", "  " }), 2, "--pivot0: empty pivot0 specification" },
    { "stray argument", with({ "corvax" }), 2, "unexpected argument 'corvax'" },
    { "no output", { "--loader", "loader.elf", "--kernel", "corvax" }, 2, "no output file given (-o)" },
    { "no loader", { "-o", "out.img", "--kernel", "corvax" }, 2, "no loader given (--loader)" },
    { "output twice", with({ "-o", "other.img" }), 2, "option -o given twice" },
    { "same file twice", with({ "--elf", "out.img" }), 2, "-o and --elf name the same file" },
    { "inspect with build options", { "--inspect", "x.img", "--kernel", "corvax" }, 2,
      "--inspect does not combine" },
    { "inspect of a folder", { "--inspect", "adir" }, 1, "adir: is a directory" },
    { "inspect of a file that is no image", { "--inspect", "fox.txt" }, 1,
      "fox.txt: not a primeload image (no image information record)" },
    { "command line twice", with({ "--cmdline", "a", "--cmdline", "b" }), 2,
      "a second loader command line (--cmdline)" },
    { "quoted path not closed", with({ "--module", "\"fox.txt -v" }), 2,
      "--module: module specification '\"fox.txt -v': the quoted path has no closing '\"'" },
    { "quoted path run into its arguments", with({ "--module", "\"fox\".txt" }), 2,
      "a blank must follow the quoted path" },
    { "empty quoted path", with({ "--pivot0", "\"\" -v" }), 2, "empty quoted path" },
    { "quote inside an unquoted path", with({ "--module", "my\"file.bin -v" }), 2,
      "--module: module specification 'my\"file.bin -v': a path cannot hold '\"'" },
    { "quoted path not closed in a list", with({ "--list", "sub/quote.list" }), 1,
      "sub/quote.list:2: module specification '\"../fox.txt': the quoted path has no closing" },
  };

  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      // An output from an earlier run, written anew for each case so that a change made in one
      // case cannot hide in the next.
      file("out.img", std::string("old"));
      Tool_run r = run(c.args);
      EXPECT_EQ(r.status, c.status);
      // rfind with position 0 matches at the very start and nowhere else, so this checks for a
      // prefix.
      EXPECT_EQ(r.err.rfind("primeload-mkimage: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
      // One line end means one message: a refusal must not be followed by further errors or come
      // with warnings.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(slurp(dir / "out.img"), "old") << "a refused run leaves the output alone";
      // The tool writes under a temporary name containing this text; a refused run must not leave
      // such a file in the folder.
      for (auto const &e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".primeload-mkimage-"), std::string::npos) << e.path();
    }
}

// Every file below dir with its bytes: what a refused run must leave as it was.
std::map<std::string, std::string> snapshot(fs::path const &dir)
{
  std::map<std::string, std::string> files;
  // A FIFO is entered by a marker and not read, because opening one without a writer would block.
  // For a symbolic link is_regular_file looks at the target, so the link is listed under its own
  // name with the target's bytes.
  for (auto const &e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() || e.is_fifo())
      files[fs::relative(e.path(), dir).string()] = e.is_fifo() ? "<fifo>" : slurp(e.path());
  return files;
}

// An output that is an input, by whatever name, is refused before anything is
// written: the input keeps its bytes and no other file appears.
TEST_F(Mkimage_test, an_output_naming_an_input_is_refused_and_the_input_kept)
{
  standard_inputs();
  // The hard link has its own name but shares the kernel's file, so comparing paths would not
  // notice that they are the same.
  fs::create_hard_link(dir / "corvax", dir / "corvax.link");
  fs::create_symlink("pivot0.elf", dir / "pivot0.sym");
  std::vector<std::string> const inputs = { "--loader", "loader.elf", "--kernel", "corvax -serial_esc",
                                            "--pivot0", "pivot0.elf", "--list", "sub/mods.list",
                                            "--module", "big.bin" };

  struct Case { char const *what; std::vector<std::string> outs; std::string expected; };
  // Messages name an input the way the tool reached it, so a module from the list appears as
  // "sub/../fox.txt". In the last case neither output exists yet, so the two spellings have to be
  // seen as one file without a file to compare.
  std::vector<Case> const cases = {
    { "-o the kernel", { "-o", "corvax" }, "corvax: -o names the same file as the kernel input corvax" },
    { "-o a module", { "-o", "big.bin" }, "-o names the same file as the module input big.bin" },
    { "-o the loader", { "-o", "loader.elf" }, "the loader input loader.elf" },
    { "-o the list file", { "-o", "sub/mods.list" }, "the list file input sub/mods.list" },
    { "-o a module of the list", { "-o", "fox.txt" }, "the module input sub/../fox.txt" },
    { "--elf the root task", { "-o", "out.img", "--elf", "roottask.elf" },
      "roottask.elf: --elf names the same file as the roottask input sub/../roottask.elf" },
    { "-o a hard link of the kernel", { "-o", "corvax.link" }, "corvax.link: -o names the same file as the kernel" },
    { "-o another spelling of the loader", { "-o", "./sub/../loader.elf" }, "the loader input loader.elf" },
    { "--elf a symbolic link to pivot0", { "-o", "out.img", "--elf", "pivot0.sym" },
      "pivot0.sym: --elf names the same file as the pivot0 input pivot0.elf" },
    { "-o and --elf, one new file spelt twice", { "-o", "new.img", "--elf", "sub/../new.img" },
      "-o and --elf name the same file" },
  };
  // Taken once for all cases: if one of them changed a file, later comparisons would fail as well.
  auto const before = snapshot(dir);
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      auto args = inputs;
      args.insert(args.end(), c.outs.begin(), c.outs.end());
      Tool_run r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
      EXPECT_EQ(snapshot(dir), before);
    }
}

// A FIFO (or a device) as output is opened and written, not replaced by a
// regular file: the reader gets the same bytes a regular output holds.
TEST_F(Mkimage_test, a_fifo_output_is_written_in_place_and_stays_a_fifo)
{
  standard_inputs();
  ASSERT_EQ(run(standard_args()).status, 0);
  // The same arguments written to a regular file give the bytes the FIFO must deliver.
  std::string const expected = slurp(dir / "out.img");
  ASSERT_EQ(mkfifo((dir / "image.fifo").c_str(), 0644), 0);

  // Opened without waiting for the writer; poll bounds every wait.
  int fd = open((dir / "image.fifo").c_str(), O_RDONLY | O_NONBLOCK);
  // The test already holds the reading end before the tool starts, so the tool's open for writing
  // does not have to wait for a reader.
  ASSERT_GE(fd, 0);
  auto args = standard_args();
  args[3] = "image.fifo";   // -o
  args.insert(args.end(), { "--elf", "out.elf" });
  // Started without waiting for its end: a pipe holds a limited amount of data, so the tool could
  // block in a write until the loop below has read some of it.
  pid_t pid = start_tool(args, dir);
  std::string got;
  for (;;)
    {
      pollfd p { fd, POLLIN, 0 };
      // Waits up to 20 s for data or for the writer to close. A result of 0 means that time ran
      // out and ends the test instead of letting it hang.
      int n = poll(&p, 1, 20000);
      ASSERT_GT(n, 0) << "no data from the tool within 20 s";
      char buf[4096];
      // The :: is needed because the fixture has a read of its own, which would be chosen here.
      ssize_t r = ::read(fd, buf, sizeof(buf));
      // A read can return part of the image, so the pieces are joined. The end is reached when
      // read gives 0 and poll has reported that the writer hung up; a 0 without the hang-up just
      // goes round again.
      if (r > 0)
        got.append(buf, size_t(r));
      else if (r == 0 && (p.revents & POLLHUP))
        break;
    }
  close(fd);
  Tool_run r = finish_tool(pid, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(got, expected);

  struct stat st;
  // lstat looks at the name itself, so a regular file or a link put in the FIFO's place would be
  // noticed.
  ASSERT_EQ(lstat((dir / "image.fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  // The other output of the same run is still a regular file, and no temporary file may be left
  // from it.
  EXPECT_TRUE(fs::is_regular_file(dir / "out.elf"));
  for (auto const &e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".primeload-mkimage-"), std::string::npos) << e.path();
}

// Interrupted while its output is on disk under the temporary name, the
// tool removes it, says so in one line and ends by the signal; the old
// output keeps its bytes. The raw image goes to a FIFO nobody reads, so the
// tool waits there with the ELF image's temporary file complete beside it.
TEST_F(Mkimage_test, a_signal_removes_the_temporary_file_and_leaves_the_old_output)
{
  standard_inputs();
  // Opening a FIFO for writing blocks until there is a reader. This holds the tool at a known
  // point, long enough to send it a signal.
  ASSERT_EQ(mkfifo((dir / "image.fifo").c_str(), 0644), 0);
  auto args = standard_args();
  args[3] = "image.fifo";   // -o
  args.insert(args.end(), { "--elf", "out.elf" });

  struct Case { int sig; char const *name; };
  for (Case c : { Case { SIGTERM, "SIGTERM" }, Case { SIGINT, "SIGINT" }, Case { SIGHUP, "SIGHUP" } })
    {
      SCOPED_TRACE(c.name);
      file("out.elf", std::string("old"));
      pid_t pid = start_tool(args, dir);
      // Wait until the temporary file is there and complete (the tool then
      // waits for a reader of the FIFO).
      fs::path tmp;
      // Up to 20000 tries with a pause of 1 ms, so about 20 s at least before the test gives up.
      for (int i = 0; i < 20000 && tmp.empty(); ++i)
        {
          // The temporary name contains the tool's process id, and the dot after it keeps a longer
          // id with the same first digits from matching. The size check waits until more than
          // 0x1000 bytes have been written.
          for (auto const &e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("out.elf.primeload-mkimage-" + std::to_string(pid) + ".", 0) == 0
                && e.file_size() > 0x1000)
              tmp = e.path();
          if (tmp.empty())
            usleep(1000);
        }
      // Ends the test if the file did not appear; a signal sent at another point would not try the
      // clean-up.
      ASSERT_FALSE(tmp.empty()) << "no temporary file appeared";
      usleep(20000);   // its last bytes written and synced
      kill(pid, c.sig);
      Tool_run r = finish_tool(pid, dir);
      // finish_tool gives 128 plus the signal for a process ended by it, so SIGTERM (15) must give
      // 143.
      EXPECT_EQ(r.status, 128 + c.sig) << "ends by the signal";
      EXPECT_EQ(r.err, std::string("primeload-mkimage: interrupted by ") + c.name
                       + " while writing out.elf: its temporary file removed, the output left as it was\n");
      EXPECT_EQ(slurp(dir / "out.elf"), "old");
      for (auto const &e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".primeload-mkimage-"), std::string::npos) << e.path();
    }
}

// Beyond the file size limit the write fails with a message (SIGXFSZ does
// not end the tool), nothing is left and the old output keeps its bytes.
TEST_F(Mkimage_test, a_file_size_limit_fails_the_write_with_a_message)
{
  standard_inputs();
  file("out.img", std::string("old"));
  pid_t pid = start_tool(standard_args(), dir, [] {
    // 0x2000 bytes are fewer than the loader part of the image, which alone takes 0x3000, so the
    // write has to fail. The limit also holds for the file that collects the error output, but the
    // message is far shorter.
    rlimit lim { 0x2000, 0x2000 };
    setrlimit(RLIMIT_FSIZE, &lim);
  });
  Tool_run r = finish_tool(pid, dir);
  // Status 1 shows that the tool ended by itself; had SIGXFSZ ended it, the status would be 128
  // plus that signal's number.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "primeload-mkimage: out.img: cannot write: File too large\n");
  EXPECT_EQ(slurp(dir / "out.img"), "old");
  for (auto const &e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".primeload-mkimage-"), std::string::npos) << e.path();
}

// A run killed outright leaves its temporary file; the next run on the same
// output removes it, as long as its writer is gone, and nothing else.
TEST_F(Mkimage_test, leftovers_of_a_dead_run_are_removed_those_of_a_live_one_kept)
{
  standard_inputs();
  // Provides a process id that certainly existed and has ended, for use in the names of the
  // leftovers.
  pid_t dead = fork();
  if (dead == 0)
    _exit(0);
  // Has to come before the run: an ended child that has not been waited for still occupies its
  // process id and would look alive to the tool.
  waitpid(dead, nullptr, 0);
  // The test's own process is alive for the whole run, so its id stands for another run that has
  // not finished.
  std::string const live = std::to_string(getpid());
  std::string const gone = "out.img.primeload-mkimage-" + std::to_string(dead) + ".a1B2c3";
  std::string const gone_old = "out.img.primeload-mkimage-" + std::to_string(dead) + ".old";
  // Each name misses one condition for removal: the writer is alive, there is no process id in the
  // name, or the file belongs to another output.
  std::vector<std::string> const kept = {
    "out.img.primeload-mkimage-" + live + ".x9Y8z7",   // a live run's
    "out.img.primeload-mkimage-notes",                  // a user's file
    "other.img.primeload-mkimage-" + std::to_string(dead) + ".a1B2c3",   // another output's
  };
  file(gone, std::string("partial"));
  file(gone_old, std::string("old image"));
  for (auto const &k : kept)
    file(k, std::string("keep"));

  Tool_run r = run(standard_args());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / gone));
  EXPECT_FALSE(fs::exists(dir / gone_old));
  EXPECT_NE(r.err.find("primeload-mkimage: removed ./" + gone + ", left by an earlier run (process "
                       + std::to_string(dead) + ") that did not finish\n"), std::string::npos) << r.err;
  // One line for each of the two files removed; the build itself adds no warning.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  for (auto const &k : kept)
    EXPECT_EQ(slurp(dir / k), "keep") << k;
}

// -o naming a symbolic link: the link stays, the file it names is written,
// also when it does not exist yet; where its folder does not exist either,
// the tool refuses.
TEST_F(Mkimage_test, an_output_link_writes_the_file_it_names)
{
  standard_inputs();
  // Both links are relative and point to files that do not exist. For the first just the file is
  // missing and can be created; for the second its folder is missing too.
  fs::create_symlink("made.img", dir / "dangling.img");
  fs::create_symlink("nowhere/made.img", dir / "lost.img");
  auto args = standard_args();
  args[3] = "dangling.img";
  Tool_run r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // Replacing the output by a rename onto the given name would have turned the link into a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.img"));
  EXPECT_GT(fs::file_size(dir / "made.img"), 0x3000u);

  args[3] = "lost.img";
  r = run(args);
  EXPECT_EQ(r.status, 1);
  // The message names the link's target and not the link, as that is the path that could not be
  // created.
  EXPECT_NE(r.err.find("nowhere/made.img: cannot create: No such file or directory"), std::string::npos)
    << r.err;
  EXPECT_TRUE(fs::is_symlink(dir / "lost.img"));
}

// A listing or summary that standard output cannot take fails the run with
// a message; an image written before it stays whole.
TEST_F(Mkimage_test, a_full_standard_output_fails_the_run_with_a_message)
{
  standard_inputs();
  struct Case { char const *what; std::vector<std::string> args; };
  // The order matters: the second case inspects the out.img that the first one has written.
  std::vector<Case> const cases = {
    { "the summary of a build", standard_args() },
    { "--inspect", { "--inspect", "out.img" } },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      // The function runs in the child after its output was sent to a file, so this dup2 takes the
      // place of that redirection. Error output still goes to its file and can be checked.
      Tool_run r = finish_tool(start_tool(c.args, dir, [] {
        // Writing to /dev/full fails with "no space left", the way a full disk would.
        int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
      }), dir);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("primeload-mkimage: standard output: cannot write"), std::string::npos)
        << r.err;
      // The image is already complete when the summary is printed, so failing to print it must
      // leave an image that passes inspection.
      EXPECT_EQ(run({ "--inspect", "out.img" }).status, 0);
    }
}

// A FIFO as input would block open() or read() for ever: it is refused before
// it is opened, in every place an input is named.
TEST_F(Mkimage_test, an_input_that_is_not_a_regular_file_is_refused_without_waiting)
{
  standard_inputs();
  ASSERT_EQ(mkfifo((dir / "in.fifo").c_str(), 0644), 0);
  std::vector<std::string> const base = { "--loader", "loader.elf", "-o", "out.img", "--kernel", "corvax" };
  auto with = [&](std::vector<std::string> more) {
    auto a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Case { char const *what; std::vector<std::string> args; std::string expected; };
  // /dev/zero would not block but would deliver bytes without end, so it tests the same rule from
  // the other side. The option with arguments after the path shows that the path is separated
  // before the check.
  std::vector<Case> const cases = {
    { "--module", with({ "--module", "in.fifo" }), "in.fifo: is a FIFO, not a regular file" },
    { "--roottask", with({ "--roottask", "in.fifo -v" }), "in.fifo: is a FIFO, not a regular file" },
    { "--list", with({ "--list", "in.fifo" }), "in.fifo: is a FIFO, not a regular file" },
    { "--loader", { "--loader", "in.fifo", "-o", "out.img", "--kernel", "corvax" },
      "in.fifo: is a FIFO, not a regular file" },
    { "--inspect", { "--inspect", "in.fifo" }, "in.fifo: is a FIFO, not a regular file" },
    { "a character device", with({ "--module", "/dev/zero" }),
      "/dev/zero: is a character device, not a regular file" },
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.what);
      Tool_run r = run(c.args);
      // A tool that waited on the FIFO would have been killed after 30 s; testing this first gives
      // the real reason instead of an odd status.
      ASSERT_FALSE(r.timed_out) << "the tool waited on the input";
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
      // Unlike in the other tests of refusals there was no out.img before, so none may exist
      // afterwards.
      EXPECT_FALSE(fs::exists(dir / "out.img"));
    }
}

// A path with blanks, in double quotes, from the command line and from a list
// file (relative to the list's folder).
TEST_F(Mkimage_test, a_quoted_path_may_hold_blanks)
{
  file("loader.elf", test_loader());
  file("my kernel", arm_program(1));
  file("my file.bin", std::string(Fox));
  file("my dir/x  y.bin", std::string("second"));
  // Paths are relative to "my dir", also when quoted. The second entry has three blanks after the
  // path and quotes among its arguments; the former become a single blank, the latter stay as
  // text.
  file("my dir/mods.list", "module \"x  y.bin\"\n"
                           "module \"../my file.bin\"   -v \"q\"\n");
  // The path leads back to the test folder, so the file can be named as plain "pivot0" below.
  file("my dir/../pivot0", arm_program(2));
  // The quotes are taken off twice, once by the compiler and once by the tool: the tool receives
  // "my kernel" in double quotes, followed by its arguments. Quotes are also allowed around a path
  // that does not need them.
  Tool_run r = run({ "--loader", "loader.elf", "-o", "out.img", "--kernel", "\"my kernel\" -a b",
                     "--pivot0", "\"pivot0\"", "--list", "my dir/mods.list" });
  ASSERT_EQ(r.status, 0) << r.err;

  Bytes const img = read("out.img");
  Mod_header const hdr = record_at<Mod_header>(img, header_of(img));
  ASSERT_EQ(hdr.num_mods, 4u);
  struct Want { char const *name, *cmdline, *file; };
  // The quotes around the path are gone from name and command line. The name "x  y.bin" keeps both
  // of its blanks, since they belong to the path.
  Want const want[] = {
    { "my kernel", "my kernel -a b", "my kernel" },
    { "pivot0", "pivot0", "pivot0" },
    { "x  y.bin", "x  y.bin", "my dir/x  y.bin" },
    { "my file.bin", "my file.bin -v \"q\"", "my file.bin" },
  };
  for (unsigned i = 0; i < 4; ++i)
    {
      SCOPED_TRACE(want[i].name);
      uint64_t const rec = header_of(img) + 0x38 + i * sizeof(Mod_info);
      Mod_info const m = record_at<Mod_info>(img, rec);
      EXPECT_EQ(string_at(img, rec + m.name), want[i].name);
      EXPECT_EQ(string_at(img, rec + m.cmdline), want[i].cmdline);
      Bytes const content = read(want[i].file);
      ASSERT_EQ(m.size, content.size());
      EXPECT_EQ(0, memcmp(img.data() + (rec + m.start - Base), content.data(), content.size()));
    }
}

// Text of the image reaches the terminal escaped: a module named with an
// escape sequence, a bell and a C1 control shows them as \x.. .
TEST_F(Mkimage_test, inspect_prints_control_characters_escaped)
{
  file("loader.elf", test_loader());
  file("corvax", arm_program(1));
  // The literal is split after \x9b because a hex escape takes in all hex digits that follow, and
  // the 2 would become part of it. The last character is a single backslash.
  std::string const evil = "red\x1b[31m\x07\x9b" "2J\\";
  file(evil, std::string(Fox));
  // The arguments carry control characters and quotes as well, so both texts of the record are
  // tried. The quotes around the path are needed by the tool's syntax and do not appear in the
  // name.
  ASSERT_EQ(run({ "--loader", "loader.elf", "-o", "out.img", "--kernel", "corvax",
                  "--module", "\"" + evil + "\" \x1b]0;title\x07 \"q\"" }).status, 0);

  Tool_run r = run({ "--inspect", "out.img" });
  ASSERT_EQ(r.status, 0) << r.err;
  // A backslash is printed doubled and a quote with a backslash before it, so the output stays
  // unambiguous: text that already contained \x1b could not be mistaken for an escaped byte.
  EXPECT_NE(r.out.find("\"red\\x1b[31m\\x07\\x9b2J\\\\\" "
                       "\"red\\x1b[31m\\x07\\x9b2J\\\\ \\x1b]0;title\\x07 \\\"q\\\"\""),
            std::string::npos) << r.out;
  // The loop variable is unsigned, as a plain char of 0x80 or more may be negative. Apart from
  // line ends, just printable ASCII is accepted.
  for (unsigned char c : r.out)
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "raw byte " << int(c) << " in:\n" << r.out;
}

TEST_F(Mkimage_test, programs_the_loader_would_refuse_are_refused_with_its_message)
{
  using B = Elf_builder;
  // A sound program to start from: 0x100 file bytes loaded at 0x80000000 and an entry 0x40 bytes
  // into them.
  auto program = [] { return Elf_builder().entry(0x80000040).load(0x80000000, 0x2000,
                                                                   pattern_bytes(0x100, 7)); };
  // Builds a fresh file and changes it in place, so each row differs from the sound program by its
  // own edit alone.
  auto edited = [&](void (*edit)(Bytes &)) { Bytes f = program().build(); edit(f); return f; };
  std::string const ld = "/lib/ld-linux-armhf.so.3";

  struct Case { char const *what; char const *role; Bytes file; std::string expected; };
  // Most numbers in the messages are hexadecimal. The sound file has 0x158 bytes, with the
  // segment's data from 0x58, so one byte less gives "157". In the last row 0x7ff00000 +
  // 0x80200000 is 0x100100000, and the last byte, 0x1000fffff, lies above 4 GiB.
  std::vector<Case> const cases = {
    { "object file without program headers", "--kernel",
      edited([](Bytes &f) { B::ehdr(f)->e_type = ET_REL; B::ehdr(f)->e_phnum = 0; }),
      "no program headers (e_phnum is 0): nothing to load" },
    { "truncated inside the header", "--pivot0", edited([](Bytes &f) { f.resize(40); }),
      "the file's 40 bytes end inside the 52-byte ELF header" },
    { "truncated inside a segment", "--roottask", edited([](Bytes &f) { f.resize(f.size() - 1); }),
      "segment 0: file bytes [58, 158) beyond the file's 157 bytes" },
    { "bad e_phoff", "--kernel", edited([](Bytes &f) { B::ehdr(f)->e_phoff = 0x10000; }),
      "program headers (e_phoff 10000, 1 of 32 bytes) end at 10020, beyond the file's 158 bytes" },
    { "e_phentsize 0", "--pivot0", edited([](Bytes &f) { B::ehdr(f)->e_phentsize = 0; }),
      "program header size (e_phentsize) is 0, smaller than a program header (32)" },
    { "p_filesz > p_memsz", "--roottask", edited([](Bytes &f) { B::phdr(f, 0)->p_memsz = 0xff; }),
      "segment 0 at 80000000 has more file bytes (p_filesz 0x100) than memory (p_memsz 0xff)" },
    { "segment past the end of the file", "--kernel",
      edited([](Bytes &f) { B::phdr(f, 0)->p_offset = 0x1000; }),
      "segment 0: file bytes [1000, 1100) beyond the file's 158 bytes" },
    { "entry outside every segment", "--pivot0",
      edited([](Bytes &f) { B::ehdr(f)->e_entry = 0x12345678; }),
      "entry 12345678 lies in no loaded segment" },
    { "PT_INTERP", "--roottask",
      Elf_builder().entry(0x80000000).load(0x80000000, 0x1000)
                   .segment(PT_INTERP, 0, 0, Bytes(ld.begin(), ld.end() + 1)).build(),
      "needs the dynamic linker \"/lib/ld-linux-armhf.so.3\" (PT_INTERP, segment 1); "
      "only static programs run here" },
    { "segment wrapping past 4 GiB", "--kernel",
      Elf_builder().entry(0x7ff00000).load(0x7ff00000, 0x80200000).build(),
      "segment 0 [7ff00000, 1000fffff] wraps past 4 GiB" },
  };

  standard_inputs();
  std::vector<std::string> const base = { "--loader", "loader.elf", "-o", "out.img" };
  // Puts the given file into one role and sound programs into the other two, so that no message
  // about a missing or second program mixes with the expected one.
  auto args = [&](char const *role, std::string const &path) {
    std::vector<std::string> a = base;
    std::pair<char const *, char const *> const others[] = {
      { "--kernel", "corvax" }, { "--pivot0", "pivot0.elf" }, { "--roottask", "roottask.elf" } };
    // The comparison goes through std::string because comparing two char pointers would compare
    // addresses and not texts.
    for (auto const &o : others)
      a.insert(a.end(), { o.first, o.first == std::string(role) ? path : o.second });
    return a;
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      file("prog.elf", c.file);
      file("out.img", std::string("old"));
      Tool_run r = run(args(c.role, "prog.elf"));
      EXPECT_EQ(r.status, 1);
      // The whole output is compared, so the message must name the file, give the loader's reason
      // and contain nothing else.
      EXPECT_EQ(r.err, "primeload-mkimage: prog.elf: " + c.expected + "\n");
      EXPECT_EQ(slurp(dir / "out.img"), "old");
    }

  // What the loader starts, the tool packs: a virtual entry (the builder
  // links each segment 0x10000000 above its load address), a Thumb entry,
  // and a static executable of Debian's where it was fetched.
  std::vector<std::string> good = { "virtual.elf", "thumb.elf" };
  // The segment is loaded at 0x80000000 and linked at 0x90000000, so the entry 0x90000040 is valid
  // as a virtual address although it lies outside the load addresses.
  file("virtual.elf", program().entry(0x90000040).build());
  // Bit 0 of the entry marks Thumb code and is not part of the address, so 0x80000041 means
  // 0x80000040.
  file("thumb.elf", program().entry(0x80000041).build());
  if (fs::exists(debian_static_program_path()))
    good.push_back(debian_static_program_path());
  // Each sound program has to pass in all three roles, since the checks apply to kernel, pivot0
  // and root task alike.
  for (std::string const &g : good)
    for (char const *role : { "--kernel", "--pivot0", "--roottask" })
      {
        SCOPED_TRACE(g + " " + role);
        Tool_run r = run(args(role, g));
        EXPECT_EQ(r.status, 0) << r.err;
      }
}

TEST_F(Mkimage_test, help_documents_every_option)
{
  Tool_run r = run({ "--help" });
  ASSERT_EQ(r.status, 0);
  // Besides the options, the list holds the keywords of list files, the comment sign, the default
  // command line and an example of a quoted path, so the help text has to cover these too.
  for (char const *opt : { "--loader", "-o ", "--elf", "--cmdline", "--list", "--kernel",
                           "--pivot0", "--roottask", "--module", "--inspect", "--help",
                           "kernel PATH", "pivot0 PATH", "roottask PATH", "module PATH",
                           "cmdline TEXT", "'#'", "\"primeload\"", "--version",
                           "'\"my file.bin\" -v'" })
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;

  // help2man reads "NAME (PACKAGE) VERSION" from --version.
  r = run({ "--version" });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("primeload-mkimage (primeload) ", 0), 0u) << r.out;
  // Exactly one line end, so nothing follows the version line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

// With the real loader built, an image of it inspects cleanly and its
// image_info is filled where the loader's symbol says.
TEST_F(Mkimage_test, an_image_of_the_real_loader_inspects_cleanly)
{
  // Looks for the loader next to the tool, so setting PRIMELOAD_MKIMAGE also moves the place where
  // the loader is expected.
  fs::path const real = fs::path(tool_path()).parent_path() / "primeload.elf";
  // The loader is a separate build, so its absence skips the test instead of failing it.
  if (!fs::exists(real))
    GTEST_SKIP() << "no loader built at " << real;
  file("corvax", arm_program(1));
  file("fox.txt", std::string(Fox));
  Tool_run r = run({ "--loader", real.string(), "-o", "real.img", "--elf", "real.elf",
                "--kernel", "corvax", "--module", "fox.txt" });
  ASSERT_EQ(r.status, 0) << r.err;
  for (char const *img : { "real.img", "real.elf" })
    {
      Tool_run i = run({ "--inspect", img });
      EXPECT_EQ(i.status, 0) << i.err;
      // The digest of fox.txt in the listing shows that the module was found through the real
      // loader's records, in the raw form and in the ELF form.
      EXPECT_NE(i.out.find(Fox_md5), std::string::npos) << i.out;
    }
}

}
