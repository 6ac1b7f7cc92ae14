"""Memory accounting on QEMU's virt machine: the RAM map from the machine's
tree for several RAM sizes (clipped at the RAM list's address limit), RAM
from "-mem=" and capped by "-maxmem=", the kernel's Conventional
descriptors matching the RAM map, a fatal option ending in a real reset,
and "-presetmem=" filling exactly the free RAM and nothing else.
"""

import hashlib
import os
import unittest

import bootlog
import dtb
from bootlog import (KEY_PROMPT, PLAIN_FILES, REBOOTING, STARTING, WAITKEY_PROMPT,
                     Boot_log, conventional_of, demo_image, file_md5,
                     free_ranges, parallel, region_text)
from images import work_path
from qemu import Qemu, boot

RAM_BASE = 0x40000000


def limiting(before, after, why):
    """The RAM list's message for a region it clips."""
    return ("  Limiting 'RAM' region " + region_text(*before) + ' to ' +
            region_text(*after) + ' due to ' + why + '\n')


class Ram_checks:
    def assert_ram(self, log, ram, total_mb):
        """The RAM map lists exactly these ranges, with sizes and total, and
        the kernel's Conventional descriptors describe the same RAM."""
        self.assertEqual([(b, e) for b, e, _ in log.ram], ram, log.text)
        for b, e, kb in log.ram:
            self.assertEqual(kb, (e - b + 1) // 1024)
        self.assertEqual(log.total_mb, total_mb)
        self.assertTrue(log.kernel_ok, log.text)
        self.assertTrue(log.roottask_ok, log.text)
        self.assertEqual(log.memdesc_ranges('Conventional'), conventional_of(log.ram))


class Ram_from_the_tree(unittest.TestCase, Ram_checks):
    """The machine's own tree gives RAM; what lies at or above 0xBD000000
    is clipped with the RAM list's message, and the boot goes on."""

    @classmethod
    def setUpClass(cls):
        cls.img, _ = demo_image('memory-default')

    def test_ram_sizes(self):
        limit = 'due to 3024 MB address limit'
        cases = [
            ('256M', [(RAM_BASE, 0x4fffffff)], 256, None),
            ('1G', [(RAM_BASE, 0x7fffffff)], 1024, None),
            ('3G: clipped', [(RAM_BASE, 0xbcffffff)], 2000,
             limiting((RAM_BASE, 0xffffffff), (RAM_BASE, 0xbcffffff), '3024 MB address limit')),
            ('4G: a node of exactly 4 GiB, clipped', [(RAM_BASE, 0xbcffffff)], 2000,
             limiting((RAM_BASE, 0x13fffffff), (RAM_BASE, 0xbcffffff), '3024 MB address limit')),
        ]
        # The premise of the 4G case: one node whose size needs both cells.
        self.assertIn('reg = <0x00 0x40000000 0x01 0x00>;',
                      dtb.to_dts(dtb.dump('memory-4g', mem='4G')))
        results = parallel(lambda c: boot(['-kernel', self.img], mem=c[0].split(':')[0]), cases)
        for (name, ram, total, message), (out, rc) in zip(cases, results):
            with self.subTest(name):
                log = Boot_log(out)
                self.assertEqual(rc, 0, out)
                self.assert_ram(log, ram, total)
                if message:
                    self.assertEqual(out.count(limit), 1, out)
                    self.assertIn(message, out)
                else:
                    self.assertNotIn('Limiting', out)
                self.assertNotIn('Dropping', out)
                for r in log.regions:
                    self.assertLess(r.end, bootlog.MEM_END, r)


class Ram_options(unittest.TestCase, Ram_checks):
    """"-mem=" replaces the tree's RAM (and its reserved ranges), "-maxmem="
    caps the total; the tree itself stays recorded and handed on."""

    RESERVED = ('fw@4c000000', 0x4c000000, 0x10000)

    @classmethod
    def setUpClass(cls):
        # The machine's tree with a firmware-reserved range: recorded only
        # when the tree gives RAM.
        cls.tree = dtb.edited('memory-options', nodes=dtb.reserved_memory([cls.RESERVED]))

    def test_mem_and_maxmem(self):
        q = [(RAM_BASE, 0x7fffffff)]                 # QEMU's RAM for -m 1G
        cases = [
            # (name, options, RAM, total MB, RAM from the tree, message)
            ('one range', '-mem=512M@1G', [(RAM_BASE, 0x5fffffff)], 512, False, None),
            ('two ranges with a gap, in the order given',
             '-mem=0x4000000@0x40000000 -mem=0x8000000@0x48000000',
             [(RAM_BASE, 0x43ffffff), (0x48000000, 0x4fffffff)], 192, False, None),
            ('ill-formed ones and one not starting a word are skipped',
             '-mem=16m@1G -mem=16M -mem=0@0x40000000 --mem=64M@0x60000000 -mem=256M@0x40000000',
             [(RAM_BASE, 0x4fffffff)], 256, False, None),
            ('only ill-formed ones: RAM from the tree', '-mem=16m@1G -mem=0@0x40000000',
             q, 1024, True, None),
            ('-maxmem= caps the tree\'s RAM', '-maxmem=256', [(RAM_BASE, 0x4fffffff)], 256, True,
             limiting(q[0], (RAM_BASE, 0x4fffffff), '256 MB size limit')),
            ('-maxmem= caps -mem=', '-mem=512M@1G -maxmem=300', [(RAM_BASE, 0x52bfffff)], 300,
             False, limiting((RAM_BASE, 0x5fffffff), (RAM_BASE, 0x52bfffff), '300 MB size limit')),
            ('-maxmem= over two ranges: the second one clipped',
             '-mem=0x4000000@0x40000000 -mem=0x8000000@0x48000000 -maxmem=100',
             [(RAM_BASE, 0x43ffffff), (0x48000000, 0x4a3fffff)], 100, False,
             limiting((0x48000000, 0x4fffffff), (0x48000000, 0x4a3fffff), '100 MB size limit')),
        ]
        def run(i):
            img, _ = demo_image('memory-options-%d' % i, cmdline='primeload ' + cases[i][1])
            return boot(['-dtb', self.tree, '-kernel', img], mem='1G')

        results = parallel(run, range(len(cases)))
        for (name, options, ram, total, from_tree, message), (out, rc) in zip(cases, results):
            with self.subTest(name):
                log = Boot_log(out)
                self.assertEqual(rc, 0, out)
                self.assert_ram(log, ram, total)
                if message:
                    self.assertIn(message, out)
                else:
                    self.assertNotIn('Limiting', out)

                # The tree's reserved range only with RAM from the tree.
                name_, addr, size = self.RESERVED
                self.assertEqual(log.region(name_),
                                 [bootlog.Region(addr, addr + size - 1, 'Arch', name_)]
                                 if from_tree else [])

                # The tree stays recorded and is the record's ".fdt" module.
                dtbs = log.region('dtb')
                self.assertEqual(len(dtbs), 1, out)
                self.assertEqual(dtbs[0].type, 'Root')
                fdt = log.module('.fdt')
                self.assertIsNotNone(fdt, out)
                self.assertEqual((fdt.start, fdt.end - 1), (dtbs[0].begin, dtbs[0].end))
                self.assertEqual(log.fdt[2], 'ok', out)


class Tree_outside_the_ram(unittest.TestCase, Ram_checks):
    """QEMU puts the tree of a raw -kernel boot with 1 GiB at 0x48000000.
    RAM from "-mem=" or capped by "-maxmem=" that leaves it outside: the
    tree moves into free RAM first and is handed on from there, so that
    everything the kernel is told of lies in its RAM."""

    TREE = 0x48000000

    def test_tree_moves_into_the_ram_described(self):
        cases = [
            # (options, RAM, total MB)
            ('-mem=64M@0x40000000', [(RAM_BASE, 0x43ffffff)], 64),
            ('-maxmem=100', [(RAM_BASE, 0x463fffff)], 100),
            ('-mem=0x4000000@0x40000000 -mem=0x8000000@0x50000000',
             [(RAM_BASE, 0x43ffffff), (0x50000000, 0x57ffffff)], 192),
        ]

        def run(i):
            img, _ = demo_image('tree-outside-%d' % i, cmdline='primeload ' + cases[i][0])
            return boot(['-kernel', img], mem='1G')

        results = parallel(run, range(len(cases)))
        for (options, ram, total), (out, rc) in zip(cases, results):
            with self.subTest(options):
                log = Boot_log(out)
                self.assertEqual(rc, 0, out)
                self.assert_ram(log, ram, total)
                dtb_region = log.the_region('dtb')
                self.assertIsNotNone(dtb_region, out)
                self.assertIn('  Moving the device tree [%08x, %08x] into RAM at %08x\n'
                              % (self.TREE, self.TREE + dtb_region.size - 1, dtb_region.begin), out)
                self.assertTrue(any(b <= dtb_region.begin and dtb_region.end <= e for b, e in ram),
                                (dtb_region, ram))
                # The root task reads the moved tree, whole.
                self.assertEqual(log.fdt[0], dtb_region.begin, out)
                self.assertEqual(log.fdt[2], 'ok', out)

    def test_tree_inside_stays(self):
        img, _ = demo_image('tree-inside', cmdline='primeload -maxmem=129')
        out, rc = boot(['-kernel', img], mem='1G')
        log = Boot_log(out)
        self.assertEqual(rc, 0, out)
        self.assertNotIn('Moving the device tree', out)
        self.assertEqual(log.the_region('dtb').begin, self.TREE)
        self.assertTrue(log.kernel_ok, out)


class Fatal_option(unittest.TestCase):
    """A fatal error ends in the exit path: the message, the prompt, a key,
    "Rebooting." and a PSCI reset, after which QEMU ends (-no-reboot)."""

    def test_bogus_modaddr_resets_the_machine(self):
        img, _ = demo_image('memory-bogus-modaddr', cmdline='primeload -modaddr 0xC0000000')
        with Qemu(['-kernel', img], mem='1G') as q:
            self.assertTrue(q.wait_for(KEY_PROMPT), q.output + q.stderr)
            self.assertIn("\nBogus '-modaddr 0xc0000000' parameter\n", q.output)
            self.assertNotIn('Scanning', q.output)
            self.assertFalse(q.wait_for(REBOOTING, timeout=0.5), 'reboots without a key')
            self.assertTrue(q.running())
            q.send(b'\r')
            self.assertEqual(q.wait_exit(), 0)
            self.assertTrue(q.output.rstrip('\n').endswith(KEY_PROMPT + REBOOTING.rstrip('\n')),
                            q.output)


class Preset(unittest.TestCase):
    """"-presetmem=" fills exactly the RAM that no used region covers, after
    the final map of used regions is printed; used ranges, and memory that
    is not in the RAM list, keep their bytes."""

    FILL = 0xa5
    SAMPLE = 0x1000

    def pmem(self, q, addr, size):
        path = work_path('preset-%x.bin' % addr)
        q.hmp('pmemsave 0x%x %d "%s"' % (addr, size, path))
        with open(path, 'rb') as f:
            data = f.read()
        os.unlink(path)
        self.assertEqual(len(data), size)
        return data

    def samples(self, begin, end):
        """Start, middle and end of a range, at most SAMPLE bytes each."""
        size = end - begin + 1
        n = min(size, self.SAMPLE)
        mid = begin + (size - n) // 2
        return sorted({(begin, n), (mid, n), (end - n + 1, n)})

    def test_fill_exactly_the_free_ram(self):
        reserved = ('fw@4c000000', 0x4c000000, 0x10000)
        memreserve = (0x4d000000, 0x1000)
        cases = [
            # (name, tree's extra nodes, memreserve, loader options,
            #  ranges the fill must leave alone: zero since QEMU started)
            ('RAM from the tree with reserved ranges',
             dtb.reserved_memory([reserved]), [memreserve], '',
             [(reserved[1], reserved[1] + reserved[2] - 1),
              (memreserve[0], memreserve[0] + memreserve[1] - 1)]),
            ('two -mem= ranges: the gap between them is no RAM', '', [],
             '-mem=0x4000000@0x40000000 -mem=0x8000000@0x48000000',
             [(0x44000000, 0x47ffffff)]),
            # An entry of the reservation block inside the tree (at
            # 0x48000000 with -m 256M) overlaps the ".dtb" region and
            # stands before it in the list.
            ('a reservation inside the tree', '', [(0x48001000, 0x1000)], '', []),
        ]
        for i, (name, nodes, rsv, options, untouched) in enumerate(cases):
            with self.subTest(name):
                tree = dtb.edited('preset-%d' % i, nodes=nodes, memreserve=rsv, mem='256M')
                img, _ = demo_image('preset-%d' % i, roottask_args='-waitkey',
                                    cmdline='primeload -presetmem=0x1%02x %s' % (self.FILL, options))
                guest_tree = dtb.guest_view(tree, 'preset-%d' % i, mem='256M', kernel=img)
                with Qemu(['-dtb', tree, '-kernel', img], mem='256M', qmp=True) as q:
                    self.assertTrue(q.wait_for(WAITKEY_PROMPT), q.output + q.stderr)
                    log = Boot_log(q.output)
                    self.check_lines(log)
                    for b, e in free_ranges(log.ram, log.regions):
                        for addr, n in self.samples(b, e):
                            data = self.pmem(q, addr, n)
                            self.assertEqual(data, bytes([self.FILL]) * n,
                                             'free RAM at %x+%x not filled' % (addr, n))
                    for b, e in untouched:
                        for addr, n in self.samples(b, e):
                            self.assertEqual(self.pmem(q, addr, n), bytes(n),
                                             'written at %x+%x' % (addr, n))
                    q.send(b'x')
                    self.assertEqual(q.wait_exit(), 0)
                self.check_digests(Boot_log(q.output), guest_tree)

    def check_lines(self, log):
        self.assertIsNotNone(log.regions, log.text)
        free = free_ranges(log.ram, log.regions)
        self.assertEqual(['%x-%x' % (b, e) for b, e, _ in log.presets],
                         ['%x-%x' % r for r in free], log.text)
        self.assertEqual({v for _, _, v in log.presets}, {self.FILL})
        self.assertTrue(log.kernel_ok, log.text)
        self.assertTrue(log.roottask_ok, log.text)
        # After the final region map, before the kernel starts.
        text = log.text
        first = text.index('Presetting memory')
        self.assertLess(text.index("Regions of list 'regions'"), first)
        self.assertLess(text.rindex('Presetting memory'), text.index(STARTING))

    def check_digests(self, log, guest_tree):
        """The plain modules and the tree keep their bytes; the programs'
        ELF images are free RAM once loaded and are filled too."""
        for path, args in PLAIN_FILES:
            cmdline = os.path.basename(path) + (' ' + args if args else '')
            mod = log.module(cmdline, who='ROOTTASK')
            self.assertIsNotNone(mod, log.text)
            self.assertEqual(mod.md5, file_md5(path), cmdline)
        fdt = log.module('.fdt', who='ROOTTASK')
        self.assertIsNotNone(fdt, log.text)
        self.assertEqual(fdt.md5, file_md5(guest_tree))
        fill_md5 = {}
        for mod in log.modules('ROOTTASK'):
            if mod.kind in (1, 2, 3):
                if mod.size not in fill_md5:
                    fill_md5[mod.size] = hashlib.md5(bytes([self.FILL]) * mod.size).hexdigest()
                self.assertEqual(mod.md5, fill_md5[mod.size], mod)


if __name__ == '__main__':
    unittest.main()
