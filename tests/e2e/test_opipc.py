"""The Orange Pi PC (QEMU's orangepi-pc) with Debian's tree for it: QEMU
enters the loader in HYP mode, the console is the H3's 16550 that the tree
names, PSCI is reached with SMC. The demo boots to both verdicts and powers
off; the "arm:hyp" demo kernel is entered in HYP; the fatal path resets the
machine through PSCI.
"""

import subprocess
import unittest

from bootlog import Boot_log, KEY_PROMPT, REBOOTING, demo_image, parallel
from images import MKIMAGE, board_bin_path, work_path
from qemu import Qemu

BOARD = 'opi-pc'
MACHINE = dict(board=BOARD, tree=True, mem=None)
# Where QEMU puts the tree for a raw -kernel on this machine.
TREE_AT = 0x48000000
SWITCH_BACK = '  Non-HYP kernel detected but running in HYP mode, switching back.\n'
UART_LINE = ('KERNEL kopts uart variant=2 base_baud=24000000 baud=115200 irqno=32 '
             'reg_shift=2 access_type=2 base_address=0x0000000001c28000\n')


def boot_raw(img, keys_after=None):
    """Boot img with -kernel on Debian's tree; (console text, exit status).
    keys_after: (text, keys) to answer a prompt."""
    with Qemu(['-kernel', img], **MACHINE) as q:
        if keys_after:
            text, keys = keys_after
            if q.wait_for(text):
                q.send(keys)
        rc = q.wait_exit()
        return q.output + q.stderr, rc


class Opi_pc(unittest.TestCase):

    def assert_demo_ok(self, text, rc):
        """Both verdicts, then the power-off ended QEMU."""
        log = Boot_log(text)
        self.assertTrue(log.kernel_ok, text)
        self.assertTrue(log.roottask_ok, text)
        self.assertEqual(rc, 0, text)
        return log

    def test_demo_hyp_kernel_and_fatal_path(self):
        bad = work_path('opi-pc-badversion.img')
        subprocess.run([MKIMAGE, '--loader', board_bin_path(BOARD, 'primeload.elf'), '-o', bad,
                        '--kernel', board_bin_path(BOARD, 'demo-kernel-badversion.elf')],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        runs = [
            (demo_image('opi-pc-demo', board=BOARD)[0], None),
            (demo_image('opi-pc-hyp', board=BOARD, kernel='demo-kernel-hyp.elf')[0], None),
            (bad, (KEY_PROMPT, b'x')),
        ]
        (demo, demo_rc), (hyp, hyp_rc), (fatal, fatal_rc) = parallel(lambda r: boot_raw(*r), runs)

        with self.subTest('ordinary kernel: left HYP, entered in SVC'):
            log = self.assert_demo_ok(demo, demo_rc)
            self.assertIn(SWITCH_BACK, demo)
            self.assertIn('KERNEL cpu mode=svc', demo)
            # The kernel is told of the console the loader used.
            self.assertIn(UART_LINE, demo)
            self.assertIn('ROOTTASK poweroff conduit=smc source=fdt', demo)
            self.assertEqual([r.begin for r in log.region('dtb')], [TREE_AT], demo)

        with self.subTest('"arm:hyp" kernel: entered in HYP'):
            self.assert_demo_ok(hyp, hyp_rc)
            self.assertNotIn(SWITCH_BACK, hyp)
            self.assertIn('KERNEL cpu mode=hyp', hyp)

        with self.subTest('fatal path: reset through PSCI after a key'):
            self.assertIn('cannot load kernels other than Corvax', fatal)
            self.assertIn(KEY_PROMPT + REBOOTING.rstrip('\n'), fatal)
            self.assertEqual(fatal_rc, 0, fatal)


if __name__ == '__main__':
    unittest.main()
