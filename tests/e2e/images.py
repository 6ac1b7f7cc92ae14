"""Images for the QEMU tests: the built loader, images packed by the image
tool, a flat copy of an ELF file, and symbol look-up.

Paths come from the environment that CMake sets for the tests:
PRIMELOAD_BIN_DIR (the build's products) and PRIMELOAD_E2E_WORK (scratch).
"""

import os
import struct
import subprocess

import boards

BIN_DIR = os.environ.get('PRIMELOAD_BIN_DIR', os.path.join(os.getcwd(), 'bin'))
WORK_DIR = os.environ.get('PRIMELOAD_E2E_WORK', os.path.join(os.getcwd(), 'e2e-work'))

# The default board's link address (the tests boot its loader).
LINK_ADDRESS = boards.board().link_address


# The build tree: every board's products (<board>/bin; the default board's
# also in bin/) and the boards' device trees from Debian's kernel (dtb/,
# fetched by scripts/setup.sh).
BUILD_DIR = os.environ.get('PRIMELOAD_BUILD_DIR', os.path.dirname(BIN_DIR))
DTB_DIR = os.environ.get('PRIMELOAD_DTB_DIR', os.path.join(BUILD_DIR, 'dtb'))


def bin_path(name):
    return os.path.join(BIN_DIR, name)


def board_bin_path(board, name):
    """A product of that board's build."""
    return os.path.join(BUILD_DIR, board, 'bin', name)


def board_tree(name):
    """A board's device tree as Debian ships it; a clear error without it."""
    path = os.path.join(DTB_DIR, name)
    if not os.path.exists(path):
        raise FileNotFoundError('%s missing: scripts/setup.sh fetches it into %s'
                                % (name, DTB_DIR))
    return path


def work_path(name):
    os.makedirs(WORK_DIR, exist_ok=True)
    return os.path.join(WORK_DIR, name)


LOADER = bin_path('primeload.elf')
MKIMAGE = bin_path('primeload-mkimage')


class Elf32:
    """The parts of a 32-bit little-endian ELF file the tests need."""

    def __init__(self, path):
        with open(path, 'rb') as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b'\x7fELF' or d[4] != 1 or d[5] != 1:
            raise ValueError('%s: not a 32-bit little-endian ELF file' % path)
        (self.entry, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum,
         _) = struct.unpack_from('<IIIIHHHHHH', d, 0x18)
        self.segments = []
        for i in range(phnum):
            (p_type, p_offset, _, p_paddr, p_filesz, p_memsz, _, _) = \
                struct.unpack_from('<IIIIIIII', d, phoff + i * phentsize)
            if p_type == 1 and p_memsz:
                self.segments.append((p_paddr, p_offset, p_filesz, p_memsz))
        self.sections = []
        for i in range(shnum):
            self.sections.append(struct.unpack_from('<IIIIIIIIII', d, shoff + i * shentsize))
        self._symbols = None

    @property
    def symbols(self):
        if self._symbols is None:
            self._symbols = {}
            for sh in self.sections:
                if sh[1] != 2:                      # SHT_SYMTAB
                    continue
                strtab = self.sections[sh[6]]
                for off in range(sh[4], sh[4] + sh[5], 16):
                    name, value, _, _, _, _ = struct.unpack_from('<IIIBBH', self.data, off)
                    start = strtab[4] + name
                    end = self.data.index(b'\0', start)
                    self._symbols[self.data[start:end].decode()] = value
        return self._symbols

    def flat(self):
        """(base, bytes): the loadable segments laid out from the lowest
        physical address, gaps and uninitialised data as zeros."""
        base = min(s[0] for s in self.segments)
        end = max(s[0] + s[3] for s in self.segments)
        img = bytearray(end - base)
        for paddr, off, filesz, _ in self.segments:
            img[paddr - base:paddr - base + filesz] = self.data[off:off + filesz]
        return base, bytes(img)


def flat_copy(elf_path, out_name):
    """The ELF file as a flat image (what objcopy -O binary gives, with the
    uninitialised data included); returns its path."""
    _, data = Elf32(elf_path).flat()
    out = work_path(out_name)
    with open(out, 'wb') as f:
        f.write(data)
    return out


def mkimage(out_name, kernel=None, cmdline=None, modules=(), elf=False):
    """An image of the loader packed by the image tool; returns (raw image
    path, ELF image path or None). Any ARM ELF file serves as kernel for
    tests that stop before the kernel is loaded; the loader itself is the
    default."""
    out = work_path(out_name + '.img')
    cmd = [MKIMAGE, '--loader', LOADER, '-o', out, '--kernel', kernel or LOADER]
    elf_out = None
    if elf:
        elf_out = work_path(out_name + '.elf')
        cmd += ['--elf', elf_out]
    if cmdline is not None:
        cmd += ['--cmdline', cmdline]
    for m in modules:
        cmd += ['--module', m]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return out, elf_out


def filler_module(name, size):
    """A plain file of size bytes (a module that makes an image big)."""
    path = work_path(name)
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open(path, 'wb') as f:
            f.write(bytes(range(256)) * (size // 256) + bytes(size % 256))
    return path


def generic_loader_args(image, addr):
    """QEMU arguments that place image at addr and start CPU 0 there
    (no -kernel: r2 = 0, the device tree lies at the start of RAM)."""
    return ['-device', 'loader,file=%s,addr=0x%x,force-raw=on' % (image, addr),
            '-device', 'loader,addr=0x%x,cpu-num=0' % addr]
