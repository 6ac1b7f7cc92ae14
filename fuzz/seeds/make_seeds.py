#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/,
and the regression inputs that can be described, into fuzz/regression/.

Every seed is small and made here from a readable description: module
images and ELF files from the record layouts below, device trees from the
sources in dts/ (with dtc), command lines and list files as text. Run it
again after changing a description; the outputs are committed.

    fuzz/seeds/make_seeds.py [CORPUS_DIR]
"""
import hashlib
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "corpus")

IMAGE_INFO_MAGIC = b"<< Vexa Primeload Image Info >>\0"
MOD_HEADER_MAGIC = b"<< Vexa-primeload-modinfo-hdr >>"
MOD_INFO_MAGIC = b"<< Vexa-primeload-modinfo-mod >>"
assert len(IMAGE_INFO_MAGIC) == len(MOD_HEADER_MAGIC) == len(MOD_INFO_MAGIC) == 32

DIRECT = 0x10
KERNEL, PIVOT0, ROOTTASK, UNSPEC = 1, 2, 3, 0


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def u64(v):
    """A 64-bit field: offsets that point backwards wrap around."""
    return v & 0xFFFFFFFFFFFFFFFF


def page_up(v):
    return (v + 0xFFF) & ~0xFFF


# --------------------------------------------------------------- images

def image_info(start, end_of_binary, module_data_start, end_slot, header_ofs):
    return (IMAGE_INFO_MAGIC
            + struct.pack("<IIQQQQQQQ", 0, 2, 2, start, end_of_binary,
                          module_data_start, end_slot, header_ofs, 0))


def build_image(base, mods, cmdline="primeload", header_direct=False,
                loader_size=0xA0, with_header=True, layout="payloads_first"):
    """A module image at address base: image header, end slot and
    image_info in the first 0xA0 bytes (the 'loader'), then the module data
    from the next page on, in one of these orders:
      payloads_first           the payloads (each on its own page), the
                               header with the records, the strings
      strings_header           the strings, the header right behind them
                               (the loader command line is padded so that
                               no gap is left), the payloads
      strings_payloads_header  the strings, the payloads, the header

    mods: list of (kind, name, cmdline, payload bytes, direct).
    Returns (image bytes, image_info bytes)."""
    mds = page_up(base + loader_size)           # module data start

    def string_block(cl):
        block, offs = bytearray(), []
        for t in [cl] + [x for (_, n, c, p, _) in mods
                         for x in (n, c, hashlib.md5(p).hexdigest(), hashlib.md5(p).hexdigest())]:
            offs.append(len(block))
            block += t.encode() + b"\0"
        return block, offs

    strings, soffs = string_block(cmdline)
    if layout == "strings_header":
        while len(strings) % 8:
            cmdline += " "
            strings, soffs = string_block(cmdline)

    cursor = mds

    def take(size, align):
        nonlocal cursor
        cursor = (cursor + align - 1) & ~(align - 1)
        a = cursor
        cursor += size
        return a

    info_size = 56 + 96 * len(mods)
    if layout == "payloads_first":
        payload_at = [take(len(m[3]), 0x1000) for m in mods]
        header = take(info_size, 8)
        strings_at = take(len(strings), 1)
    elif layout == "strings_header":
        strings_at = take(len(strings), 1)
        header = take(info_size, 8)
        payload_at = [take(len(m[3]), 0x1000) for m in mods]
    elif layout == "strings_payloads_header":
        strings_at = take(len(strings), 1)
        payload_at = [take(len(m[3]), 0x1000) for m in mods]
        header = take(info_size, 8)
    else:
        raise ValueError(layout)
    records = header + 56

    mem = bytearray((cursor + 3 & ~3) - base)

    def put(addr, data):
        mem[addr - base:addr - base + len(data)] = data

    put(strings_at, strings)
    for i, m in enumerate(mods):
        put(payload_at[i], m[3])

    recs = bytearray()
    for i, (kind, _, _, p, direct) in enumerate(mods):
        r = records + 96 * i
        rel = 0 if direct else r
        n, c, m1, m2 = (strings_at + o - rel for o in soffs[1 + 4 * i:5 + 4 * i])
        recs += MOD_INFO_MAGIC + struct.pack(
            "<QQIIQQQQQ", kind | (DIRECT if direct else 0), u64(payload_at[i] - rel),
            len(p), len(p), u64(n), u64(c), u64(m1), u64(m2), 0)
    hrel = 0 if header_direct else header
    put(header, MOD_HEADER_MAGIC + struct.pack(
        "<IIQQ", len(mods), DIRECT if header_direct else 0, u64(strings_at + soffs[0] - hrel),
        records - hrel) + recs)
    end = base + len(mem)

    info = image_info(base, base + loader_size, mds, base + 0x30, header - base)
    if with_header:
        struct.pack_into("<III", mem, 0x24, 0x016F2818, base, end)
        struct.pack_into(">II", mem, 0x30, 0, end)   # end slot, upper half first
        mem[0x40:0x40 + len(info)] = info
    return bytes(mem), info


def payload(n, seed):
    return bytes((1 + (seed + i) % 251) for i in range(n))


BASE = 0x41000F00   # the module data then starts 0x100 bytes into the image

ONE = [(KERNEL, "corvax", "corvax -serial_esc", payload(0x40, 1), False)]
THREE = [(KERNEL, "corvax", "corvax", payload(0x40, 1), False),
         (PIVOT0, "pivot0", "pivot0 -v", payload(0x30, 2), True),
         (ROOTTASK, "roottask", "roottask", payload(0x21, 3), False)]


def module_image_seeds():
    def seed(name, mods, shift=0xF00, link=None, **kw):
        img, info = build_image(0x41000000 + shift, mods, **kw)
        if link is not None:
            # Linked elsewhere: the record describes the image at link.
            off = (0x41000000 + shift) - link
            start, eob, mds, slot, hdr = struct.unpack_from("<QQQQQ", info, 48)
            info = info[:48] + struct.pack("<QQQQQ", link, eob - off, mds - off,
                                           slot - off, hdr) + info[88:]
        write("module_image", name, info + struct.pack("<H", shift) + img)

    seed("one_relative", ONE)
    seed("one_direct_header", ONE, header_direct=True)
    seed("three_mixed", THREE)
    seed("one_linked_lower", ONE, link=0x41000000)
    seed("one_empty_cmdline", [(UNSPEC, "file", "", payload(8, 4), True)], cmdline="")


def inspect_seeds():
    img, _ = build_image(BASE, ONE)
    write("mkimage_inspect", "raw_one", img)
    img3, _ = build_image(BASE, THREE)
    write("mkimage_inspect", "raw_three", img3)
    write("mkimage_inspect", "elf_one", elf([(1, 0x100, BASE, BASE, img, len(img), 7, 0x1000)],
                                            entry=BASE))
    write("mkimage_inspect", "no_image_info", b"\x7fELF" + bytes(60))


# ------------------------------------------------------------------ ELF

def elf(segments, entry=0, machine=40, cls=1, data=1):
    """32-bit ELF: header, program headers, then each segment's bytes at
    its own offset. segments: (type, offset, vaddr, paddr, bytes, memsz,
    flags, align)."""
    phoff = 52
    end = phoff + 32 * len(segments)
    out = bytearray(max([end] + [s[1] + len(s[4]) for s in segments]))
    out[0:16] = b"\x7fELF" + bytes([cls, data, 1]) + bytes(9)
    struct.pack_into("<HHIIIIIHHHHHH", out, 16, 2, machine, 1, entry, phoff, 0, 0x5000000,
                     52, 32, len(segments), 40, 0, 0)
    for i, (t, off, va, pa, b, memsz, flags, align) in enumerate(segments):
        struct.pack_into("<IIIIIIII", out, phoff + 32 * i, t, off, va, pa, len(b), memsz,
                         flags, align)
        out[off:off + len(b)] = b
    return bytes(out)


R, W, X = 4, 2, 1


def elf_seeds():
    k = elf([(1, 0x100, 0xF0200000, 0x40200000, payload(0x80, 5), 0x3000, R | X, 0x1000),
             (16, 0x100, 0xF0200000, 0x40200000, b"", 0x1000, R, 4),
             (17, 0x100, 0xF0201000, 0x40201000, b"", 0x1000, R, 4)], entry=0x40200000)
    write("elf_load", "kernel", b"\x00" + k)
    # Position independent, linked where the loader's image is: moved.
    p = elf([(1, 0x80, 0x40100000, 0x40100000, payload(0x40, 6), 0x2000, R | W | X, 0x1000),
             (2, 0x80, 0x40100000, 0x40100000, b"", 0x40, R | W, 4)], entry=0x40100010)
    write("elf_load", "pivot0_moved", b"\x01" + p)
    r = elf([(1, 0xA0, 0x40400000, 0x40400000, payload(0x30, 7), 0x30, R | X, 0x1000),
             (1, 0xD0, 0x40401000, 0x40401000, payload(0x18, 8), 0x1800, R | W, 0x1000),
             (0x6474E551, 0, 0, 0, b"", 0, R | W, 16)], entry=0x40400000)
    write("elf_load", "roottask_two_segments", b"\x02" + r)
    q = elf([(1, 0x80, 0x40000000, 0x40000000, payload(0x10, 9), 0x1000, R | W | X, 0x10000),
             (2, 0x80, 0x40000000, 0x40000000, b"", 0x10, R, 4)], entry=0x40000000)
    write("elf_load", "kernel_unnamed_taken", bytes([3 | 4 | 8]) + q)
    write("elf_load", "wrong_machine", b"\x00" + elf([], machine=183))


# ---------------------------------------------------------- device trees

def dt_seeds():
    src = os.path.join(HERE, "dts")
    for f in sorted(os.listdir(src)):
        if not f.endswith(".dts"):
            continue
        blob = subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", os.path.join(src, f)],
                              check=True, stdout=subprocess.PIPE).stdout
        write("device_tree", f[:-4], blob)


# ------------------------------------------------------------------ text

def text_seeds():
    loader = {
        "plain": "primeload",
        "modaddr": "primeload -modaddr 0x01100000",
        "modaddr_eq": "primeload -modaddr=0x2000001 -wait",
        "mem_two": "primeload -mem=0x8000000@0x40000000 -mem=0x8000000@0x50000000",
        "mem_suffixes": "primeload -mem=512M@1G -mem=16k@1G -mem=16m@1G -mem=0x1000@ -maxmem=256",
        "presetmem": "primeload -presetmem=0x1AA -noserial",
        "words": "x-wait --wait\t-wait\n-mem=\v-maxmem=0x100 -presetmem=",
    }
    for n, t in loader.items():
        write("loader_cmdline", n, t)

    kernel = {
        "plain": "corvax",
        "flags": "corvax -wait -serial_esc -noserial -esc -nokdsh -nohlt -apic -irq0",
        "values": "corvax -kmemsize=0x1000 -tbuf_entries 010 -out_buf=-5",
        "kdsh": "corvax -kdsh_cmd=" + "k" * 200,
        "retired": "corvax -comspeed 115200 -kdsh_cmd",
    }
    for n, t in kernel.items():
        write("kernel_cmdline", n, t)

    lists = {
        "demo": "# demo\nkernel corvax -serial_esc\npivot0 pivot0\nroottask /abs/roottask arg\n"
                "module hello.txt\ncmdline primeload -modaddr 0x01100000\n",
        "blanks": "\n   \t\n  kernel   k  a  b  \r\nmodule\tm\n#module x\n",
        "bad_keyword": "kernel k\nfirmware f\n",
        "twice": "cmdline a\ncmdline b\n",
        "no_path": "kernel\n",
    }
    for n, t in lists.items():
        write("mkimage_list", n, t)


# ----------------------------------------------------------- regressions

REGRESSION = os.path.join(HERE, "..", "regression")


def regression(target, name, data):
    d = os.path.join(REGRESSION, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def module_image_regressions():
    # The record names module data that begins 1 MiB below the image and a
    # header 4 KiB below it (module_header wraps around): both used to pass
    # the bounds check, and the header was read from outside the image.
    shift = 0xF00
    img, info = build_image(0x41000000 + shift, ONE)
    info = bytearray(info)
    struct.pack_into("<Q", info, 64, 0x40F00000)            # module_data_start
    struct.pack_into("<Q", info, 80, u64(-0x1000))          # module_header
    regression("module_image", "header_below_image", bytes(info) + struct.pack("<H", shift) + img)

    # All strings below the header: the area reserve() recorded for header,
    # records and strings ran from the header up to the end of the highest
    # string, so it was empty (strings end where the header begins) or
    # wrapped around to almost 4 GiB (a payload between them).
    for layout in ("strings_header", "strings_payloads_header"):
        img, info = build_image(0x41000000 + shift, ONE, layout=layout)
        regression("module_image", "reserve_" + layout, info + struct.pack("<H", shift) + img)

    # The record array on top of the header (relative 'mods' of 0): the
    # record's 'start' is the header's 'mbi_cmdline', which ended up as the
    # sum of two absolute addresses and was read with strlen(), and the
    # record's flags are the header's 'num_mods', which grew from 1 to 17
    # while the records were rewritten.
    img, info = build_image(0x41000000 + shift, ONE)
    hdr = struct.unpack_from("<Q", info, 80)[0]
    img = bytearray(img)
    payload_page = 0x41001000
    struct.pack_into("<QQ", img, hdr + 40,
                     u64(payload_page - (0x41000000 + shift + hdr)), 0)  # mbi_cmdline, mods
    img[hdr + 56:hdr + 96] = bytes(40)   # the record's strings: the record itself
    regression("module_image", "records_on_header", info + struct.pack("<H", shift) + bytes(img))


def mkimage_inspect_regressions():
    # A 0x200-byte ELF image whose one segment claims 3.75 GiB of memory:
    # --inspect used to allocate a view of the whole memory size.
    img, _ = build_image(BASE, ONE)
    regression("mkimage_inspect", "elf_huge_memsz",
               elf([(1, 0x100, 0x1000, 0x1000, img[:0x100], 0xF0000000, 7, 0x1000)],
                   entry=BASE))


if __name__ == "__main__":
    module_image_seeds()
    inspect_seeds()
    elf_seeds()
    dt_seeds()
    text_seeds()
    module_image_regressions()
    mkimage_inspect_regressions()
