#!/usr/bin/env python3
"""One line on what a demo boot did, from its console log.

    demo-summary.py LOG SCREEN STATUS

LOG is the serial console, SCREEN the PNG the run was to save, STATUS the
run's exit status. The line names the loader, the kernel, pivot0 and the
root task, each OK or what went wrong, then where the screen and the log are:

    demo: OK: loader, kernel, pivot0 and root task; screen in build/virt/bin/demo-screen.png; console in build/virt/bin/demo.serial.log
    demo: FAILED (status 0): loader OK, kernel FAIL ram, pivot0 OK, root task OK; ...
"""

import os
import re
import sys

KEY_PROMPT = '\x1b[1mKey press reboots...'


def printable(s):
    return ''.join(c if ' ' <= c <= '~' else '\\x%02x' % (ord(c) & 0xff) for c in s)


def on_the_way(line):
    """A line a boot prints whether it fails or not: progress (two blanks in
    front), the banner, the region list's printout, warnings. Two indented
    lines begin a failure: a program that cannot be loaded and a region
    that cannot be entered."""
    if line.startswith(('  => ', '  New region for list ')):
        return False
    return (not line or line.startswith(('  ', 'Regions of list ', 'DT: ', 'DT[', 'WARNING',
                                          'Warning:'))
            or line == 'Kx Primeloader')


def stop_message(text):
    """The failure's first line: the first line before the prompt that a
    boot does not print on its way (a region dump or a hint may follow it);
    failing that, the last line with text."""
    lines = text.split(KEY_PROMPT)[0].replace('\r', '').split('\n')
    for l in lines[:-1]:
        if not on_the_way(l):
            return l
    before = [l for l in lines if l.strip()]
    return before[-1] if before else '?'


def loader(text):
    if '  Starting kernel ' in text:
        return 'OK'
    if KEY_PROMPT in text:
        return 'stopped: ' + printable(stop_message(text))
    return 'did not reach the kernel'


def verdict(text, who):
    m = re.search(r'^%s VERDICT: (.*)$' % who, text, re.M)
    if m:
        return printable(m.group(1).strip())
    return 'no verdict'


def pivot0(text):
    if 'PIVOT0: returning' in text:
        return 'OK'
    if 'PIVOT0: running' in text:
        return 'did not return'
    return 'did not run'


def summary(text, screen, log, status):
    parts = [('loader', loader(text)), ('kernel', verdict(text, 'KERNEL')),
             ('pivot0', pivot0(text)), ('root task', verdict(text, 'ROOTTASK'))]
    ok = status == 0 and all(v == 'OK' for _, v in parts)
    where = '%s; console in %s' % (
        ('screen in %s' % screen) if os.path.exists(screen) else 'no screen saved', log)
    if ok:
        return 'demo: OK: loader, kernel, pivot0 and root task; %s' % where
    what = ', '.join('%s %s' % (k, v) for k, v in parts)
    return 'demo: FAILED (status %d): %s; %s' % (status, what, where)


def main(argv):
    log, screen, status = argv[0], argv[1], int(argv[2])
    try:
        with open(log, 'rb') as f:
            text = f.read().decode('utf-8', 'replace').replace('\r\n', '\n')
    except OSError:
        text = ''
    # The console was shown as it came: a last line without its line end
    # (a boot cut short at the key prompt) gets one, so that the summary
    # stands on a line of its own.
    if text and not text.endswith('\n'):
        print()
    print(summary(text, screen, log, status))


if __name__ == '__main__':
    main(sys.argv[1:])
