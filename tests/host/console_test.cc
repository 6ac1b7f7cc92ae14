// The console path: console_write() and console_getchar() on a UART, and
// stream output (Kx::cout, Kx::cerr, the delete trap) that shares it.
#include <gtest/gtest.h>

#include <primeload/libc_support.h>
#include <kx/delete_trap.h>
#include <kx/iostream.h>

#include "fake_uart.h"

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct Write_case
{
  int fd;
  std::string in;
  std::vector<std::string> sends;   // one UART write each, all blocking
};



class Console_write : public testing::TestWithParam<Write_case> {};

TEST_P(Console_write, CrBeforeEachLfInFewCalls)
{
  Fake_uart con;
  Console_scope scope(&con);
  Write_case const &c = GetParam();

  EXPECT_EQ(console_write(c.fd, c.in.data(), c.in.size()), int(c.in.size()));

  std::vector<std::string> sent;
  for (auto const &call : con.calls())
    {
      EXPECT_TRUE(call.blocking);
      sent.push_back(call.bytes);
    }
  EXPECT_EQ(sent, c.sends);
}

std::string wire(std::string const &s)
{
  std::string w;
  for (char c : s)
    w += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return w;
}

// The bytes of a line go out in one driver call, straight from the
// caller's buffer, and its line end in a second one.
INSTANTIATE_TEST_SUITE_P(Console, Console_write, testing::Values(
  Write_case{1, "a\nb", {"a", "\r\n", "b"}},
  Write_case{2, "\n\n", {"\r\n", "\r\n"}},
  Write_case{1, "x\r\n", {"x\r", "\r\n"}},   // no CR is ever merged away
  Write_case{1, std::string("\0\xff", 2), {std::string("\0\xff", 2)}},
  Write_case{1, "", {}}));

// A long text: the same bytes in order, two driver calls a line however
// long the line (no copy into a buffer of limited size), a last line
// without its end in one call.
TEST(Console, LongTextTwoCallsALine)
{
  Fake_uart con;
  Console_scope scope(&con);
  std::string in;
  for (int i = 0; i < 700; ++i)
    in += i % 10 == 9 ? '\n' : static_cast<char>('a' + i % 10);
  in += std::string(300, 'z');

  EXPECT_EQ(console_write(1, in.data(), in.size()), int(in.size()));
  std::string all;
  for (auto const &call : con.calls())
    all += call.bytes;
  EXPECT_EQ(all, wire(in));
  EXPECT_EQ(con.calls().size(), 2u * 70 + 1);
  EXPECT_EQ(con.calls().back().bytes, std::string(300, 'z'));
}

// "-quiet": the lines a quiet boot shows, judged by their first characters
// however the writes split them; everything from a fatal path's first line
// on.
TEST(Console, QuietPassesBannerWarningsAndTheFatalPath)
{
  struct Case
  {
    std::vector<std::string> writes;   // "!" stands for console_fatal()
    std::string wire;
  };
  std::vector<Case> const cases = {
    { { "\nKx Primeloader\n", "  Build: #1 date, gcc\n", "  RAM: 0 - 1: 1kB\n",
        "  Total RAM: 1MB\n", "  WARNING: unknown loader option '-x' (ignored)\n",
        "DT: FDT sanity check failed\n", "  DT[cpus]: odd\n",
        "  Dropping 'RAM' region a\n", "  Limiting 'RAM' region b\n", "  Scanning k.elf\n",
        "Warning: feature truncated\n", "  ramfb: Warning: Unusable resolution 0x1\n",
        "Regions of list 'regions'\n", "    [ 40000000,  40000fff] {     1000} Root   mbi_rt\n",
        "  Starting kernel k.elf at 40102000\n" },
      "\r\nKx Primeloader\r\n  Build: #1 date, gcc\r\n"
      "  WARNING: unknown loader option '-x' (ignored)\r\nDT: FDT sanity check failed\r\n"
      "  DT[cpus]: odd\r\n  Dropping 'RAM' region a\r\n  Limiting 'RAM' region b\r\n"
      "Warning: feature truncated\r\n" },
    // The "-wait" prompt and its answers.
    { { "\nKx Primeloader is waiting for key input to continue...\n",
        "   ...no key input available.\n", "    ...going on.\n" },
      "\r\nKx Primeloader is waiting for key input to continue...\r\n"
      "   ...no key input available.\r\n    ...going on.\r\n" },
    // Lines split across writes, several lines in one write.
    { { "  WAR", "N", "ING: split\n  Scan", "ning x\n  Build", ": 2\n" },
      "  WARNING: split\r\n  Build: 2\r\n" },
    { { "  Moving up to 5 modules\n  WARNING: late", "\n" }, "  WARNING: late\r\n" },
    // From a fatal path's first line on, everything; a line head kept back
    // goes out with it.
    { { "  Scanning a\n", "!", "fatal: could not find free RAM\n", "Regions of list 'RAM'\n",
        "\n\x1b[1mKey press reboots...\x1b[m\n" },
      "fatal: could not find free RAM\r\nRegions of list 'RAM'\r\n"
      "\r\n\x1b[1mKey press reboots...\x1b[m\r\n" },
    { { "  DT", "!", "[x]: bad\n", "  Scanning b\n" }, "  DT[x]: bad\r\n  Scanning b\r\n" },
  };
  for (auto const &c : cases)
    {
      Fake_uart con;
      Console_scope scope(&con);
      set_console_quiet(true);
      for (auto const &w : c.writes)
        if (w == "!")
          console_fatal();
        else
          EXPECT_EQ(console_write(1, w.data(), w.size()), int(w.size()));
      set_console_quiet(false);
      std::string all;
      for (auto const &call : con.calls())
        all += call.bytes;
      EXPECT_EQ(all, c.wire) << c.writes.front();
    }

  // Without "-quiet", every byte.
  Fake_uart con;
  Console_scope scope(&con);
  EXPECT_EQ(console_write(1, "  Scanning a\n", 13), 13);
  ASSERT_EQ(con.calls().size(), 2u);
  EXPECT_EQ(con.calls()[0].bytes, "  Scanning a");
}

// A whole line from standard output's buffer: its bytes and CR LF in one
// driver call, put into the two bytes behind it; through "-quiet" the same
// lines as console_write() passes.
TEST(Console, WholeLineOneCallWithItsEnd)
{
  struct Case { bool quiet; std::string line; std::vector<std::string> sends; };
  Case const cases[] = {
    { false, "  Scanning a", { "  Scanning a\r\n" } },
    { false, "", { "\r\n" } },
    { false, std::string("x\r\0", 3), { std::string("x\r\0\r\n", 5) } },
    { true, "  Scanning a", {} },
    { true, "  WARNING: w", { "  WARNING: w", "\r\n" } },
    { true, "", { "\r\n" } },
  };
  for (Case const &c : cases)
    {
      Fake_uart con;
      Console_scope scope(&con);
      set_console_quiet(c.quiet);
      std::vector<char> buf(c.line.begin(), c.line.end());
      buf.resize(buf.size() + 2, '?');
      console_write_line(buf.data(), c.line.size());
      set_console_quiet(false);

      std::vector<std::string> sent;
      for (auto const &call : con.calls())
        {
          EXPECT_TRUE(call.blocking);
          sent.push_back(call.bytes);
        }
      EXPECT_EQ(sent, c.sends) << c.quiet << " " << c.line;
    }

  // Without a console, nothing is touched.
  Console_scope none(nullptr);
  char buf[] = "ab??";
  console_write_line(buf, 2);
  EXPECT_STREQ(buf, "ab??");
}

TEST(Console, BadDescriptorWithConsole)
{
  Fake_uart con;
  Console_scope scope(&con);

  for (int fd : {0, 3, -1})
    {
      errno = 0;
      EXPECT_EQ(console_write(fd, "ab", 2), -1) << "fd " << fd;
      EXPECT_EQ(errno, 9) << "fd " << fd;
    }
  EXPECT_TRUE(con.calls().empty());
}

TEST(Console, NoConsoleDropsAndReportsSuccess)
{
  Console_scope scope(nullptr);

  for (int fd : {0, 1, 2, 7})
    {
      errno = 0;
      EXPECT_EQ(console_write(fd, "abc\n", 4), 4) << "fd " << fd;
      EXPECT_EQ(errno, 0);
    }
}

TEST(Console, GetcharWithoutConsoleIsImmediate)
{
  Console_scope scope(nullptr);
  EXPECT_EQ(console_getchar(), -1);
}

TEST(Console, GetcharPollsUntilKeyAndConsumesIt)
{
  Fake_uart con;
  con.script_keys({-1, -1, -1, 'q', 0x141, 'r'});
  Console_scope scope(&con);

  EXPECT_EQ(console_getchar(), 'q');
  EXPECT_EQ(con.polls(), 4u);
  EXPECT_EQ(console_getchar(), 0x141);   // status bits pass through
  EXPECT_EQ(con.keys_left(), 1u);
}

class Streams : public testing::Test
{
protected:
  void SetUp() override
  {
    Kx::iostream_init();
    Kx::cout << Kx::dec;
  }

  Fake_uart con;
  Console_scope scope{&con};
};

TEST_F(Streams, ShareTheConsolePath)
{
  Kx::cout << "n=" << 42 << " " << -7L << "\n";
  Kx::cerr << Kx::hex << 255u << " " << 0x41000000UL << Kx::dec << " " << 10ULL << "\n";
  EXPECT_EQ(con.output(), "n=42 -7\r\nff 41000000 10\r\n");
  EXPECT_EQ(Kx::cout.iob, Kx::cerr.iob);
}

TEST_F(Streams, InitRunsOnce)
{
  Kx::cout << Kx::hex;
  Kx::iostream_init();   // must not build the back end anew (mode stays)
  Kx::cout << 255;
  EXPECT_EQ(con.output(), "ff");
}

TEST_F(Streams, DeleteTrapReportsAndFreesNothing)
{
  void *obj = reinterpret_cast<void *>(0x41014540UL);

  Kx::cerr << Kx::hex;
  Kx::delete_trap(obj, 32);
  Kx::delete_trap(obj);
  // Decimal afterwards, whatever the mode was before.
  Kx::cerr << 32;

  EXPECT_EQ(con.output(),
            "cxa pure delete operator called for object @41014540 size 32\r\n"
            "cxa pure delete operator called for object @41014540\r\n"
            "32");
}

TEST_F(Streams, NothingWithoutBackEnd)
{
  Kx::IOBackend *b = Kx::cerr.iob;
  Kx::cerr.iob = nullptr;
  Kx::delete_trap(reinterpret_cast<void *>(0x1000UL), 8);
  Kx::cerr << "x" << 5 << Kx::hex;
  Kx::cerr.iob = b;

  EXPECT_EQ(con.output(), "");
}

}
