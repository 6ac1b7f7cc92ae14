"""i.MX6 (QEMU's sabrelite, the SABRE Lite's tree): the board checks of
board_checks.py. The console is UART2, QEMU's second serial port; a
Cortex-A9 refuses an "arm:hyp" kernel; WDOG1 powers off."""

import unittest

from board_checks import Board_checks, Facts, NO_VE


class Imx6(Board_checks, unittest.TestCase):
    FACTS = Facts('imx6', uart=(0x021e8000, 3, 59, 80000000),
                  poweroff='ROOTTASK poweroff reset=imx-wdog', hyp=NO_VE, timer='a9-global',
                  wrong_machine='imx7', max_ram=('3840M', 0xffffefff))


if __name__ == '__main__':
    unittest.main()
