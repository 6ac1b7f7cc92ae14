"""Program loading and module relocation on QEMU's virt machine, seen from
both sides: the loader's progress lines and region map, and what the demo
kernel and root task find (the boot information record, the memory
descriptors, the digests of the modules at their new places).
"""

import os
import subprocess
import unittest

import images
import report
from bootlog import KEY_PROMPT, REBOOTING, REGION_LINE, Boot_log, file_md5, index_in_order
from report import PAGE, RAM_START, DEFAULT_MOD_ADDR, align_up, align_down

MIB = 1 << 20

# Root regions that the loader names itself, with the subtype it gives them;
# the root task's own segments carry 7 as well.
ROOT_SUBTYPES = {'mbi_rt': 7, 'Module': 7, 'cpu_boot': 0, 'dtb': 0, 'vbe': 6}


def descriptor_for(region, roottask_name):
    """The memory descriptor (type, subtype, start, end) that a used region
    must give the kernel, or None for memory the kernel is not told about."""
    if region.type == 'Boot':
        return None
    if region.type == 'Kern':
        t, sub = 'Reserved', 0
    elif region.type == 'Pivot0':
        t, sub = 'Dedicated', 0
    elif region.type == 'Root':
        t = 'Bootloader'
        sub = 7 if region.name == roottask_name else ROOT_SUBTYPES[region.name]
    elif region.type == 'Arch':
        t, sub = 'Arch', 0
    else:
        raise AssertionError('unexpected region type in the final map: %r' % region)
    return (t, sub, align_down(region.begin, 0x400), region.end | 0x3ff)


def first_fit(used, size, lowest):
    """The lowest 4 KiB boundary at or above lowest where size bytes touch
    none of the used (begin, end) ranges."""
    a = align_up(lowest, PAGE)
    while True:
        hit = [e for b, e in used if b <= a + size - 1 and a <= e]
        if not hit:
            return a
        a = align_up(max(hit) + 1, PAGE)


def module_targets(r, packed, mod_addr):
    """Where the modules must land: packed in image order from the first
    fit at or above the module address among what was taken when they
    moved (the final map without the moved modules and the start-up code,
    which is recorded later)."""
    used = [(x.begin, x.end) for x in r.regions if x.name not in ('Module', 'cpu_boot')]
    sizes = [m.size for m in packed.modules]
    block = first_fit(used, sum(align_up(s, PAGE) for s in sizes), mod_addr)
    return packed_targets(sizes, block)


def packed_targets(sizes, block):
    out, a = [], block
    for s in sizes:
        out.append(a)
        a += align_up(s, PAGE)
    return out


def expected_moves(sources, targets):
    """Module indices in the order they must be copied: those that move up
    (or stay) from the highest, then those that move down from the lowest;
    a module whose target is its place is not copied. The sources here are
    in ascending order already, as the image tool lays them out."""
    n = 0
    while n < len(sources) and targets[n] >= sources[n]:
        n += 1
    order = list(range(n - 1, -1, -1)) + list(range(n, len(sources)))
    return [i for i in order if targets[i] != sources[i]]


class Demo_image(unittest.TestCase):
    """The demo image as the build packs it (demo/demo.list.in)."""

    MEMS = {'1G': 1 << 30, '512M': 512 * MIB}

    @classmethod
    def setUpClass(cls):
        cls.img = images.bin_path('demo.img')
        cls.packed = report.inspect(cls.img)
        cls.files = [images.bin_path('demo-kernel.elf'), images.bin_path('demo-pivot0.elf'),
                     images.bin_path('demo-roottask.elf'), report.demo_file('hello.txt'),
                     report.demo_file('bytes.bin')]
        cls.boots = report.run_parallel(
            {mem: (report.boot_image, cls.img, None, mem) for mem in cls.MEMS})
        cls.out, cls.rc = cls.boots['1G']
        cls.r = Boot_log(cls.out)

    def test_boot_runs_through_to_both_verdicts(self):
        for mem, (out, rc) in self.boots.items():
            with self.subTest(mem):
                r = Boot_log(out)
                self.assertEqual(rc, 0, out)
                self.assertEqual(r.verdict('KERNEL'), 'OK', out)
                self.assertEqual(r.verdict('ROOTTASK'), 'OK', out)

    def test_progress_lines_in_boot_order(self):
        entry = images.Elf32(self.files[0]).entry
        index_in_order(self, self.out, [
            '  Total RAM: 1024MB\n',
            '  Scanning demo-kernel.elf\n',
            '  Scanning demo-pivot0.elf\n',
            '  Scanning demo-roottask.elf\n',
            '  Moving up to 5 modules behind %x\n' % DEFAULT_MOD_ADDR,
            '  moving module ',
            '  Loading demo-kernel.elf\n',
            '  find kernel info page...\n',
            '  found kernel info page (via ELF) at ',
            '  Loading demo-pivot0.elf\n',
            '  Loading demo-roottask.elf\n',
            "Regions of list 'regions'\n",
            '  found kernel options (via ELF) at ',
            '  Pivot0 config    ip:',
            '  Roottask config  ip:',
            '  Starting kernel demo-kernel.elf at %08x\n' % entry,
            'KERNEL entry ',
        ])
        self.assertNotIn('WARNING', self.out)

    def test_moves_pack_the_modules_behind_the_module_address(self):
        mods = self.packed.modules
        self.assertEqual([m.idx for m in mods], list(range(5)))
        targets = module_targets(self.r, self.packed, DEFAULT_MOD_ADDR)
        sources = [m.addr for m in mods]
        self.assertEqual(targets[0], DEFAULT_MOD_ADDR, 'nothing in the way of the modules')
        # Every payload lies below the module address: each moves up, the
        # highest first, so that none overwrites one still to be moved.
        self.assertEqual(expected_moves(sources, targets), [4, 3, 2, 1, 0])
        self.assertEqual(self.r.moves,
                         [(m.idx, m.addr, targets[m.idx], m.size) for m in reversed(mods)])
        entries = self.r.modules('KERNEL')
        for m, e in zip(mods, entries):
            self.assertEqual((e.start, e.end), (targets[m.idx], targets[m.idx] + m.size))

    def test_record_lists_the_packed_modules_then_the_device_tree(self):
        mods = self.packed.modules
        for who in ('KERNEL', 'ROOTTASK'):
            entries = self.r.modules(who)
            self.assertEqual(len(entries), len(mods) + 1, self.out)
            self.assertEqual([e.index for e in entries], list(range(len(mods) + 1)))
            for m, e in zip(mods, entries):
                with self.subTest(who=who, module=m.name):
                    self.assertEqual(e.kind, m.kind)
                    self.assertEqual(e.size, m.size)
                    self.assertEqual(e.end - e.start, m.size)
                    self.assertEqual(e.cmdline, m.cmdline)
            fdt = entries[-1]
            self.assertEqual((fdt.kind, fdt.cmdline), (0, '.fdt'))
        mbi = self.r.one('KERNEL', 'mbi')
        self.assertEqual(int(mbi['mods_count']), len(mods) + 1)
        self.assertEqual(mbi.num('mods_addr'), mbi.num('addr') + 48)
        fdt = self.r.one('ROOTTASK', 'fdt')
        self.assertEqual((fdt['header'], fdt['size']), ('ok', fdt['totalsize']))
        self.assertEqual(int(fdt['module']), len(mods))

    def test_root_task_digests_equal_the_packed_files(self):
        entries = self.r.modules('ROOTTASK')
        for path, m, e in zip(self.files, self.packed.modules, entries):
            with self.subTest(os.path.basename(path)):
                self.assertEqual(m.name, os.path.basename(path))
                self.assertEqual(m.md5, file_md5(path))
                self.assertEqual(e.md5, m.md5)

    def test_ram_descriptors_are_the_machine_memory(self):
        for mem, (out, _) in self.boots.items():
            with self.subTest(mem):
                r = Boot_log(out)
                ram = [(RAM_START, RAM_START + self.MEMS[mem] - 1)]
                self.assertEqual([(b, e) for b, e, _ in r.ram], ram, out)
                conv = [(s, e) for t, _, s, e in r.memdescs if t == 'Conventional']
                self.assertEqual(conv, ram, out)
                self.assertEqual(r.memdescs[0][:2], ('Conventional', 0), 'RAM comes first')

    def test_every_used_region_gives_its_descriptor(self):
        for mem, (out, _) in self.boots.items():
            with self.subTest(mem):
                r = Boot_log(out)
                regions = r.regions
                self.assertTrue(regions, out)
                names = {x.name for x in regions}
                for must in ('primeload', 'modinfo', 'mbi_rt', 'cpu_boot', 'dtb', 'Module',
                             'demo-kernel.elf', 'demo-pivot0.elf', 'demo-roottask.elf'):
                    self.assertIn(must, names)
                want = sorted(d for d in (descriptor_for(x, 'demo-roottask.elf') for x in regions)
                              if d is not None)
                got = sorted(d for d in r.memdescs if d.type != 'Conventional')
                self.assertEqual(got, want, out)

    def test_only_the_plain_modules_stay_in_the_module_block(self):
        # The programs' ELF images are given back once loaded.
        mods = self.packed.modules
        targets = module_targets(self.r, self.packed, DEFAULT_MOD_ADDR)
        blocks = [(x.begin, x.end) for x in self.r.regions if x.name == 'Module']
        self.assertEqual(blocks, [(targets[3], targets[4] + mods[4].size - 1)])


class Module_address(unittest.TestCase):
    """"-modaddr" below, at, inside and above the payloads' places in the
    image: the modules end up packed in the lowest free block at or above
    the address, copied in an order that never overwrites a payload still
    to be moved, and reach the root task intact."""

    @classmethod
    def setUpClass(cls):
        programs = report.demo_programs()
        cls.files = [programs['kernel'], programs['pivot0'], programs['roottask']] + \
            [report.module_path(m) for m in programs['modules']]
        base = report.inspect(report.pack('modaddr-probe', **programs))
        mods = base.modules
        cls.cases = {
            'below': 0x00800000,
            'at the loader, so at the first payload': 0x01010000,
            'inside, at the third payload': mods[2].addr - RAM_START,
            'above, unaligned, with "="': 0x02000001,
        }
        jobs = {}
        for name, value in cls.cases.items():
            sep = '=' if '"="' in name else ' '
            img = report.pack('modaddr-%x' % value, cmdline='primeload -modaddr%s0x%x' % (sep, value),
                              **programs)
            jobs[name] = (cls.boot, img)
        cls.results = report.run_parallel(jobs)

    @staticmethod
    def boot(img):
        out, rc = report.boot_image(img)
        return report.inspect(img), out, rc

    def test_modules_packed_in_the_first_free_block_and_intact(self):
        for name, value in self.cases.items():
            packed, out, rc = self.results[name]
            mods = packed.modules
            with self.subTest(name):
                r = Boot_log(out)
                self.assertEqual(rc, 0, out)
                mod_addr = align_up(RAM_START + value, PAGE)
                self.assertIn('  Moving up to 5 modules behind %x\n' % mod_addr, out)
                targets = module_targets(r, packed, mod_addr)
                block = targets[0]
                sizes = [m.size for m in mods]
                sources = [m.addr for m in mods]
                if 'first payload' in name:
                    self.assertTrue(images.LINK_ADDRESS <= mod_addr <= sources[0], packed.text)
                    self.assertEqual(block, sources[0], 'the block is where the payloads are')
                if 'inside' in name:
                    self.assertEqual(block, sources[2])
                if name == 'below':
                    self.assertLess(targets[-1] + sizes[-1], sources[0])
                if name.startswith('above'):
                    self.assertGreater(block, sources[-1] + sizes[-1])
                starts = [e.start for e in r.modules('ROOTTASK')[:5]]
                self.assertEqual(starts, targets, out)
                self.assertEqual([mv[0] for mv in r.moves], expected_moves(sources, targets), out)
                for mv in r.moves:
                    self.assertEqual(mv[1:], (sources[mv[0]], targets[mv[0]], sizes[mv[0]]))
                digests = [e.md5 for e in r.modules('ROOTTASK')[:5]]
                self.assertEqual(digests, [file_md5(f) for f in self.files], out)
                self.assertEqual((r.verdict('KERNEL'), r.verdict('ROOTTASK')), ('OK', 'OK'), out)

    def test_nothing_is_copied_when_the_block_is_the_payloads_place(self):
        packed, out, _ = self.results['at the loader, so at the first payload']
        self.assertEqual(Boot_log(out).moves, [], out)
        self.assertNotIn('moving module', out)


class Large_payloads_in_place(unittest.TestCase):
    """An image whose payloads are large enough lies, once the loader runs
    at its link address, with each payload where the module moves put it:
    raw (the entry code moves the image up) and as ELF, the modules are
    not copied again and reach the root task intact."""

    @classmethod
    def setUpClass(cls):
        programs = report.demo_programs()
        programs['modules'] = programs['modules'] + [images.filler_module('filler-16m.bin', 16 * MIB)]
        cls.files = [programs['kernel'], programs['pivot0'], programs['roottask']] + \
            [report.module_path(m) for m in programs['modules']]
        img, elf = images.work_path('large-in-place.img'), images.work_path('large-in-place.elf')
        cmd = [images.MKIMAGE, '--loader', images.LOADER, '-o', img, '--elf', elf,
               '--kernel', programs['kernel'], '--pivot0', programs['pivot0'],
               '--roottask', programs['roottask']]
        for m in programs['modules']:
            cmd += ['--module', m]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        cls.packed = report.inspect(img)
        cls.results = report.run_parallel({'raw': (report.boot_image, img),
                                           'elf': (report.boot_image, elf)})

    def test_the_payloads_start_at_the_module_address(self):
        self.assertEqual(self.packed.modules[0].addr, DEFAULT_MOD_ADDR)

    def test_nothing_is_copied_and_the_modules_arrive_intact(self):
        for boot, (out, rc) in self.results.items():
            with self.subTest(boot):
                r = Boot_log(out)
                self.assertEqual(r.moves, [], out)
                self.assertIn('  Moving up to 6 modules behind %x\n' % DEFAULT_MOD_ADDR, out)
                starts = [e.start for e in r.modules('ROOTTASK')[:6]]
                self.assertEqual(starts, [m.addr for m in self.packed.modules], out)
                digests = [e.md5 for e in r.modules('ROOTTASK')[:6]]
                self.assertEqual(digests, [file_md5(f) for f in self.files], out)
                self.assertEqual((r.verdict('KERNEL'), r.verdict('ROOTTASK')), ('OK', 'OK'), out)
                self.assertEqual(rc, 0, out)


class Position_independent(unittest.TestCase):
    """Programs with PT_DYNAMIC linked at the loader's own address are moved
    to free RAM by a load offset and run there."""

    CASES = {
        'root task': ('demo-pivot0.elf', 'demo-roottask-pie.elf'),
        'pivot0': ('demo-pivot0-pie.elf', 'demo-roottask.elf'),
        'both': ('demo-pivot0-pie.elf', 'demo-roottask-pie.elf'),
    }

    @classmethod
    def setUpClass(cls):
        jobs = {}
        for name, (p0, rt) in cls.CASES.items():
            img = report.pack('pie-' + name.replace(' ', '-'),
                              **report.demo_programs(pivot0=p0, roottask=rt))
            jobs[name] = (report.boot_image, img)
        cls.results = report.run_parallel(jobs)

    def moved(self, r, out, prog, region_type):
        """Checks the loading line and the program's place; its offset."""
        elf_path = images.bin_path(prog)
        with open(elf_path, 'rb') as f:
            phdrs = report.program_headers(f.read())
        self.assertIn(report.PT_DYNAMIC, [p[1] for p in phdrs])
        loads = [p for p in phdrs if p[1] == 1 and p[6]]
        low = min(p[4] for p in loads)
        high = max(p[4] + p[6] for p in loads) - 1
        align = max(p[8] for p in loads)
        self.assertEqual(low, images.LINK_ADDRESS)
        dump = r.regions
        regions = [x for x in dump if x.name == prog]
        self.assertEqual(len(regions), 1, out)
        place = regions[0]
        self.assertEqual(place.type, region_type)
        offset = place.begin - low
        self.assertNotEqual(offset, 0, 'a program over the loader must move')
        self.assertEqual(place.begin % align, 0)
        self.assertEqual(place.end, high + offset)
        sign = '-0x%x' % -offset if offset < 0 else '+0x%x' % offset
        self.assertIn('  Loading %s (offset %s)\n' % (prog, sign), out)
        others = [x for x in dump if x is not place and x.type != 'Boot' and x.name != 'cpu_boot']
        for x in others:
            self.assertFalse(x.begin <= place.end and place.begin <= x.end, '%r overlaps %r' % (place, x))
        return images.Elf32(elf_path).entry + offset, offset

    def test_moved_programs_run_at_their_new_place(self):
        for name, (p0, rt) in self.CASES.items():
            out, rc = self.results[name]
            r = Boot_log(out)
            with self.subTest(name):
                self.assertEqual(rc, 0, out)
                kip = r.merged('KERNEL', 'kip')
                if p0.endswith('-pie.elf'):
                    entry, _ = self.moved(r, out, p0, 'Pivot0')
                    self.assertEqual(int(kip['pivot0_eip'], 16), entry)
                    self.assertIn('PIVOT0: running at 0x%08x\n' % (entry & ~1), out)
                    self.assertIn('PIVOT0: returning\n', out)
                if rt.endswith('-pie.elf'):
                    entry, offset = self.moved(r, out, rt, 'Root')
                    self.assertEqual(int(kip['root_eip'], 16), entry)
                    start = r.one('ROOTTASK', 'start')
                    self.assertEqual(start.num('entry'), entry)
                    self.assertEqual(start.num('load_offset'), offset & 0xffffffff)
                self.assertEqual(r.verdict('KERNEL'), 'OK', out)
                self.assertEqual(r.verdict('ROOTTASK'), 'OK', out)


class Missing_programs(unittest.TestCase):
    """An image without pivot0 or without a root task boots with a warning;
    the KIP gets 0 for the missing program's entry."""

    CASES = {
        'pivot0': dict(pivot0=None),
        'root task': dict(roottask=None),
    }

    @classmethod
    def setUpClass(cls):
        jobs = {}
        for name, kw in cls.CASES.items():
            img = report.pack('missing-' + name.replace(' ', '-'), **report.demo_programs(**kw))
            jobs[name] = (report.boot_image, img)
        cls.results = report.run_parallel(jobs)

    def test_no_pivot0(self):
        out, rc = self.results['pivot0']
        r = Boot_log(out)
        self.assertEqual(rc, 0, out)
        index_in_order(self, out, [
            '  Scanning demo-kernel.elf\n',
            '  WARNING: No pivot0 module specified -- setup might not boot!\n',
            '  Scanning demo-roottask.elf\n',
            '  Loading demo-kernel.elf\n',
            '  Loading demo-roottask.elf\n',
            '  Pivot0 config    ip:00000000 sp:',
            'KERNEL call pivot0 none\n',
            'ROOTTASK VERDICT: OK\n',
        ])
        self.assertEqual(r.merged('KERNEL', 'kip')['pivot0_eip'], '0x00000000')
        self.assertNotIn('Pivot0', [x.type for x in r.regions])
        self.assertEqual([e.kind for e in r.modules('ROOTTASK')], [1, 3, 0, 0, 0])
        self.assertEqual(r.verdict('KERNEL'), 'OK', out)

    def test_no_root_task(self):
        out, rc = self.results['root task']
        r = Boot_log(out)
        self.assertEqual(rc, 0, out)
        index_in_order(self, out, [
            '  Scanning demo-pivot0.elf\n',
            '  WARNING: No roottask module specified -- setup might not boot!\n',
            '  Moving up to 4 modules behind',
            '  Roottask config  ip:00000000 sp:',
            'KERNEL return pivot0\n',
            'KERNEL call roottask none\n',
        ])
        self.assertEqual(r.merged('KERNEL', 'kip')['root_eip'], '0x00000000')
        self.assertEqual(r.verdict('KERNEL'), 'OK', out)
        self.assertNotIn('ROOTTASK start', out)


def patched_kind_of_first_record(img, kind):
    """A copy of a raw image whose first module record has another kind."""
    packed = report.inspect(img)
    with open(img, 'rb') as f:
        data = bytearray(f.read())
    hdr = packed.header - images.LINK_ADDRESS
    num, flags = report.struct.unpack_from('<II', data, hdr + 32)
    mods, = report.struct.unpack_from('<Q', data, hdr + 48)
    rec = mods - images.LINK_ADDRESS if flags & 0x10 else hdr + mods
    rflags, = report.struct.unpack_from('<Q', data, rec + 32)
    assert data[rec:rec + 32] == b'<< Vexa-primeload-modinfo-mod >>' and rflags & 7 == 1
    report.struct.pack_into('<Q', data, rec + 32, (rflags & ~7) | kind)
    out = img[:-4] + '-kind%d.img' % kind
    with open(out, 'wb') as f:
        f.write(data)
    return out


def fixed_copy_of(pie, name):
    """The position-independent program with its PT_DYNAMIC header made
    PT_NULL: a fixed program at the PIE's link address."""
    with open(images.bin_path(pie), 'rb') as f:
        data = bytearray(f.read())
    dyn = [p for p in report.program_headers(data) if p[1] == report.PT_DYNAMIC]
    assert len(dyn) == 1
    report.struct.pack_into('<I', data, dyn[0][0], 0)
    path = images.work_path(name)
    with open(path, 'wb') as f:
        f.write(data)
    return path


class Fatal_paths(unittest.TestCase):
    """Images of our own tool that the loader must refuse: the message, the
    key prompt, and after a key the reset that ends QEMU."""

    @classmethod
    def setUpClass(cls):
        programs = report.demo_programs()
        no_kernel = patched_kind_of_first_record(report.pack('no-kernel', **programs), 0)
        fixed = fixed_copy_of('demo-roottask-pie.elf', 'fixed-at-loader.elf')
        overlap = report.pack('overlap', **dict(programs, roottask=fixed))
        bogus = report.pack('bogus-modaddr', cmdline='primeload -modaddr 0xc0000000', **programs)
        # 64 KiB below the end of 1 GiB of RAM: too little for the modules.
        cls.no_room = report.pack('no-room', cmdline='primeload -modaddr 0x3fff0000', **programs)
        cls.results = report.run_parallel({
            'no kernel': (report.boot_fatal, no_kernel),
            'overlap': (report.boot_fatal, overlap),
            'bogus': (report.boot_fatal, bogus),
            'no room': (report.boot_fatal, cls.no_room),
        })

    def fatal(self, name, message):
        return report.assert_fatal(self, self.results[name], message)

    def test_no_kernel_module(self):
        out = self.fatal('no kernel', 'No kernel module available')
        self.assertIn('  Total RAM: 1024MB\n', out)
        self.assertNotIn('Scanning', out)

    def test_bogus_module_address(self):
        out = self.fatal('bogus', "Bogus '-modaddr 0xc0000000' parameter\n")
        self.assertNotIn('Scanning', out)

    def test_fixed_segment_over_the_loader(self):
        out = self.fatal('overlap', 'region overlap')
        index_in_order(self, out, [
            '  Scanning demo-pivot0.elf\n',
            '  Scanning fixed-at-loader.elf\n',
            '  New region for list regions:\t    [ 41000000, ',
            '} Root   fixed-at-loader.elf\n',
            '  overlaps with:         \t    [ 41000000, ',
            '} Boot   primeload\n',
            "Regions of list 'regions'\n",
            'region overlap\n',
        ])
        self.assertNotIn('Moving up', out)

    def test_no_room_for_the_modules(self):
        before, out, rc, waiting = self.results['no room']
        need = sum(align_up(m.size, PAGE) for m in report.inspect(self.no_room).modules)
        head = ('  Moving up to 5 modules behind 7fff0000\n'
                'fatal: could not find free RAM region for modules\n'
                '       need %x bytes above 7fff0000\n' % need)
        self.assertIn(head, before)
        r = Boot_log(before)
        self.assertEqual([(x.begin, x.end, x.type) for x in r.dump('RAM')],
                         [(RAM_START, RAM_START + (1 << 30) - 1, 'Ram')], before)
        # The module payloads were taken out of the list for the search.
        dump = r.regions
        self.assertTrue(dump, before)
        self.assertNotIn('Module', [x.name for x in dump])
        self.assertIn('primeload', [x.name for x in dump])
        # Both lists are the last thing printed before the key prompt.
        self.assertTrue(before.endswith(KEY_PROMPT), before)
        *_, last, nothing = before[:-len(KEY_PROMPT)].split('\n')
        self.assertEqual(nothing, '', 'no line after the dump')
        self.assertRegex(last, REGION_LINE)
        self.assertTrue(waiting)
        self.assertEqual(out[len(before):len(before) + len(REBOOTING)], REBOOTING, out)
        self.assertEqual(rc, 0)
        self.assertNotIn('  Loading ', out)
