"""The device trees of the benchmark's tree cases.

Each case is the default machine's own tree (QEMU's, dumped with
`-M MACHINE,dumpdtb=`) with nodes added, compiled with dtc and handed to
the demo image with `-dtb`; the instructions it takes over the machine's
tree alone, divided by the nodes added, are the cost of one node.

- `tree-BOARD`: another board's Debian tree (build/dtb) as a subtree of the
  machine's, under `/bench-BOARD`. Only what would change the boot is taken
  out: `device_type` (no RAM, no CPU joins), `/chosen` and `/aliases`
  (not the loader's console), the memory reservations.
- `tree-N`: `/bench-bus` with devices up to N nodes in all, each with
  `compatible`, `reg`, `interrupts` and `status`.
- `tree-deep-D`: a chain of D buses, each translating its children's
  addresses with `ranges`, a device at the bottom.
"""

import os
import re
import struct
import subprocess

FDT_MAGIC = 0xd00dfeed
FDT_BEGIN_NODE, FDT_END_NODE, FDT_PROP, FDT_NOP, FDT_END = 1, 2, 3, 4, 9


class Node:
    def __init__(self, name, props=None, children=None):
        self.name = name
        self.props = props or []            # [(name, bytes)]
        self.children = children or []


def cells(*values):
    return b''.join(struct.pack('>I', v) for v in values)


def text(s):
    return s.encode() + b'\0'


class Tree:
    """A flattened tree read into nodes, and written back (dtc cannot parse
    the benchmark's largest trees: its parser's stack ends at 10,000)."""

    def __init__(self, path):
        with open(path, 'rb') as f:
            d = f.read()
        magic, _, struct_off, strings_off, rsv_off, _, self.boot_cpu = \
            struct.unpack_from('>7I', d, 0)
        if magic != FDT_MAGIC:
            raise SystemExit('%s: not a flattened device tree' % path)
        self.reserved = []
        off = rsv_off
        while True:
            a, n = struct.unpack_from('>QQ', d, off)
            off += 16
            if not a and not n:
                break
            self.reserved.append((a, n))
        stack = []
        off = struct_off
        while True:
            tag = struct.unpack_from('>I', d, off)[0]
            off += 4
            if tag == FDT_BEGIN_NODE:
                end = d.index(b'\0', off)
                node = Node(d[off:end].decode())
                off = (end + 4) & ~3
                if stack:
                    stack[-1].children.append(node)
                else:
                    self.root = node
                stack.append(node)
            elif tag == FDT_END_NODE:
                stack.pop()
            elif tag == FDT_PROP:
                size, name_off = struct.unpack_from('>II', d, off)
                name = d[strings_off + name_off:d.index(b'\0', strings_off + name_off)].decode()
                stack[-1].props.append((name, d[off + 8:off + 8 + size]))
                off = (off + 8 + size + 3) & ~3
            elif tag == FDT_NOP:
                continue
            else:
                break

    def write(self, path):
        strings, names = bytearray(), {}
        out = bytearray()

        def name_off(n):
            if n not in names:
                names[n] = len(strings)
                strings.extend(text(n))
            return names[n]

        # Iteratively: the deep trees are deeper than Python's recursion.
        todo = [self.root]
        while todo:
            node = todo.pop()
            if node is None:
                out += cells(FDT_END_NODE)
                continue
            out += cells(FDT_BEGIN_NODE) + text(node.name)
            out += bytes(-len(out) % 4)
            for n, v in node.props:
                out += cells(FDT_PROP, len(v), name_off(n)) + v + bytes(-len(v) % 4)
            todo.append(None)
            todo.extend(reversed(node.children))
        out += cells(FDT_END)
        rsv = b''.join(struct.pack('>QQ', a, n) for a, n in self.reserved) + bytes(16)
        rsv_off = 40
        struct_off = rsv_off + len(rsv)
        strings_off = struct_off + len(out)
        total = strings_off + len(strings)
        hdr = struct.pack('>10I', FDT_MAGIC, total, struct_off, strings_off, rsv_off, 17, 16,
                          self.boot_cpu, len(strings), len(out))
        with open(path, 'wb') as f:
            f.write(hdr + rsv + bytes(out) + bytes(strings))
        return path


def shape(tree):
    """(nodes, depth) of a tree: its nodes, the root included, and the depth
    of its deepest node (the root's children at depth 1)."""
    nodes = deepest = 0
    todo = [(tree.root, 0)]
    while todo:
        node, depth = todo.pop()
        nodes += 1
        deepest = max(deepest, depth)
        todo.extend((c, depth + 1) for c in node.children)
    return nodes, deepest


def graft(tree, name, debian):
    """debian's root as the node name below tree's root, without what would
    change the boot."""
    def strip(node):
        node.props = [p for p in node.props if p[0] != 'device_type']
        for c in node.children:
            strip(c)
    sub = debian.root
    sub.name = name
    sub.children = [c for c in sub.children if c.name not in ('chosen', 'aliases')]
    strip(sub)
    tree.root.children.append(sub)


def bus(name, ranges):
    return Node(name, [('compatible', text('simple-bus')), ('#address-cells', cells(1)),
                       ('#size-cells', cells(1)), ('ranges', ranges)])


def device(addr, irq):
    return Node('device@%x' % addr, [('compatible', text('bench,device')),
                                     ('reg', cells(addr, 0x100)),
                                     ('interrupts', cells(0, irq, 4)),
                                     ('status', text('okay'))])


def add_flat(tree, nodes):
    """nodes more nodes: /bench-bus with groups of up to 100 devices."""
    top = bus('bench-bus', b'')
    tree.root.children.append(top)
    left, i = nodes - 1, 0
    while left > 0:
        group = bus('group@%x' % (i << 20), cells(0, i << 20, 1 << 20))
        top.children.append(group)
        left -= 1
        for k in range(min(100, left)):
            group.children.append(device(k * 0x100, k))
        left -= len(group.children)
        i += 1


def add_chain(tree, levels):
    """levels nested buses, the first mapping its 1-cell addresses into the
    root's 2-cell space, each further one mapping its children onto its
    own; below the last a device and a memory node for RAM the machine
    already has (its first 16 MiB), which the loader translates through
    every level."""
    node = bus('bench-chain', cells(0, 0, 0, 0x80000000))
    tree.root.children.append(node)
    for _ in range(levels - 1):
        child = bus('bus@0', cells(0, 0, 0x80000000))
        node.children.append(child)
        node = child
    node.children.append(device(0x1000, 1))
    node.children.append(Node('ram@40000000', [('device_type', text('memory')),
                                               ('reg', cells(0x40000000, 0x1000000))]))


def tree_cases(work, machine_dtb, boards, flat_totals, deep_levels):
    """[(case, dtb path, nodes added, nodes, depth)]: the machine's tree
    itself first, then with each board's (boards: [(name, Debian tree)]),
    the flat and the deep trees."""
    d = os.path.join(work, 'trees')
    os.makedirs(d, exist_ok=True)
    base_nodes, _ = shape(Tree(machine_dtb))
    edits = [('tree-machine', lambda t: None)]
    edits += [('tree-' + name, lambda t, name=name, dtb=dtb: graft(t, 'bench-' + name, Tree(dtb)))
              for name, dtb in boards]
    edits += [('tree-%d' % n, lambda t, n=n: add_flat(t, n - base_nodes)) for n in flat_totals]
    edits += [('tree-deep-%d' % n, lambda t, n=n: add_chain(t, n)) for n in deep_levels]
    cases = []
    for name, edit in edits:
        t = Tree(machine_dtb)
        edit(t)
        nodes, depth = shape(t)
        cases.append((name, t.write(os.path.join(d, name + '.dtb')), nodes - base_nodes,
                      nodes, depth))
    return cases
