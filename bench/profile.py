#!/usr/bin/env python3
"""Where the guest instructions of a boot go, by function.

Reads a QEMU exec trace taken with one instruction per translation block
(`-singlestep -d exec,nochain -D LOG`), maps each executed PC to the symbol
of the ELF files given and prints the functions by instructions executed,
up to the first instruction at STOP (the kernel's entry, say).

Under -icount an instruction that touches a device is executed a second
time in a translation block of its own, with other flags: QEMU then logs
it twice. Such a repeat (the same PC right after itself with other flags)
is counted once, so the total agrees with the CNTPCT count of the kernel.

    profile.py LOG STOP_HEX primeload.elf [other.elf ...] [options]

  --inclusive        functions by instructions spent in them and in what
                     they call (a call is a jump to a function's first
                     instruction; a return lands in a function further up)
  --callers NAME     who calls the functions whose name contains NAME, with
                     the instructions each caller spent in them (inclusive)
  --base LOG2 [--per N]
                     the difference LOG − LOG2 by function, divided by N:
                     what N more modules (nodes, ...) cost, function by
                     function
  --top N            lines to print (default 40)
"""
import argparse
import bisect
import collections
import subprocess


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", "-n", "-S", "--defined-only", elf],
                         check=True, capture_output=True, text=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2].lower() in "tw":
            syms.append((int(parts[0], 16), int(parts[1], 16), parts[3]))
        elif len(parts) == 3 and parts[1].lower() in "tw":
            syms.append((int(parts[0], 16), 0, parts[2]))
    return syms


class Symbols:
    def __init__(self, elfs):
        syms = []
        for elf in elfs:
            syms += symbols(elf)
        syms.sort()
        self.syms = syms
        self.starts = [s[0] for s in syms]
        self.cache = {}

    def lookup(self, pc):
        """(name, whether pc is the function's first instruction)."""
        r = self.cache.get(pc)
        if r is None:
            i = bisect.bisect_right(self.starts, pc) - 1
            if i >= 0 and (self.syms[i][1] == 0 or pc < self.syms[i][0] + self.syms[i][1]):
                r = (self.syms[i][2], pc == self.syms[i][0])
            else:
                r = ("?%08x" % (pc & ~0xfff), False)
            self.cache[pc] = r
        return r


def trace(log, stop):
    """The PCs of the trace up to stop, device-access replays dropped;
    returns (list of PCs, replays)."""
    pcs = []
    replays = 0
    prev = None
    with open(log, errors="replace") as f:
        for line in f:
            if not line.startswith("Trace"):
                continue
            fields = line.split("[", 1)[1].split("]", 1)[0].split("/")
            pc, flags = int(fields[1], 16), fields[3]
            if pc == stop:
                break
            if prev and prev[0] == pc and prev[1] != flags:
                replays += 1
                prev = None
                continue
            prev = (pc, flags)
            pcs.append(pc)
    return pcs, replays


def profile(pcs, syms):
    """Self counts, inclusive counts and caller edges (inclusive) by name."""
    own = collections.Counter()
    incl = collections.Counter()
    edges = collections.Counter()
    stack = []          # [name, caller name, start time]
    depth = collections.Counter()

    def pop(t):
        name, caller, t0 = stack.pop()
        depth[name] -= 1
        if not depth[name]:
            incl[name] += t - t0
        if caller is not None and not depth[name]:
            edges[(caller, name)] += t - t0

    for t, pc in enumerate(pcs):
        name, first = syms.lookup(pc)
        own[name] += 1
        if stack and stack[-1][0] == name:
            continue
        if first or not stack:
            stack.append([name, stack[-1][0] if stack else None, t])
            depth[name] += 1
            continue
        if depth[name]:
            while stack[-1][0] != name:
                pop(t)
        else:
            # A jump into the middle of another function: a return past
            # what the trace showed being called. The new function stands
            # in for the one it replaces.
            pop(t)
            stack.append([name, stack[-1][0] if stack else None, t])
            depth[name] += 1
    while stack:
        pop(len(pcs))
    return own, incl, edges


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("log")
    ap.add_argument("stop")
    ap.add_argument("elf", nargs="+")
    ap.add_argument("--inclusive", action="store_true")
    ap.add_argument("--callers")
    ap.add_argument("--base")
    ap.add_argument("--per", type=float, default=1)
    ap.add_argument("--top", type=int, default=40)
    a = ap.parse_args()
    stop = int(a.stop, 16)
    syms = Symbols(a.elf)
    pcs, replays = trace(a.log, stop)
    own, incl, edges = profile(pcs, syms)
    total = len(pcs)
    print("%12d  total (%d device-access replays not counted)" % (total, replays))

    if a.base:
        bpcs, _ = trace(a.base, stop)
        bown, bincl, _ = profile(bpcs, syms)
        mine, theirs = (incl, bincl) if a.inclusive else (own, bown)
        print("%12.1f  difference over %s, per %g" % ((total - len(bpcs)) / a.per, a.base, a.per))
        diff = {k: (mine[k] - theirs[k]) / a.per for k in set(mine) | set(theirs)}
        for name, n in sorted(diff.items(), key=lambda kv: -abs(kv[1]))[:a.top]:
            print("%12.1f  %s" % (n, name))
        return

    if a.callers:
        for callee in sorted({c for _, c in edges if a.callers in c}):
            print("%12d  %s, called from:" % (incl[callee], callee))
            rows = sorted(((n, caller) for (caller, c), n in edges.items() if c == callee),
                          reverse=True)
            for n, caller in rows[:a.top]:
                print("%12d      %s" % (n, caller))
        return

    counts = incl if a.inclusive else own
    for name, n in counts.most_common(a.top):
        print("%12d  %5.1f%%  %s" % (n, 100.0 * n / max(total, 1), name))


if __name__ == "__main__":
    main()
