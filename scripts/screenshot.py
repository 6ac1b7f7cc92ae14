#!/usr/bin/env python3
"""Boot QEMU, save its screen as a PNG once the guest has drawn, let the boot
finish.

    screenshot.py --screen OUT.png [options] -- qemu-system-arm ARGS...

QEMU starts halted (-S) with a QMP socket; this script starts the machine,
and a guest power-off or reset pauses it instead of ending QEMU
(-action shutdown=pause), so the picture is still there when it is taken.
The serial console is QEMU's own standard input and output (a terminal, or
stdout when stdin is not one) and is logged to a file that this script
watches. The screen is taken through the monitor's screendump:

  - as soon as the console shows --expect TEXT (the guest has drawn), or
  - when the guest powers off, if --expect is not given.

After the power-off the window (if there is one) stays --hold seconds or
until it is closed; then QEMU is told to quit.

Exit status: 0 when the screen was saved and the guest powered off; 1 when
the guest did not draw, did not power off in time (--timeout), showed the
--fail-on text, or QEMU ended early or failed; 3 when QEMU ended before the
machine started (a display that cannot be opened, say): the caller may try
again with another display.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

STARTUP_TIMEOUT = 30        # seconds for QEMU to open its monitor socket


def say(msg):
    """A line on stderr. While QEMU runs the terminal may be in raw mode,
    where a plain line feed does not return the carriage."""
    end = '\r\n' if os.isatty(2) else '\n'
    sys.stderr.write('screenshot: %s%s' % (msg, end))
    sys.stderr.flush()


# The one QMP client (tests/e2e/qemu.py), shared with the tests and bench.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                'tests', 'e2e'))
from qemu import Ended, Qmp  # noqa: E402


def png_size(path):
    with open(path, 'rb') as f:
        head = f.read(24)
    if head[:8] != b'\x89PNG\r\n\x1a\n' or head[12:16] != b'IHDR':
        return None
    return int.from_bytes(head[16:20], 'big'), int.from_bytes(head[20:24], 'big')


def console_args(mode, log):
    """Serial console on QEMU's stdio, logged to log. On a terminal the
    monitor shares it (Ctrl-A C; Ctrl-A X quits) and Ctrl-C goes to the
    guest, as with -nographic."""
    if mode == 'tty':
        return ['-chardev', 'stdio,id=console,mux=on,signal=off,logfile=%s' % log,
                '-serial', 'chardev:console', '-mon', 'chardev=console,mode=readline']
    return ['-chardev', 'stdio,id=console,logfile=%s' % log,
            '-serial', 'chardev:console', '-monitor', 'none']


class Run:
    def __init__(self, opts):
        self.opts = opts
        self.tmp = tempfile.mkdtemp(prefix='primeload-screen-')
        self.sock_path = os.path.join(self.tmp, 'qmp.sock')
        self.log_path = os.path.join(self.tmp, 'console.log')
        open(self.log_path, 'wb').close()
        self.proc = None
        self.qmp = None
        self.deadline = (time.monotonic() + opts.timeout) if opts.timeout > 0 else None

    def console(self):
        with open(self.log_path, 'rb') as f:
            return f.read().decode('utf-8', 'replace').replace('\r\n', '\n')

    def left(self, cap):
        """Seconds to wait for the next event: at most cap, never past the
        deadline; None once the deadline has passed."""
        if self.deadline is None:
            return cap
        left = self.deadline - time.monotonic()
        return None if left <= 0 else min(cap, left)

    def start(self):
        qemu = self.opts.qemu
        cmd = qemu + ['-S', '-action', 'shutdown=pause',
                      '-qmp', 'unix:%s,server=on,wait=off' % self.sock_path]
        cmd += console_args(self.opts.console, self.log_path)
        stdin = None if self.opts.console == 'tty' else subprocess.DEVNULL
        self.proc = subprocess.Popen(cmd, stdin=stdin)
        try:
            self.qmp = Qmp(self.sock_path, self.proc, STARTUP_TIMEOUT)
            self.qmp.command('cont')
        except Ended:
            return False
        return True

    def shot(self):
        out = os.path.abspath(self.opts.screen)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        part = out + '.part'
        try:
            os.unlink(part)
        except FileNotFoundError:
            pass
        self.qmp.command('screendump', filename=part, format='png')
        size = png_size(part) if os.path.exists(part) else None
        if not size:
            raise RuntimeError('screendump wrote no PNG')
        os.replace(part, out)
        say('screen saved to %s (%dx%d)' % (self.opts.screen, size[0], size[1]))

    def fail_text(self, text):
        return self.opts.fail_on and self.opts.fail_on in text

    def run(self):
        """The exit status."""
        o = self.opts
        try:
            os.unlink(o.screen)                 # never leave an old picture behind
        except FileNotFoundError:
            pass
        if not self.start():
            rc = self.proc.wait()
            say('QEMU ended (status %d) before the machine started' % rc)
            return 3

        saved = False
        shutdown = None
        while shutdown is None:
            text = self.console()
            if not saved and o.expect and o.expect in text:
                self.shot()
                saved = True
            if self.fail_text(text):
                say('the console shows %r: the boot failed' % o.fail_on)
                return 1
            wait = self.left(0.1)
            if wait is None:
                say('the guest did not power off within %d s' % o.timeout)
                return 1
            ev = self.qmp.event(wait)
            if ev and ev['event'] == 'SHUTDOWN':
                shutdown = ev.get('data', {})

        text = self.console()
        if not saved and o.expect and o.expect in text:
            self.shot()                         # drawn just before the power-off
            saved = True
        reason = shutdown.get('reason', '?')
        if reason != 'guest-shutdown':
            say('the guest stopped with %s, not a power-off' % reason)
            return 1
        if not saved and o.expect:
            say('the guest powered off without %r on the console' % o.expect)
            return 1
        if not saved:
            self.shot()
            saved = True

        if o.hold > 0:
            say('the guest has powered off; the window closes in %d s' % o.hold)
            try:
                self.proc.wait(o.hold)
            except subprocess.TimeoutExpired:
                pass
        return 0

    def finish(self):
        """Quit QEMU (it is paused or already ending); its exit status."""
        if self.qmp:
            try:
                if self.proc.poll() is None:
                    self.qmp.command('quit')
            except (Ended, OSError, RuntimeError, TimeoutError):
                pass
            self.qmp.close()
        rc = None
        if self.proc:
            try:
                rc = self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                rc = self.proc.wait()
        if self.opts.log:
            try:
                shutil.copyfile(self.log_path, self.opts.log)
            except OSError as e:
                say('cannot keep the console log: %s' % e)
        shutil.rmtree(self.tmp, ignore_errors=True)
        return rc


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    p.add_argument('--screen', required=True, help='PNG file to write')
    p.add_argument('--expect', help='console text that says the picture is drawn')
    p.add_argument('--fail-on', help='console text that says the boot failed')
    p.add_argument('--timeout', type=float, default=0,
                   help='seconds until the guest must have powered off (0: no limit)')
    p.add_argument('--hold', type=float, default=0,
                   help='seconds the paused machine stays after the power-off')
    p.add_argument('--console', choices=('tty', 'stdout'), default='stdout',
                   help='serial console on the terminal (with the monitor) or on stdout')
    p.add_argument('--log', help='keep a copy of the serial console in this file')
    p.add_argument('qemu', nargs=argparse.REMAINDER, help='-- QEMU and its arguments')
    opts = p.parse_args(argv)
    if opts.qemu and opts.qemu[0] == '--':
        opts.qemu = opts.qemu[1:]
    if not opts.qemu:
        p.error('no QEMU command after --')

    r = Run(opts)
    rc = 1
    try:
        rc = r.run()
    except Ended:
        say('QEMU ended before the guest powered off')
        rc = 1
    except (RuntimeError, TimeoutError, OSError) as e:
        say(str(e))
        rc = 1
    except KeyboardInterrupt:
        rc = 130
    finally:
        qrc = r.finish()
    if rc == 0 and qrc:
        say('QEMU ended with status %d' % qrc)
        rc = 1
    return rc


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
