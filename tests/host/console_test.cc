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
