"""The fatal path end to end: every stop that an image, an ELF file, a
device tree or a command line can cause. Each case boots such an input and
expects the loader's message right before "Key press reboots...", QEMU still
running until a key comes, then "Rebooting." and QEMU's exit through the
PSCI reset (-no-reboot), with nothing in between. The kernel is never
started.

Inputs the image tool refuses to build (non-ELF programs, empty modules,
more modules than it packs, records that point outside the module data) are
made by patching or re-laying the tool's output (malformed.py). The programs
are small ELF files written field by field; where a case needs a working
neighbour to get as far as its fault, a control case shows that the same
input without the fault boots to the kernel.

Boots run in parallel threads, one table at a time.
"""

import concurrent.futures
import collections
import os
import re
import struct
import unittest

import images
import malformed as M
from images import LINK_ADDRESS
from bootlog import KEY_PROMPT, REBOOTING, STARTING
from malformed import KIND_KERNEL, KIND_PLAIN, PAGE
from qemu import Qemu

WORKERS = max(2, min(8, os.cpu_count() or 2))
BOOT_TIMEOUT = 60

Result = collections.namedtuple('Result', 'before after waiting rc stderr')


def fatal_boot(args, mem='1G', machine=None):
    """Boot until the key prompt, check that QEMU waits, send a key, wait
    for the exit."""
    with Qemu(args, mem=mem, **(machine or {})) as q:
        prompted = q.wait_for(KEY_PROMPT, BOOT_TIMEOUT)
        before = q.output
        waiting = q.running()
        if prompted:
            q.send(b'x')
        rc = q.wait_exit(BOOT_TIMEOUT)
        return Result(before, q.output, waiting, rc, q.stderr)


def normal_boot(args, mem='1G', machine=None):
    """Boot until QEMU ends (the test kernel powers off)."""
    with Qemu(args, mem=mem, **(machine or {})) as q:
        rc = q.wait_exit(BOOT_TIMEOUT)
        return Result(q.output, q.output, False, rc, q.stderr)


def in_parallel(jobs):
    """{name: zero-argument function} -> {name: result}, run in threads."""
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        futures = {name: pool.submit(f) for name, f in jobs.items()}
        return {name: f.result() for name, f in futures.items()}


# A fatal case: QEMU arguments, the message that ends the output before the
# prompt (text or compiled pattern), texts that come earlier in this order.
Fatal = collections.namedtuple('Fatal', 'args message earlier mem machine')
Fatal.__new__.__defaults__ = ((), '1G', None)


class Fatal_test(unittest.TestCase):
    maxDiff = None

    def run_fatal(self, cases):
        """cases: {name: Fatal}. All boot at once; each is checked."""
        results = in_parallel({n: (lambda c=c: fatal_boot(c.args, c.mem, c.machine))
                               for n, c in cases.items()})
        for name, c in cases.items():
            with self.subTest(name):
                self.check_fatal(results[name], c.message, c.earlier)

    def check_fatal(self, r, message, earlier=()):
        diag = r.after + r.stderr
        self.assertIn(KEY_PROMPT, r.before, diag)
        self.assertTrue(r.waiting, 'the fatal path waits for a key\n' + diag)
        head = r.before[:r.before.index(KEY_PROMPT)]
        # The message ends the output (a panic adds a line end to it; a
        # pattern matches up to the end itself); the reset follows the key
        # at once.
        if isinstance(message, str):
            self.assertTrue(head.endswith(message + '\n'),
                            'expected at the end: %r\n%s' % (message, diag))
        else:
            self.assertRegex(head, re.compile(message.pattern + r'\Z'))
        pos = 0
        for text in earlier:
            found = head.find(text, pos)
            self.assertGreaterEqual(found, 0, 'expected before the message: %r\n%s' % (text, diag))
            pos = found + len(text)
        self.assertEqual(r.after, head + KEY_PROMPT + REBOOTING, diag)
        self.assertEqual(r.rc, 0, 'PSCI reset ends QEMU (-no-reboot)\n' + diag)
        self.assertNotIn(STARTING, r.after)

    def run_normal(self, cases):
        """cases: {name: QEMU arguments}; each boots to the kernel, which
        powers off."""
        results = in_parallel({n: (lambda a=a: normal_boot(a)) for n, a in cases.items()})
        for name, r in results.items():
            with self.subTest(name):
                self.assertIn(STARTING, r.after, r.after + r.stderr)
                self.assertNotIn(KEY_PROMPT, r.after)
                self.assertEqual(r.rc, 0, r.after + r.stderr)


def kernel_file(name, **kw):
    return M.write(name + '.elf', M.kernel_elf(**kw))


def program_file(name, addr, **kw):
    return M.write(name + '.elf', M.program_elf(addr, **kw))


PIVOT0_AT = 0x40200000
ROOTTASK_AT = 0x40300000


def programs():
    """The well-formed kernel, pivot0 and root task (fixed addresses)."""
    return dict(kernel=kernel_file('kernel'), pivot0=program_file('pivot0', PIVOT0_AT),
                roottask=program_file('roottask', ROOTTASK_AT))


def packed(name, **kw):
    """An image of the programs (any given replace the well-formed ones),
    as a malformed.Module_image."""
    progs = programs()
    progs.update(kw)
    return M.packed(name, **progs)


def image(name, **kw):
    """The same, its path."""
    return packed(name, **kw).path


def kernel_args(img):
    return ['-kernel', img]


def plain_file():
    return images.filler_module('plain', 300)


# ---------------------------------------------------------------------------

class Module_image(Fatal_test):
    """The module data's records as the loader checks them at entry: the
    header, the record array, every string and every payload inside the
    module data, payloads on page boundaries, no empty module."""

    def test_records_that_leave_the_module_data(self):
        base = packed('mi-base', modules=[plain_file()])
        info = base.info
        lo, hi = info['module_data_start'], base.data_end
        hdr_addr = LINK_ADDRESS + base.header_off
        recs = hdr_addr + base.header['mods']
        self.assertEqual(base.header['num_mods'], 4)
        self.assertEqual(base.record(3)['size'], 300)

        def rec_addr(i):
            return LINK_ADDRESS + base.record_off(i)

        def payload_addr(i):
            return LINK_ADDRESS + base.payload_off(i)

        within = '[0x%x, 0x%x)' % (lo, hi)
        patches = {
            # The header's last 8 bytes beyond the end.
            'header runs past the end': (
                lambda im: im.set_info(module_header=hi - 48 - LINK_ADDRESS),
                "Bad module image: image info field 'module_header': header at 0x%x "
                "not inside the module data %s" % (hi - 48, within)),
            'record array past the end': (
                lambda im: im.set_header(mods=hi - 0x100 - hdr_addr),
                "Bad module image: header field 'num_mods': 4 records at 0x%x "
                "not inside the module data %s" % (hi - 0x100, within)),
            'more modules than the loader takes': (
                lambda im: im.set_header(num_mods=0x10000),
                "Bad module image: header field 'num_mods': 65536 modules, the loader "
                "takes at most 127 (its boot information record has 128 entries, one "
                "is the device tree)"),
            'loader command line at the end': (
                lambda im: im.set_header(mbi_cmdline=hi - hdr_addr),
                "Bad module image: header field 'mbi_cmdline': string at 0x%x "
                "not inside the module data %s" % (hi, within)),
            'a name one byte below the data': (
                lambda im: im.set_record(2, name=lo - 1 - rec_addr(2)),
                "Bad module image: record 2 field 'name': string at 0x%x "
                "not inside the module data %s" % (lo - 1, within)),
            'payload one byte past the end': (
                lambda im: im.set_record(3, size=hi - payload_addr(3) + 1),
                "Bad module image: record 3 ('plain') fields 'start'/'size': payload "
                "[0x%x, 0x%x) not inside the module data %s"
                % (payload_addr(3), hi + 1, within)),
            # The kernel's payload fills whole pages: 8 bytes on it stays inside.
            'payload off its page boundary': (
                lambda im: im.set_record(0, start=im.record(0)['start'] + 8),
                "Bad module image: record 0 ('kernel.elf') field 'start': payload at 0x%x "
                "not on a 4 KiB boundary" % (payload_addr(0) + 8)),
            'an empty module': (
                lambda im: im.set_record(3, size=0),
                "Module 3 'plain' empty, modules must not have zero size."),
        }
        cases = {}
        for i, (name, (patch, message)) in enumerate(patches.items()):
            im = M.Module_image(base.save('mi-base'))
            patch(im)
            if message.startswith('Bad module image: '):
                # Checked at entry, before the banner: nothing else is printed.
                message = re.compile(r'\A' + re.escape(message + '\n'))
            else:
                message = re.compile(r'\nKx Primeloader\n(.*\n)+' + re.escape(message + '\n'))
            cases[name] = Fatal(kernel_args(im.save('mi-%d' % i)), message)
        self.run_fatal(cases)

    def test_the_unpatched_image_boots(self):
        base = packed('mi-control', modules=[plain_file()])
        self.run_normal({'control': kernel_args(base.save('mi-control'))})


class Module_count(Fatal_test):
    """The boot information record has 128 entries, one of them kept for
    the device tree: an image of more than 127 modules is refused when the
    module header is read, before the banner and before anything moves.
    The tool packs at most 127; these images are laid out anew."""

    def image_of(self, plain_count):
        base = packed('count-base')
        mods = [M.Module(KIND_KERNEL, 'kernel.elf', 'kernel.elf', base.payload(0))]
        mods += [M.Module(KIND_PLAIN, 'm%d' % i, 'm%d' % i, b'%d' % i)
                 for i in range(plain_count)]
        return M.relayout(base, mods).save('count-%d' % len(mods))

    def test_too_many_modules(self):
        def refused(n):
            return re.compile(r'\A' + re.escape(
                "Bad module image: header field 'num_mods': %d modules, the loader takes "
                "at most 127 (its boot information record has 128 entries, one is the "
                "device tree)\n" % n))
        self.run_fatal({
            '128 modules': Fatal(kernel_args(self.image_of(127)), refused(128)),
            '257 modules': Fatal(kernel_args(self.image_of(256)), refused(257)),
        })

    def test_127_modules_and_the_tree_fit(self):
        self.run_normal({'127 modules': kernel_args(self.image_of(126))})


class Program_headers(Fatal_test):
    """ELF files the scan refuses, for each of the three programs; the scan
    runs before anything is moved or loaded."""

    # The test kernel's file: the ELF header, five program headers at 52
    # (KIP page, options page, code, the type 16 and 17 headers), then one
    # page each for the KIP, the options and the code.
    PHDR, PHNUM = 52, 5

    def case(self, name, index, patch):
        im = packed('ph-' + name)
        patch(im, index)
        return kernel_args(im.save('ph-' + name))

    def test_kernel(self):
        code = self.PHDR + 2 * 32             # the code segment's header
        size = len(M.kernel_elf())
        self.assertEqual(size, 4 * PAGE)
        table = size - self.PHNUM * 32 + 1    # its last byte one past the end
        k = 'kernel.elf'
        scan = ['  Scanning %s\n' % k]
        gather = '\nCould not gather load section infos (%s)'
        cases = {
            'no ELF magic': (lambda im, i: im.patch_payload(i, 3, b'G'),
                             gather % 'no ELF executable'),
            '64-bit class': (lambda im, i: im.patch_payload(i, 4, b'\x02'),
                             gather % 'wrong ELF architecture'),
            'big-endian': (lambda im, i: im.patch_payload(i, 5, b'\x02'),
                           gather % 'wrong ELF architecture'),
            'x86 machine': (lambda im, i: im.patch_payload(i, 18, struct.pack('<H', 3)),
                            gather % 'wrong ELF architecture'),
            'module shorter than the ELF header': (
                lambda im, i: im.set_record(i, size=51),
                gather % 'ELF header beyond the end of the module'),
            'program headers one byte past the end': (
                lambda im, i: im.patch_payload(i, 28, struct.pack('<I', table)),
                '%s: program headers (e_phoff %x, 5 of 32 bytes) end at %x, beyond the '
                "file's %x bytes\n" % (k, table, size + 1, size)
                + gather % 'program headers beyond the end of the module'),
            'segment one byte past the end': (
                lambda im, i: im.patch_payload(i, code + 16, struct.pack('<II', PAGE + 1, PAGE + 1)),
                "%s: segment 2: file bytes [3000, 4001) beyond the file's 4000 bytes\n" % k
                + gather % 'segment beyond the end of the module'),
            'more file bytes than memory': (
                lambda im, i: im.patch_payload(i, code + 16, struct.pack('<II', 17, 16)),
                '%s: segment 2 at 40102000 has more file bytes (p_filesz 0x11) than memory '
                '(p_memsz 0x10)\n\n\nThis is an invalid binary, fix it (more file bytes than memory).'
                % k),
        }
        self.run_fatal({name: Fatal(self.case('k-%d' % n, 0, patch), message, scan)
                        for n, (name, (patch, message)) in enumerate(cases.items())})

    def test_pivot0_and_root_task(self):
        gather = '\nCould not gather load section infos (%s)'
        cases = {}
        for index, who in ((1, 'pivot0'), (2, 'roottask')):
            scan = ['  Scanning kernel.elf\n', '  Scanning %s.elf\n' % who]
            cases[who + ': no ELF magic'] = Fatal(
                self.case(who + '-magic', index, lambda im, i: im.patch_payload(i, 0, b'\0')),
                gather % 'no ELF executable', scan)
            cases[who + ': x86 machine'] = Fatal(
                self.case(who + '-machine', index,
                          lambda im, i: im.patch_payload(i, 18, struct.pack('<H', 3))),
                gather % 'wrong ELF architecture', scan)
        self.run_fatal(cases)


class Program_placement(Fatal_test):
    """Programs whose segments have no place: outside RAM, over another
    program or the device tree, or position independent with no free RAM
    big enough to move them to."""

    def test_placement(self):
        ram_map = '  RAM: 0000000040000000 - 000000007fffffff: 1048576kB\n'
        outside = 'To be loaded binary region is out of memory region.\n Binary region: %s\n'
        overlap = ['  New region for list regions:\t', '  overlaps with:         \t']
        cases = {
            'kernel code below RAM': Fatal(
                kernel_args(image('pl-low', kernel=kernel_file('k-low', code_at=0x30000000))),
                'Binary outside memory',
                ['  Loading k-low.elf\n', outside % '30000000 - 30000010', ram_map]),
            'root task across the end of RAM': Fatal(
                kernel_args(image('pl-end', roottask=program_file('rt-end', 0x7ffff000,
                                                                  size=2 * PAGE))),
                'Binary outside memory',
                ['  Loading rt-end.elf\n', outside % '7ffff000 - 80001000', ram_map]),
            'position-independent root task bigger than free RAM': Fatal(
                kernel_args(image('pl-pie', roottask=program_file(
                    'rt-pie', LINK_ADDRESS, dynamic=True, memsz=0x40000000))),
                'Not enough free memory to load binary', ['  Scanning rt-pie.elf\n']),
            "pivot0 over the kernel's options page": Fatal(
                kernel_args(image('pl-over', pivot0=program_file('p-over', 0x40101000))),
                'region overlap',
                ['  Scanning p-over.elf\n', overlap[0], 'Pivot0 p-over.elf\n',
                 overlap[1], 'Kern   kernel.elf\n']),
            'root task over the device tree': Fatal(
                kernel_args(image('pl-dtb', roottask=program_file('rt-dtb', 0x48000000))),
                'region overlap',
                ['  Scanning rt-dtb.elf\n', overlap[0], 'Root   rt-dtb.elf\n',
                 overlap[1], 'Root   dtb\n']),
        }
        self.run_fatal(cases)

    def test_a_position_independent_root_task_that_fits_is_moved(self):
        self.run_normal({'moved': kernel_args(image('pl-pie-ok', roottask=program_file(
            'rt-pie-ok', LINK_ADDRESS, dynamic=True, memsz=0x100000)))})


def kernel_image(name, **kw):
    """An image whose kernel is the test kernel built with kw."""
    return kernel_args(image(name, kernel=kernel_file('k-' + name, **kw)))


class Kernel_info_page(Fatal_test):
    """The KIP: found through the type-16 header or by its magic, inside
    the kernel's segments, aligned, with descriptor slots enough and inside
    the kernel; a kernel that needs HYP mode."""

    def test_kip(self):
        found = '  found kernel info page (via ELF) at 40100000\n'
        cases = {
            'no type-16 header, no magic': Fatal(
                kernel_image('kip-none', kip=M.kip_page(magic=0), kip_hdr=None),
                'could not find kernel info page, maybe your kernel is too old',
                ['  find kernel info page...\n']),
            'header outside the kernel': Fatal(
                kernel_image('kip-outside', kip_hdr=0x40200000),
                "kernel info page at 40200000 is not inside the kernel's loaded segments",
                ['  found kernel info page (via ELF) at 40200000\n']),
            # Still inside the kernel (the options page follows), 4 bytes off.
            'header not 8-byte aligned': Fatal(
                kernel_image('kip-unaligned', kip_hdr=0x40100004),
                'kernel info page at 40100004 is not 8-byte aligned'),
            'header at a page without the magic': Fatal(
                kernel_image('kip-nomagic', kip_hdr=0x40101000),
                'kernel info page at 40101000 has magic 4b784b43, not 4be6784b'),
            # RAM, the boot record, the three programs, ".cpu_boot", the tree.
            'six descriptor slots for seven': Fatal(
                kernel_image('kip-slots', kip=M.kip_page(desc_slots=6)),
                'kernel info page has 6 memory descriptor slots, 7 needed', [found]),
            'descriptors beyond the kernel': Fatal(
                kernel_image('kip-beyond', kip=M.kip_page(desc_offset=0xff00)),
                re.compile(r'memory descriptors at 4010ff00 \(\d+ of them\) are not inside '
                           r"the kernel's loaded segments\n"), [found]),
            "descriptors inside the KIP's fixed fields": Fatal(
                kernel_image('kip-fixed', kip=M.kip_page(desc_offset=0x100)),
                'Assertion', ["Assertion `(unsigned long)md - (unsigned long)kxi >= "
                              "sizeof(*kxi)' failed.\n"]),
        }
        self.run_fatal(cases)

    def test_hyp_kernel_entered_in_svc(self):
        # With the Virtualization Extensions (virtualization=on), entered in
        # SVC by a firmware that leaves HYP: this platform cannot go back.
        img = image('kip-hyp', kernel=kernel_file(
            'k-kip-hyp', kip=M.kip_page(strings=b'Test kernel\0arm:hyp\0\0')))
        fw = M.svc_firmware('svc-firmware.bin', LINK_ADDRESS)
        self.run_fatal({'HYP kernel': Fatal(
            ['-bios', fw, '-device', 'loader,file=%s,addr=0x%x,force-raw=on' % (img, LINK_ADDRESS)],
            '\nNo switching functionality available on this platform.\n',
            ['  Detected HYP kernel, switching to HYP mode\n'], machine=dict(hyp=True))})

    def test_the_test_kernel_boots_with_and_without_its_header_and_with_slots_just_enough(self):
        self.run_normal({'header': kernel_image('kip-ok'),
                         'search': kernel_image('kip-search', kip_hdr=None),
                         'seven slots for seven': kernel_image(
                             'kip-slots-7', kip=M.kip_page(desc_slots=7))})


class Kernel_options_page(Fatal_test):
    """The options page: through the type-17 header or in the page after
    the KIP, inside the kernel, with its magic and version 3."""

    def test_kopts(self):
        assumed = '  assuming kernel options directly following the KIP.\n'
        outside = "Could not find kernel options page: %x is not inside the kernel's loaded segments"
        cases = {
            'wrong magic': Fatal(
                kernel_image('ko-magic', kopts=M.kopts_page(magic=0x4b784b44)),
                'Could not find kernel options page',
                ['  found kernel options (via ELF) at 40101000\n']),
            'version 2': Fatal(
                kernel_image('ko-v2', kopts=M.kopts_page(version=2)),
                'Cannot boot kernel with incompatible options version: 2, need 3'),
            'version 4': Fatal(
                kernel_image('ko-v4', kopts=M.kopts_page(version=4)),
                'Cannot boot kernel with incompatible options version: 4, need 3'),
            'header outside the kernel': Fatal(
                kernel_image('ko-outside', kopts_hdr=0x40300000), outside % 0x40300000),
            'no header, no page after the KIP': Fatal(
                kernel_image('ko-gap', kopts=False, kopts_hdr=None), outside % 0x40101000,
                [assumed]),
            'no header, the page after the KIP without the magic': Fatal(
                kernel_image('ko-blank', kopts=bytes(PAGE), kopts_hdr=None),
                'Could not find kernel options page', [assumed]),
        }
        self.run_fatal(cases)

    def test_the_page_after_the_kip_serves(self):
        self.run_normal({'assumed': kernel_image('ko-assumed', kopts_hdr=None)})


def no_room_for_modules(above):
    """The report when the moved modules find no free RAM: the need, both
    lists, then straight to the prompt (an exit, no panic line)."""
    return re.compile(r'fatal: could not find free RAM region for modules\n'
                      r'       need [0-9a-f]+ bytes above %x\n'
                      r"Regions of list 'RAM'\n(    \[.*\n)+"
                      r"Regions of list 'regions'\n(    \[.*\n)+" % above)


def mem_ranges(extra):
    """A loader command line with a RAM map of the first 512 MiB and extra
    ranges of 1 MiB above it, 1 MiB apart, so that no merge joins them."""
    return 'primeload -mem=512M@0x40000000 ' + ' '.join(
        '-mem=1M@0x%x' % (0x60100000 + i * 0x200000) for i in range(extra))


class Memory(Fatal_test):
    """No room for the moved modules or for the boot information record, and
    RAM maps from "-mem=" that the RAM list cannot hold or that overlap."""

    def test_no_room(self):
        def with_cmdline(name, cmdline):
            return kernel_args(image(name, cmdline=cmdline))
        big = images.filler_module('big-40M', 40 << 20)
        cases = {
            '-maxmem=17: RAM ends below the module address': Fatal(
                with_cmdline('mem-maxmem', 'primeload -maxmem=17'),
                no_room_for_modules(0x41100000),
                ['  RAM: 0000000040000000 - 00000000410fffff: 17408kB\n']),
            # Packed behind the loader (-modaddr keeps the image tool from
            # placing it at the module address): the tree parked behind the
            # moved image blocks the block.
            'a 40 MiB module in 64 MiB, packed behind the loader': Fatal(
                kernel_args(image('mem-big', modules=[big], cmdline='primeload -modaddr 0x01100000')),
                no_room_for_modules(0x41100000), mem='64M'),
            # The tree, outside that page, finds no room first.
            '-mem= of one page inside the loader': Fatal(
                with_cmdline('mem-page', 'primeload -mem=4K@0x41000000'),
                'The device tree [48000000, 480fffff] lies outside RAM, and no free RAM of '
                '1048576 bytes takes it',
                ['  RAM: 0000000041000000 - 0000000041000fff: 4kB\n']),
            '-mem= of one page inside the loader and the tree\'s MiB': Fatal(
                with_cmdline('mem-page-tree', 'primeload -mem=4K@0x41000000 -mem=1M@0x48000000'),
                'fatal: could not allocate MBI memory: 4096 bytes\n',
                ['  RAM: 0000000041000000 - 0000000041000fff: 4kB\n']),
            '33 -mem= ranges': Fatal(
                with_cmdline('mem-33', mem_ranges(32)),
                "Primeload: add_nolimitcheck: Region overflow\n"
                "  list 'RAM': entry 33 does not fit, the list holds 32"),
            '-mem= ranges that overlap': Fatal(
                with_cmdline('mem-overlap', 'primeload -mem=64M@0x40000000 -mem=64M@0x43000000'),
                'region overlap', ['  New region for list RAM:\t']),
        }
        self.run_fatal(cases)


    def test_32_mem_ranges_fit(self):
        self.run_normal({'32 ranges': kernel_args(image('mem-32', cmdline=mem_ranges(31)))})


class Device_tree(Fatal_test):
    """Trees that the RAM list cannot hold, and reserved memory over what the
    loader has recorded or is about to record."""

    @classmethod
    def setUpClass(cls):
        cls.dts = M.machine_dts('1G')
        packed_kernel = packed('dt-kernel')
        cls.kernel = packed_kernel.path
        # Where the kernel's payload lies in the image at the link address
        # (it moves with the loader's size).
        cls.kernel_module = LINK_ADDRESS + packed_kernel.payload_off(0)

    @staticmethod
    def ram_nodes(count):
        # 1 MiB ranges 1 MiB apart above QEMU's RAM (1 GiB), none adjacent to
        # another, so that no merge makes room; not named "memory", since
        # QEMU removes those from a tree it is given.
        first = 0x80100000
        return ''.join('\n\tram@%x {\n\t\tdevice_type = "memory";\n'
                       '\t\treg = <0x00 0x%x 0x00 0x100000>;\n\t};\n' % (a, a)
                       for a in range(first, first + count * 0x200000, 0x200000))

    @staticmethod
    def reserved(addr, size=PAGE):
        return ('\n\treserved-memory {\n\t\t#address-cells = <0x02>;\n\t\t#size-cells = <0x02>;\n'
                '\t\tranges;\n\t\tblock@%x {\n\t\t\treg = <0x00 0x%x 0x00 0x%x>;\n\t\t};\n\t};\n'
                % (addr, addr, size))

    def args(self, name, nodes):
        return ['-kernel', self.kernel, '-dtb', M.dtb_with(self.dts, name, nodes)]

    def test_trees(self):
        overlap = ['  New region for list regions:\t', '  overlaps with:         \t']
        self.run_fatal({
            "33 RAM ranges (QEMU's and 32 more)": Fatal(
                self.args('dt-ram33', self.ram_nodes(32)),
                "Primeload: add_nolimitcheck: Region overflow\n"
                "  list 'RAM': entry 33 does not fit, the list holds 32"),
            'reserved memory over the loader': Fatal(
                self.args('dt-rsv-loader', self.reserved(0x41000000)), 'region overlap',
                [overlap[0], 'Boot   primeload\n', overlap[1], 'Arch   block@41000000\n']),
            'reserved memory over the kernel module': Fatal(
                self.args('dt-rsv-module', self.reserved(self.kernel_module)), 'region overlap',
                [overlap[0], 'Boot   Module\n', overlap[1],
                 'Arch   block@%x\n' % self.kernel_module]),
        })

    def test_32_ram_ranges_fit(self):
        self.run_normal({'32 ranges': self.args('dt-ram32', self.ram_nodes(31))})


if __name__ == '__main__':
    unittest.main()
