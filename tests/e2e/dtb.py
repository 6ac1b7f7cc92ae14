"""Device trees for the QEMU tests: the machine's own tree as QEMU dumps it,
turned into source with dtc, edited and compiled back for -dtb.

QEMU edits a tree handed over with -dtb before the guest sees it: it drops
every node named "memory" or "memory@..." and adds its own memory node for
-m. Test memory nodes therefore carry other names (ram@...) with
device_type = "memory". The memory reservation block survives.

Edits are dts text merged into the machine's tree: a second "/ { ... };"
block adds nodes and overrides properties of existing ones, and
"/memreserve/" lines go in front of the first node. The edited tree drops
the random seeds of /chosen: QEMU rewrites those with fresh random bytes at
every reset, and without them the guest's tree is byte for byte what
guest_view() dumps, so its digest can be compared.

    path = dtb.edited('spare-ram', nodes=dtb.memory_node([(0x90000000, 0x1000000)]))
    boot(['-dtb', path, '-kernel', img], mem='1G')
"""

import subprocess

from images import work_path
import qemu

# What one dtc or QEMU run may take at most.
TOOL_TIMEOUT = 30


def _run(cmd, **kw):
    return subprocess.run(cmd, check=True, timeout=TOOL_TIMEOUT,
                          stdin=subprocess.DEVNULL, capture_output=True, **kw)


def dump(out_name, mem='1G', smp=None, args=(), **machine):
    """The tree QEMU gives the guest of the machine (dumpdtb; machine: the
    keywords of qemu.command, the default board's plain machine without);
    with args such as ['-dtb', path] it shows what QEMU made of a tree
    handed over. Returns the path of the blob."""
    out = work_path(out_name + '.dtb')
    opts = list(machine.pop('machine_opts', ())) + ['dumpdtb=' + out]
    _run(qemu.command(args, mem=mem, smp=smp, machine_opts=opts, **machine))
    return out


def to_dts(dtb_path):
    """The tree as dts text."""
    return _run(['dtc', '-q', '-I', 'dtb', '-O', 'dts', dtb_path]).stdout.decode()


def compile_dts(text, out_name):
    """dts text compiled to a blob; returns its path."""
    src = work_path(out_name + '.dts')
    out = work_path(out_name + '.dtb')
    with open(src, 'w') as f:
        f.write(text)
    _run(['dtc', '-q', '-I', 'dts', '-O', 'dtb', '-o', out, src])
    return out


def reg(addr, size):
    """A "reg" value for the root's two address and two size cells."""
    return '<0x%x 0x%x 0x%x 0x%x>' % (addr >> 32, addr & 0xffffffff,
                                      size >> 32, size & 0xffffffff)


def memory_node(ranges, status=None, name=None):
    """A memory node under the root with these (addr, size) "reg" entries,
    named ram@ADDR of the first so that QEMU keeps it."""
    props = 'device_type = "memory"; reg = %s;' % ', '.join(reg(a, s) for a, s in ranges)
    if status is not None:
        props += ' status = "%s";' % status
    return '%s { %s };\n' % (name or 'ram@%x' % ranges[0][0], props)


def reserved_memory(children):
    """A /reserved-memory node with an empty "ranges" (children's addresses
    are CPU addresses); children: (node name, addr, size)."""
    body = ''.join('  %s { reg = %s; no-map; };\n' % (n, reg(a, s))
                   for n, a, s in children)
    return ('reserved-memory {\n  #address-cells = <2>; #size-cells = <2>; ranges;\n'
            '%s};\n' % body)


def edited(out_name, nodes='', memreserve=(), mem='1G', smp=None):
    """The machine's own tree (for this -m and -smp) with nodes (dts text
    merged under the root) and memreserve entries ((addr, size) pairs) added;
    returns the path of the compiled blob."""
    text = to_dts(dump(out_name + '.machine', mem=mem, smp=smp))
    head, sep, rest = text.partition('/dts-v1/;\n')
    if not sep:
        raise ValueError('dtc output without a /dts-v1/ line')
    rsv = ''.join('/memreserve/ 0x%x 0x%x;\n' % (a, s) for a, s in memreserve)
    text = (head + sep + rsv + rest + '\n/ {\n%s};\n' % nodes +
            '/ { chosen { /delete-property/ rng-seed; /delete-property/ kaslr-seed; }; };\n')
    return compile_dts(text, out_name)


def guest_view(dtb_path, out_name, mem='1G', smp=None, kernel=None):
    """The blob the guest gets when dtb_path is handed over (with this
    -kernel image); returns its path."""
    args = ['-dtb', dtb_path]
    if kernel:
        args += ['-kernel', kernel]
    return dump(out_name + '.guest', mem=mem, smp=smp, args=args)
