// PL011 driver: exact register traffic (offset, width, value, polls) on a
// recording register block.
#include <gtest/gtest.h>

#include <primeload/libc_support.h>
#include <kx/poll_timeout_counter.h>
#include <kx/uart_pl011.h>

#include "recording_regs.h"
#include "uart_under_test.h"

#include <vector>

namespace {

// Register offsets and flag bits of the PL011, from its manual.
enum : kx_umword_t { DR = 0x00, ECR = 0x04, FR = 0x18, IBRD = 0x24, FBRD = 0x28,
                     LCRH = 0x2c, CR = 0x30, IMSC = 0x38, ICR = 0x44 };
enum : kx_uint32_t { BUSY = 0x8, RXFE = 0x10, TXFF = 0x20 };

unsigned long const Polls = 3000001;
// Chosen so that the division is exact: 23990400 * 4 / 115200 = 833.
kx_uint32_t const Virt_clock = 23990400;

typedef std::vector<Reg_access> Trace;

typedef Uart_under_test<Kx::Uart_pl011> Pl011;

// The divisor counts in 64ths: ibrd * 64 + fbrd = 4 * freq / 115200, with the fraction in the low
// six bits.
struct Divisor_case { kx_uint32_t freq; kx_uint32_t ibrd, fbrd; };

class Startup : public testing::TestWithParam<Divisor_case> {};

// Unlike the 16550 driver, this one enables the UART first and waits for the transmitter last. The
// divisors must precede LCRH, since a PL011 takes them over only on a write to LCRH. LCRH 0x60 is
// 8 bits with the FIFOs off.
TEST_P(Startup, EnablesThenProgramsLine)
{
  Divisor_case const &c = GetParam();
  Recording_regs regs;
  Pl011 u(c.freq);

  EXPECT_TRUE(u.startup(&regs));
  EXPECT_EQ(regs.trace(), (Trace{ W32(CR, 0x301), W32(FBRD, c.fbrd), W32(IBRD, c.ibrd),
                                  W32(LCRH, 0x60), W32(IMSC, 0), R32(FR, 0) }));
}

// The quotient is truncated, not rounded: 48000000 * 4 / 115200 = 1666.67 gives 1666 = 26 * 64 +
// 2. For 3000000 it is 104 = 1 * 64 + 40.
INSTANTIATE_TEST_SUITE_P(Pl011, Startup, testing::Values(
  Divisor_case{Virt_clock, 13, 1},     // divisor 833
  Divisor_case{24000000, 13, 1},       // 833.33, truncated
  Divisor_case{48000000, 26, 2},       // 1666.67
  Divisor_case{7372800, 4, 0},        // exactly 256
  Divisor_case{3000000, 1, 40}));      // 104.17: all six fraction bits count

// Clock 0 means the rate is unknown: IBRD and FBRD are left alone, while the line format and the
// interrupt mask are still written.
TEST(Pl011, StartupWithoutClockKeepsDivisors)
{
  Recording_regs regs;
  regs.script(FR, BUSY, 2);   // the transmitter drains a last byte
  Pl011 u(0);

  u.startup(&regs);
  EXPECT_EQ(regs.trace(), (Trace{ W32(CR, 0x301), W32(LCRH, 0x60), W32(IMSC, 0),
                                  R32(FR, BUSY, 2), R32(FR, 0) }));
}

// CR is read, cleared while the line is reprogrammed, and written back as it was read, so a
// disabled UART stays disabled. LCRH 0x70 adds the FIFO enable bit that startup leaves off.
// 24000000 * 4 / 9600 = 10000 = 156 * 64 + 16.
TEST(Pl011, ChangeModeRestoresControlAndEnablesFifos)
{
  struct Case { kx_uint32_t freq; kx_uint32_t cr; Trace divisors; };
  Case const cases[] = {
    { 24000000, 0x301, { W32(FBRD, 16), W32(IBRD, 156) } },   // 9600 baud: 10000
    { 24000000, 0, { W32(FBRD, 16), W32(IBRD, 156) } },       // stays disabled
    { 0, 0x301, {} },
  };

  for (Case const &c : cases)
    {
      Recording_regs regs;
      Pl011 u(c.freq);
      u.startup(&regs);
      // Has to follow startup(), which writes 0x301 to CR and would overwrite the case's value.
      regs.set(CR, c.cr);
      regs.clear_trace();

      EXPECT_TRUE(u.change_mode(3, 9600));

      Trace expect{ R32(CR, c.cr), W32(CR, 0) };
      expect.insert(expect.end(), c.divisors.begin(), c.divisors.end());
      expect.push_back(W32(LCRH, 0x70));
      expect.push_back(W32(CR, c.cr));
      EXPECT_EQ(regs.trace(), expect) << "freq " << c.freq << " cr " << c.cr;
    }
}

TEST(Pl011, ChangeModeToRateZeroKeepsDivisors)
{
  Recording_regs regs;
  Pl011 u(Virt_clock);
  u.startup(&regs);
  regs.clear_trace();

  // LCRH is written even though no divisor is, so the FIFOs come on in this case too.
  u.change_mode(0, 0);
  EXPECT_EQ(regs.writes(), (Trace{ W32(CR, 0), W32(LCRH, 0x70), W32(CR, 0x301) }));
}

TEST(Pl011, Shutdown)
{
  Recording_regs regs;
  Pl011 u(Virt_clock);
  u.startup(&regs);
  regs.clear_trace();

  // Interrupts are masked first, then the pending ones cleared, and the UART is disabled last.
  // Shutdown does not wait for the transmitter.
  u.shutdown();
  EXPECT_EQ(regs.trace(), (Trace{ W32(IMSC, 0), W32(ICR, 0xffff), W32(CR, 0) }));
}

class Pl011_io : public testing::Test
{
protected:
  void SetUp() override
  {
    // No status needs to be set beforehand: FR reads 0 here, which means not busy, room to send
    // and a received byte waiting.
    u.startup(&regs);
    regs.clear_trace();
  }

  Recording_regs regs;
  Pl011 u{Virt_clock};
};

TEST_F(Pl011_io, BlockingWriteSendsBytesAsTheyAre)
{
  // One value per poll: 0 lets 'a' go, TXFF twice holds '\n' back until the next 0, another 0 lets
  // 0xff go, and BUSY delays the end by one poll before FR is 0 again.
  regs.script(FR, {0, TXFF, TXFF, 0, 0, BUSY});

  EXPECT_EQ(u.write("a\n\xff", 3, true), 3);
  EXPECT_EQ(regs.trace(), (Trace{ R32(FR, 0), W32(DR, 'a'),
                                  R32(FR, TXFF, 2), R32(FR, 0), W32(DR, '\n'),
                                  R32(FR, 0), W32(DR, 0xff),
                                  R32(FR, BUSY), R32(FR, 0) }));
}

TEST_F(Pl011_io, CountZeroStillWaitsForIdle)
{
  regs.script(FR, BUSY, 3);

  EXPECT_EQ(u.write("x", 0, true), 0);
  EXPECT_EQ(regs.trace(), (Trace{ R32(FR, BUSY, 3), R32(FR, 0) }));
}

TEST_F(Pl011_io, NonBlockingWriteOnFullFifo)
{
  // BUSY is set as well, to show that a non-blocking write returns without waiting for idle.
  regs.set(FR, TXFF | BUSY);

  EXPECT_EQ(u.write("abc", 3, false), 0);
  EXPECT_EQ(regs.trace(), (Trace{ R32(FR, TXFF | BUSY) }));
}

TEST_F(Pl011_io, NonBlockingWriteStopsWhenFifoFills)
{
  regs.script(FR, {0, 0, 0, 0, TXFF});

  EXPECT_EQ(u.write("abc", 3, false), 2);
  // No wait for idle at the end.
  EXPECT_EQ(regs.trace(), (Trace{ R32(FR, 0, 2), W32(DR, 'a'), R32(FR, 0, 2), W32(DR, 'b'),
                                  R32(FR, TXFF) }));
}

TEST_F(Pl011_io, StuckFullFlagCostsPollLimitPerByte)
{
  regs.set(FR, TXFF);

  // Both bytes are written and counted although the FIFO never reports room. That costs 2 *
  // 3000001 + 1 reads in all.
  EXPECT_EQ(u.write("xy", 2, true), 2);
  EXPECT_EQ(regs.trace(), (Trace{ R32(FR, TXFF, Polls), W32(DR, 'x'),
                                  R32(FR, TXFF, Polls), W32(DR, 'y'),
                                  R32(FR, TXFF) }));   // not busy: idle at once
}

TEST_F(Pl011_io, StuckBusyFlagEndsWaitSilently)
{
  regs.set(FR, BUSY);

  // TXFF is clear, so 'z' goes after one read; only the wait for BUSY to clear runs to the limit,
  // and it does not change the result.
  EXPECT_EQ(u.write("z", 1, true), 1);
  EXPECT_EQ(regs.trace(), (Trace{ R32(FR, BUSY), W32(DR, 'z'), R32(FR, BUSY, Polls) }));
}

TEST_F(Pl011_io, GetCharNonBlockingOnEmptyWritesNothing)
{
  regs.set(FR, RXFE);

  // On an empty FIFO neither DR nor ECR may be touched.
  EXPECT_EQ(u.get_char(false), -1);
  EXPECT_EQ(regs.trace(), (Trace{ R32(FR, RXFE) }));
}

TEST_F(Pl011_io, GetCharBlockingWaitsAndClearsErrors)
{
  regs.script(FR, RXFE, 4);
  regs.script(DR, {'k'});

  // The ECR write must come after the DR read, and it is made even when the byte carries no error.
  EXPECT_EQ(u.get_char(true), 'k');
  EXPECT_EQ(regs.trace(), (Trace{ R32(FR, RXFE, 4), R32(FR, 0), R32(DR, 'k'), W32(ECR, 0xff) }));
}

TEST_F(Pl011_io, ReceiveErrorBitsAreKept)
{
  // Framing, parity, break and overrun error in bits 8 to 11.
  for (kx_uint32_t v : {0x141u, 0x241u, 0x441u, 0x841u, 0xf00u})
    {
      regs.script(DR, {v});
      // The error bits come back along with the byte, 0x141 being 'A' with bit 8 set, so a caller
      // that wants only the character has to mask it. The values stay positive and cannot be
      // confused with -1.
      EXPECT_EQ(u.get_char(false), kx_int32_t(v));
    }
}

// Both flags are inverted: RXFE set means nothing to read, TXFF set means no room, so FR 0 gives 1
// for both. Other bits, BUSY among them, do not matter.
TEST_F(Pl011_io, Availability)
{
  struct Case { kx_uint32_t fr; kx_int32_t rx, tx; };
  for (Case c : { Case{0, 1, 1}, Case{RXFE, 0, 1}, Case{TXFF, 1, 0},
                  Case{RXFE | TXFF, 0, 0}, Case{~(RXFE | TXFF), 1, 1} })
    {
      regs.set(FR, c.fr);
      EXPECT_EQ(u.char_avail(), c.rx) << std::hex << c.fr;
      EXPECT_EQ(u.tx_avail(), c.tx) << std::hex << c.fr;
    }
}

// 0x50 is the receive interrupt (0x10) plus the receive timeout (0x40). The timeout is needed for
// bytes that stay below the FIFO's trigger level. ICR gets 0xffaf, which is 0xffff without 0x50,
// so a pending receive interrupt is not lost.
TEST_F(Pl011_io, EnableRxIrqTouchesOnlyReceiveBits)
{
  struct Case { kx_uint32_t mask; bool enable; kx_uint32_t result; };
  Case const cases[] = {
    { 0, true, 0x50 },
    { 0x7a0, true, 0x7f0 },      // transmit and error bits stay
    { 0x7f0, false, 0x7a0 },
    { 0x50, false, 0 },
    { 0x10, true, 0x50 },
  };

  for (Case const &c : cases)
    {
      regs.set(IMSC, c.mask);
      regs.clear_trace();
      EXPECT_TRUE(u.enable_rx_irq(c.enable));
      EXPECT_EQ(regs.trace(), (Trace{ W32(ICR, 0xffaf), W32(ECR, 0xff),
                                      R32(IMSC, c.mask), W32(IMSC, c.result) }))
        << std::hex << c.mask << " " << c.enable;
    }
}

TEST_F(Pl011_io, ConsoleLineEndsOnTheWire)
{
  Kx::Uart *old = uart();
  set_stdio_uart(u.uart());
  // Nine polls over three writes. In the trace below, R32(FR, 0, 2) joins the idle poll that ends
  // "\r\n" with the room check for 'b'.
  regs.script(FR, {0, 0, TXFF, 0, 0, BUSY, 0, 0, 0});

  EXPECT_EQ(console_write(1, "a\nb", 3), 3);
  // Blocking writes of "a", "\r\n" and "b": each byte waits while the
  // FIFO is full, and the UART is drained at the end of each write.
  EXPECT_EQ(regs.trace(), (Trace{ R32(FR, 0), W32(DR, 'a'), R32(FR, 0),
                                  R32(FR, TXFF), R32(FR, 0), W32(DR, '\r'), R32(FR, 0),
                                  W32(DR, '\n'), R32(FR, BUSY), R32(FR, 0, 2),
                                  W32(DR, 'b'), R32(FR, 0) }));

  // Two empty polls before the byte arrives; console_getchar() must not read DR during them.
  regs.script(FR, {RXFE, RXFE, 0});
  regs.script(DR, {'y'});
  EXPECT_EQ(console_getchar(), 'y');
  set_stdio_uart(old);
}

TEST_F(Pl011_io, WholeConsoleLineInOneWrite)
{
  Kx::Uart *old = uart();
  set_stdio_uart(u.uart());
  regs.set(FR, 0);
  // Only two characters are passed as the line; the array is writable and has two bytes to spare
  // behind them for the CR LF.
  char line[] = "ab??";

  // Four room checks and one idle check. A second write would show up as an extra FR read in
  // between.
  console_write_line(line, 2);
  // The line and its CR LF, one status read a byte, one wait for idle.
  EXPECT_EQ(regs.trace(), (Trace{ R32(FR, 0), W32(DR, 'a'), R32(FR, 0), W32(DR, 'b'),
                                  R32(FR, 0), W32(DR, '\r'), R32(FR, 0), W32(DR, '\n'),
                                  R32(FR, 0) }));
  set_stdio_uart(old);
}

// With a limit of n, the n-th test(true) returns false and marks the counter as timed out. With 3,
// two true tests pass and the third fails; test(false) leaves the count alone.
TEST(Poll_timeout_counter, CountsPollsOnlyWhileConditionHolds)
{
  Kx::Poll_timeout_counter c(3);
  EXPECT_TRUE(c.test(true));
  EXPECT_FALSE(c.test(false));   // no poll counted
  EXPECT_TRUE(c.test(true));
  EXPECT_FALSE(c.timed_out());
  EXPECT_FALSE(c.test(true));
  EXPECT_TRUE(c.timed_out());
  EXPECT_FALSE(c.test(true));    // spent stays spent

  // set() arms a spent counter again. With 1, the very first poll already ends the wait.
  c.set(1);
  EXPECT_FALSE(c.timed_out());
  EXPECT_FALSE(c.test(true));
  EXPECT_TRUE(c.timed_out());

  // A limit of 0 must end at once and not wrap around to a huge count.
  c.set(0);
  EXPECT_FALSE(c.test(true));
}

}
