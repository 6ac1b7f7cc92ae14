"""U-Boot as the first stage: Debian's U-Boot loads the image and enters it
with bootz, as on a real board. The loader is entered away from its link
address (it moves itself down) with U-Boot's device tree in r2, and must
boot on that tree.

These boots wait for U-Boot itself (seconds each): the file keeps them few,
and runs its boots side by side.
"""

import re
import unittest

from bootlog import Boot_log, demo_image
from qemu import Qemu

UBOOT_VIRT = '/usr/lib/u-boot/qemu_arm/u-boot.bin'
AUTOBOOT = 'Hit any key to stop autoboot'
PROMPT = '=> '
LOAD_ADDR = 0x42000000

# U-Boot's report of the tree it hands over.
_FDT_AT = re.compile(r'Booting using the fdt blob at 0x([0-9a-f]+)\n')

# A U-Boot boot: its own waits plus the loader and the demo.
UBOOT_TIMEOUT = 120


def uboot_fdt(text):
    m = _FDT_AT.search(text)
    return int(m.group(1), 16) if m else None


class Virt_bootz(unittest.TestCase):
    """virt with U-Boot as -bios: the image is put in RAM by QEMU's generic
    loader device, and bootz is typed at U-Boot's prompt."""

    def test_bootz_at_the_prompt(self):
        img, _ = demo_image('uboot-virt')
        args = ['-bios', UBOOT_VIRT,
                '-device', 'loader,file=%s,addr=0x%x,force-raw=on' % (img, LOAD_ADDR)]
        with Qemu(args, mem='1G') as q:
            self.assertTrue(q.wait_for(AUTOBOOT, UBOOT_TIMEOUT), q.output + q.stderr)
            q.send(b' ')
            self.assertTrue(q.wait_for(PROMPT), q.output)
            q.send(b'bootz 0x%x - ${fdtcontroladdr}\n' % LOAD_ADDR)
            rc = q.wait_exit(UBOOT_TIMEOUT)
            text = q.output
        log = Boot_log(text)
        self.assertTrue(log.kernel_ok, text)
        self.assertTrue(log.roottask_ok, text)
        self.assertEqual(rc, 0, text)
        self.assertIn('KERNEL cpu mode=svc', text)
        # The loader booted on the tree U-Boot handed over (not on QEMU's
        # copy at the start of RAM), and passed that one on.
        fdt = uboot_fdt(text)
        self.assertIsNotNone(fdt, text)
        self.assertEqual([r.begin for r in log.region('dtb')], [fdt], text)
        self.assertEqual(log.module('.fdt').start, fdt, text)


if __name__ == '__main__':
    unittest.main()
