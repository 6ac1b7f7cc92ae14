"""The checks every board without a test of its own structure gets (the
i.MX6, i.MX7 and Versatile Express boards: test_imx6.py, test_imx7.py,
test_vexpress_a15.py, test_vexpress_a9.py), each with its Debian tree:

  * the demo image boots raw to both verdicts, on the console the tree
    names, and powers off through the board's own way;
  * an "arm:hyp" kernel: refused on the Cortex-A9 boards (no Virtualization
    Extensions) and on vexpress-a15 (entered in Secure SVC, no way into
    HYP), entered in HYP on the i.MX7 (QEMU enters raw images in HYP);
  * a fatal path ends in the board's reset after a key (QEMU exits under
    -no-reboot);
  * the i.MX7's ELF entry (Secure SVC, no PSCI: the watchdog powers off);
  * the board's image on another board's machine stays silent.

A board's test file names what differs (Facts) and derives its test case
from Board_checks.
"""

import subprocess

from bootlog import Boot_log, KEY_PROMPT, REBOOTING, demo_image, parallel
from images import MKIMAGE, board_bin_path, work_path
from qemu import Qemu

HYP_DETECTED = '  Detected HYP kernel, switching to HYP mode\n'
NO_VE = '\nCPU does not support Virtualization Extensions\n'
NO_SWITCH = '\nNo switching functionality available on this platform.\n'
SWITCH_BACK = '  Non-HYP kernel detected but running in HYP mode, switching back.\n'

class Facts:
    """What a board's boot shows: the console the tree names (base,
    variant, interrupt, clock; 0 where the tree gives none the loader
    reads), the power-off line, what an "arm:hyp" kernel meets ('hyp':
    entered in HYP; else the refusal's text), the counter, the board whose
    machine its image is tried on, whether its ELF entry is booted (its
    power-off line), and QEMU's largest RAM with the last address the RAM
    list keeps (the board's limit)."""

    def __init__(self, board, uart, poweroff, hyp, timer, wrong_machine, elf_poweroff=None,
                 max_ram=None):
        self.board, self.uart, self.poweroff, self.hyp = board, uart, poweroff, hyp
        self.timer, self.wrong_machine, self.elf_poweroff = timer, wrong_machine, elf_poweroff
        self.max_ram = max_ram


def uart_line(base, variant, irq, clock):
    return ('KERNEL kopts uart variant=%d base_baud=%d baud=115200 irqno=%d reg_shift=0 '
            'access_type=2 base_address=0x%016x\n' % (variant, clock, irq, base))


def boot(board, args, keys_after=None, timeout=60, mem=None):
    """Boot on the board's machine with its tree; (console text, exit status)."""
    with Qemu(list(args), board=board, tree=True, mem=mem) as q:
        if keys_after:
            text, keys = keys_after
            if q.wait_for(text, timeout):
                q.send(keys)
        rc = q.wait_exit(timeout)
        return q.output + q.stderr, rc


def image(board, name, kernel='demo-kernel.elf', elf=False):
    return demo_image('%s-%s' % (board, name), board=board, kernel=kernel, elf=elf)


def bad_version_image(board):
    out = work_path('%s-badversion.img' % board)
    subprocess.run([MKIMAGE, '--loader', board_bin_path(board, 'primeload.elf'), '-o', out,
                    '--kernel', board_bin_path(board, 'demo-kernel-badversion.elf')],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return out


class Board_checks:
    """Mixed into a board's unittest.TestCase; FACTS names the board."""

    FACTS = None

    @classmethod
    def setUpClass(cls):
        f = cls.FACTS
        b = f.board
        runs = [('demo', ['-kernel', image(b, 'demo')[0]], None),
                ('hyp', ['-kernel', image(b, 'hyp', kernel='demo-kernel-hyp.elf')[0]],
                 None if f.hyp == 'hyp' else (KEY_PROMPT, b'x')),
                ('fatal', ['-kernel', bad_version_image(b)], (KEY_PROMPT, b'x'))]
        if f.elf_poweroff:
            runs.append(('elf', ['-kernel', image(b, 'elf', elf=True)[1]], None))
        if f.max_ram:
            runs.append(('max_ram', ['-kernel', image(b, 'demo')[0]], None))
        results = parallel(lambda r: boot(b, r[1], r[2],
                                          mem=f.max_ram[0] if r[0] == 'max_ram' else None), runs)
        cls.out = {r[0]: res for r, res in zip(runs, results)}

    def test_demo_boots_to_both_verdicts_on_the_trees_console(self):
        f = self.FACTS
        text, rc = self.out['demo']
        log = Boot_log(text)
        self.assertTrue(log.kernel_ok, text)
        self.assertTrue(log.roottask_ok, text)
        self.assertEqual(rc, 0, text)
        self.assertIn(uart_line(*f.uart), text)
        self.assertIn('KERNEL cpu mode=svc', text)
        self.assertIn(f.poweroff, text)
        self.assertIn('source=%s\n' % f.timer, text)

    def test_hyp_kernel(self):
        f = self.FACTS
        text, rc = self.out['hyp']
        self.assertEqual(rc, 0, text)
        if f.hyp == 'hyp':
            # Entered in HYP: no switch either way.
            self.assertTrue(Boot_log(text).kernel_ok, text)
            self.assertIn('KERNEL cpu mode=hyp', text)
            self.assertNotIn(SWITCH_BACK, text)
        else:
            self.assertIn(HYP_DETECTED + f.hyp, text)
            self.assertIn(KEY_PROMPT + REBOOTING.rstrip('\n'), text)
            self.assertNotIn('KERNEL entry', text)

    def test_fatal_path_ends_in_the_boards_reset(self):
        text, rc = self.out['fatal']
        self.assertIn('cannot load kernels other than Corvax', text)
        self.assertIn(KEY_PROMPT + REBOOTING.rstrip('\n'), text)
        self.assertEqual(rc, 0, text)

    def test_elf_entry(self):
        f = self.FACTS
        if not f.elf_poweroff:
            self.skipTest('the raw entry is the one this board is tried with')
        text, rc = self.out['elf']
        log = Boot_log(text)
        self.assertTrue(log.kernel_ok, text)
        self.assertTrue(log.roottask_ok, text)
        self.assertNotIn(SWITCH_BACK, text)
        self.assertIn(f.elf_poweroff, text)
        self.assertEqual(rc, 0, text)

    def test_largest_ram_ends_at_the_boards_limit(self):
        f = self.FACTS
        if not f.max_ram:
            self.skipTest('RAM never reaches the limit on this machine')
        text, rc = self.out['max_ram']
        log = Boot_log(text)
        self.assertTrue(log.kernel_ok, text)
        self.assertTrue(log.roottask_ok, text)
        # The RAM up to 4 GiB but its last page: the loader's books are
        # 32-bit, every range's end + 1 fits.
        self.assertEqual(log.memdesc_ranges('Conventional')[-1][1], f.max_ram[1], text)
        self.assertEqual(rc, 0, text)

    def test_image_on_another_boards_machine_stays_silent(self):
        # Nothing on the console and no device touched (QEMU logs guest
        # errors and accesses to devices it does not model).
        f = self.FACTS
        img = board_bin_path(f.board, 'demo.img')
        log = work_path('wrong-board-%s-on-%s.log' % (f.board, f.wrong_machine))
        with Qemu(['-d', 'guest_errors,unimp', '-D', log, '-kernel', img],
                  board=f.wrong_machine, tree=True, mem=None, verdicts=False) as q:
            self.assertFalse(q.wait_for('\n', timeout=3), q.output)
            self.assertTrue(q.running(), 'the CPU waits, the machine keeps running')
            self.assertEqual(q.raw_output, b'')
        with open(log) as fl:
            # QEMU's i.MX7 UART model asks the clock controller it does not
            # model at machine set-up, before any guest code.
            self.assertEqual([l for l in fl if 'imx7_ccm_get_clock_frequency' not in l], [])
