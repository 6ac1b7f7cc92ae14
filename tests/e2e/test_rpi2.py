"""The Raspberry Pi 2 board on QEMU's raspi2b, with the Pi 2's own device
tree (bcm2836-rpi-2-b.dtb from Debian's armmp kernel, fetched into the build
tree by scripts/setup.sh): the demo image boots raw with -kernel (QEMU loads
it at 0x10000, so the loader moves itself up to its link address) to both
payloads' verdicts and the watchdog reset; a fatal path ends in the same
reset; and a loader built for one board stays silent on the other.
"""

import os
import subprocess
import unittest

import bootlog
from bootlog import Boot_log
from images import MKIMAGE, bin_path, work_path
from qemu import Qemu

BUILD_DIR = os.environ.get('PRIMELOAD_BUILD_DIR', os.getcwd())
RPI2_BIN = os.path.join(BUILD_DIR, 'rpi2', 'bin')

# The Pi 2's memory map as the tree and QEMU give it.
RAM = (0x00000000, 0x3bffffff)          # memory@0: 960 MiB
CONSOLE = 0x3f201000                    # serial0 = /soc/serial@7e201000 behind /soc "ranges"
LINK_ADDRESS = 0x01000000


def rpi2(args):
    """A raspi2b machine with the Pi 2's tree (its RAM size is fixed: 1G)."""
    return Qemu(list(args), board='rpi2', tree=True, mem=None)


def rpi2_image(out_name, cmdline='primeload'):
    """The demo payloads of the Pi 2 build packed with its loader."""
    out = work_path(out_name + '.img')
    b = lambda name: os.path.join(RPI2_BIN, name)
    cmd = [MKIMAGE, '--loader', b('primeload.elf'), '-o', out, '--cmdline', cmdline,
           '--kernel', b('demo-kernel.elf'), '--pivot0', b('demo-pivot0.elf'),
           '--roottask', b('demo-roottask.elf')]
    for path, args in bootlog.PLAIN_FILES:
        cmd += ['--module', (path + ' ' + args) if args else path]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return out


class Rpi2_demo(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        with rpi2(['-kernel', os.path.join(RPI2_BIN, 'demo.img')]) as q:
            cls.rc = q.wait_exit(60)
            cls.log = Boot_log(q.output)

    def test_both_payloads_verify_and_the_watchdog_resets(self):
        log = self.log
        self.assertEqual(log.verdict('KERNEL'), 'OK', log.text)
        self.assertEqual(log.verdict('ROOTTASK'), 'OK', log.text)
        self.assertTrue(log.has_line('ROOTTASK poweroff reset=pm-watchdog'), log.text)
        # The reset ends QEMU under -no-reboot, at once.
        self.assertEqual(self.rc, 0, log.text)

    def test_ram_and_reserved_memory_come_from_the_pi2_tree(self):
        log = self.log
        self.assertEqual([(b, e) for b, e, _ in log.ram], [RAM], log.text)
        # The blob's reservation block keeps the first page (the firmware's);
        # the size-only, reusable linux,cma pool records nothing and warns
        # about nothing.
        self.assertEqual([(r.begin, r.end) for r in log.region('memreserve')], [(0, 0xfff)])
        self.assertEqual([r for r in log.regions if 'cma' in r.name], [])
        self.assertNotIn('DT', ''.join(l[:3] for l in log.lines), log.text)
        self.assertNotIn('WARNING', log.text)
        # The loader moved itself to its link address.
        self.assertEqual(log.the_region('primeload').begin, LINK_ADDRESS)

    def test_the_kernel_gets_the_console_the_tree_names(self):
        uart = self.log.merged('KERNEL', 'kopts', 'uart')
        self.assertEqual(int(uart['base_address'], 16), CONSOLE, uart)
        self.assertEqual(int(uart['access_type']), 2, uart)     # mmio
        self.assertEqual(int(uart['irqno']), 57, uart)
        self.assertEqual(int(uart['baud']), 115200, uart)
        self.assertEqual(int(uart['base_baud']), 48000000, uart)

    def test_platform_name_cpu_and_release_address(self):
        log = self.log
        self.assertEqual(log.one('KERNEL', 'platform')['name'], 'rpi2')
        # The boot CPU is MPIDR 0x80000f00: cluster 0xf, CPU 0. The CPU sort
        # looks at the CPU number only, so it is the boot CPU.
        cpu = log.merged('KERNEL', 'cpuinfo')
        self.assertEqual(int(cpu['MPIDR'], 16), 0x80000f00, cpu)
        # Secondary CPUs start through the BCM2836 mailboxes: no spin table.
        self.assertEqual(log.core_spin_addr, 0xffffffffffffffff)


class Rpi2_fatal(unittest.TestCase):

    def test_a_fatal_path_ends_in_the_watchdog_reset(self):
        img = rpi2_image('rpi2-bogus-modaddr', 'primeload -modaddr 0xC0000000')
        with rpi2(['-kernel', img]) as q:
            self.assertTrue(q.wait_for(bootlog.KEY_PROMPT), q.output)
            self.assertIn("Bogus '-modaddr 0xc0000000' parameter", q.output)
            q.send(b'x')
            self.assertTrue(q.wait_for(bootlog.REBOOTING), q.output)
            self.assertEqual(q.wait_exit(), 0, q.output)


class Wrong_board(unittest.TestCase):
    """The image of one board on the other machine: nothing on the console,
    no access outside RAM (QEMU logs guest errors and unimplemented device
    accesses to a file), and the machine still running at the end."""

    def silent(self, args, board):
        log = work_path('wrong-board-%s.log' % board)
        if os.path.exists(log):
            os.unlink(log)
        with Qemu(['-d', 'guest_errors,unimp', '-D', log] + args,
                  board=board, tree=True, mem='1G') as q:
            self.assertFalse(q.wait_for('\n', timeout=3), q.output)
            self.assertTrue(q.running(), q.stderr)
            self.assertEqual(q.raw_output, b'')
        with open(log) as f:
            self.assertEqual(f.read(), '')

    def test_the_virt_image_on_the_pi2(self):
        self.silent(['-kernel', bin_path('demo.img')], 'rpi2')

    def test_the_pi2_image_on_virt(self):
        self.silent(['-kernel', os.path.join(RPI2_BIN, 'demo.img')], 'virt')


if __name__ == '__main__':
    unittest.main()
