// i.MX UART driver: exact register traffic (offset, width, value, polls) on
// a recording register block; and the driver against the console model
// that host programs use.
#include <gtest/gtest.h>

#include <primeload/libc_support.h>
#include <kx/uart_imx.h>

#include <imx_uart_model.h>

#include "recording_regs.h"
#include "uart_under_test.h"

#include <string>
#include <vector>

namespace {

// Register offsets and bits of the i.MX UART, from the i.MX6 reference manual.
enum : kx_umword_t { URXD = 0x00, UTXD = 0x40, UCR1 = 0x80, UCR2 = 0x84, UCR3 = 0x88,
                     UCR4 = 0x8c, UFCR = 0x90, USR1 = 0x94, USR2 = 0x98, UBIR = 0xa4,
                     UBMR = 0xa8, ONEMS = 0xb0 };
kx_uint32_t const TRDY = 1u << 13, RDR = 1u << 0, TXDC = 1u << 3;
kx_uint32_t const CHARRDY = 1u << 15, ERR = 1u << 14, FRMERR = 1u << 12, BRK = 1u << 11;
kx_uint32_t const RRDYEN = 1u << 9;

unsigned long const Polls = 3000001;

typedef std::vector<Reg_access> Trace;
typedef Uart_under_test<Kx::Uart_imx> Imx;

// The control registers as QEMU's boot leaves them (UCR1 enabled, UCR2
// transmitting) and as the reset values of UCR3, UCR4 and UFCR are.
void firmware_state(Recording_regs &regs, kx_uint32_t ucr1 = 0x0001, kx_uint32_t ucr2 = 0x0004)
{
  regs.set(UCR1, ucr1);
  regs.set(UCR2, ucr2);
  regs.set(UCR3, 0x0700);
  regs.set(UCR4, 0x8000);
  regs.set(UFCR, 0x0801);
  regs.set(USR1, TRDY);
  regs.set(USR2, TXDC);
}

struct Startup_case
{
  char const *name;
  kx_uint32_t freq;
  kx_uint32_t ucr1_in, ucr2_in;   // the firmware's
  kx_uint32_t ucr1, ucr2;         // the driver's
  kx_uint32_t ubmr, onems;        // onems 0: no divider written
};

class Startup : public testing::TestWithParam<Startup_case> {};

TEST_P(Startup, DrainsThenSetsLineUp)
{
  Startup_case const &c = GetParam();
  Recording_regs regs;
  firmware_state(regs, c.ucr1_in, c.ucr2_in);
  regs.script(USR2, 0, 2);   // the firmware's last byte still going out
  Imx u(c.freq);

  EXPECT_TRUE(u.startup(&regs));

  Trace expect{ R32(USR2, 0, 2), R32(USR2, TXDC),
                R32(UCR1, c.ucr1_in), W32(UCR1, c.ucr1),
                R32(UCR2, c.ucr2_in), W32(UCR2, c.ucr2),
                R32(UCR3, 0x0700), W32(UCR3, 0x0704),
                R32(UCR4, 0x8000), W32(UCR4, 0x8000) };
  if (c.onems)
    expect.insert(expect.end(), { R32(UFCR, 0x0801), W32(UFCR, 0x0a01), W32(UBIR, 15),
                                  W32(UBMR, c.ubmr), W32(ONEMS, c.onems) });
  EXPECT_EQ(regs.trace(), expect);
}

INSTANTIATE_TEST_SUITE_P(Uart_imx, Startup, testing::Values(
  // QEMU's state at entry: line kept, receiver, 8 bits and RTS ignored added.
  Startup_case{"KeepsFirmwareRate", 0, 0x0001, 0x0004, 0x0001, 0x4027, 0, 0},
  // U-Boot's: interrupts, parity, two stop bits and aging off; SRST stays 1.
  Startup_case{"ClearsInterruptsAndFraming", 0, 0x2241, 0x816f, 0x0001, 0x4027, 0, 0},
  // A UART left in reset (SRST 0) is taken out of it.
  Startup_case{"LeavesReset", 0, 0x0000, 0x0000, 0x0001, 0x4027, 0, 0},
  // The 80 MHz UART clock of an i.MX6: 40 MHz / 115200 = 347.2.
  Startup_case{"ProgramsRateFromClock", 80000000, 0x0001, 0x0004, 0x0001, 0x4027, 346, 40000},
  // 24 MHz oscillator: 12 MHz / 115200 = 104.17.
  Startup_case{"OscillatorClock", 24000000, 0x0001, 0x0004, 0x0001, 0x4027, 103, 12000}),
  [](testing::TestParamInfo<Startup_case> const &i) { return std::string(i.param.name); });

TEST(Uart_imx, Divider)
{
  struct Case { kx_uint32_t ref, rate, div; };
  Case const cases[] = {
    { 40000000, 115200, 347 },
    { 40000000, 9600, 4167 },        // 4166.67
    { 39321600, 600, 0x10000 },      // exactly the largest (UBMR 0xffff)
    { 40000000, 600, 0 },            // 66666.67 does not fit
    { 115200, 115200, 1 },           // UBMR 0
    { 40000, 115200, 0 },            // rounds to 0
    { 40000000, 0, 0 },
    { 0xffffffff, 0xffffffff, 1 },   // no overflow in the rounding
  };
  for (Case const &c : cases)
    EXPECT_EQ(Kx::Uart_imx::divider(c.ref, c.rate), c.div) << c.ref << " Hz, " << c.rate << " baud";
}

class Uart_imx_io : public testing::Test
{
protected:
  void SetUp() override
  {
    firmware_state(regs);
    u.startup(&regs);
    regs.clear_trace();
  }

  Recording_regs regs;
  Imx u{0};
};

TEST_F(Uart_imx_io, ChangeModeWithoutClockSetsOnlyTheLine)
{
  regs.set(UCR2, 0x4167);   // two stop bits, parity
  EXPECT_TRUE(u.change_mode(3, 9600));
  EXPECT_EQ(regs.trace(), (Trace{ R32(USR2, TXDC), R32(UCR2, 0x4167), W32(UCR2, 0x4027) }));
}

TEST(Uart_imx, ChangeModeWithClockProgramsDivider)
{
  Recording_regs regs;
  firmware_state(regs);
  Imx u(80000000);
  u.startup(&regs);
  regs.clear_trace();

  EXPECT_TRUE(u.change_mode(0, 9600));
  EXPECT_EQ(regs.writes(), (Trace{ W32(UCR2, 0x4027), W32(UFCR, 0x0a01), W32(UBIR, 15),
                                   W32(UBMR, 4166), W32(ONEMS, 40000) }));

  // A rate the divider cannot reach leaves it as it is.
  regs.clear_trace();
  u.change_mode(0, 300);
  EXPECT_EQ(regs.writes(), (Trace{ W32(UCR2, 0x4027) }));
}

TEST_F(Uart_imx_io, Shutdown)
{
  regs.set(UCR1, 0x2201);
  regs.set(UCR4, 0x8009);
  u.shutdown();
  EXPECT_EQ(regs.writes(), (Trace{ W32(UCR4, 0x8000), W32(UCR2, 0x4021), W32(UCR1, 0) }));
}

TEST_F(Uart_imx_io, BlockingWriteWaitsForTransmitFifo)
{
  // 'a' goes at once; '\n' waits two polls for TRDY; at the end the
  // transmitter needs one more poll to go idle.
  regs.script(USR1, {TRDY, 0, 0, TRDY, TRDY});
  regs.script(USR2, {0});

  EXPECT_EQ(u.write("a\n\xff", 3, true), 3);
  EXPECT_EQ(regs.trace(), (Trace{ R32(USR1, TRDY), W32(UTXD, 'a'),
                                  R32(USR1, 0, 2), R32(USR1, TRDY), W32(UTXD, '\n'),
                                  R32(USR1, TRDY), W32(UTXD, 0xff),
                                  R32(USR2, 0), R32(USR2, TXDC) }));
}

TEST_F(Uart_imx_io, CountZeroStillWaitsForIdle)
{
  regs.script(USR2, 0, 3);

  EXPECT_EQ(u.write("x", 0, true), 0);
  EXPECT_EQ(regs.trace(), (Trace{ R32(USR2, 0, 3), R32(USR2, TXDC) }));
}

TEST_F(Uart_imx_io, NonBlockingWriteStopsWhenFifoFills)
{
  regs.script(USR1, {TRDY, TRDY, TRDY, TRDY, 0});

  EXPECT_EQ(u.write("abc", 3, false), 2);
  // No wait for idle at the end.
  EXPECT_EQ(regs.trace(), (Trace{ R32(USR1, TRDY, 2), W32(UTXD, 'a'), R32(USR1, TRDY, 2),
                                  W32(UTXD, 'b'), R32(USR1, 0) }));
}

TEST_F(Uart_imx_io, StuckTransmitterCostsPollLimitPerByte)
{
  regs.set(USR1, 0);
  regs.set(USR2, 0);

  EXPECT_EQ(u.write("xy", 2, true), 2);
  EXPECT_EQ(regs.trace(), (Trace{ R32(USR1, 0, Polls), W32(UTXD, 'x'),
                                  R32(USR1, 0, Polls), W32(UTXD, 'y'),
                                  R32(USR2, 0, Polls) }));
}

TEST_F(Uart_imx_io, GetCharNonBlockingOnEmptyWritesNothing)
{
  EXPECT_EQ(u.get_char(false), -1);
  EXPECT_EQ(regs.trace(), (Trace{ R32(USR2, TXDC) }));
}

TEST_F(Uart_imx_io, GetCharBlockingWaits)
{
  regs.script(USR2, TXDC, 4);
  regs.script(USR2, {TXDC | RDR});
  regs.script(URXD, {CHARRDY | 'k'});

  EXPECT_EQ(u.get_char(true), 'k');
  EXPECT_EQ(regs.trace(), (Trace{ R32(USR2, TXDC, 4), R32(USR2, TXDC | RDR),
                                  R32(URXD, CHARRDY | 'k') }));
}

TEST_F(Uart_imx_io, GetCharKeepsErrorFlagsOnly)
{
  struct Case { kx_uint32_t urxd; kx_int32_t c; };
  for (Case c : { Case{CHARRDY | 0x80, 0x80},
                  Case{CHARRDY | ERR | FRMERR | 'q', static_cast<kx_int32_t>(FRMERR | 'q')},
                  Case{CHARRDY | ERR | BRK, static_cast<kx_int32_t>(BRK)},
                  Case{0xffff0000u | CHARRDY | 'z', 'z'} })
    {
      regs.script(USR2, {RDR});
      regs.script(URXD, {c.urxd});
      EXPECT_EQ(u.get_char(false), c.c) << std::hex << c.urxd;
    }
}

TEST_F(Uart_imx_io, Availability)
{
  struct Case { kx_uint32_t usr1, usr2; kx_int32_t rx, tx; };
  for (Case c : { Case{0, 0, 0, 0}, Case{0, RDR, 1, 0}, Case{TRDY, 0, 0, 1},
                  Case{0, TXDC, 0, 0}, Case{TRDY, RDR | TXDC, 1, 1},
                  Case{~TRDY, ~RDR, 0, 0} })
    {
      regs.set(USR1, c.usr1);
      regs.set(USR2, c.usr2);
      EXPECT_EQ(u.char_avail(), c.rx) << std::hex << c.usr2;
      EXPECT_EQ(u.tx_avail(), c.tx) << std::hex << c.usr1;
    }
}

TEST_F(Uart_imx_io, EnableRxIrqTouchesOnlyReceiveReady)
{
  struct Case { kx_uint32_t ucr1; bool enable; kx_uint32_t result; };
  Case const cases[] = {
    { 0x0001, true, 0x0001 | RRDYEN },
    { 0x2041, true, 0x2041 | RRDYEN },   // transmit interrupts stay
    { 0x2241, false, 0x2041 },
    { 0x0201, true, 0x0201 },
  };

  for (Case const &c : cases)
    {
      regs.set(UCR1, c.ucr1);
      regs.clear_trace();
      EXPECT_TRUE(u.enable_rx_irq(c.enable));
      EXPECT_EQ(regs.trace(), (Trace{ R32(UCR1, c.ucr1), W32(UCR1, c.result) }))
        << std::hex << c.ucr1 << " " << c.enable;
    }
}

TEST_F(Uart_imx_io, ConsoleLineEndsOnTheWire)
{
  Kx::Uart *old = uart();
  set_stdio_uart(u.uart());
  EXPECT_EQ(console_write(1, "a\n", 2), 2);
  EXPECT_EQ(regs.writes(), (Trace{ W32(UTXD, 'a'), W32(UTXD, '\r'), W32(UTXD, '\n') }));

  regs.script(USR2, {TXDC, TXDC | RDR});
  regs.script(URXD, {CHARRDY | 'y'});
  EXPECT_EQ(console_getchar(), 'y');
  set_stdio_uart(old);
}

TEST(Uart_imx, DriverOnConsoleModel)
{
  std::string out;
  int key = -1;
  Imx_uart_model model([&](char c) { out += c; }, [&] { return key; });
  Imx u(0);
  u.startup(&model);

  EXPECT_EQ(u.write("ok\r\n", 4, true), 4);
  EXPECT_EQ(out, "ok\r\n");
  EXPECT_EQ(u.get_char(false), -1);
  key = 'r';
  EXPECT_EQ(u.get_char(false), 'r');
  // The model keeps what the driver set up.
  EXPECT_EQ(model.read32(UCR2), 0x4027u);
}

}
