"""primeload-dryrun against QEMU: for each case the same image boots in
qemu-system-arm and in the dry run (over the tree QEMU itself builds for
that machine, dumped with dumpdtb). The dry run's console equals QEMU's line
for line up to "Starting kernel" or the fatal prompt (the build line aside:
the host build has its own), and its JSON record of what the kernel gets
equals what the demo kernel reports. Bad inputs give one line and status 2.
"""

import collections
import glob
import importlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
import unittest

import boards
import images
import malformed
import qemu
import report

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..',
                                'scripts'))
demo_summary = importlib.import_module('demo-summary')
from bootlog import KEY_PROMPT, STARTING, Boot_log, demo_image, parallel
from qemu import Qemu

DRYRUN = images.bin_path('primeload-dryrun')
# The agreement table runs the build of the dry run with the sanitizers
# where there is one: the whole boot of the core under AddressSanitizer.
DRYRUN_TABLE = os.environ.get('PRIMELOAD_DRYRUN_ASAN') or DRYRUN
RES_FILE = 'opt/org.primeload/fb_res'

# image: 'raw', 'elf' or a function returning a raw image's path.
# fb: 'WxH' for a ramfb display with that resolution file, or None.
# ram: the dry run's --ram over the tree QEMU dumps for tree_mem (None: the
# tree's own memory node, tree_mem = mem).
# fatal: the boot stops (STOPS has its message). hyp: entered in HYP mode
# (QEMU's virtualization=on, the dry run's --entry-mode hyp).
# board: another board's demo image (build/BOARD/bin) on its QEMU machine,
# with the board's own tree as QEMU passes it (-dtb); None: the default
# board's.
Case = collections.namedtuple('Case', 'image mem fb cmdline fatal ram tree_mem hyp board')
Case.__new__.__defaults__ = (None, None, None, None, None, False, None)
DEFAULT_BOARD = boards.default_name()

# The failure's first line, which the dry run's Result: line, its JSON
# stop_message and make demo's summary name (None: the first line of the
# failure as QEMU's console shows it, taken below).
STOPS = {
    'bogus_modaddr': "Bogus '-modaddr 0xc0000000' parameter",
    # The RAM list and the region list are dumped after the message.
    'no_room': 'fatal: could not find free RAM region for modules',
    'kip_version': None,
    'smmu': ("Error: Microkernel uses SMMU-v3 but QEMU missing '-M %s,iommu=smmuv3'"
             % boards.board().machine_name()),
    'hyp_kernel': 'CPU does not support Virtualization Extensions',
    'truncated_image': None,
}


def truncated_demo():
    """The demo image without its last 4 KiB (the trailer among them)."""
    out = images.work_path('dryrun-truncated.img')
    with open(images.bin_path('demo.img'), 'rb') as f:
        data = f.read()
    with open(out, 'wb') as f:
        f.write(data[:-4096])
    return out


def big_demo():
    """The demo programs with a 130 MiB module: QEMU puts the tree right
    behind the image at its load address, where the entry code's copy to
    the link address would overwrite it, so the entry code moves it first."""
    filler = images.filler_module('dryrun-filler.bin', 130 << 20)
    progs = report.demo_programs()
    progs['modules'] = progs['modules'] + [filler]
    return report.pack('dryrun-big', **progs)


def kernel_image(name, kernel):
    return lambda: report.pack('dryrun-' + name, **dict(report.demo_programs(),
                                                          kernel=images.bin_path(kernel)))


def translated_kernel():
    """The demo kernel linked, as far as its headers say, 2 GiB above where
    it loads: every loadable segment's p_vaddr and the entry moved up by
    0x80000000, p_paddr as it was. The loader enters it at the physical
    place its entry translates to; nothing of its code changes (it runs
    with the MMU off where it is loaded)."""
    with open(images.bin_path('demo-kernel.elf'), 'rb') as f:
        data = bytearray(f.read())
    entry, phoff = struct.unpack_from('<II', data, 0x18)
    phentsize, phnum = struct.unpack_from('<HH', data, 0x2a)
    struct.pack_into('<I', data, 0x18, entry + 0x80000000)
    for i in range(phnum):
        at = phoff + i * phentsize
        if struct.unpack_from('<I', data, at)[0] == 1:          # PT_LOAD
            vaddr = struct.unpack_from('<I', data, at + 8)[0]
            struct.pack_into('<I', data, at + 8, vaddr + 0x80000000)
    path = images.work_path('demo-kernel-translated.elf')
    with open(path, 'wb') as f:
        f.write(data)
    return report.pack('dryrun-translated', **dict(report.demo_programs(), kernel=path))


CASES = {
    'raw_256M': Case('raw', '256M'),
    'elf_256M': Case('elf', '256M'),
    'raw_1G_ramfb': Case('raw', '1G', fb='1024x768'),
    'elf_1G': Case('elf', '1G'),
    'raw_3G_ramfb_default': Case('raw', '3G', fb=''),
    'elf_3G': Case('elf', '3G'),
    'raw_4G': Case('raw', '4G'),
    'elf_4G_ramfb': Case('elf', '4G', fb='800x600'),
    'ramfb_width_the_record_cannot_carry': Case('raw', '1G', fb='99999x10'),
    'ram_option_over_a_256M_tree': Case('raw', '1G', ram='1G', tree_mem='256M'),
    'mem_option': Case('raw', '256M', cmdline='primeload -mem=0x40000000,0x8000000'),
    'maxmem_option': Case('raw', '256M', cmdline='primeload -maxmem=160'),
    'modaddr_option': Case('raw', '256M', cmdline='primeload -modaddr 0x02000000'),
    'presetmem_option': Case('raw', '256M', cmdline='primeload -presetmem=0x5a'),
    'bogus_modaddr': Case('raw', '256M', cmdline='primeload -modaddr 0xC0000000', fatal=True),
    'no_room': Case('raw', '256M', cmdline='primeload -modaddr 0x0ffff000', fatal=True),
    'kip_version': Case(kernel_image('badversion', 'demo-kernel-badversion.elf'), '256M',
                        fatal=True),
    'smmu': Case(kernel_image('smmu', 'demo-kernel-smmu.elf'), '256M', fatal=True),
    'hyp_kernel': Case(kernel_image('hyp', 'demo-kernel-hyp.elf'), '256M', fatal=True),
    'truncated_image': Case(truncated_demo, '256M', fatal=True),
    'hyp_kernel_entered_in_hyp': Case(kernel_image('hyp', 'demo-kernel-hyp.elf'), '256M', hyp=True),
    'svc_kernel_entered_in_hyp': Case('raw', '256M', hyp=True),
    'tree_in_the_way_of_the_copy': Case(big_demo, '1G'),
    'kernel_entry_translated_from_its_virtual_range': Case(translated_kernel, '256M'),
    'rpi2_demo': Case('raw', None, board='rpi2'),
    'opi_pc_demo': Case('raw', '1G', board='opi-pc'),
    'imx6_demo': Case('raw', None, board='imx6'),
    'imx7_demo': Case('raw', None, board='imx7'),
    'vexpress_a15_demo': Case('raw', None, board='vexpress-a15'),
    'vexpress_a9_demo': Case('raw', None, board='vexpress-a9'),
}
# Boards this build did not make drop out of the table.
CASES = {n: c for n, c in CASES.items()
         if not c.board or os.path.exists(images.board_bin_path(c.board, 'demo.img'))}


def machine(c):
    """Qemu's keywords of the case's machine: the board, its tree, the
    switch for HYP entry, the RAM."""
    return dict(board=c.board, tree=bool(c.board), hyp=c.hyp, mem=c.mem)


def qemu_args(c):
    args = []
    if c.fb is not None:
        args += ['-device', 'ramfb']
        if c.fb:
            args += ['-fw_cfg', 'name=%s,string=%s' % (RES_FILE, c.fb)]
    return args


def dump_tree(c):
    """The tree QEMU hands over for the case's machine."""
    out = images.work_path('dryrun-%s-%s%s.dtb' % (c.board or DEFAULT_BOARD, c.tree_mem or c.mem,
                                                  '-hyp' if c.hyp else ''))
    c = c._replace(mem=c.tree_mem or c.mem)
    subprocess.run(qemu.command(machine_opts=['dumpdtb=' + out], **machine(c)),
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out


def image_of(name, c):
    if c.board:
        return images.board_bin_path(c.board, 'demo.img'), False
    if callable(c.image):
        return c.image(), False
    if c.cmdline or c.image == 'elf':
        raw, elf = demo_image('dryrun-' + name, cmdline=c.cmdline or 'primeload',
                              elf=c.image == 'elf')
        return (elf, True) if c.image == 'elf' else (raw, False)
    return images.bin_path('demo.img'), False


def qemu_boot(img, c):
    with Qemu(['-kernel', img] + qemu_args(c), **machine(c)) as q:
        if c.fatal:
            q.wait_for(KEY_PROMPT, 60)
        else:
            q.wait_exit(60)
        return q.output


def dry_run(img, tree, c, json_path):
    args = [DRYRUN_TABLE, img, '--dtb', tree, '--json', json_path,
            '--board', c.board or DEFAULT_BOARD]
    if c.fb is not None:
        args += ['--fb', c.fb]
    if c.ram:
        args += ['--ram', c.ram]
    if c.hyp:
        args += ['--entry-mode', 'hyp']
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(json_path) as f:
        rec = json.load(f)
    return p.returncode, p.stdout.decode('utf-8', 'replace'), rec


def without_build_line(text):
    return '\n'.join(l for l in text.split('\n') if not l.startswith('  Build: #'))


def console_until_the_end(text, fatal):
    """QEMU's console up to the line of "Starting kernel" or the prompt."""
    if fatal:
        return text[:text.index(KEY_PROMPT) + len(KEY_PROMPT)]
    i = text.index(STARTING)
    return text[:text.index('\n', i) + 1]


def num(v):
    return int(v, 16) if isinstance(v, str) else v


class Agreement(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        trees = {}
        key = lambda c: (c.board, c.tree_mem or c.mem, c.hyp)
        for c in CASES.values():
            if key(c) not in trees:
                trees[key(c)] = dump_tree(c)
        prepared = {n: image_of(n, c) + (trees[key(c)],) for n, c in CASES.items()}

        def both(item):
            name, c = item
            img, _, tree = prepared[name]
            out = qemu_boot(img, c)
            rc, stdout, rec = dry_run(img, tree, c, images.work_path('dryrun-%s.json' % name))
            return name, (out, rc, stdout, rec)

        cls.results = dict(parallel(both, list(CASES.items()), workers=4))

    def test_console_output_is_the_boot_on_qemu(self):
        for name, c in CASES.items():
            with self.subTest(name):
                out, rc, stdout, rec = self.results[name]
                self.assertIn(KEY_PROMPT if c.fatal else STARTING, out, out)
                console = rec['console'].replace('\r\n', '\n')
                self.assertNotIn('\r', console)
                self.assertEqual(without_build_line(console),
                                 without_build_line(console_until_the_end(out, c.fatal)))
                # The console comes first on standard output, then the summary.
                self.assertTrue(stdout.replace('\r\n', '\n').startswith(console), stdout)

    def test_stops_are_status_1_with_the_message(self):
        for name, c in CASES.items():
            if not c.fatal:
                continue
            with self.subTest(name):
                out, rc, stdout, rec = self.results[name]
                self.assertEqual((rc, rec['outcome'], rec['exit_status']), (1, 'stopped', 1))
                first = demo_summary.stop_message(out)
                if STOPS[name]:
                    self.assertEqual(first, STOPS[name])
                self.assertIn('\n' + first + '\n', '\n' + out)
                self.assertEqual(rec['stop_message'], first)
                self.assertIn('Result: the boot stops: ' + first + '\n', stdout)
                self.assertIsNone(rec['kip'])

    def test_hand_over_is_what_the_demo_kernel_reports(self):
        for name, c in CASES.items():
            if c.fatal:
                continue
            with self.subTest(name):
                out, rc, stdout, rec = self.results[name]
                log = Boot_log(out)
                self.assertEqual(log.verdict('KERNEL'), 'OK', out)
                self.assertEqual((rc, rec['outcome']), (0, 'kernel'))

                kip = log.merged('KERNEL', 'kip')
                self.assertEqual(num(rec['kip']['address']), int(kip['addr'], 16))
                self.assertEqual(num(rec['kip']['user_ptr']), int(kip['user_ptr'], 16))
                progs = rec['programs']
                self.assertEqual((num(progs['pivot0']['entry']), num(progs['pivot0']['stack']),
                                  num(progs['roottask']['entry']), num(progs['roottask']['stack'])),
                                 tuple(int(kip[k], 16) for k in ('pivot0_eip', 'pivot0_esp',
                                                                 'root_eip', 'root_esp')))
                self.assertEqual(rec['cpu_mode'], log.one('KERNEL', 'cpu')['mode'])
                self.assertIn('Result: the kernel is entered at', stdout)
                self.assertEqual(rec['load']['tree_moved'], name == 'tree_in_the_way_of_the_copy')
                self.assertEqual([(d['type'], d['subtype'], num(d['start']), num(d['end']))
                                  for d in rec['kip']['memdescs']],
                                 [(d.type, d.sub, d.start, d.end) for d in log.memdescs])

                ko = log.merged('KERNEL', 'kopts')
                kr = rec['kernel_options']
                self.assertEqual((num(kr['address']), num(kr['flags']), num(kr['core_spin_addr'])),
                                 (int(ko['addr'], 16), int(ko['flags'], 16),
                                  int(ko['core_spin_addr'], 16)))
                self.assertEqual((kr['uart']['base_baud'], kr['uart']['irqno'],
                                  num(kr['uart']['base_address'])),
                                 (int(ko['base_baud']), int(ko['irqno']),
                                  int(ko['base_address'], 16)))

                mbi = log.one('KERNEL', 'mbi')
                self.assertEqual((num(rec['mbi']['address']), num(rec['mbi']['flags'])),
                                 (mbi.num('addr'), mbi.num('flags')))
                self.assertEqual([(m['kind'], num(m['start']), num(m['end']), m['cmdline'])
                                  for m in rec['mbi']['modules']],
                                 [(m.kind, m.start, m.end, m.cmdline) for m in log.modules()])

                vbe = log.merged('KERNEL', 'vbe', 'mode')
                if c.fb is None:
                    self.assertIsNone(rec['framebuffer'])
                    self.assertTrue(log.has_line('KERNEL vbe none'))
                else:
                    fb = rec['framebuffer']
                    self.assertEqual((num(fb['address']), fb['width'], fb['height']),
                                     (int(vbe['phys_base'], 16), int(vbe['x_resolution']),
                                      int(vbe['y_resolution'])))


class Force_board(unittest.TestCase):
    """The virt image on the Raspberry Pi 2's tree: virt's probe refuses the
    tree, so the loader waits for good without a word (as on the board);
    --force-board runs virt's code on it all the same, with a warning."""

    def test_force_board_turns_the_refusal_into_a_warning(self):
        tree = boards.board('rpi2').tree()
        demo = images.bin_path('demo.img')
        plain = subprocess.run([DRYRUN, demo, '--dtb', tree], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        self.assertEqual(plain.returncode, 1, plain.stderr)
        self.assertEqual(plain.stderr, '')
        self.assertTrue(plain.stdout.startswith('\n==== primeload-dryrun: '), plain.stdout)
        self.assertIn('Result: no platform takes this machine', plain.stdout)

        forced = subprocess.run([DRYRUN, demo, '--dtb', tree, '--force-board'],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(forced.stderr.splitlines(),
                         ['primeload-dryrun: warning: the virt platform does not take this '
                          'device tree; running it anyway (--force-board)'])
        out = forced.stdout.replace('\r\n', '\n')
        self.assertTrue(out.startswith('\nKx Primeloader\n'), out)
        # The Pi's RAM from its tree: from 0 on.
        self.assertIn('  RAM: 0000000000000000 - ', out)
        # The virt loader's module address lies beyond the Pi's RAM.
        self.assertEqual(forced.returncode, 1)
        self.assertIn('Result: the boot stops: ', out)


def unclosed(blob, name):
    """The tree with the end tag of node name and every end tag after it
    turned into no-ops: that node and the root are never closed."""
    blob = bytearray(blob)
    struct_off = int.from_bytes(blob[8:12], 'big')
    struct_size = int.from_bytes(blob[36:40], 'big')
    at = blob.index(b'\0\0\0\1' + name.encode() + b'\0', struct_off)
    depth, off = 0, at
    while off < struct_off + struct_size:
        tag = int.from_bytes(blob[off:off + 4], 'big')
        if tag == 1:                      # FDT_BEGIN_NODE: name, padded
            end = blob.index(b'\0', off + 4)
            off = (end + 4) & ~3
            depth += 1
        elif tag == 3:                    # FDT_PROP: length, name offset, value
            off += 12 + ((int.from_bytes(blob[off + 4:off + 8], 'big') + 3) & ~3)
        elif tag == 2:                    # FDT_END_NODE
            depth -= 1
            if depth <= 0:
                blob[off:off + 4] = (4).to_bytes(4, 'big')
            off += 4
        else:
            off += 4
    return bytes(blob)


class Ram_on_any_tree(unittest.TestCase):
    """--ram on each of Debian's trees, as QEMU's -m: the tree is opened
    into a larger buffer where it has no room, a memory node is added where
    it has none, and the loader finds exactly that RAM."""

    def test_ram_goes_into_every_tree(self):
        trees = sorted(glob.glob(os.path.join(images.DTB_DIR, '*.dtb')))
        if not trees:
            self.skipTest('no Debian trees in the build')
        demo = images.bin_path('demo.img')

        def one(tree):
            out = images.work_path('dryrun-ram-%s.json' % os.path.basename(tree))
            p = subprocess.run([DRYRUN, demo, '--dtb', tree, '--ram', '512M', '--force-board',
                                '--json', out], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, timeout=60)
            with open(out) as f:
                rec = json.load(f)
            os.unlink(out)
            return tree, p.returncode, p.stderr, rec['ram']

        for tree, rc, err, ram in parallel(one, trees, workers=os.cpu_count() or 4):
            with self.subTest(os.path.basename(tree)):
                self.assertIn(rc, (0, 1), err)
                self.assertNotIn('memory node', err)
                self.assertEqual([(num(r['begin']), num(r['end'])) for r in ram],
                                 [(0x40000000, 0x40000000 + (512 << 20) - 1)])

    def test_the_headline_gives_the_ram_the_loader_found(self):
        tree = boards.board('opi-pc').tree()
        demo = images.board_bin_path('opi-pc', 'demo.img')
        if not os.path.exists(demo):
            self.skipTest('no Orange Pi PC build')
        cases = [([], 'no RAM', 1), (['--ram', '1G'], '1024 MiB RAM', 0)]
        for extra, headline, status in cases:
            with self.subTest(extra):
                p = subprocess.run([DRYRUN, demo, '--board', 'opi-pc', '--dtb', tree] + extra,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   timeout=60)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertIn(' on opi-pc, %s, entered in HYP mode ====' % headline, p.stdout)


class Entry_check(unittest.TestCase):
    """The entry code checks the machine before it moves the image: a tree
    of another board stops it without a word; a tree it cannot read (a root
    property's name offset outside the strings) is no verdict, and the boot
    goes on to the kernel. The dry run runs on the tree as QEMU hands it
    over (dumped), QEMU on the tree file."""

    def test_the_check_ends_as_on_qemu(self):
        base = dump_tree(Case('raw', '256M'))
        with open(base, 'rb') as f:
            blob = bytearray(f.read())
        struct_off = int.from_bytes(blob[8:12], 'big')
        wild = bytearray(blob)
        wild[struct_off + 16:struct_off + 20] = (0x7f000000).to_bytes(4, 'big')
        for name, data, outcome in (('wild-name', wild, 'kernel'),
                                    ('other-board', blob, 'hung')):
            with self.subTest(name):
                path = images.work_path('dryrun-entry-%s.dtb' % name)
                with open(path, 'wb') as f:
                    f.write(data)
                if name == 'other-board':
                    subprocess.run(['fdtput', '-t', 's', path, '/', 'compatible',
                                    'acme,other-board'], check=True)
                handed = images.work_path('dryrun-entry-%s-qemu.dtb' % name)
                subprocess.run(qemu.command(['-dtb', path], mem='256M',
                                            machine_opts=['dumpdtb=' + handed]),
                               check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                js = images.work_path('dryrun-entry-%s.json' % name)
                p = subprocess.run([DRYRUN, images.bin_path('demo.img'), '--dtb', handed,
                                    '--json', js], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(p.returncode, 0 if outcome == 'kernel' else 1, p.stderr)
                with open(js) as f:
                    rec = json.load(f)
                self.assertEqual(rec['outcome'], outcome)
                with Qemu(['-kernel', images.bin_path('demo.img'), '-dtb', path], mem='256M',
                          verdicts=False) as q:
                    if outcome == 'kernel':
                        self.assertTrue(q.wait_for(STARTING, 60), q.output)
                        self.assertNotIn('Exception: ', q.output)
                    else:
                        self.assertEqual(rec['console'], '')
                        time.sleep(3)
                        self.assertEqual(q.output, '')


class Unmodelled_console(unittest.TestCase):
    """A console the dry run has no model for (the Pi 2's tree naming its
    mini UART, which the loader drives as a PL011): a warning naming the
    device and its address, status 3, and no time spent on it."""

    def test_the_device_is_named_and_the_status_says_so(self):
        img = images.board_bin_path('rpi2', 'demo.img')
        if not os.path.exists(img):
            self.skipTest('no Raspberry Pi 2 build')
        tree = dump_tree(Case('raw', None, board='rpi2'))
        aux = images.work_path('dryrun-rpi2-aux-console.dtb')
        with open(tree, 'rb') as f, open(aux, 'wb') as g:
            g.write(f.read())
        subprocess.run(['fdtput', '-t', 's', aux, '/chosen', 'stdout-path', 'serial1:115200n8'],
                       check=True)
        out = images.work_path('dryrun-rpi2-aux-console.json')
        p = subprocess.run([DRYRUN, img, '--dtb', aux, '--json', out], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=20)
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertEqual(p.stderr.splitlines(),
                         ['primeload-dryrun: warning: the loader\'s console, /soc/serial@7e215040'
                          ' ("brcm,bcm2835-aux-uart", driven as a PL011) at 3f215040, is a'
                          ' device the dry run has no model for: not run (exit status 3)'])
        with open(out) as f:
            rec = json.load(f)
        self.assertEqual((rec['outcome'], rec['exit_status'], rec['console']),
                         ('unmodelled_console', 3, ''))
        self.assertIn('Result: not run: the loader\'s console, /soc/serial@7e215040', p.stdout)


def wide_tree(path, nodes):
    """A virt-like tree whose root has that many small nodes: its walks take
    the loader a long while."""
    strings, names = bytearray(), {}

    def name_off(n):
        if n not in names:
            names[n] = len(strings)
            strings.extend(n.encode() + b'\0')
        return names[n]

    st = bytearray()

    def begin(n):
        b = n.encode() + b'\0'
        st.extend(struct.pack('>I', 1) + b + bytes(-len(b) % 4))

    def prop(n, v):
        st.extend(struct.pack('>III', 3, len(v), name_off(n)) + v + bytes(-len(v) % 4))

    begin('')
    prop('#address-cells', struct.pack('>I', 1))
    prop('#size-cells', struct.pack('>I', 1))
    prop('compatible', b'linux,dummy-virt\0')
    begin('memory@40000000')
    prop('device_type', b'memory\0')
    prop('reg', struct.pack('>II', 0x40000000, 0x10000000))
    st.extend(struct.pack('>I', 2))
    for i in range(nodes):
        begin('n%d' % i)
        prop('p', struct.pack('>I', i))
        st.extend(struct.pack('>I', 2))
    st.extend(struct.pack('>II', 2, 9))
    off_struct = 40 + 16
    off_strings = off_struct + len(st)
    total = off_strings + len(strings)
    with open(path, 'wb') as f:
        f.write(struct.pack('>10I', 0xd00dfeed, total, off_struct, off_strings, 40, 17, 16, 0,
                            len(strings), len(st)) + bytes(16) + st + strings)
    return path


class Budget(unittest.TestCase):
    """The run gives up after its budget of host CPU time with one line and
    status 2 (here a budget a tenth of what the tree's walks take)."""

    def test_a_spent_budget_ends_the_run(self):
        tree = wide_tree(images.work_path('dryrun-wide.dtb'), 1000000)
        p = subprocess.run([DRYRUN, images.bin_path('demo.img'), '--dtb', tree,
                            '--budget', '0.05'], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=60)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr.strip().splitlines(),
                         ['primeload-dryrun: gave up after 0.05 s of CPU time (--budget SECONDS)'])
        self.assertNotIn('Result:', p.stdout)


class Lean(unittest.TestCase):
    """-presetmem on 3 GiB writes all free RAM: the dry run maps it rather
    than touching it, and stays small (the time is the benchmark's)."""

    def test_presetmem_on_3G_stays_under_64M(self):
        img, _ = demo_image('dryrun-presetmem-3G', cmdline='primeload -presetmem=0x5a')
        tree = dump_tree(Case('raw', '3G'))
        out = images.work_path('dryrun-presetmem-3G.json')
        # A child of its own, so that its peak is the only child's peak.
        probe = ('import resource, subprocess, sys\n'
                 'rc = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode\n'
                 'print(rc, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n')
        p = subprocess.run([sys.executable, '-c', probe, DRYRUN, img, '--dtb', tree,
                            '--json', out], stdout=subprocess.PIPE, text=True, timeout=120)
        rc, peak_kib = map(int, p.stdout.split())
        self.assertEqual(rc, 0)
        self.assertLess(peak_kib, 64 << 10)
        with open(out) as f:
            rec = json.load(f)
        self.assertIn("Presetting memory         48100000 -         bcffffff to '0x5a'",
                      rec['console'])


class Memory_map(unittest.TestCase):
    """--map draws every region of the JSON record, the RAM, the modules,
    the KIP and the free RAM as labelled rectangles at least 8 px high; the
    drawing renders (rsvg-convert) at its own size."""

    def test_every_region_has_its_rectangle_and_label(self):
        tree = dump_tree(Case('raw', '1G', fb='1024x768'))
        svg = images.work_path('dryrun-map.svg')
        out = images.work_path('dryrun-map.json')
        p = subprocess.run([DRYRUN, images.bin_path('demo.img'), '--dtb', tree, '--fb',
                            '1024x768', '--json', out, '--map', svg],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                           timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(out) as f:
            rec = json.load(f)

        png = images.work_path('dryrun-map.png')
        subprocess.run(['rsvg-convert', svg, '-o', png], check=True)
        root = ET.parse(svg).getroot()
        with open(png, 'rb') as f:
            self.assertEqual(struct.unpack('>II', f.read(24)[16:24]),
                             (int(root.get('width')), int(root.get('height'))))

        ns = '{http://www.w3.org/2000/svg}'
        drawn = {}
        for g in root.iter(ns + 'g'):
            rect, text = g.find(ns + 'rect'), g.find(ns + 'text')
            self.assertGreaterEqual(float(rect.get('height')), 8, text.text)
            drawn.setdefault((g.get('data-kind'), int(g.get('data-begin'), 16),
                              int(g.get('data-end'), 16)), []).append(text.text)

        def label(kind, begin, end):
            labels = drawn.get((kind, num(begin), num(end)))
            self.assertTrue(labels, (kind, begin, end))
            return labels[0]

        for r in rec['regions']:
            self.assertIn(r['name'].lstrip('.'), label('region', r['begin'], r['end']))
        for r in rec['ram']:
            self.assertIn('RAM', label('ram', r['begin'], r['end']))
        for m in rec['mbi']['modules']:
            self.assertIn(m['cmdline'], label('module', m['start'], num(m['end']) - 1))
        kip = num(rec['kip']['address'])
        self.assertIn('KIP', label('kip', kip, kip + 343))
        self.assertTrue(any(k[0] == 'free' for k in drawn))
        self.assertTrue(any(r['name'] == '.fb' for r in rec['regions']))


class Image_board(unittest.TestCase):
    """The dry run runs the board the image's loader is built for; another
    --board's machine shows what that machine would (the loader refuses
    it); an image without the record gets a warning and --board's code."""

    def run_dry(self, img, tree, *extra):
        out = images.work_path('dryrun-board-%d.json' % os.getpid())
        p = subprocess.run([DRYRUN, img, '--dtb', tree, '--json', out] + list(extra),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=60)
        with open(out) as f:
            rec = json.load(f)
        return p, rec

    def test_the_image_names_its_board(self):
        img = images.board_bin_path('opi-pc', 'demo.img')
        if not os.path.exists(img):
            self.skipTest('no Orange Pi PC build')
        tree = boards.board('opi-pc').tree()
        p, rec = self.run_dry(img, tree, '--ram', '1G')
        self.assertEqual((p.returncode, p.stderr), (0, ''))
        self.assertEqual((rec['board'], rec['entry_mode']), ('opi-pc', 'hyp'))

    def test_another_boards_image_shows_nothing_on_this_machine(self):
        img = images.board_bin_path('opi-pc', 'demo.img')
        if not os.path.exists(img):
            self.skipTest('no Orange Pi PC build')
        tree = dump_tree(Case('raw', '256M'))
        p, rec = self.run_dry(img, tree, '--board', 'virt')
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.splitlines(),
                         ['primeload-dryrun: warning: %s: its loader is built for opi-pc, not virt:'
                          ' running it as virt would (its loader refuses another board\'s'
                          ' machine)' % img])
        self.assertEqual((rec['board'], rec['outcome'], rec['console']), ('virt', 'hung', ''))
        with Qemu(['-kernel', img], mem='256M', verdicts=False) as q:
            time.sleep(3)
            self.assertEqual(q.output, '')

    def test_an_image_without_the_record_runs_the_boards_code_with_a_warning(self):
        with open(images.bin_path('demo.img'), 'rb') as f:
            data = bytearray(f.read())
        at = data.index(b'ATTR')
        data[at:at + 4] = b'\0\0\0\0'
        img = images.work_path('dryrun-no-attrs.img')
        with open(img, 'wb') as f:
            f.write(data)
        tree = dump_tree(Case('raw', '256M'))
        p, rec = self.run_dry(img, tree)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr.splitlines(),
                         ['primeload-dryrun: warning: %s: the image records no board: running'
                          ' virt\'s loader code' % img,
                          'primeload-dryrun: warning: %s: its loader is not one this build made:'
                          ' the entry code is modelled by this build\'s rules' % img])
        self.assertEqual((rec['board'], rec['outcome']), ('virt', 'kernel'))


class Program_order(unittest.TestCase):
    """An image whose first program record is pivot0's (made by another
    tool, or damaged with consistent offsets): the loader boots it where the
    kernel belongs; the dry run says so, in --inspect's words."""

    def test_the_first_program_record_not_the_kernel_is_warned_about(self):
        m = malformed.Module_image(images.bin_path('demo.img'))
        k, p = m.record(0)['flags'], m.record(1)['flags']
        m.set_record(0, flags=p)
        m.set_record(1, flags=k)
        img = m.save('dryrun-swapped')
        out = subprocess.run([DRYRUN, img, '--dtb', dump_tree(Case('raw', '256M'))],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             timeout=60)
        why = ('the first program record, record 0, is the pivot0, not the kernel: the loader'
               ' lists it first in the boot information record, where the kernel belongs (and'
               ' the kernel\'s command line is the first entry\'s)')
        self.assertIn('primeload-dryrun: warning: %s: %s' % (img, why), out.stderr.splitlines())
        inspect = subprocess.run([images.bin_path('primeload-mkimage'), '--inspect', img],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 timeout=60)
        self.assertIn('%s: warning: %s' % (img, why), inspect.stderr.splitlines())


class Bad_inputs(unittest.TestCase):
    """One line on standard error naming the input and the reason, status 2,
    nothing on the console (but for an output that cannot take what the run
    wrote, which fails after the run)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='dryrun-bad-', dir=images.work_path(''))
        cls.tree = dump_tree(Case('raw', '256M'))

    def put(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, 'wb') as f:
            f.write(data)
        return path

    def test_bad_inputs_are_refused_with_one_line(self):
        demo = images.bin_path('demo.img')
        text = self.put('notes.txt', b'not an image at all\n' * 20)
        with open(demo, 'rb') as f:
            header_only = self.put('header-only.img', f.read()[:0x200])
        with open(self.tree, 'rb') as f:
            tree_bytes = bytearray(f.read())
        # The root's first property: its length leads back to its own tag.
        struct_off = int.from_bytes(tree_bytes[8:12], 'big')
        looping = bytearray(tree_bytes)
        looping[struct_off + 12:struct_off + 16] = (0xfffffff4).to_bytes(4, 'big')
        looping_tree = self.put('looping.dtb', bytes(looping))
        unclosed_tree = self.put('unclosed.dtb', unclosed(bytes(tree_bytes), 'memory@40000000'))
        tree_bytes[0] ^= 0xff
        bad_tree = self.put('bad.dtb', bytes(tree_bytes))
        cases = {
            'no image': ([], 'no image given'),
            'no tree': ([demo], 'no device tree given'),
            'missing image': ([self.dir + '/nothing.img', '--dtb', self.tree],
                              self.dir + '/nothing.img: cannot read the image'),
            'a text file': ([text, '--dtb', self.tree], text + ': not a primeload image'),
            'a loader without its records': ([header_only, '--dtb', self.tree],
                                             header_only + ': not a primeload image'),
            'a tree libfdt refuses': ([demo, '--dtb', bad_tree],
                                      bad_tree + ': libfdt refuses the device tree'),
            'a tree whose tags go round': ([demo, '--dtb', looping_tree],
                                           looping_tree + ': libfdt refuses the device tree: '
                                           'FDT_ERR_BADSTRUCTURE (structure block at offset 0x8)'),
            'a size that does not parse': ([demo, '--dtb', self.tree, '--ram', '12X'],
                                           '--ram 12X: not a size'),
            'a board without its platform': ([demo, '--dtb', self.tree, '--board', 'beagle'],
                                             '--board beagle: unknown board'),
            'a budget of nothing': ([demo, '--dtb', self.tree, '--budget', '0'],
                                    '--budget 0: not a number of seconds above 0'),
            'two trees': ([demo, '--dtb', self.tree, '--dtb', bad_tree],
                          '--dtb given twice (%s, %s)' % (self.tree, bad_tree)),
            'a memory node that is never closed': ([demo, '--dtb', unclosed_tree, '--ram', '1G'],
                                                   '--ram: the tree\'s node memory@40000000 is'
                                                   ' not closed'),
            'a JSON record on a full device': ([demo, '--dtb', self.tree, '--json', '/dev/full'],
                                               '/dev/full: cannot write the JSON record: '),
            'the JSON record on a full standard output': (
                [demo, '--dtb', self.tree, '--json', '-'],
                'standard output: cannot write the JSON record: '),
        }
        for name, (args, text) in cases.items():
            with self.subTest(name):
                # A full output fails once the run has printed its console.
                after_run = 'full' in name
                with open('/dev/full' if 'standard output' in name else os.devnull, 'w') as out:
                    p = subprocess.run([DRYRUN] + args,
                                       stdout=out if after_run else subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(p.returncode, 2, p.stderr)
                if not after_run:
                    self.assertEqual(p.stdout, '')
                lines = [l for l in p.stderr.splitlines()
                         if not after_run or l.startswith('primeload-dryrun: ')]
                self.assertEqual(len(lines), 1, p.stderr)
                self.assertTrue(lines[0].startswith('primeload-dryrun: ' + text), p.stderr)


if __name__ == '__main__':
    unittest.main()
