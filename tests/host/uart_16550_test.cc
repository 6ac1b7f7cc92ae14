// 16550 driver: exact register traffic (register number, width, value,
// polls) on a recording register block, with byte and with 32-bit accesses.
#include <gtest/gtest.h>

#include <primeload/libc_support.h>
#include <kx/uart_16550.h>

#include "recording_regs.h"
#include "uart_under_test.h"

#include <vector>

namespace {

// Register numbers and line status bits of the 16550, from its data sheet.
enum : kx_umword_t { RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, FCR = 2,
                     LCR = 3, MCR = 4, LSR = 5 };
kx_uint32_t const DR = 0x01, FE = 0x08, THRE = 0x20, TEMT = 0x40, IDLE = THRE | TEMT;

// Status reads one wait makes when its flag never comes. The traces compare this count exactly, so
// it has to change together with the driver's poll limit.
unsigned long const Polls = 3000001;
kx_uint32_t const H3_clock = 24000000;

typedef std::vector<Reg_access> Trace;
typedef Kx::Uart_16550::Access Access;
typedef Uart_under_test<Kx::Uart_16550> U16550;

// One access of the width under test.
struct Width
{
  Access access;
  // A run of equal reads is one trace entry with a count, so r() takes times and w() does not.
  Reg_access r(kx_umword_t reg, kx_uint32_t v, unsigned long times = 1) const
  { return access == Access::Word ? R32(reg, v, times) : R8(reg, v, times); }
  Reg_access w(kx_umword_t reg, kx_uint32_t v) const
  { return access == Access::Word ? W32(reg, v) : W8(reg, v); }
};

struct Startup_case
{
  char const *name;
  kx_uint32_t freq;
  Access access;
  kx_uint32_t dll, dlm;   // dll 0: no divisor written
};

class Startup : public testing::TestWithParam<Startup_case> {};

// The firmware's output has to drain before anything is written: three busy polls and one idle
// poll come first, then interrupts go off, and only then is the line touched.
TEST_P(Startup, DrainsThenProgramsLine)
{
  Startup_case const &c = GetParam();
  Width const a{c.access};
  Recording_regs regs;
  regs.set(LSR, IDLE);
  // Scripted values are read first; after the third one LSR falls back to the IDLE set above.
  regs.script(LSR, THRE, 3);   // the firmware's last byte still shifting out
  U16550 u(c.freq, c.access);

  EXPECT_TRUE(u.startup(&regs));

  Trace expect{ a.r(LSR, THRE, 3), a.r(LSR, IDLE), a.w(IER, 0) };
  // LCR 0x83 sets the divisor latch bit, which turns registers 0 and 1 into DLL and DLM. The LCR
  // write of 0x03 that follows clears it again; without that, data and IER accesses would hit the
  // divisor.
  if (c.dll)
    expect.insert(expect.end(), { a.w(LCR, 0x83), a.w(DLL, c.dll), a.w(DLM, c.dlm) });
  // 8 data bits, no parity, one stop bit; FIFOs enabled and both emptied; DTR and RTS raised.
  expect.insert(expect.end(), { a.w(LCR, 0x03), a.w(FCR, 0x07), a.w(MCR, 0x03) });
  EXPECT_EQ(regs.trace(), expect);
}

INSTANTIATE_TEST_SUITE_P(Uart_16550, Startup, testing::Values(
  Startup_case{"H3Clock", H3_clock, Access::Word, 13, 0},     // 13.02
  Startup_case{"ByteAccess", H3_clock, Access::Byte, 13, 0},
  Startup_case{"PcClock", 1843200, Access::Byte, 1, 0},       // exactly 1
  Startup_case{"RoundsDown", 100000000, Access::Word, 54, 0},  // 54.25
  Startup_case{"RoundsUp", 3000000, Access::Word, 2, 0},        // 1.63
  Startup_case{"NoClockKeepsDivisor", 0, Access::Word, 0, 0}),
  [](testing::TestParamInfo<Startup_case> const &i) { return std::string(i.param.name); });

// divisor() is freq / (16 * rate) rounded to nearest, with 0 meaning that nothing can be
// programmed. In the last case adding half of 1843200 to 0xffffffff would wrap in 32 bits; the
// right result is 2330.
TEST(Uart_16550, Divisor)
{
  struct Case { kx_uint32_t freq, rate, div; };
  Case const cases[] = {
    { H3_clock, 115200, 13 },
    { H3_clock, 9600, 156 },          // 156.25
    { H3_clock, 300, 5000 },          // needs the high byte
    { 1843200, 50, 2304 },
    { 1843200, 0, 0 },                // no rate, no divisor
    { 400000000, 300, 0 },            // 83333 does not fit 16 bits
    { 0xffffffff, 0xffffffff, 0 },    // rounds to 0: nothing to program
    { 0xffffffff, 115200, 2330 },     // no overflow in the rounding
  };
  for (Case const &c : cases)
    EXPECT_EQ(Kx::Uart_16550::divisor(c.freq, c.rate), c.div)
      << c.freq << " Hz, " << c.rate << " baud";
}

class Uart_16550_io : public testing::Test
{
protected:
  void SetUp() override
  {
    // startup() waits for an idle transmitter, so the status must be idle before the call.
    regs.set(LSR, IDLE);
    u.startup(&regs);
    // Drops the startup traffic, so that each test compares only what its own calls cause.
    regs.clear_trace();
  }

  // Declared before the driver, so the registers outlive the object that keeps using them.
  Recording_regs regs;
  U16550 u{H3_clock, Access::Word};
};

// 24000000 / (16 * 300) = 5000 = 0x1388, hence DLM 0x13 and DLL 0x88. FCR is 0x01 here and not
// 0x07 as at startup: the FIFOs stay on but are not emptied.
TEST_F(Uart_16550_io, ChangeModeWritesBothDivisorBytes)
{
  EXPECT_TRUE(u.change_mode(3, 300));
  EXPECT_EQ(regs.trace(), (Trace{ R32(LSR, IDLE), W32(LCR, 0x83), W32(DLL, 0x88), W32(DLM, 0x13),
                                  W32(LCR, 0x03), W32(FCR, 0x01) }));
}

TEST(Uart_16550, RateThatDoesNotFitKeepsDivisor)
{
  Recording_regs regs;
  regs.set(LSR, IDLE);
  U16550 u(400000000, Access::Word);
  u.startup(&regs);
  regs.clear_trace();

  // 400000000 / (16 * 300) = 83333 exceeds 16 bits, and rate 0 has no divisor. Both calls still
  // set the line and the FIFOs, but LCR 0x83 must not appear.
  u.change_mode(0, 300);
  u.change_mode(0, 0);
  EXPECT_EQ(regs.writes(), (Trace{ W32(LCR, 0x03), W32(FCR, 0x01), W32(LCR, 0x03), W32(FCR, 0x01) }));
}

TEST_F(Uart_16550_io, Shutdown)
{
  u.shutdown();
  EXPECT_EQ(regs.trace(), (Trace{ W32(IER, 0), W32(MCR, 0) }));
}

TEST_F(Uart_16550_io, BlockingWriteWaitsForHoldingRegister)
{
  // 'a' goes at once; '\n' waits two polls for THRE; at the end the
  // transmitter needs one more poll to go idle.
  regs.script(LSR, {IDLE, 0, 0, THRE, IDLE, THRE});

  // The byte 0xff must reach THR as 0xff, not sign-extended from a signed char. '\n' goes out
  // without a CR, because the driver does not translate line ends.
  EXPECT_EQ(u.write("a\n\xff", 3, true), 3);
  EXPECT_EQ(regs.trace(), (Trace{ R32(LSR, IDLE), W32(THR, 'a'),
                                  R32(LSR, 0, 2), R32(LSR, THRE), W32(THR, '\n'),
                                  R32(LSR, IDLE), W32(THR, 0xff),
                                  R32(LSR, THRE), R32(LSR, IDLE) }));
}

TEST_F(Uart_16550_io, CountZeroStillWaitsForIdle)
{
  regs.script(LSR, THRE, 3);

  EXPECT_EQ(u.write("x", 0, true), 0);
  EXPECT_EQ(regs.trace(), (Trace{ R32(LSR, THRE, 3), R32(LSR, IDLE) }));
}

TEST_F(Uart_16550_io, NonBlockingWriteOnFullTransmitter)
{
  regs.set(LSR, 0);

  EXPECT_EQ(u.write("abc", 3, false), 0);
  EXPECT_EQ(regs.trace(), (Trace{ R32(LSR, 0) }));
}

// Each accepted byte costs two status reads, the refused one a single read. THRE alone is enough
// to send; TEMT is not needed.
TEST_F(Uart_16550_io, NonBlockingWriteStopsWhenTransmitterFills)
{
  regs.script(LSR, {IDLE, IDLE, THRE, THRE, 0});

  EXPECT_EQ(u.write("abc", 3, false), 2);
  // No wait for idle at the end.
  EXPECT_EQ(regs.trace(), (Trace{ R32(LSR, IDLE, 2), W32(THR, 'a'), R32(LSR, THRE, 2),
                                  W32(THR, 'b'), R32(LSR, 0) }));
}

// When the limit runs out the byte is written anyway and counted as sent, so the call returns 2.
// The third run of polls is the wait for idle at the end.
TEST_F(Uart_16550_io, StuckTransmitterCostsPollLimitPerByte)
{
  regs.set(LSR, 0);

  EXPECT_EQ(u.write("xy", 2, true), 2);
  EXPECT_EQ(regs.trace(), (Trace{ R32(LSR, 0, Polls), W32(THR, 'x'),
                                  R32(LSR, 0, Polls), W32(THR, 'y'),
                                  R32(LSR, 0, Polls) }));
}

// THRE without TEMT means there is room but the shifter is still busy: 'z' goes at once, while the
// final wait needs both bits and uses up its limit. The result is still 1.
TEST_F(Uart_16550_io, NeverIdleEndsWaitSilently)
{
  regs.set(LSR, THRE);

  EXPECT_EQ(u.write("z", 1, true), 1);
  EXPECT_EQ(regs.trace(), (Trace{ R32(LSR, THRE), W32(THR, 'z'), R32(LSR, THRE, Polls) }));
}

// RBR must not be read while DR is clear; the single status read decides.
TEST_F(Uart_16550_io, GetCharNonBlockingOnEmptyWritesNothing)
{
  regs.set(LSR, IDLE);

  EXPECT_EQ(u.get_char(false), -1);
  EXPECT_EQ(regs.trace(), (Trace{ R32(LSR, IDLE) }));
}

TEST_F(Uart_16550_io, GetCharBlockingWaits)
{
  regs.script(LSR, IDLE, 4);
  regs.script(LSR, {IDLE | DR});
  regs.script(RBR, {'k'});

  EXPECT_EQ(u.get_char(true), 'k');
  EXPECT_EQ(regs.trace(), (Trace{ R32(LSR, IDLE, 4), R32(LSR, IDLE | DR), R32(RBR, 'k') }));
}

TEST_F(Uart_16550_io, GetCharReturnsTheByteOnly)
{
  // A framing error stays in LSR; upper bits of a 32-bit read are not data.
  for (kx_uint32_t lsr : {DR, DR | FE})
    {
      regs.script(LSR, {IDLE | lsr});
      regs.script(RBR, {0xffffff80u});
      // The result is masked to 8 bits and stays positive. Unmasked, 0xffffff80 would be negative
      // and could be taken for the "no character" range.
      EXPECT_EQ(u.get_char(false), 0x80);
    }
}

// The results are 0 or 1, not the raw bit: THRE is 0x20 but gives 1. The last case sets every bit
// except the two that count.
TEST_F(Uart_16550_io, Availability)
{
  struct Case { kx_uint32_t lsr; kx_int32_t rx, tx; };
  for (Case c : { Case{0, 0, 0}, Case{DR, 1, 0}, Case{THRE, 0, 1}, Case{TEMT, 0, 0},
                  Case{DR | IDLE, 1, 1}, Case{~(DR | THRE), 0, 0} })
    {
      regs.set(LSR, c.lsr);
      EXPECT_EQ(u.char_avail(), c.rx) << std::hex << c.lsr;
      EXPECT_EQ(u.tx_avail(), c.tx) << std::hex << c.lsr;
    }
}

// The driver reads IER and writes it back with only bit 0 changed, so interrupts enabled by others
// survive.
TEST_F(Uart_16550_io, EnableRxIrqTouchesOnlyReceiveBit)
{
  struct Case { kx_uint32_t ier; bool enable; kx_uint32_t result; };
  Case const cases[] = {
    { 0, true, 0x01 },
    { 0x06, true, 0x07 },     // transmit and line status bits stay
    { 0x07, false, 0x06 },
    { 0x01, false, 0 },
    { 0x01, true, 0x01 },
  };

  for (Case const &c : cases)
    {
      regs.set(IER, c.ier);
      regs.clear_trace();
      EXPECT_TRUE(u.enable_rx_irq(c.enable));
      EXPECT_EQ(regs.trace(), (Trace{ R32(IER, c.ier), W32(IER, c.result) }))
        << std::hex << c.ier << " " << c.enable;
    }
}

TEST(Uart_16550, ConsoleLineEndsOnTheWire)
{
  Recording_regs regs;
  regs.set(LSR, IDLE);
  U16550 u(H3_clock, Access::Byte);
  u.startup(&regs);
  regs.clear_trace();

  // The console UART is global state shared by the tests. It is put back at the end because u is
  // destroyed with this test; EXPECT failures do not return early, so the restore is still
  // reached.
  Kx::Uart *old = uart();
  set_stdio_uart(u.uart());
  // The console layer adds the CR. The result counts the caller's 2 characters, not the 3 on the
  // wire.
  EXPECT_EQ(console_write(1, "a\n", 2), 2);
  EXPECT_EQ(regs.writes(), (Trace{ W8(THR, 'a'), W8(THR, '\r'), W8(THR, '\n') }));

  // The first status has no DR, so console_getchar() has to get past an empty receiver before it
  // reads RBR.
  regs.script(LSR, {IDLE, IDLE | DR});
  regs.script(RBR, {'y'});
  EXPECT_EQ(console_getchar(), 'y');
  set_stdio_uart(old);
}

}
