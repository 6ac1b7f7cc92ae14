"""Versatile Express V2P-CA9 (QEMU's vexpress-a9, its tree): the board
checks of board_checks.py. The PL011 of the alias serial0 in the tile's
legacy map; a Cortex-A9 refuses an "arm:hyp" kernel; the global timer is
the counter; the system registers power off."""

import unittest

from board_checks import Board_checks, Facts, NO_VE


class Vexpress_a9(Board_checks, unittest.TestCase):
    FACTS = Facts('vexpress-a9', uart=(0x10009000, 0, 37, 24000000),
                  poweroff='ROOTTASK poweroff reset=vexpress-sysreg', hyp=NO_VE,
                  timer='a9-global', wrong_machine='vexpress-a15')


if __name__ == '__main__':
    unittest.main()
