"""The hand-over to the kernel on QEMU's virt machine: the kernel info page
and the options page as the demo kernel reads them, the processor mode it
is entered in, the kernel's own command line, and the kernels the loader
must refuse.
"""

import unittest

import boards
import images
import report
from bootlog import STARTING, Boot_log, index_in_order

# Kernel options flags.
F = dict(wait=0x1, serial_esc=0x2, noserial=0x4, noscreen=0x8, esc=0x10, nokdsh=0x20,
         nohlt=0x80, apic=0x100, loadcnt=0x200, watchdog=0x400, irq0=0x2000, nosfn=0x8000,
         kdsh_never_stop=0x10000, kmemsize=0x20000, tbuf_entries=0x40000, out_buf=0x80000,
         kdsh_cmd=0x800000)
UART_FLAGS = 0x700000           # baud, base and irq of the platform's UART are valid

KIP_PHDR, KOPTS_PHDR = 16, 17

RETIRED_WARNING = (
    'WARNING: Command line options -comport, -comspeed and -comirq\n'
    '         have been moved to primeload and are shared between\n'
    '         Corvax and primeload now. Please remove them from\n'
    '         your Corvax command line, they do not have an effect\n'
    '         there.\n')
UTEST_WARNING = 'Warning: -utest_opts= argument too long for feature placeholder. Truncated to fit.\n'


def phdr_paddr(elf_name, p_type):
    with open(images.bin_path(elf_name), 'rb') as f:
        hdrs = [p for p in report.program_headers(f.read()) if p[1] == p_type]
    return hdrs[0][4] if hdrs else None


def kernel_image(name, kernel_spec, **kw):
    return report.pack(name, **dict(report.demo_programs(), kernel=kernel_spec, **kw))


class Default_hand_over(unittest.TestCase):
    """The demo image: what the kernel finds in its KIP and options page."""

    @classmethod
    def setUpClass(cls):
        cls.out, cls.rc = report.boot_image(images.bin_path('demo.img'))
        cls.r = Boot_log(cls.out)

    def test_pages_found_through_their_program_headers(self):
        kip_at = phdr_paddr('demo-kernel.elf', KIP_PHDR)
        kopts_at = phdr_paddr('demo-kernel.elf', KOPTS_PHDR)
        self.assertIn('  found kernel info page (via ELF) at %x\n' % kip_at, self.out)
        self.assertIn('  found kernel options (via ELF) at %x\n' % kopts_at, self.out)
        self.assertEqual(self.r.one('KERNEL', 'kip').num('addr'), kip_at)
        self.assertEqual(self.r.one('KERNEL', 'kopts').num('addr'), kopts_at)
        self.assertNotIn('assuming kernel options', self.out)

    def test_entries_stacks_and_record_in_the_kip(self):
        kip = self.r.merged('KERNEL', 'kip')
        num = lambda k: int(kip[k], 16)
        self.assertEqual(num('pivot0_eip'), images.Elf32(images.bin_path('demo-pivot0.elf')).entry)
        self.assertEqual(num('root_eip'), images.Elf32(images.bin_path('demo-roottask.elf')).entry)
        self.assertIn('  Pivot0 config    ip:%08x sp:%08x\n' % (num('pivot0_eip'), num('pivot0_esp')),
                      self.out)
        self.assertIn('  Roottask config  ip:%08x sp:%08x\n' % (num('root_eip'), num('root_esp')),
                      self.out)
        kentry = images.Elf32(images.bin_path('demo-kernel.elf')).entry
        self.assertIn('  Starting kernel demo-kernel.elf at %08x\n' % kentry, self.out)
        mbi = self.r.one('KERNEL', 'mbi').num('addr')
        self.assertEqual(num('user_ptr'), mbi)
        self.assertEqual(self.r.one('ROOTTASK', 'start').num('mbi'), mbi)
        self.assertIn('PIVOT0: kip=0x%08x mbi=0x%08x\n' % (num('addr'), mbi), self.out)
        self.assertEqual(self.r.one('KERNEL', 'platform')['name'], 'arm_virt')
        self.assertEqual(self.r.one('KERNEL', 'cpu')['mode'], 'svc')

    def test_options_page_carries_the_console(self):
        ko = self.r.merged('KERNEL', 'kopts')
        self.assertEqual(ko['flags'], '0x%08x' % UART_FLAGS, 'no option on the command line')
        self.assertEqual({k: ko[k] for k in ('variant', 'base_baud', 'baud', 'irqno', 'reg_shift',
                                             'access_type', 'base_address')},
                         dict(variant='0', base_baud='23990400', baud='115200', irqno='33',
                              reg_shift='0', access_type='2', base_address='0x0000000009000000'))
        # QEMU's CPUs start through PSCI: the tree names no release address.
        self.assertEqual(ko['core_spin_addr'], '0xffffffffffffffff')
        self.assertEqual((ko['kmemsize'], ko['tbuf_entries'], ko['out_buf'], ko['kdsh_cmd']),
                         ('0', '0', '0', ''))
        self.assertEqual(self.r.verdict('KERNEL'), 'OK', self.out)


class Cpu_mode(unittest.TestCase):
    """HYP for a kernel with "arm:hyp", SVC for any other; the loader can
    leave HYP but not enter it."""

    SWITCH_BACK = '  Non-HYP kernel detected but running in HYP mode, switching back.\n'
    TO_HYP = '  Detected HYP kernel, switching to HYP mode\n'
    # The default board's machine has a switch for HYP entry: named once.
    SWITCH_HINT = ("  (QEMU enters this board in HYP mode with '%s'.)\n"
                   % ' '.join(boards.board().qemu_hyp_switch))

    @classmethod
    def setUpClass(cls):
        plain = images.bin_path('demo.img')
        hyp = kernel_image('hyp', images.bin_path('demo-kernel-hyp.elf'))
        cls.results = report.run_parallel({
            'plain kernel, HYP entry': (report.boot_image, plain, dict(hyp=True)),
            'hyp kernel, HYP entry': (report.boot_image, hyp, dict(hyp=True)),
            'hyp kernel, SVC entry': (report.boot_fatal, hyp),
        })

    def test_entered_in_the_mode_the_kernel_needs(self):
        for name, mode in (('plain kernel, HYP entry', 'svc'), ('hyp kernel, HYP entry', 'hyp')):
            out, rc = self.results[name]
            r = Boot_log(out)
            with self.subTest(name):
                self.assertEqual(rc, 0, out)
                self.assertEqual(r.one('KERNEL', 'cpu')['mode'], mode, out)
                self.assertEqual(r.verdict('KERNEL'), 'OK', out)
                self.assertEqual(r.verdict('ROOTTASK'), 'OK', out)
                self.assertNotIn(self.TO_HYP, out)
        out, _ = self.results['plain kernel, HYP entry']
        index_in_order(self, out, ['  found kernel info page (via ELF) at ', self.SWITCH_BACK,
                                   '  Loading demo-pivot0.elf\n', STARTING])
        self.assertEqual(out.count(self.SWITCH_BACK), 1)
        out, _ = self.results['hyp kernel, HYP entry']
        self.assertNotIn(self.SWITCH_BACK, out)
        self.assertEqual([f for f, _ in Boot_log(out).features], ['arm:hyp'])

    def test_hyp_kernel_without_virtualization_stops(self):
        out = report.assert_fatal(self, self.results['hyp kernel, SVC entry'],
                                  self.TO_HYP + self.SWITCH_HINT
                                  + '\nCPU does not support Virtualization Extensions\n')
        index_in_order(self, out, ['  found kernel info page (via ELF) at ', self.TO_HYP])
        self.assertNotIn('  Loading demo-pivot0.elf', out)


class Smmu(unittest.TestCase):
    """A kernel with "arm,smmu-v3" needs the machine's SMMU."""

    MISSING = ("Error: Microkernel uses SMMU-v3 but QEMU missing '-M %s,iommu=smmuv3'"
               % boards.board().machine_name())

    @classmethod
    def setUpClass(cls):
        img = kernel_image('smmu', images.bin_path('demo-kernel-smmu.elf'))
        cls.results = report.run_parallel({
            'with': (report.boot_image, img, dict(machine_opts='iommu=smmuv3')),
            'without': (report.boot_fatal, img),
        })

    def test_boots_with_the_smmu(self):
        out, rc = self.results['with']
        r = Boot_log(out)
        self.assertEqual(rc, 0, out)
        self.assertNotIn(self.MISSING, out)
        self.assertEqual([f for f, _ in r.features], ['arm,smmu-v3'])
        self.assertEqual((r.verdict('KERNEL'), r.verdict('ROOTTASK')), ('OK', 'OK'), out)

    def test_stops_without_it_once_the_programs_are_loaded(self):
        out = report.assert_fatal(self, self.results['without'], self.MISSING)
        index_in_order(self, out, ['  Loading demo-roottask.elf\n', self.MISSING])
        self.assertNotIn("Regions of list 'regions'", out)


LONG_WORD = ''.join(chr(ord('a') + i % 26) for i in range(200))


class Kernel_command_line(unittest.TestCase):
    """The kernel module's arguments reach the options page (and the
    "utest_opts=" placeholders); an option counts only after a blank."""

    # name: (kernel file, arguments, flags, kmemsize, tbuf_entries, out_buf, kdsh_cmd)
    CASES = {
        'every option': (
            'demo-kernel.elf',
            '-wait -serial_esc -noserial -noscreen -nokdsh -nohlt -apic -loadcnt -watchdog -irq0'
            ' -nosfn -kdsh_never_stop -kmemsize=0x1000 -tbuf_entries 010 -out_buf=7 -kdsh_cmd=abc',
            [f for f in F if f != 'esc'], 4096, 8, 7, 'abc'),
        'not after a blank, bad separators': (
            '-wait',            # the kernel file's name: an option at the very start
            '-escape x-apic\t-nohlt -kmemsize:5 -tbuf_entries7 -out_buf=junk -kdsh_cmd',
            ['esc', 'out_buf'], 0, 0, 0, ''),
        'first occurrence only, long string cut': (
            'demo-kernel.elf',
            '-kmemsize 0x10 -kmemsize=0x20 -tbuf_entries:1 -tbuf_entries=5 -kdsh_cmd ' + LONG_WORD +
            ' -nokdsh',
            ['kmemsize', 'kdsh_cmd', 'nokdsh'], 16, 0, 0, LONG_WORD[:127]),
        'retired options': (
            'demo-kernel.elf', '-comspeed 115200 -comport 1 -comirq=4', [], 0, 0, 0, ''),
    }

    # name: (arguments, placeholder text after the loader, warning)
    UTEST = {
        'fits': ('-utest_opts=abc,def -wait', 'utest_opts=abc,def' + ' ' * 17, False),
        'too long': ('-utest_opts=' + LONG_WORD[:30], 'utest_opts=' + LONG_WORD[:24], True),
        'absent': ('x-utest_opts=abc', 'utest_opts=' + ' ' * 24, False),
    }

    @classmethod
    def setUpClass(cls):
        jobs = {}
        for i, (name, (kernel, args, *_)) in enumerate(cls.CASES.items()):
            path = images.bin_path(kernel)
            if kernel == '-wait':
                path = images.work_path('-wait')
                with open(images.bin_path('demo-kernel.elf'), 'rb') as src, open(path, 'wb') as dst:
                    dst.write(src.read())
            jobs[name] = (report.boot_image, kernel_image('kcmd-%d' % i, path + ' ' + args))
        for i, (name, (args, *_)) in enumerate(cls.UTEST.items()):
            img = kernel_image('utest-%d' % i, images.bin_path('demo-kernel-utest.elf') + ' ' + args)
            jobs['utest ' + name] = (report.boot_image, img)
        cls.results = report.run_parallel(jobs)

    def test_options_reach_the_options_page(self):
        for name, (kernel, args, flags, kmemsize, tbuf, out_buf, kdsh) in self.CASES.items():
            out, rc = self.results[name]
            r = Boot_log(out)
            with self.subTest(name):
                self.assertEqual(rc, 0, out)
                # The command line reaches the kernel as its record entry.
                self.assertEqual(r.modules('KERNEL')[0].cmdline, kernel + ' ' + args)
                ko = r.merged('KERNEL', 'kopts')
                want = UART_FLAGS
                for f in flags:
                    want |= F[f]
                self.assertEqual(int(ko['flags'], 16), want,
                                 'flags 0x%x, want 0x%x' % (int(ko['flags'], 16), want))
                self.assertEqual((int(ko['kmemsize']), int(ko['tbuf_entries']), int(ko['out_buf'])),
                                 (kmemsize, tbuf, out_buf))
                self.assertEqual(ko['kdsh_cmd'], kdsh)
                self.assertEqual(out.count('WARNING: Command line options'),
                                 1 if name == 'retired options' else 0, out)
                self.assertEqual(r.verdict('KERNEL'), 'OK', out)

    def test_retired_options_warn_once_while_the_options_are_written(self):
        out, _ = self.results['retired options']
        index_in_order(self, out, ['  found kernel options (via ELF) at ', RETIRED_WARNING,
                                   '  Pivot0 config '])

    def test_utest_opts_fill_the_placeholder(self):
        for name, (args, text, warns) in self.UTEST.items():
            out, rc = self.results['utest ' + name]
            r = Boot_log(out)
            with self.subTest(name):
                self.assertEqual(rc, 0, out)
                self.assertEqual(r.features, [(text, 35)], 'the placeholder keeps its length')
                self.assertEqual(out.count(UTEST_WARNING), 1 if warns else 0, out)
                if warns:
                    index_in_order(self, out, ['  found kernel options (via ELF) at ',
                                               UTEST_WARNING, '  Pivot0 config '])
                self.assertEqual(r.verdict('KERNEL'), 'OK', out)


class Kernel_kinds(unittest.TestCase):
    """A kernel without the KIP and options headers is searched for; a kernel
    of another version is refused."""

    @classmethod
    def setUpClass(cls):
        nophdr = kernel_image('nophdr', images.bin_path('demo-kernel-nophdr.elf'))
        bad = kernel_image('badversion', images.bin_path('demo-kernel-badversion.elf'))
        cls.results = report.run_parallel({
            'nophdr': (report.boot_image, nophdr),
            'badversion': (report.boot_fatal, bad),
        })

    def test_kip_found_by_the_page_search(self):
        self.assertIsNone(phdr_paddr('demo-kernel-nophdr.elf', KIP_PHDR))
        self.assertIsNone(phdr_paddr('demo-kernel-nophdr.elf', KOPTS_PHDR))
        kip_at = min(s[0] for s in images.Elf32(images.bin_path('demo-kernel-nophdr.elf')).segments)
        out, rc = self.results['nophdr']
        r = Boot_log(out)
        self.assertEqual(rc, 0, out)
        index_in_order(self, out, [
            '  find kernel info page...\n',
            '  found kernel info page at %x\n' % kip_at,
            "Regions of list 'regions'\n",
            '  assuming kernel options directly following the KIP.\n',
            STARTING])
        self.assertNotIn('(via ELF)', out)
        self.assertEqual(r.one('KERNEL', 'kip').num('addr'), kip_at)
        self.assertEqual(r.one('KERNEL', 'kopts').num('addr'), kip_at + 0x1000)
        self.assertEqual((r.verdict('KERNEL'), r.verdict('ROOTTASK')), ('OK', 'OK'), out)

    def test_other_version_refused(self):
        out = report.assert_fatal(self, self.results['badversion'],
                                  'cannot load kernels other than Corvax')
        index_in_order(self, out, ['  Loading demo-roottask.elf\n',
                                   '  found kernel options (via ELF) at ',
                                   'cannot load kernels other than Corvax'])
        self.assertNotIn('  Pivot0 config', out)
