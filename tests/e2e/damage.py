"""Damaged copies of the demo image: one field or one place a case, for the
table that boots each in QEMU and in the dry run.

    python3 damage.py OUTDIR      writes every case as OUTDIR/NAME.img

Every case names what it damages: a header word, a field of the image
information record, of the module header or of a module record, a string,
the image trailer, the image end slot, a payload's first bytes, or a cut
at a chosen length. The cases of the classes no simulation of the loader's
C++ code can see (the image's first instructions, the loader's own code)
are marked as such.
"""

import collections
import os
import struct
import sys

import images
import malformed

Case = collections.namedtuple('Case', 'name what damage sim_blind')
Case.__new__.__defaults__ = (False,)

def u32(m, off, v):
    struct.pack_into('<I', m.data, off, v % (1 << 32))


def get32(m, off):
    return struct.unpack_from('<I', m.data, off)[0]


def xor_byte(off, mask=0xff):
    def d(m):
        m.data[off] ^= mask
    return d


def header_word(off, value):
    return lambda m: u32(m, off, value(get32(m, off)) if callable(value) else value)


def info(**fields):
    def d(m):
        rec = m.info
        m.set_info(**{k: (v(rec[k]) if callable(v) else v) for k, v in fields.items()})
    return d


def header(**fields):
    def d(m):
        rec = m.header
        m.set_header(**{k: (v(rec[k]) if callable(v) else v) for k, v in fields.items()})
    return d


def record(i, **fields):
    def d(m):
        rec = m.record(i)
        m.set_record(i, **{k: (v(rec[k]) if callable(v) else v) for k, v in fields.items()})
    return d


def string_of(what, i=None):
    """File offset of a string the records name: the loader's command line
    (i None) or record i's field what."""
    def at(m):
        if i is None:
            return m.header_off + m.header['mbi_cmdline']
        return m.record_off(i) + m.record(i)[what]
    return at


def put_text(at, text):
    def d(m):
        off = at(m)
        m.data[off:off + len(text)] = text
    return d


def cut(length):
    def d(m):
        n = length(m) if callable(length) else length
        del m.data[n:]
    return d


def slot(m):
    return images.Elf32(images.LOADER).symbols['crt_end_bin'] - images.LINK_ADDRESS


def end_slot(word, value):
    def d(m):
        off = slot(m) + 4 * word
        u32(m, off, value(get32(m, off)) if callable(value) else value)
    return d


def trailer(offset, value=None, xor=None):
    def d(m):
        off = len(m.data) - 16 + offset
        if xor is not None:
            m.data[off] ^= xor
        else:
            u32(m, off, value(get32(m, off)) if callable(value) else value)
    return d


def payload(i, offset, data):
    return lambda m: m.patch_payload(i, offset, data)


def cases():
    c = []
    add = lambda name, what, damage, blind=False: c.append(Case(name, what, damage, blind))

    # The image header: the loader never reads magic, start and end; the
    # words before and at 0x30 are its first instructions.
    add('hdr_magic_zero', 'header word 0x24 (magic) := 0', header_word(0x24, 0))
    add('hdr_magic_ones', 'header word 0x24 (magic) := all ones', header_word(0x24, ~0))
    add('hdr_start_zero', 'header word 0x28 (start address) := 0', header_word(0x28, 0))
    add('hdr_start_ram', 'header word 0x28 (start address) := 0x40000000',
        header_word(0x28, 0x40000000))
    add('hdr_end_zero', 'header word 0x2c (end address) := 0', header_word(0x2c, 0))
    add('hdr_end_later', 'header word 0x2c (end address) + 0x1000',
        header_word(0x2c, lambda v: v + 0x1000))
    add('hdr_end_ones', 'header word 0x2c (end address) := all ones', header_word(0x2c, ~0))
    add('hdr_nop0_udf', 'first instruction := an undefined one', header_word(0, 0xe7f000f0), True)
    add('hdr_branch_zero', 'the branch at 0x20 := 0 (andeq)', header_word(0x20, 0), True)
    add('hdr_reloc_branch', 'the branch at 0x30 := a NOP', header_word(0x30, 0xe320f000), True)

    # The image information record.
    add('info_magic', 'image_info magic, first byte', lambda m: xor_byte(m.info_off)(m))
    add('info_magic_last', 'image_info magic, its NUL', lambda m: xor_byte(m.info_off + 31, 0x41)(m))
    add('info_crc_ones', 'image_info crc32 := all ones', info(crc32=0xffffffff))
    add('info_version_zero', 'image_info version := 0', info(version=0))
    add('info_version_next', 'image_info version + 1', info(version=lambda v: v + 1))
    add('info_flags_zero', 'image_info flags := 0', info(flags=0))
    add('info_flags_ones', 'image_info flags := all ones', info(flags=(1 << 64) - 1))
    add('info_start_zero', 'image_info start_of_binary := 0', info(start_of_binary=0))
    add('info_start_later', 'image_info start_of_binary + 0x1000',
        info(start_of_binary=lambda v: v + 0x1000))
    add('info_end_zero', 'image_info end_of_binary := 0', info(end_of_binary=0))
    add('info_end_early', 'image_info end_of_binary - 8', info(end_of_binary=lambda v: v - 8))
    add('info_end_far', 'image_info end_of_binary + 16 MiB',
        info(end_of_binary=lambda v: v + (16 << 20)))
    add('info_data_zero', 'image_info module_data_start := 0', info(module_data_start=0))
    add('info_data_later', 'image_info module_data_start + 0x1000',
        info(module_data_start=lambda v: v + 0x1000))
    add('info_data_early', 'image_info module_data_start - 8',
        info(module_data_start=lambda v: v - 8))
    add('info_data_odd', 'image_info module_data_start + 1',
        info(module_data_start=lambda v: v + 1))
    add('info_slot_zero', 'image_info bin_addr_end_bin := 0', info(bin_addr_end_bin=0))
    add('info_slot_next', 'image_info bin_addr_end_bin + 4', info(bin_addr_end_bin=lambda v: v + 4))
    add('info_slot_odd', 'image_info bin_addr_end_bin + 1', info(bin_addr_end_bin=lambda v: v + 1))
    add('info_slot_far', 'image_info bin_addr_end_bin := 0x7f000000',
        info(bin_addr_end_bin=0x7f000000))
    add('info_header_zero', 'image_info module_header := 0', info(module_header=0))
    add('info_header_next', 'image_info module_header + 8', info(module_header=lambda v: v + 8))
    add('info_header_back', 'image_info module_header - 8', info(module_header=lambda v: v - 8))
    add('info_header_odd', 'image_info module_header + 1', info(module_header=lambda v: v + 1))
    add('info_header_huge', 'image_info module_header := 2^40', info(module_header=1 << 40))
    add('info_header_neg', 'image_info module_header := -0x1000', info(module_header=-0x1000))
    add('info_attrs_zero', 'image_info attrs := 0', info(attrs=0))
    add('info_attrs_huge', 'image_info attrs := 2^40', info(attrs=1 << 40))

    # The module header.
    add('hdr_rec_magic', 'module header magic, first byte', lambda m: xor_byte(m.header_off)(m))
    add('mods_zero', 'module header num_mods := 0', header(num_mods=0))
    add('mods_one', 'module header num_mods := 1', header(num_mods=1))
    add('mods_two', 'module header num_mods := 2', header(num_mods=2))
    add('mods_four', 'module header num_mods := 4', header(num_mods=4))
    add('mods_six', 'module header num_mods := 6', header(num_mods=6))
    add('mods_127', 'module header num_mods := 127', header(num_mods=127))
    add('mods_128', 'module header num_mods := 128', header(num_mods=128))
    add('mods_ones', 'module header num_mods := all ones', header(num_mods=0xffffffff))
    add('hflags_direct', 'module header flags := direct addressing (0x10)', header(flags=0x10))
    add('hflags_ones', 'module header flags := all ones', header(flags=0xffffffff))
    add('hflags_low', 'module header flags := 1', header(flags=1))
    add('cmdline_zero', 'module header mbi_cmdline := 0', header(mbi_cmdline=0))
    add('cmdline_huge', 'module header mbi_cmdline := 2^40', header(mbi_cmdline=1 << 40))
    add('cmdline_back', 'module header mbi_cmdline := -1', header(mbi_cmdline=-1))
    add('cmdline_on_name', 'module header mbi_cmdline := the kernel\'s name',
        lambda m: m.set_header(mbi_cmdline=m.record_off(0) + m.record(0)['name'] - m.header_off))
    add('cmdline_past_end', 'module header mbi_cmdline := past the image end',
        lambda m: m.set_header(mbi_cmdline=len(m.data) - m.header_off + 0x100))
    add('recs_zero', 'module header mods := 0', header(mods=0))
    add('recs_huge', 'module header mods := 2^40', header(mods=1 << 40))
    add('recs_odd', 'module header mods + 1', header(mods=lambda v: v + 1))
    add('recs_next', 'module header mods + one record', header(mods=lambda v: v + 96))
    add('recs_back', 'module header mods := -0x1000', header(mods=-0x1000))

    # Module records: the kernel's (0), the root task's (2), hello.txt (3).
    add('rec_magic', 'kernel record magic, first byte', lambda m: xor_byte(m.record_off(0))(m))
    add('rec3_magic', 'hello.txt record magic, last byte',
        lambda m: xor_byte(m.record_off(3) + 31, 0x01)(m))
    add('kind_plain', 'kernel record flags := 0 (a plain module)', record(0, flags=0))
    add('kind_pivot0', 'kernel record flags := 2 (a second pivot0)', record(0, flags=2))
    add('kind_roottask', 'root task record flags := 0', record(2, flags=0))
    add('kind_ones', 'kernel record flags := all ones', record(0, flags=(1 << 64) - 1))
    add('kind_hello_kernel', 'hello.txt record flags := 1 (a second kernel)', record(3, flags=1))
    add('start_zero', 'kernel record start := 0', record(0, start=0))
    add('start_page', 'kernel record start + 0x1000', record(0, start=lambda v: v + 0x1000))
    add('start_odd', 'kernel record start + 1', record(0, start=lambda v: v + 1))
    add('start_huge', 'kernel record start := 2^40', record(0, start=1 << 40))
    add('start_back', 'kernel record start := -0x2000', record(0, start=-0x2000))
    add('start3_beyond', 'hello.txt record start past the image end',
        lambda m: m.set_record(3, start=len(m.data) - m.record_off(3)))
    add('size_zero', 'kernel record size := 0', record(0, size=0))
    add('size_more', 'kernel record size + 1', record(0, size=lambda v: v + 1))
    add('size_less', 'kernel record size - 0x100', record(0, size=lambda v: v - 0x100))
    add('size_huge', 'kernel record size := 2^31', record(0, size=1 << 31))
    add('size3_beyond', 'hello.txt record size past the image end', record(3, size=0x100000))
    add('size4_ones', 'bytes.bin record size := all ones', record(4, size=0xffffffff))
    add('usize_zero', 'kernel record size_uncompressed := 0', record(0, size_uncompressed=0))
    add('usize_more', 'kernel record size_uncompressed * 2',
        record(0, size_uncompressed=lambda v: v * 2))
    add('name_zero', 'kernel record name := 0', record(0, name=0))
    add('name_huge', 'kernel record name := 2^40', record(0, name=1 << 40))
    add('name_back', 'root task record name := -1', record(2, name=-1))
    add('rcmd_zero', 'kernel record cmdline := 0', record(0, cmdline=0))
    add('rcmd_huge', 'kernel record cmdline := 2^40', record(0, cmdline=1 << 40))
    add('rcmd3_beyond', 'hello.txt record cmdline past the image end',
        lambda m: m.set_record(3, cmdline=len(m.data) - m.record_off(3) + 8))
    add('md5_zero', 'kernel record md5sum_compr := 0', record(0, md5sum_compr=0))
    add('md5_huge', 'kernel record md5sum_compr := 2^40', record(0, md5sum_compr=1 << 40))
    add('md5u_huge', 'pivot0 record md5sum_uncompr := 2^40', record(1, md5sum_uncompr=1 << 40))
    add('rattrs_huge', 'kernel record attrs := 2^40', record(0, attrs=1 << 40))

    # Strings.
    add('str_cmdline_verify', 'the loader\'s command line := "-verify  "',
        put_text(string_of(None), b'-verify  '))
    add('str_cmdline_modaddr', 'the loader\'s command line := "-modaddr 0xC0000000"'
        ' over the strings that follow', put_text(string_of(None), b'-modaddr 0xC0000000\0'))
    add('str_cmdline_nul', 'the loader\'s command line, its NUL := "x"',
        lambda m: put_text(lambda m: string_of(None)(m) + len(b'primeload'), b'x')(m))
    add('str_cmdline_empty', 'the loader\'s command line := ""', put_text(string_of(None), b'\0'))
    add('str_name_nul', 'the kernel\'s name, its NUL := "x"',
        lambda m: put_text(lambda m: string_of('name', 0)(m)
                           + m.data[string_of('name', 0)(m):].index(0), b'x')(m))
    add('str_name_first', 'the kernel\'s name, first byte := "X"',
        put_text(string_of('name', 0), b'X'))
    add('str_kcmd_first', 'the kernel\'s command line, first byte := "-"',
        put_text(string_of('cmdline', 0), b'-'))
    add('str_md5_verify', 'a digest byte changed, with "-verify  "',
        lambda m: (put_text(string_of('md5sum_compr', 0), b'0000')(m),
                   put_text(string_of(None), b'-verify  ')(m)))
    add('str_md5_plain', 'a digest byte changed, no -verify',
        put_text(string_of('md5sum_compr', 0), b'0000'))

    # The image trailer: magic, start, size.
    add('trl_magic_first', 'trailer magic, first byte', trailer(0, xor=0x20))
    add('trl_magic_last', 'trailer magic, last byte', trailer(7, xor=0x20))
    add('trl_start_zero', 'trailer start := 0', trailer(8, 0))
    add('trl_start_next', 'trailer start + 4', trailer(8, lambda v: v + 4))
    add('trl_size_zero', 'trailer size := 0', trailer(12, 0))
    add('trl_size_less', 'trailer size - 4', trailer(12, lambda v: v - 4))
    add('trl_size_more', 'trailer size + 4', trailer(12, lambda v: v + 4))
    add('trl_zeroed', 'trailer := zeros', lambda m: m.data.__setitem__(slice(-16, None), bytes(16)))

    # The image end slot (upper word, then the lower one the entry code uses).
    add('slot_lo_zero', 'end slot, low word := 0', end_slot(1, 0))
    add('slot_lo_less', 'end slot, low word - 4', end_slot(1, lambda v: v - 4))
    add('slot_lo_more', 'end slot, low word + 4', end_slot(1, lambda v: v + 4))
    add('slot_lo_odd', 'end slot, low word + 1', end_slot(1, lambda v: v + 1))
    add('slot_lo_far', 'end slot, low word + 1 MiB', end_slot(1, lambda v: v + (1 << 20)))
    add('slot_lo_loader', 'end slot, low word := _end',
        lambda m: end_slot(1, m.info['end_of_binary'])(m))
    add('slot_hi_one', 'end slot, high word := 1', end_slot(0, 1))
    add('slot_hi_ones', 'end slot, high word := all ones', end_slot(0, 0xffffffff))

    # Payloads: the programs' first bytes.
    add('kernel_elf_magic', 'kernel payload, ELF magic', payload(0, 1, b'X'))
    add('kernel_elf_class', 'kernel payload, 64-bit class', payload(0, 4, b'\x02'))
    add('kernel_elf_machine', 'kernel payload, e_machine := x86', payload(0, 18, b'\x03\x00'))
    add('pivot0_elf_phnum', 'pivot0 payload, e_phnum := 0x7fff', payload(1, 44, b'\xff\x7f'))
    add('roottask_elf_phoff', 'root task payload, e_phoff := 0x7ffffff0',
        payload(2, 28, b'\xf0\xff\xff\x7f'))

    # Cuts at chosen lengths.
    add('cut_loader_end', 'cut at the loader\'s end',
        cut(lambda m: m.info['end_of_binary'] - images.LINK_ADDRESS))
    add('cut_in_header', 'cut inside the module header', cut(lambda m: m.header_off + 16))
    add('cut_in_records', 'cut inside the module records', cut(lambda m: m.record_off(2) + 40))
    add('cut_in_strings', 'cut inside the strings',
        cut(lambda m: m.header_off + m.header['mbi_cmdline'] + 100))
    add('cut_in_kernel', 'cut inside the kernel payload', cut(lambda m: m.payload_off(0) + 0x1000))
    add('cut_in_last', 'cut inside the last payload', cut(lambda m: m.payload_off(4) + 0x80))
    add('cut_4', 'the last 4 bytes cut', cut(lambda m: len(m.data) - 4))
    add('cut_8', 'the last 8 bytes cut', cut(lambda m: len(m.data) - 8))
    add('cut_15', 'the last 15 bytes cut', cut(lambda m: len(m.data) - 15))
    add('cut_16', 'the trailer cut', cut(lambda m: len(m.data) - 16))
    add('cut_17', 'the trailer and one byte cut', cut(lambda m: len(m.data) - 17))
    add('cut_page', 'the last 4 KiB cut', cut(lambda m: len(m.data) - 4096))
    add('cut_in_loader', 'cut inside the loader\'s code', cut(0x2000), True)
    return c


def write_all(outdir):
    """Every case's image in outdir; returns {name: (path, case)}."""
    os.makedirs(outdir, exist_ok=True)
    out = {}
    for case in cases():
        m = malformed.Module_image(images.bin_path('demo.img'))
        case.damage(m)
        path = os.path.join(outdir, case.name + '.img')
        with open(path, 'wb') as f:
            f.write(m.data)
        out[case.name] = (path, case)
    return out


if __name__ == '__main__':
    for name, (path, case) in write_all(sys.argv[1]).items():
        print('%-22s %s' % (name, case.what))
