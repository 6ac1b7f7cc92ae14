"""The device tree on QEMU's virt machine: trees edited from the machine's
own and handed over with -dtb. Memory nodes (disabled, outside QEMU's RAM,
of size 0, repeated, beyond the RAM list's limit), firmware-reserved memory
from "/reserved-memory" and from the reservation block, spin-table CPUs and
the kernel's core_spin_addr, and the tree of an ELF boot moved below the
loader.
"""

import unittest

import dtb
from bootlog import (KEY_PROMPT, PLAIN_FILES, REBOOTING, Boot_log, Region,
                     conventional_of, demo_image, descriptor_of, file_md5,
                     parallel, region_text)
from images import LINK_ADDRESS
from qemu import Qemu, boot

RAM_1G = (0x40000000, 0x7fffffff)       # QEMU's RAM for -m 1G


def overlaps(a, b):
    return a[0] <= b[1] and b[0] <= a[1]


class Tree_case(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.img, cls.elf = demo_image('devicetree', elf=True)

    def boot_tree(self, name, nodes='', memreserve=(), mem='1G', smp=None, image=None):
        """Boots the demo image with the machine's tree plus the edits;
        returns (Boot_log, exit status, the guest's tree as dts text)."""
        image = image or self.img
        tree = dtb.edited(name, nodes=nodes, memreserve=memreserve, mem=mem, smp=smp)
        guest = dtb.to_dts(dtb.guest_view(tree, name, mem=mem, smp=smp, kernel=image))
        out, rc = boot(['-dtb', tree, '-kernel', image], mem=mem, smp=smp)
        return Boot_log(out), rc, guest

    def assert_booted(self, log, rc):
        self.assertEqual(rc, 0, log.text)
        self.assertTrue(log.kernel_ok, log.text)
        self.assertTrue(log.roottask_ok, log.text)
        self.assertNotIn('Assertion', log.text)


class Memory_nodes(Tree_case):
    """Enabled memory nodes add their ranges to the RAM map (and become
    Conventional descriptors); others add nothing and stop nothing."""

    def test_memory_nodes(self):
        spare = (0x90000000, 0x1000000)       # above QEMU's RAM, below the limit
        cases = [
            # (name, node, RAM map, extra output line)
            ('disabled', dtb.memory_node([spare], status='disabled'), [RAM_1G], None),
            ('enabled ("okay"), outside QEMU\'s RAM', dtb.memory_node([spare], status='okay'),
             [RAM_1G, (0x90000000, 0x90ffffff)], None),
            ('two "reg" entries', dtb.memory_node([spare, (0xa0000000, 0x200000)]),
             [RAM_1G, (0x90000000, 0x90ffffff), (0xa0000000, 0xa01fffff)], None),
            ('size 0', dtb.memory_node([(0x90000000, 0)]), [RAM_1G], None),
            ('a second node repeating QEMU\'s range',
             dtb.memory_node([(0x40000000, 0x40000000)]), [RAM_1G], None),
            ('beyond the RAM list\'s limit: dropped', dtb.memory_node([(0xc0000000, 0x1000000)]),
             [RAM_1G], "  Dropping 'RAM' region " + region_text(0xc0000000, 0xc0ffffff) +
             ' due to 3024 MB address limit\n'),
        ]
        results = parallel(lambda i: self.boot_tree('memnode-%d' % i, nodes=cases[i][1]),
                           range(len(cases)))
        for (name, node, ram, line), (log, rc, guest) in zip(cases, results):
            with self.subTest(name):
                self.assertIn(node.split(' ')[0] + ' {', guest, 'QEMU dropped the test node')
                self.assert_booted(log, rc)
                self.assertEqual([(b, e) for b, e, _ in log.ram], ram)
                self.assertEqual(log.total_mb, sum(e - b + 1 for b, e in ram) >> 20)
                self.assertEqual(log.memdesc_ranges('Conventional'), conventional_of(log.ram))
                if line:
                    self.assertIn(line, log.text)
                self.assertNotIn('Limiting', log.text)


class Reserved_memory(Tree_case):
    """A "/reserved-memory" child and a reservation block entry are used
    regions of type Arch: in the regions dump, as Arch descriptors for the
    kernel, and kept clear of everything the loader places."""

    def test_reserved_ranges_become_arch_descriptors(self):
        log, rc, _ = self.boot_tree(
            'reserved', nodes=dtb.reserved_memory([('fw@7e000000', 0x7e000000, 0x10000)]),
            memreserve=[(0x7f000000, 0x100000)])
        self.assert_booted(log, rc)
        arch = [r for r in log.regions if r.type == 'Arch']
        self.assertEqual(arch, [Region(0x7e000000, 0x7e00ffff, 'Arch', 'fw@7e000000'),
                                Region(0x7f000000, 0x7f0fffff, 'Arch', 'memreserve')])
        self.assertEqual(log.memdesc_ranges('Arch', sub=0), [descriptor_of(r) for r in arch])
        self.assertEqual(log.memdesc_ranges('Conventional'), [RAM_1G])

    def test_reserved_ranges_steer_placement(self):
        # Where the record and the packed modules would go, and over the
        # blob's own start (firmware often reserves the tree it passes on).
        reserved = [('low@40000000', 0x40000000, 0x10000)]
        memreserve = [(0x41100000, 0x100000), (0x48000000, 0x1000)]
        log, rc, _ = self.boot_tree('reserved-steer', nodes=dtb.reserved_memory(reserved),
                                    memreserve=memreserve)
        self.assert_booted(log, rc)
        taken = [(a, a + s - 1) for _, a, s in reserved] + [(a, a + s - 1) for a, s in memreserve]
        self.assertEqual(sorted((r.begin, r.end) for r in log.regions if r.type == 'Arch'), taken)
        for r in log.regions:
            if r.type != 'Arch' and r.name != 'dtb':
                for t in taken:
                    self.assertFalse(overlaps((r.begin, r.end), t), (r, t))
        for m in log.modules('KERNEL'):
            if m.cmdline != '.fdt':
                for t in taken:
                    self.assertFalse(overlaps((m.start, m.end - 1), t), (m, t))
        for path, args in PLAIN_FILES:
            self.assertIn('md5=%s' % file_md5(path), log.text)

    def test_reserved_range_over_the_tree_is_fatal(self):
        # QEMU puts the tree at 0x48000000 with -m 1G.
        tree = dtb.edited('reserved-over-tree',
                          nodes=dtb.reserved_memory([('fw@48000000', 0x48000000, 0x1000)]))
        with Qemu(['-dtb', tree, '-kernel', self.img], mem='1G') as q:
            self.assertTrue(q.wait_for(KEY_PROMPT), q.output + q.stderr)
            out = q.output
            self.assertIn('  New region for list regions:\t', out)
            self.assertIn('region overlap\n', out)
            self.assertNotIn('Scanning', out)
            self.assertTrue(q.running())
            q.send(b'x')
            self.assertEqual(q.wait_exit(), 0)
            self.assertTrue(q.output.rstrip('\n').endswith(KEY_PROMPT + REBOOTING.rstrip('\n')))


def cpu(n, method, release=None):
    props = 'enable-method = "%s";' % method
    if release is not None:
        props += ' cpu-release-addr = <0x%x 0x%x>;' % (release >> 32, release & 0xffffffff)
    return 'cpu@%d { %s };' % (n, props)


class Spin_table(Tree_case):
    """The release address of the spin-table CPUs becomes the options
    page's core_spin_addr; without one it is all ones."""

    def test_core_spin_addr(self):
        none = 0xffffffffffffffff
        sorry = ('DT[cpu@1]: Sorry: Target uses core-specific CPU release addresses, '
                 'but only one currently supported.\n')
        cases = [
            # (name, -smp, CPU edits, core_spin_addr, warning)
            ('the machine\'s CPUs (psci)', 2, [], none, None),
            ('one spin-table CPU', 1, [cpu(0, 'spin-table', 0x4000fff0)], 0x4000fff0, None),
            ('a release address above 4 GiB', 1, [cpu(0, 'spin-table', 0x100000010)],
             0x100000010, None),
            ('two CPUs, one address', 2,
             [cpu(0, 'spin-table', 0x4000fff0), cpu(1, 'spin-table', 0x4000fff0)],
             0x4000fff0, None),
            ('two CPUs, two addresses: the first one and a warning', 2,
             [cpu(0, 'spin-table', 0x4000fff0), cpu(1, 'spin-table', 0x4000fff8)],
             0x4000fff0, sorry),
            ('the first CPU without an address', 2,
             [cpu(0, 'spin-table'), cpu(1, 'spin-table', 0x4000fff8)], 0x4000fff8, None),
            ('a psci CPU first ends the walk', 2,
             [cpu(0, 'psci'), cpu(1, 'spin-table', 0x4000fff8)], none, None),
        ]
        def run(i):
            _, smp, cpus = cases[i][:3]
            nodes = 'cpus {\n%s\n};\n' % '\n'.join(cpus) if cpus else ''
            return self.boot_tree('spin-%d' % i, nodes=nodes, smp=smp)

        results = parallel(run, range(len(cases)))
        for (name, smp, cpus, addr, warning), (log, rc, guest) in zip(cases, results):
            with self.subTest(name):
                self.assertEqual(guest.count('"spin-table"'), sum('spin-table' in c for c in cpus))
                self.assert_booted(log, rc)
                self.assertEqual(log.core_spin_addr, addr, log.text)
                self.assertEqual(log.text.count('Sorry'), 1 if warning else 0, log.text)
                if warning:
                    self.assertIn(warning, log.text)


class Elf_boot(Tree_case):
    """Booted as ELF, the loader finds the tree at the start of RAM and
    moves it right below itself (4 KiB aligned); the ".dtb" region and the
    record's ".fdt" entry describe the moved tree, whose bytes are intact."""

    def check_moved(self, log, rc, size):
        self.assert_booted(log, rc)
        dst = (LINK_ADDRESS - size) & ~0xfff
        self.assertEqual(log.region('dtb'), [Region(dst, dst + size - 1, 'Root', 'dtb')])
        fdt = log.module('.fdt')
        self.assertIsNotNone(fdt, log.text)
        self.assertEqual((fdt.start, fdt.size), (dst, size))
        self.assertEqual(log.fdt, (dst, size, 'ok'))
        self.assertIn((dst & ~0x3ff, (dst + size - 1) | 0x3ff), log.memdesc_ranges('Bootloader', 0))
        return dst

    def test_machine_tree_moved_below_the_loader(self):
        out, rc = boot(['-kernel', self.elf], mem='1G')
        self.assertEqual(self.check_moved(Boot_log(out), rc, 0x100000), 0x40f00000)

    def test_edited_tree_moved_intact(self):
        # A tree of a size that is no multiple of 4 KiB.
        tree = dtb.edited('elf-tree', nodes=dtb.memory_node([(0x90000000, 0x1000000)]))
        guest = dtb.guest_view(tree, 'elf-tree', kernel=self.elf)
        with open(guest, 'rb') as f:
            size = int.from_bytes(f.read()[4:8], 'big')
        self.assertNotEqual(size & 0xfff, 0)
        out, rc = boot(['-dtb', tree, '-kernel', self.elf], mem='1G')
        log = Boot_log(out)
        self.check_moved(log, rc, size)
        self.assertEqual(log.module('.fdt', who='ROOTTASK').md5, file_md5(guest))
        self.assertEqual([(b, e) for b, e, _ in log.ram], [RAM_1G, (0x90000000, 0x90ffffff)])


if __name__ == '__main__':
    unittest.main()
