/**
 * \brief  Driver for the UART of NXP i.MX SoCs (i.MX6, i.MX7 and their
 *         relatives: the "fsl,imx21-uart" register set).
 *
 * Polling only, 32-bit register accesses only. Transmit waits are bounded
 * by a poll count (Poll_limit) and then go on silently; a blocking read
 * waits for as long as it takes.
 *
 * The baud rate: the UART's reference clock comes from the SoC's clock
 * controller, whose set-up the loader does not know, and the boot ROM or
 * the firmware has already programmed the line the tree's stdout-path
 * names. So a driver constructed with clock 0 (what the boards do) leaves
 * UFCR's divider and UBIR/UBMR as they are; with a known module clock it
 * programs them (reference clock = module clock / 2).
 */
#pragma once

#include <kx/uart.h>

namespace Kx {

class Uart_imx : public Uart
{
public:
  /// Register offsets, in device units.
  enum : kx_umword_t
  {
    URXD  = 0x00, ///< receive data, with its status bits
    UTXD  = 0x40, ///< transmit data
    UCR1  = 0x80,
    UCR2  = 0x84,
    UCR3  = 0x88,
    UCR4  = 0x8c,
    UFCR  = 0x90, ///< FIFO control, reference clock divider (RFDIV)
    USR1  = 0x94,
    USR2  = 0x98,
    UBIR  = 0xa4, ///< baud rate increment (written first)
    UBMR  = 0xa8, ///< baud rate modulator (its write takes both)
    ONEMS = 0xb0, ///< reference clock ticks per millisecond
  };

  enum : kx_uint32_t
  {
    URXD_CHARRDY = 1u << 15,
    URXD_ERR     = 1u << 14,
    URXD_OVRRUN  = 1u << 13,
    URXD_FRMERR  = 1u << 12,
    URXD_BRK     = 1u << 11,
    URXD_PRERR   = 1u << 10,
    /// What get_char() returns besides the byte: the receive errors.
    URXD_ERRORS  = URXD_OVRRUN | URXD_FRMERR | URXD_BRK | URXD_PRERR,

    UCR1_UARTEN   = 1u << 0,
    UCR1_RTSDEN   = 1u << 5,
    UCR1_TXMPTYEN = 1u << 6,
    UCR1_RRDYEN   = 1u << 9,
    UCR1_IDEN     = 1u << 12,
    UCR1_TRDYEN   = 1u << 13,
    UCR1_ADEN     = 1u << 15,
    /// Every interrupt enable of UCR1.
    UCR1_IRQS     = UCR1_RTSDEN | UCR1_TXMPTYEN | UCR1_RRDYEN | UCR1_IDEN
                    | UCR1_TRDYEN | UCR1_ADEN,

    UCR2_SRST  = 1u << 0,   ///< 0 resets the UART: always written as 1
    UCR2_RXEN  = 1u << 1,
    UCR2_TXEN  = 1u << 2,
    UCR2_ATEN  = 1u << 3,   ///< aging timer interrupt
    UCR2_RTSEN = 1u << 4,   ///< RTS edge interrupt
    UCR2_WS    = 1u << 5,   ///< 8 data bits
    UCR2_STPB  = 1u << 6,   ///< two stop bits
    UCR2_PREN  = 1u << 8,   ///< parity
    UCR2_ESCI  = 1u << 15,  ///< escape sequence interrupt
    UCR2_IRTS  = 1u << 14,  ///< ignore RTS

    UCR3_ACIEN     = 1u << 0,
    UCR3_RXDMUXSEL = 1u << 2, ///< must be set on i.MX6 and later
    UCR3_DTRDEN    = 1u << 3,
    UCR3_AWAKEN    = 1u << 4,
    UCR3_AIRINTEN  = 1u << 5,
    UCR3_IRQS      = UCR3_ACIEN | UCR3_DTRDEN | UCR3_AWAKEN | UCR3_AIRINTEN,

    UCR4_DREN  = 1u << 0,   ///< receive data ready interrupt
    UCR4_OREN  = 1u << 1,
    UCR4_BKEN  = 1u << 2,
    UCR4_TCEN  = 1u << 3,   ///< transmit complete interrupt
    UCR4_WKEN  = 1u << 7,
    UCR4_IRQS  = UCR4_DREN | UCR4_OREN | UCR4_BKEN | UCR4_TCEN | UCR4_WKEN,

    UFCR_RFDIV_MASK = 7u << 7,
    UFCR_RFDIV_2    = 4u << 7, ///< reference clock = module clock / 2

    USR1_RRDY = 1u << 9,
    USR1_TRDY = 1u << 13,   ///< the transmit FIFO takes a byte

    USR2_RDR  = 1u << 0,    ///< a received byte is waiting
    USR2_TXDC = 1u << 3,    ///< transmitter idle: FIFO and shifter empty
  };

  enum : kx_uint32_t
  {
    Default_baud = 115200,
    /// Status reads a transmit wait makes before it goes on regardless.
    Poll_limit = 3000001,
  };

  /// freq: the UART's module clock in Hz; 0 leaves the baud rate as the
  /// firmware set it.
  explicit Uart_imx(kx_uint32_t freq);
  /// Leaves the device as it is.
  ~Uart_imx() override;

  /// Wait for the firmware's last bytes to go out, then: every interrupt
  /// off, 8N1 with the receiver and transmitter on (RTS ignored), the
  /// receive path selected, the UART enabled; 115200 baud unless _freq is 0.
  bool startup(Io_register_block const *regs) override;
  /// Interrupts off, receiver and transmitter off, the UART disabled.
  void shutdown() override;
  /// 8N1 at rate (unless _freq is 0); m is not looked at. Waits for the
  /// transmitter to drain first.
  bool change_mode(Transfer_mode m, Baud_rate rate) override;
  /// The byte (bits 0-7) with the receive error flags of URXD (bits 10-13).
  kx_int32_t get_char(bool blocking = true) const override;
  kx_int32_t char_avail() const override;
  kx_int32_t write(char const *s, kx_umword_t count, bool blocking = true) const override;
  /// Receive-ready interrupt on or off; other enable bits keep their state.
  bool enable_rx_irq(bool enable = true) override;

  kx_int32_t tx_avail() const;
  void wait_tx_done() const;
  /// Program the divider for rate from _freq (RFDIV 2, UBIR 15, UBMR,
  /// ONEMS); false, and nothing written, when _freq or rate is 0 or the
  /// divider does not fit.
  bool set_rate(Baud_rate rate) const;

  /// With UBIR 15 the line runs at ref / (UBMR + 1): the divider UBMR + 1
  /// for rate from the reference clock ref (module clock / 2), rounded to
  /// the nearest; 0 when it is not within 1 to 0x10000.
  static kx_uint32_t divider(kx_uint32_t ref, Baud_rate rate);

private:
  kx_uint32_t reg(kx_umword_t r) const { return _regs->read<kx_uint32_t>(r); }
  void set(kx_umword_t r, kx_uint32_t v) const { _regs->write<kx_uint32_t>(r, v); }
  void line_8n1() const;

  kx_uint32_t _freq;
};

}
