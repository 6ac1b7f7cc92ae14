"""ELF programs of odd shapes, written here field by field, as pivot0 and as
the root task of the demo kernel. A program the loader can start reports
the address it runs at when the kernel calls it, so each case shows that it
was entered where its code was loaded (a virtual entry translated to its
segment's physical place, a Thumb entry with bit 0 kept); one the loader
cannot start stops the boot at its scan with a line that names the program
and the fault, then the stop itself. The image tool refuses the broken
programs, so their images are laid out anew around the tool's loader
(malformed.relayout). A static executable from Debian's armhf packages is
booted as a real input where the set-up script fetched it.
"""

import os
import struct
import unittest

import images
import malformed as M
import report
from malformed import Seg, PT_LOAD, PF_R, PF_X, KIND_KERNEL, KIND_PIVOT0, KIND_ROOTTASK
from bootlog import Boot_log, index_in_order

PIVOT0_AT = 0x40200000     # where the demo's own pivot0 and root task are linked
ROOTTASK_AT = 0x40300000
VIRTUAL = 0x80000000       # a link address unlike the load address
PT_INTERP = 3

# ARM code that prints "ELFTEST entered at 0x<its own address>" on the PL011
# and returns (r4 and lr kept on the caller's stack).
REPORT_CODE = struct.pack(
    '<24I',
    0xe92d4010,   # push  {r4, lr}
    0xe24f000c,   # sub   r0, pc, #12        the address of the first word
    0xe3001000,   # movw  r1, #0
    0xe3401900,   # movt  r1, #0x0900        PL011
    0xe28f205c,   # add   r2, pc, #0x5c      the text
    0xe4d23001,   # 1: ldrb r3, [r2], #1
    0xe3530000,   # cmp   r3, #0
    0x0a000001,   # beq   2f
    0xeb00000e,   # bl    out
    0xeafffffa,   # b     1b
    0xe3a0201c,   # 2: mov r2, #28
    0xe1a03230,   # 3: lsr r3, r0, r2
    0xe203300f,   # and   r3, r3, #15
    0xe353000a,   # cmp   r3, #10
    0x32833030,   # addlo r3, r3, #'0'
    0x22833057,   # addhs r3, r3, #'a' - 10
    0xeb000006,   # bl    out
    0xe2522004,   # subs  r2, r2, #4
    0x5afffff7,   # bpl   3b
    0xe3a0300d,   # mov   r3, #'\r'
    0xeb000002,   # bl    out
    0xe3a0300a,   # mov   r3, #'\n'
    0xeb000000,   # bl    out
    0xe8bd8010,   # pop   {r4, pc}
) + struct.pack(
    '<5I',
    0xe5914018,   # out: ldr r4, [r1, #0x18]   UARTFR
    0xe3140020,   # tst   r4, #0x20          TXFF
    0x1afffffc,   # bne   out
    0xe5813000,   # str   r3, [r1]
    0xe12fff1e,   # bx    lr
) + b'ELFTEST entered at 0x\0\0\0'
# Thumb code that switches to ARM at the next word: bx pc; nop.
THUMB_TO_ARM = struct.pack('<HH', 0x4778, 0xbf00)

ENTERED = 'ELFTEST entered at 0x%08x\n'


def reporting_program(addr, virtual=False, thumb=False):
    """One PT_LOAD at physical addr holding the reporting code (behind a
    Thumb stub if thumb); linked at VIRTUAL + the page offset if virtual,
    entry at the code's link address (bit 0 set if thumb). Returns (file,
    entry the kernel must be given, address the code reports)."""
    code = (THUMB_TO_ARM + REPORT_CODE) if thumb else REPORT_CODE
    link = (VIRTUAL | addr & 0xfffff) if virtual else addr
    data = code + bytes(M.PAGE - len(code))
    entry = link | 1 if thumb else link
    f = M.elf([Seg(PT_LOAD, link, data, flags=PF_R | PF_X, paddr=addr)], entry=entry)
    return f, addr | 1 if thumb else addr, addr + 4 if thumb else addr


def patched(data, **fields):
    """An ELF file's bytes with header fields replaced: ei_data, e_entry,
    e_phentsize, e_phnum."""
    d = bytearray(data)
    offsets = {'ei_data': (5, '<B'), 'e_entry': (0x18, '<I'), 'e_phentsize': (0x2a, '<H'),
               'e_phnum': (0x2c, '<H')}
    for name, value in fields.items():
        off, fmt = offsets[name]
        struct.pack_into(fmt, d, off, value)
    return bytes(d)


# Programs the loader refuses: (file for a program at addr, the line that
# names the fault after "NAME: ", the stop).
GATHER = '\nCould not gather load section infos (%s)'
INVALID = '\n\nThis is an invalid binary, fix it (%s).'
REFUSED = {
    'entry outside every segment': (
        lambda a: patched(M.program_elf(a), e_entry=0x12345678),
        'entry 12345678 lies in no loaded segment',
        INVALID % 'entry point outside the loaded segments'),
    'e_phnum 0': (
        lambda a: patched(M.program_elf(a), e_phnum=0),
        'no program headers (e_phnum is 0): nothing to load',
        INVALID % 'no program headers'),
    'PT_INTERP': (
        lambda a: M.elf([Seg(PT_INTERP, 0, b'/lib/ld-linux-armhf.so.3\0', flags=PF_R),
                         Seg(PT_LOAD, a, M.WAIT_CODE)], entry=a),
        'needs the dynamic linker "/lib/ld-linux-armhf.so.3" (PT_INTERP, segment 0); '
        'only static programs run here',
        INVALID % 'needs a dynamic linker'),
    'e_phentsize 0': (
        lambda a: patched(M.program_elf(a), e_phentsize=0),
        'program header size (e_phentsize) is 0, smaller than a program header (32)',
        GATHER % 'program header size too small'),
    'big-endian': (
        lambda a: patched(M.program_elf(a), ei_data=2),
        'ELF byte order (EI_DATA) is 2 (big-endian), not 1 (little-endian)',
        GATHER % 'wrong ELF architecture'),
    'segment wrapping past 4 GiB': (
        lambda a: M.elf([Seg(PT_LOAD, 0x7ff00000, M.WAIT_CODE, memsz=0x80200000)],
                        entry=0x7ff00000),
        'segment 0 [7ff00000, 1000fffff] wraps past 4 GiB',
        INVALID % 'segment wraps past 4 GiB'),
}

STARTED = {
    'paddr != vaddr, virtual entry': dict(virtual=True),
    'Thumb entry': dict(thumb=True),
    'virtual Thumb entry': dict(virtual=True, thumb=True),
}

ROLES = {'pivot0': (PIVOT0_AT, KIND_PIVOT0), 'roottask': (ROOTTASK_AT, KIND_ROOTTASK)}


def file_name(case, role):
    return 'elf-%s-%s.elf' % (role, ''.join(c if c.isalnum() else '-' for c in case.lower()))


def demo_elf(name):
    with open(images.bin_path(name), 'rb') as f:
        return f.read()


class Elf_cases(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        jobs = {}
        cls.started = {}
        for case, kw in STARTED.items():
            for role, (addr, _) in ROLES.items():
                data, entry, runs_at = reporting_program(addr, **kw)
                path = M.write(file_name(case, role), data)
                progs = report.demo_programs(**{role: None})
                progs[role] = path
                img = report.pack(file_name(case, role)[:-4], **progs)
                cls.started[case, role] = (entry, runs_at)
                jobs[case, role] = (report.boot_image, img)

        base = M.packed('elf-base', **report.demo_programs())
        for case, (make, _, _) in REFUSED.items():
            for role, (addr, kind) in ROLES.items():
                name = file_name(case, role)
                mods = [M.Module(KIND_KERNEL, 'demo-kernel.elf', 'demo-kernel.elf',
                                 demo_elf('demo-kernel.elf'))]
                other = 'demo-roottask.elf' if role == 'pivot0' else 'demo-pivot0.elf'
                other_kind = KIND_ROOTTASK if role == 'pivot0' else KIND_PIVOT0
                progs = {kind: M.Module(kind, name, name, make(addr)),
                         other_kind: M.Module(other_kind, other, other, demo_elf(other))}
                mods += [progs[KIND_PIVOT0], progs[KIND_ROOTTASK]]
                img = M.relayout(base, mods).save(name[:-4])
                jobs[case, role] = (report.boot_fatal, img)
        cls.results = report.run_parallel(jobs)

    def test_programs_are_entered_where_their_code_was_loaded(self):
        for (case, role), (entry, runs_at) in self.started.items():
            with self.subTest(case=case, role=role):
                out, rc = self.results[case, role]
                r = Boot_log(out)
                self.assertEqual(rc, 0, out)
                self.assertEqual(r.verdict('KERNEL'), 'OK', out)
                config = 'Pivot0 config    ip' if role == 'pivot0' else 'Roottask config  ip'
                index_in_order(self, out, [
                    '  %s:%08x ' % (config, entry),
                    'KERNEL call %s entry=0x%08x ' % (role, entry),
                    ENTERED % runs_at,
                    'KERNEL return %s\n' % role,
                ])
                if role == 'pivot0':
                    self.assertEqual(r.verdict('ROOTTASK'), 'OK', out)

    def test_programs_the_loader_cannot_start_stop_the_boot_naming_the_fault(self):
        for case, (_, line, stop) in REFUSED.items():
            for role in ROLES:
                with self.subTest(case=case, role=role):
                    name = file_name(case, role)
                    before = report.assert_fatal(self, self.results[case, role],
                                                 '%s: %s\n%s' % (name, line, stop))
                    index_in_order(self, before, [
                        '  Scanning demo-kernel.elf\n', '  Scanning %s\n' % name])
                    self.assertNotIn('Moving up', before)


BUSYBOX = os.path.join(report.SOURCE_DIR, 'third_party', 'busybox-armhf', 'bin', 'busybox')


@unittest.skipUnless(os.path.exists(BUSYBOX), BUSYBOX + ' not fetched (scripts/setup.sh)')
class Debian_static_executable(unittest.TestCase):
    """Debian's busybox-static is linked at 0x10000, below RAM: the tool
    packs it, the loader scans it and stops when it would copy the first
    segment there, naming the program and the segment."""

    def test_busybox_as_root_task(self):
        img = report.pack('busybox', **dict(report.demo_programs(), roottask=BUSYBOX))
        elf = images.Elf32(BUSYBOX)
        paddr, _, _, memsz = elf.segments[0]
        index = [p[1] for p in report.program_headers(elf.data)].index(PT_LOAD)
        before = report.assert_fatal(self, report.boot_fatal(img), 'Binary outside memory')
        index_in_order(self, before, [
            '  Scanning busybox\n',
            '  Loading busybox\n',
            'To be loaded binary region is out of memory region.\n'
            ' Binary region: %x - %x\n' % (paddr, paddr + memsz),
            'busybox segment %d [%x, %x] is not inside one RAM range\n'
            % (index, paddr, paddr + memsz - 1),
        ])


if __name__ == '__main__':
    unittest.main()
