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

    profile.py LOG STOP_HEX primeload.elf [other.elf ...]
"""
import bisect
import collections
import subprocess
import sys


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


def main():
    log, stop = sys.argv[1], int(sys.argv[2], 16)
    syms = []
    for elf in sys.argv[3:]:
        syms += symbols(elf)
    syms.sort()
    starts = [s[0] for s in syms]
    counts = collections.Counter()
    total = 0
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
            total += 1
            i = bisect.bisect_right(starts, pc) - 1
            name = "?"
            if i >= 0:
                a, size, n = syms[i]
                if size == 0 or pc < a + size:
                    name = n
                else:
                    name = "?%08x" % (pc & ~0xfff)
            else:
                name = "?%08x" % (pc & ~0xfff)
            counts[name] += 1
    print("%12d  total (%d device-access replays not counted)" % (total, replays))
    for name, n in counts.most_common(40):
        print("%12d  %5.1f%%  %s" % (n, 100.0 * n / max(total, 1), name))


if __name__ == "__main__":
    main()
