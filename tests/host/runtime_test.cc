// The fatal path (panic, assertion, exit), the host reset seam that tests
// use to come back from it, and the constructor table walk.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <primeload/libc_support.h>

#include "fake_uart.h"
#include "inert_platform.h"
#include "panic_catcher.h"

#include <string>
#include <vector>

namespace {

std::string const tail = "\n\e[1mKey press reboots...\e[m\nRebooting.\n\n";

struct Panic_case
{
  char const *name;
  void (*run)();
  std::string output;
};

Panic_case const panic_cases[] = {
  { "one_conversion", [] { panic("%d", 5); }, "5\n" + tail },
  { "own_line_end_gives_empty_line", [] { panic("bad\n"); }, "bad\n\n" + tail },
  { "several_conversions", [] { panic("%s at %#lx", "ELF", 0x41000000UL); },
    "ELF at 0x41000000\n" + tail },
  { "pending_output_comes_first", [] { printf("  loading "); panic("no kernel"); },
    "  loading no kernel\n" + tail },
  { "exit_code_ignored", [] { kx_exit(3); }, tail },
  { "assert_line", [] { kx_assert_fail("x > 0", "elf.cc", 42, "bool check(int)"); },
    "elf.cc:42: bool check(int): Assertion `x > 0' failed.\nAssertion\n" + tail },
  { "assert_without_function", [] { kx_assert_fail("p", "a.cc", 7, nullptr); },
    "a.cc:7: ?function?: Assertion `p' failed.\nAssertion\n" + tail },
};

class Fatal_path : public testing::TestWithParam<Panic_case> {};

TEST_P(Fatal_path, PrintsExactly)
{
  Panic_catcher::Result r = catch_panic(GetParam().run);
  EXPECT_TRUE(r.panicked);
  EXPECT_EQ(r.output, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Runtime, Fatal_path, testing::ValuesIn(panic_cases),
                         [](auto const &info) { return std::string(info.param.name); });

int assert_line;

int checked(int x)
{
  assert_line = __LINE__ + 1;
  kx_assert(x > 0);
  return x;
}

TEST(Runtime, AssertNamesPlaceAndSignature)
{
  Panic_catcher::Result r = catch_panic([] { checked(0); });
  ASSERT_TRUE(r.panicked);
  // The path as the source tree names it, not the build machine's.
  std::string expect = "tests/host/runtime_test.cc:" + std::to_string(assert_line)
                       + ": int {anonymous}::checked(int): Assertion `x > 0' failed.\n";
  EXPECT_EQ(r.output.substr(0, expect.size()), expect) << r.output;

  r = catch_panic([] { EXPECT_EQ(checked(3), 3); });
  EXPECT_FALSE(r.panicked);
  EXPECT_EQ(r.output, "");
}

TEST(Runtime, FatalPathWaitsForOneKey)
{
  Fake_uart con;
  con.script_keys({-1, -1, 'k', 'z'});
  Console_scope scope(&con);

  Panic_catcher::Result r = catch_panic([] { panic("stop"); });
  EXPECT_TRUE(r.panicked);
  EXPECT_EQ(con.polls(), 3u);
  EXPECT_EQ(con.keys_left(), 1u);   // 'z' is still there
}

TEST(Runtime, ResetWithoutHookAborts)
{
  EXPECT_DEATH(panic("nobody catches this"), "");
  // A finished catch removes its hook again.
  EXPECT_DEATH({ catch_panic([] { panic("caught"); }); reboot(); }, "");
}

// The host ends the fatal path where the target does: in reboot_arch(),
// which asks the platform to reset; only then does the test's reset hook
// take the place of the wait for the reset.
class Resetting_platform : public Inert_platform
{
public:
  int reboots = 0;

  Resetting_platform() { _prev = platform; platform = this; }
  ~Resetting_platform() override { platform = _prev; }

  void reboot() override { ++reboots; }

private:
  Platform_base *_prev;
};

TEST(Runtime, FatalPathResetsThroughThePlatform)
{
  Resetting_platform p;
  Panic_catcher::Result r = catch_panic([] { panic("stop"); });
  EXPECT_TRUE(r.panicked);
  EXPECT_EQ(p.reboots, 1);
  EXPECT_EQ(r.output, "stop\n" + tail);

  r = catch_panic([] { kx_assert_fail("p", "a.cc", 7, "f()"); });
  EXPECT_TRUE(r.panicked);
  EXPECT_EQ(p.reboots, 2);
}

TEST(PanicCatcher, ReportsMissingPanicAndWrongText)
{
  EXPECT_NONFATAL_FAILURE(EXPECT_PANIC((void)0, ""), "expected a panic");
  EXPECT_NONFATAL_FAILURE(EXPECT_PANIC(panic("abc"), "xyz"), "expected text: xyz");
  EXPECT_PANIC(panic("region %s overlaps", ".Module"), "region .Module overlaps");
}

// Constructor tables.
std::vector<int> ran;
void ctor_1() { ran.push_back(1); }
void ctor_2() { ran.push_back(2); }
void ctor_3() { ran.push_back(3); }

TEST(Runtime, CallCtorsSkipsNullAndKeepsOrder)
{
  Ctor_func const table[] = { nullptr, ctor_2, nullptr, ctor_1, ctor_3, nullptr };

  ran.clear();
  call_ctors(table, table + 6);
  EXPECT_EQ(ran, (std::vector<int>{2, 1, 3}));

  ran.clear();
  call_ctors(table + 1, table + 2);   // end is exclusive
  EXPECT_EQ(ran, (std::vector<int>{2}));

  ran.clear();
  call_ctors(table + 3, table + 3);
  EXPECT_TRUE(ran.empty());
}

}
