"""Inputs the image tool never produces, for the tests of the loader's fatal
paths: module images patched after the tool built them or laid out anew
(more modules than the tool packs, empty payloads), small ELF files written
field by field, kernel info and options pages, and device trees edited from
the one QEMU generates.

The record layouts are those of src/core/include/primeload/module_image.h;
the tool writes every address field relative to its own record (the header's
relative to the header), payloads on 4 KiB boundaries.
"""

import collections
import hashlib
import os
import struct
import subprocess

import images
from images import LINK_ADDRESS, LOADER
import qemu

IMAGE_INFO_MAGIC = b'<< Vexa Primeload Image Info >>\0'
MOD_HEADER_MAGIC = b'<< Vexa-primeload-modinfo-hdr >>'
MOD_INFO_MAGIC = b'<< Vexa-primeload-modinfo-mod >>'

IMAGE_INFO = struct.Struct('<32sIIQQQQQQQ')
IMAGE_INFO_FIELDS = ('magic crc32 version flags start_of_binary end_of_binary '
                     'module_data_start bin_addr_end_bin module_header attrs').split()
MOD_HEADER = struct.Struct('<32sIIQQ')
MOD_HEADER_FIELDS = 'magic num_mods flags mbi_cmdline mods'.split()
MOD_INFO = struct.Struct('<32sQQIIQQQQQ')
MOD_INFO_FIELDS = ('magic flags start size size_uncompressed name cmdline '
                   'md5sum_compr md5sum_uncompr attrs').split()

KIND_PLAIN, KIND_KERNEL, KIND_PIVOT0, KIND_ROOTTASK = 0, 1, 2, 3

IMAGE_HEADER_END_OFFSET = 0x2c
PAGE = 0x1000

# The image trailer ends every image: magic, start (link address), size.
IMAGE_TRAILER = struct.Struct('<8sII')
IMAGE_TRAILER_MAGIC = b'PLIMGEND'


def align_up(v, a):
    return (v + a - 1) & ~(a - 1)


class Module_image:
    """A raw image of the loader with its module data, open for changes.
    Offsets are file offsets; the image starts at the link address."""

    def __init__(self, path):
        self.path = path
        with open(path, 'rb') as f:
            self.data = bytearray(f.read())
        first = self.data.find(IMAGE_INFO_MAGIC)
        if first < 0 or self.data.find(IMAGE_INFO_MAGIC, first + 1) >= 0:
            raise ValueError('%s: no single image_info' % path)
        self.info_off = first

    # -- the records as they are ------------------------------------------

    def _get(self, st, names, off):
        return dict(zip(names, st.unpack_from(self.data, off)))

    def _put(self, st, names, off, fields):
        rec = self._get(st, names, off)
        unknown = set(fields) - set(names)
        if unknown:
            raise KeyError(unknown)
        rec.update(fields)
        # Address fields wrap like the loader's 64-bit sums: a negative
        # offset points below its record.
        codes = [c for c in st.format if c.isalpha()]
        values = [rec[n] % (1 << 64) if c == 'Q' else rec[n] for n, c in zip(names, codes)]
        st.pack_into(self.data, off, *values)

    @property
    def info(self):
        return self._get(IMAGE_INFO, IMAGE_INFO_FIELDS, self.info_off)

    def set_info(self, **fields):
        self._put(IMAGE_INFO, IMAGE_INFO_FIELDS, self.info_off, fields)

    @property
    def header_off(self):
        return self.info['module_header']

    @property
    def header(self):
        return self._get(MOD_HEADER, MOD_HEADER_FIELDS, self.header_off)

    def set_header(self, **fields):
        self._put(MOD_HEADER, MOD_HEADER_FIELDS, self.header_off, fields)

    def record_off(self, i):
        return self.header_off + self.header['mods'] + i * MOD_INFO.size

    def record(self, i):
        return self._get(MOD_INFO, MOD_INFO_FIELDS, self.record_off(i))

    def set_record(self, i, **fields):
        self._put(MOD_INFO, MOD_INFO_FIELDS, self.record_off(i), fields)

    def payload_off(self, i):
        return self.record_off(i) + self.record(i)['start']

    def payload(self, i):
        off = self.payload_off(i)
        return bytes(self.data[off:off + self.record(i)['size']])

    def patch_payload(self, i, offset, data):
        """Overwrite bytes of payload i (its size stays)."""
        if offset + len(data) > self.record(i)['size']:
            raise ValueError('patch beyond the payload')
        off = self.payload_off(i) + offset
        self.data[off:off + len(data)] = data

    @property
    def end(self):
        """The image end the loader is told (the header's end word)."""
        return struct.unpack_from('<I', self.data, IMAGE_HEADER_END_OFFSET)[0]

    @property
    def data_end(self):
        """The end of the module data: the image trailer follows it."""
        return self.end - IMAGE_TRAILER.size

    def save(self, name):
        path = images.work_path(name + '.img')
        with open(path, 'wb') as f:
            f.write(self.data)
        self.path = path
        return path


Module = collections.namedtuple('Module', 'kind name cmdline data')


def relayout(base, modules, cmdline='primeload'):
    """An image with the loader of base (a Module_image) and new module
    data, laid out as the tool does it but without its limits: any number of
    modules, empty payloads. modules: Module tuples. Returns a Module_image."""
    img = Module_image.__new__(Module_image)
    info = base.info
    mds = info['module_data_start'] - info['start_of_binary']
    img.data = bytearray(base.data[:mds])
    img.path = None
    img.info_off = base.info_off

    hdr = mds
    recs = hdr + MOD_HEADER.size
    cursor = recs + len(modules) * MOD_INFO.size
    strings = []

    def place(text):
        nonlocal cursor
        strings.append((cursor, text.encode() + b'\0'))
        cursor += len(text.encode()) + 1
        return strings[-1][0]

    cmdline_at = place(cmdline)
    placed = []
    for m in modules:
        md5 = hashlib.md5(m.data).hexdigest()
        placed.append([place(m.name), place(m.cmdline), place(md5), place(md5)])
    for p, m in zip(placed, modules):
        cursor = align_up(cursor, PAGE)
        p.append(cursor)
        cursor += len(m.data)
    trailer = align_up(cursor, 8)
    end = trailer + IMAGE_TRAILER.size

    img.data.extend(bytes(end - len(img.data)))
    IMAGE_TRAILER.pack_into(img.data, trailer, IMAGE_TRAILER_MAGIC, LINK_ADDRESS, end)
    MOD_HEADER.pack_into(img.data, hdr, MOD_HEADER_MAGIC, len(modules), 0,
                         cmdline_at - hdr, recs - hdr)
    for i, (p, m) in enumerate(zip(placed, modules)):
        rec = recs + i * MOD_INFO.size
        name, cl, md5, md5u, payload = p
        MOD_INFO.pack_into(img.data, rec, MOD_INFO_MAGIC, m.kind, payload - rec,
                           len(m.data), len(m.data), name - rec, cl - rec,
                           md5 - rec, md5u - rec, 0)
        img.data[payload:payload + len(m.data)] = m.data
    for at, text in strings:
        img.data[at:at + len(text)] = text

    # The image end: the entry code's end slot (upper half first) and the
    # image header's end word.
    end_addr = LINK_ADDRESS + end
    slot = images.Elf32(LOADER).symbols['crt_end_bin'] - LINK_ADDRESS
    struct.pack_into('<II', img.data, slot, 0, end_addr)
    struct.pack_into('<I', img.data, IMAGE_HEADER_END_OFFSET, end_addr)
    img.set_info(module_header=hdr)
    return img


def packed(name, **kw):
    """A Module_image of an image packed by the tool (images.mkimage
    arguments; kernel, pivot0, roottask and modules as module arguments: path and arguments)."""
    out = images.work_path(name + '.img')
    cmd = [images.MKIMAGE, '--loader', LOADER, '-o', out]
    for opt in ('kernel', 'pivot0', 'roottask'):
        if kw.get(opt):
            cmd += ['--' + opt, kw[opt]]
    if kw.get('cmdline') is not None:
        cmd += ['--cmdline', kw['cmdline']]
    for m in kw.get('modules', ()):
        cmd += ['--module', m]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return Module_image(out)


# -- ELF files ----------------------------------------------------------------

PT_LOAD, PT_DYNAMIC, PT_KIP, PT_KOPTS = 1, 2, 16, 17
PF_X, PF_W, PF_R = 1, 2, 4
EM_ARM = 40

Seg = collections.namedtuple('Seg', 'type addr data memsz flags offset filesz paddr')
Seg.__new__.__defaults__ = (b'', None, PF_R | PF_W | PF_X, None, None, None)


def elf(segments, entry=0, machine=EM_ARM, ei_class=1, ei_data=1, phoff=52,
        e_type=2):
    """A 32-bit ELF executable. Each Seg's data goes to the next 4 KiB
    boundary of the file unless its offset is given; memsz defaults to the
    data's size, filesz to the data's size, paddr to addr."""
    ehdr = struct.Struct('<16sHHIIIIIHHHHHH')
    phdr = struct.Struct('<IIIIIIII')
    body = bytearray(align_up(max(phoff + len(segments) * phdr.size, ehdr.size), PAGE))
    table = []
    for s in segments:
        off = s.offset
        if off is None:
            off = len(body) if s.data else 0
        if s.data:
            if len(body) < off + len(s.data):
                body.extend(bytes(off + len(s.data) - len(body)))
            body[off:off + len(s.data)] = s.data
            body.extend(bytes(align_up(len(body), PAGE) - len(body)))
        filesz = len(s.data) if s.filesz is None else s.filesz
        memsz = len(s.data) if s.memsz is None else s.memsz
        paddr = s.addr if s.paddr is None else s.paddr
        table.append(phdr.pack(s.type, off, s.addr, paddr, filesz, memsz, s.flags, PAGE))
    ident = b'\x7fELF' + bytes([ei_class, ei_data, 1]) + bytes(9)
    body[:ehdr.size] = ehdr.pack(ident, e_type, machine, 1, entry, phoff, 0, 0x05000400,
                                 ehdr.size, phdr.size, len(segments), 40, 0, 0)
    for i, t in enumerate(table):
        body[phoff + i * phdr.size:phoff + (i + 1) * phdr.size] = t
    return bytes(body)


def write(name, data):
    path = images.work_path(name)
    with open(path, 'wb') as f:
        f.write(data)
    return path


# ARM code: PSCI SYSTEM_OFF through the hypervisor call, then a wait loop.
POWER_OFF_CODE = struct.pack('<4I', 0xe3000008,   # movw r0, #0x0008
                             0xe3480400,          # movt r0, #0x8400
                             0xe1400070,          # hvc  #0
                             0xeafffffe)          # b    .
# ARM code: a wait loop (for programs that are loaded, never run).
WAIT_CODE = struct.pack('<I', 0xeafffffe)

KIP_MAGIC = 0x4be6784b
KIP_VERSION_CORVAX = 0x87004444
KOPTS_MAGIC = 0x4b784b43
KOPTS_VERSION = 3
KIP_SIZE = 344

KERNEL_BASE = 0x40100000


def kip_page(magic=KIP_MAGIC, version=KIP_VERSION_CORVAX, desc_offset=0x400,
             desc_slots=64, strings=b'Test kernel\0\0'):
    """A kernel info page as a kernel image carries it: magic, version, the
    version strings at 0x160 (banner, features, an empty string), the
    memory descriptor array's place (offset << 16 | slots)."""
    page = bytearray(PAGE)
    struct.pack_into('<II', page, 0, magic, version)
    page[8] = 0x160 // 16
    struct.pack_into('<I', page, 84, desc_offset << 16 | desc_slots)
    page[0x160:0x160 + len(strings)] = strings
    return bytes(page)


def kopts_page(magic=KOPTS_MAGIC, version=KOPTS_VERSION):
    page = bytearray(PAGE)
    struct.pack_into('<II', page, 0, magic, version)
    return bytes(page)


def kernel_elf(kip=None, kopts=None, kip_hdr=KERNEL_BASE, kopts_hdr=KERNEL_BASE + PAGE,
               code=POWER_OFF_CODE, code_at=KERNEL_BASE + 2 * PAGE):
    """A small kernel: the KIP page at 0x40100000, the options page after
    it, code at code_at (by default right after them; it powers the machine
    off), each its own PT_LOAD; program headers of type 16 and 17 at kip_hdr
    and kopts_hdr (None: no such header). kip or kopts False: no such page."""
    kip = kip_page() if kip is None else kip
    kopts = kopts_page() if kopts is None else kopts
    segs = []
    if kip:
        segs.append(Seg(PT_LOAD, KERNEL_BASE, kip, flags=PF_R | PF_W))
    if kopts:
        segs.append(Seg(PT_LOAD, KERNEL_BASE + PAGE, kopts, flags=PF_R | PF_W))
    segs.append(Seg(PT_LOAD, code_at, code, flags=PF_R | PF_X))
    if kip_hdr is not None:
        segs.append(Seg(PT_KIP, kip_hdr, memsz=PAGE, flags=PF_R, offset=0, filesz=0))
    if kopts_hdr is not None:
        segs.append(Seg(PT_KOPTS, kopts_hdr, memsz=PAGE, flags=PF_R, offset=0, filesz=0))
    return elf(segs, entry=code_at)


def program_elf(addr, size=PAGE, dynamic=False, memsz=None):
    """pivot0 or a root task: one PT_LOAD of size bytes at addr (code that
    waits), with PT_DYNAMIC if position independent."""
    data = WAIT_CODE + bytes(size - len(WAIT_CODE))
    segs = [Seg(PT_LOAD, addr, data, memsz=memsz)]
    if dynamic:
        segs.append(Seg(PT_DYNAMIC, addr + size - 8, memsz=8, flags=PF_R | PF_W,
                        offset=PAGE + size - 8, filesz=8))
    return elf(segs, entry=addr)


# -- device trees -------------------------------------------------------------

def machine_dts(mem):
    """The source of the device tree QEMU builds for the default board's
    machine with -m mem."""
    dtb = images.work_path('machine-%s.dtb' % mem)
    subprocess.run(qemu.command(mem=mem, machine_opts=['dumpdtb=' + dtb]),
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL, timeout=30)
    return subprocess.run(['dtc', '-q', '-I', 'dtb', '-O', 'dts', dtb], check=True,
                          stdout=subprocess.PIPE, timeout=30).stdout.decode()


def dtb_with(dts, name, nodes='', memreserve=()):
    """Compile dts with nodes (dts text) added to the root node and
    /memreserve/ entries (addr, size); the blob's path."""
    body = dts.rstrip()
    if not body.endswith('};'):
        raise ValueError('unexpected device tree source')
    body = body[:-2] + nodes + '\n};\n'
    head = '/dts-v1/;\n'
    if not body.startswith(head):
        raise ValueError('unexpected device tree source')
    rsv = ''.join('/memreserve/ 0x%x 0x%x;\n' % r for r in memreserve)
    src = head + rsv + body[len(head):]
    path = images.work_path(name + '.dtb')
    subprocess.run(['dtc', '-q', '-I', 'dts', '-O', 'dtb', '-o', path, '-'],
                   input=src.encode(), check=True, timeout=30)
    return path


# -- firmware -----------------------------------------------------------------

def _movw(rd, v):
    return 0xe3000000 | (v >> 12 & 0xf) << 16 | rd << 12 | (v & 0xfff)


def _movt(rd, v):
    return 0xe3400000 | (v >> 12 & 0xf) << 16 | rd << 12 | (v & 0xfff)


def svc_firmware(name, entry):
    """A firmware image for -bios on a machine entered in HYP mode
    (virtualization=on) that leaves HYP for SVC, interrupts masked, and
    enters entry with r0 = r1 = r2 = 0 (the device tree then lies at the
    start of RAM)."""
    words = [_movw(0, 0x1d3),                 # SVC, IRQ/FIQ/abort masked
             0xe16ff000,                      # msr SPSR_cxsf, r0 (SPSR_hyp)
             _movw(0, entry & 0xffff), _movt(0, entry >> 16),
             0xe12ef300,                      # msr ELR_hyp, r0
             0xe3a00000, 0xe3a01000, 0xe3a02000,   # r0 = r1 = r2 = 0
             0xe160006e]                      # eret
    return write(name, struct.pack('<%dI' % len(words), *words))
