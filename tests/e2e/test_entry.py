"""The loader's entry on QEMU's virt machine: loaded at its link address or
elsewhere (it moves itself), the banner, the console options that act
before it, the fatal path of a loader without module data or of an image
cut short, the device tree
moved out of the copy's way, and secondary CPUs parked at entry.
"""

import os
import struct
import unittest

import images
from bootlog import (BANNER, KEY_PROMPT, REBOOTING, WAIT_PROMPT, Boot_log, demo_image,
                     file_md5, parallel)
from images import LINK_ADDRESS, LOADER
from qemu import Qemu, boot

NOT_PROCESSED = 'primeload ELF file post-processing did not run\n'

FDT_MAGIC = 0xd00dfeed


def align_up(v, a):
    return (v + a - 1) & ~(a - 1)


class Placement(unittest.TestCase):
    """Wherever the image is loaded, the boot reaches the banner."""

    @classmethod
    def setUpClass(cls):
        cls.img, cls.elf = images.mkimage('placement', elf=True)

    def test_banner_wherever_loaded(self):
        cases = [
            ('raw with -kernel: loaded at 0x40010000, moves up', ['-kernel', self.img]),
            ('ELF with -kernel: at its link address', ['-kernel', self.elf]),
            ('raw 64 KiB above the link address: moves down',
             images.generic_loader_args(self.img, LINK_ADDRESS + 0x10000)),
            ('raw 64 KiB below the link address: moves up over itself',
             images.generic_loader_args(self.img, LINK_ADDRESS - 0x10000)),
        ]
        for name, args in cases:
            with self.subTest(name), Qemu(args, mem='1G') as q:
                self.assertTrue(q.wait_for_re(BANNER), q.output + q.stderr)
                self.assertTrue(q.output.startswith('\nKx Primeloader\n'), q.output)


class Unprocessed_loader(unittest.TestCase):
    """The linked loader without module data: the end slot is 0, the entry
    moves only the loader itself, and the module image check stops the boot
    through the fatal path, which resets the machine (QEMU exits)."""

    def test_bare_elf_reports_and_reboots_on_a_key(self):
        with Qemu(['-kernel', LOADER]) as q:
            self.assertTrue(q.wait_for(KEY_PROMPT), q.output + q.stderr)
            self.assertEqual(q.output, NOT_PROCESSED + KEY_PROMPT)
            self.assertTrue(q.running(), 'the fatal path waits for a key')
            q.send(b'x')
            self.assertEqual(q.wait_exit(), 0, 'PSCI reset ends QEMU (-no-reboot)')
            self.assertEqual(q.output, NOT_PROCESSED + KEY_PROMPT + REBOOTING)

    def test_bare_loader_moved(self):
        flat = images.flat_copy(LOADER, 'bare.bin')
        cases = [
            ('flat copy with -kernel, moves up', ['-kernel', flat]),
            ('flat copy 64 KiB above the link address, moves down',
             images.generic_loader_args(flat, LINK_ADDRESS + 0x10000)),
        ]
        for name, args in cases:
            with self.subTest(name):
                out, rc = boot(args, keys=b'x', wait_text=KEY_PROMPT)
                self.assertEqual(out, NOT_PROCESSED + KEY_PROMPT + REBOOTING)
                self.assertEqual(rc, 0)


class Truncated_image(unittest.TestCase):
    """An image cut short lacks the trailer that ends every image the tool
    builds: the entry code moves only the loader itself, and the module
    image check stops the boot naming the end address, wherever the image
    was loaded and however much is missing."""

    def test_cut_images_stop_at_entry(self):
        img, _ = images.mkimage('cut', modules=[images.filler_module('cut-filler', 256 << 10)])
        with open(img, 'rb') as f:
            data = f.read()
        self.assertGreater(len(data), 256 << 10)
        end = LINK_ADDRESS + len(data)
        expected = ('Image truncated: no image trailer below its end address 0x%08x; the '
                    'image is shorter than the image tool made it (or was changed after it)\n'
                    % end) + KEY_PROMPT + REBOOTING

        def cut(keep):
            path = images.work_path('cut-%x.img' % keep)
            with open(path, 'wb') as f:
                f.write(data[:keep])
            return path

        cases = [
            ('cut by 8 bytes, moves up', ['-kernel', cut(len(data) - 8)]),
            ('cut by 512 bytes, moves up', ['-kernel', cut(len(data) - 512)]),
            ('cut to 128 KiB, moves up', ['-kernel', cut(128 << 10)]),
            ('cut by 512 bytes, at the link address',
             images.generic_loader_args(cut(len(data) - 512), LINK_ADDRESS)),
            ('cut by 512 bytes, 64 KiB above: moves down',
             images.generic_loader_args(cut(len(data) - 512), LINK_ADDRESS + 0x10000)),
        ]
        for name, args in cases:
            with self.subTest(name):
                out, rc = boot(args, keys=b'x', wait_text=KEY_PROMPT)
                self.assertEqual(out, expected)
                self.assertEqual(rc, 0)


class Console_options(unittest.TestCase):
    """"-noserial" and "-wait" act before the banner."""

    def test_noserial_prints_nothing(self):
        # The boot stops later on; without a console the fatal path does not
        # wait for a key either, so QEMU ends on its own.
        for cmdline in ['primeload -noserial', 'primeload -noserial -wait']:
            with self.subTest(cmdline):
                img, _ = images.mkimage('noserial', cmdline=cmdline)
                out, rc = boot(['-kernel', img])
                self.assertEqual(out, '')
                self.assertEqual(rc, 0)

    def test_wait_holds_the_banner_until_a_key(self):
        img, _ = images.mkimage('wait', cmdline='primeload -wait')
        with Qemu(['-kernel', img]) as q:
            self.assertTrue(q.wait_for(WAIT_PROMPT), q.output + q.stderr)
            # Nothing follows while no key comes.
            self.assertFalse(q.wait_for('Build: #', timeout=1.5), q.output)
            self.assertEqual(q.output, WAIT_PROMPT)
            q.send(b'k')
            self.assertTrue(q.wait_for_re(BANNER), q.output)
            out = q.output
            self.assertTrue(out.startswith(WAIT_PROMPT + '    ...going on.\n\nKx Primeloader\n'), out)
            self.assertRegex(out, BANNER)


class Move_rounds(unittest.TestCase):
    """The move copies whole rounds of register blocks, then the words left
    over: upwards in a move down, downwards in a move up. Images whose moved
    part leaves nothing, two words, or as much as can be short of a round
    over (the image tool pads payloads to 8 bytes), moved over themselves in
    each direction, arrive whole: the loader finds its
    trailer, the root task's digest of the last module (whose bytes end just
    before the trailer) matches the file, and the demo's checks pass."""

    # Bytes a round of the copy moves, by direction, and where the image is
    # loaded for it: 12 KiB from the link address, so that source and
    # destination overlap.
    ROUND = {'down': 3 * 28, 'up': 8 * 28}
    LOAD = {'down': LINK_ADDRESS + 0x3000, 'up': LINK_ADDRESS - 0x3000}
    # Bytes left over: none, two words, and the most a round leaves in
    # steps of 8.
    LEFT = {'down': (0, 8, 80), 'up': (0, 8, 216)}

    @classmethod
    def setUpClass(cls):
        syms = images.Elf32(LOADER).symbols
        cls.unmoved = syms['cpu_bootup_code_start'] - syms['_start']

    def image(self, direction, left):
        """A demo image with a last module sized so that the moved bytes
        leave `left` bytes over a whole number of rounds."""
        round_ = self.ROUND[direction]
        name = 'rounds-%s-%d' % (direction, left)

        def build(size):
            filler = images.filler_module(name + '.bin', size)
            img, _ = demo_image(name, modules=[filler])
            return img, filler, os.path.getsize(img) - self.unmoved

        _, _, moved = build(4096)
        grow = next(g for g in range(0, 8 * round_, 8) if (moved + g) % round_ == left)
        img, filler, moved = build(4096 + grow)
        self.assertEqual(moved % round_, left, 'the fixture misses its case')
        return img, filler

    def test_images_arrive_whole(self):
        cases = [(d, left) for d in ('down', 'up') for left in self.LEFT[d]]
        made = [self.image(d, left) for d, left in cases]
        results = parallel(
            lambda c: boot(images.generic_loader_args(c[1][0], self.LOAD[c[0][0]]), mem='1G'),
            list(zip(cases, made)))
        for ((direction, left), (_, filler)), (out, _) in zip(zip(cases, made), results):
            with self.subTest(direction=direction, left=left):
                log = Boot_log(out)
                self.assertEqual(log.verdict('KERNEL'), 'OK', out)
                self.assertEqual(log.verdict('ROOTTASK'), 'OK', out)
                last = [m for m in log.modules('ROOTTASK') if m.cmdline == os.path.basename(filler)]
                self.assertEqual([m.md5 for m in last], [file_md5(filler)], out)


class Device_tree_in_the_way(unittest.TestCase):
    """QEMU puts the tree of a raw -kernel boot at RAM + RAM size / 2 (or
    behind the image). A move up to the link address that would overwrite
    it first moves it to the page above the moved image; r2 follows."""

    def fdt_after_entry(self, mem, filler):
        mods = [images.filler_module('filler-%d' % filler, filler)] if filler else []
        img, _ = images.mkimage('dtb-%d' % filler, modules=mods)
        size = os.path.getsize(img)
        boot_args = images.Elf32(LOADER).symbols['boot_args']
        with Qemu(['-kernel', img], mem=mem, qmp=True) as q:
            self.assertTrue(q.wait_for_re(BANNER, timeout=60), q.output + q.stderr)
            r2 = q.read_words(boot_args, 4)[2]
            magic, total = struct.unpack('>II', struct.pack('<II', *q.read_words(r2, 2)))
        return LINK_ADDRESS + size, r2, magic, total

    def test_tree_inside_the_destination_is_moved(self):
        # 64 MiB of RAM: the tree lies at 0x42000000, inside the 17 MiB that
        # the image occupies from 0x41000000 on.
        end, r2, magic, total = self.fdt_after_entry('64M', 17 << 20)
        self.assertEqual(magic, FDT_MAGIC)
        self.assertEqual(r2, align_up(end, 0x1000))
        self.assertGreater(total, 0)

    def test_tree_out_of_the_way_stays(self):
        end, r2, magic, _ = self.fdt_after_entry('128M', 0)
        self.assertEqual(magic, FDT_MAGIC)
        self.assertEqual(r2, 0x44000000)
        self.assertLess(end, r2)


class Secondary_cpus(unittest.TestCase):
    """Two CPUs enter the image (a firmware stub at the reset vector sends
    both there; with secure=on and firmware QEMU has no PSCI and starts every
    CPU, in no particular order or timing). Only the boot CPU runs the boot;
    the other waits in the start-up code at the link address, interrupts
    masked.

    The cases are those where the entry code at the load address outlives
    the copy, so that a secondary that comes a little late still finds it: a
    move up never overwrites it, nor does a move down without overlap. (A
    move down over itself overwrites the load address once the copy gets
    there, and the boot reuses the load address later: a secondary that
    enters after that finds other bytes there. The stub therefore starts
    both CPUs together, as a board's reset does.)"""

    @classmethod
    def setUpClass(cls):
        cls.small, _ = images.mkimage('smp')
        syms = images.Elf32(LOADER).symbols
        cls.code = (syms['cpu_bootup_code_start'], syms['cpu_bootup_code_end'])

    # Where the stub's second CPU says it is on its way (top of 1 GiB of RAM,
    # which nothing touches before the boot CPU enters the image).
    ARRIVED = 0x7ffff000

    def firmware(self, entry):
        # Both CPUs enter the image together, as on a board: CPU 1 sets the
        # flag and goes, CPU 0 waits for the flag first. (QEMU may start the
        # second CPU's thread much later than the first; without the wait
        # that CPU can arrive after the boot has reused the load address,
        # which no board does.) Then r0 = r1 = r2 = 0 and the jump.
        words = [0xee103fb0,            # mrc p15, 0, r3, c0, c0, 5 (MPIDR)
                 0xe213300f,            # ands r3, r3, #15
                 0xe59f4028,            # ldr r4, [pc, #40] (the flag's address)
                 0x0a000002,            # beq 1f
                 0xe3a05001,            # mov r5, #1
                 0xe5845000,            # str r5, [r4]
                 0xea000002,            # b 2f
                 0xe5945000,            # 1: ldr r5, [r4]
                 0xe3550000,            # cmp r5, #0
                 0x0afffffc,            # beq 1b
                 0xe3a00000,            # 2: mov r0, #0
                 0xe3a01000,            # mov r1, #0
                 0xe3a02000,            # mov r2, #0
                 0xe59ff000,            # ldr pc, [pc] (the entry)
                 self.ARRIVED, entry]
        path = images.work_path('smp-stub-%x.bin' % entry)
        with open(path, 'wb') as f:
            f.write(struct.pack('<%dI' % len(words), *words))
        return path

    def test_secondary_waits_in_the_start_up_code(self):
        size = os.path.getsize(self.small)
        cases = [
            ('at the link address', LINK_ADDRESS),
            ('16 MiB above: moves down, no overlap', LINK_ADDRESS + 0x1000000),
            ('64 KiB below: moves up over itself', LINK_ADDRESS - 0x10000),
            ('15 MiB below: moves up, no overlap', LINK_ADDRESS - 0xf00000),
        ]
        # (The tree of a firmware boot takes the first MiB of RAM.)
        self.assertLess(LINK_ADDRESS - 0xf00000 + size, LINK_ADDRESS, 'no overlap needs a small image')
        self.assertGreater(size, 0x10000, 'overlap needs an image above 64 KiB')
        for name, addr in cases:
            with self.subTest(name):
                args = ['-bios', self.firmware(addr),
                        '-device', 'loader,file=%s,addr=0x%x,force-raw=on' % (self.small, addr)]
                with Qemu(args, machine_opts='secure=on', smp=2, mem='1G', qmp=True) as q:
                    self.assertTrue(q.wait_for(KEY_PROMPT), q.output + q.stderr)
                    self.assertEqual(len(BANNER.findall(q.output)), 1, q.output)
                    regs = q.registers(cpu=1)
                    pc, psr = regs['R15'], regs['PSR']
                    self.assertTrue(self.code[0] <= pc < self.code[1],
                                    'CPU 1 at 0x%x, start-up code [0x%x, 0x%x)'
                                    % ((pc,) + self.code))
                    self.assertEqual(psr & 0xc0, 0xc0, 'IRQ and FIQ masked: PSR 0x%x' % psr)
                    boot_pc = q.registers(cpu=0)['R15']
                    self.assertFalse(self.code[0] <= boot_pc < self.code[1])


class Caches_on(unittest.TestCase):
    """A firmware that leaves the data and instruction caches on (SCTLR C
    and I set) before it jumps to the image: the entry code cleans the data
    caches by set and way before it switches them off for its copy, the
    hand-over cleans them before the kernel (QEMU models no cache: what this
    shows is that both walks over the cache geometry end and the boot goes
    on to both payloads' verdicts)."""

    def firmware(self, entry):
        words = [0xee110f10,            # mrc p15, 0, r0, c1, c0, 0 (SCTLR)
                 0xe3800004,            # orr r0, r0, #4       (C)
                 0xe3800a01,            # orr r0, r0, #0x1000  (I)
                 0xee010f10,            # mcr p15, 0, r0, c1, c0, 0
                 0xe3a00000, 0xe3a01000, 0xe3a02000,   # r0 = r1 = r2 = 0
                 0xe51ff004, entry]     # ldr pc, [pc, #-4]
        path = images.work_path('caches-on-stub-%x.bin' % entry)
        with open(path, 'wb') as f:
            f.write(struct.pack('<%dI' % len(words), *words))
        return path

    def test_the_boot_goes_on_with_the_caches_left_on(self):
        img, _ = demo_image('caches-on')
        cases = [
            ('at the link address: the hand-over cleans', LINK_ADDRESS),
            ('16 MiB above: the entry code cleans, then moves down', LINK_ADDRESS + 0x1000000),
        ]
        for name, addr in cases:
            with self.subTest(name):
                args = ['-bios', self.firmware(addr),
                        '-device', 'loader,file=%s,addr=0x%x,force-raw=on' % (img, addr)]
                # (secure=on with a -bios of its own: no PSCI, so the
                # power-off does not end QEMU; the last line says enough.)
                with Qemu(args, machine_opts='secure=on', mem='1G') as q:
                    q.wait_for('ROOTTASK poweroff', 30)
                    log = Boot_log(q.output)
                    self.assertEqual(log.verdict('KERNEL'), 'OK', q.output + q.stderr)
                    self.assertEqual(log.verdict('ROOTTASK'), 'OK', q.output)


if __name__ == '__main__':
    unittest.main()
