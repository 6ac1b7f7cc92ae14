"""Boot an image on a board's QEMU machine and drive its serial console:
the one QEMU launcher and QMP client of the tests, the benchmark and the
scripts.

The console is QEMU's standard input and output (-nographic, the board's
serial arguments), connected to pipes: tests read what the loader prints
and send keys, without a terminal. A QMP socket gives access to the monitor
(registers, memory) while the machine runs. Every wait is bounded; a machine
still running when the test is done is killed. The machine, its CPU and its
fixed arguments come from the board's description (boards.py).

    with Qemu(['-kernel', img], mem='1G') as q:
        q.wait_for(bootlog.KEY_PROMPT)
        q.send(b'x')
        rc = q.wait_exit()
        print(q.output)
"""

import json
import os
import select
import socket
import subprocess
import tempfile
import threading
import time

import boards

QEMU = os.environ.get('QEMU', 'qemu-system-arm')

# Upper bound of any single wait for console output or for QEMU to end.
DEFAULT_TIMEOUT = 30


def command(args=(), board=None, mem=None, hyp=False, machine_opts=(), tree=False, smp=None,
            console=True):
    """The QEMU command line for args on a board's machine (the default
    board's without one): the board's machine arguments (boards.Board.
    machine_args), no network, no reboot, and with console the serial
    console on standard input and output without a monitor there."""
    b = board if isinstance(board, boards.Board) else boards.board(board)
    cmd = [QEMU] + b.machine_args(mem=mem, hyp=hyp, machine_opts=machine_opts, tree=tree)
    if console:
        cmd += ['-nographic', '-monitor', 'none'] + list(b.qemu_serial)
    cmd += ['-no-reboot', '-nic', 'none']
    if smp:
        cmd += ['-smp', str(smp)]
    return cmd + list(args)


class QemuError(Exception):
    pass


class Ended(Exception):
    """QEMU closed its monitor connection (it has ended or is ending)."""


class Qmp:
    """A QMP connection to QEMU's socket at path: commands, and the events
    that arrive meanwhile. proc: the QEMU process, whose end stops the wait
    for the socket (Ended)."""

    def __init__(self, path, proc=None, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                break
            except OSError:
                s.close()
                if proc is not None and proc.poll() is not None:
                    raise Ended()
                if time.monotonic() > deadline:
                    raise TimeoutError('no QMP socket after %d s' % timeout)
                time.sleep(0.05)
        self.sock = s
        self.buf = b''
        self.events = []
        self._message(deadline)                 # the greeting
        self.command('qmp_capabilities')

    def _line(self, deadline):
        """One message line, or None when deadline passes first."""
        while b'\n' not in self.buf:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return None
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                return None
            try:
                data = self.sock.recv(65536)
            except ConnectionError:
                data = b''
            if not data:
                raise Ended()
            self.buf += data
        line, _, self.buf = self.buf.partition(b'\n')
        return json.loads(line)

    def _message(self, deadline):
        msg = self._line(deadline)
        if msg is None:
            raise TimeoutError('QMP gives no answer')
        return msg

    def command(self, name, **arguments):
        req = {'execute': name}
        if arguments:
            req['arguments'] = arguments
        try:
            self.sock.sendall(json.dumps(req).encode() + b'\n')
        except ConnectionError:
            raise Ended()
        while True:
            msg = self._message(time.monotonic() + 30)
            if 'event' in msg:
                self.events.append(msg)
                continue
            if 'error' in msg:
                raise RuntimeError('%s: %s' % (name, msg['error'].get('desc', msg['error'])))
            return msg.get('return')

    def event(self, timeout):
        """The next event, or None after timeout seconds."""
        if self.events:
            return self.events.pop(0)
        deadline = time.monotonic() + timeout
        while True:
            msg = self._line(deadline)
            if msg is None:
                return None
            if 'event' in msg:
                return msg

    def close(self):
        self.sock.close()

    def hmp(self, command, cpu=None):
        """A human monitor command (e.g. "info registers"); its text."""
        args = {'command-line': command}
        if cpu is not None:
            args['cpu-index'] = cpu
        return self.command('human-monitor-command', **args)


class Qemu:
    """One QEMU process: console through pipes, monitor through QMP."""

    def __init__(self, args, mem='128M', board=None, hyp=False, machine_opts=(), tree=False,
                 smp=None, qmp=False, verdicts=True):
        # verdicts: on leaving the with block, every demo verdict on the
        # console must be OK, and a demo kernel that ran to the end (QEMU
        # ended on its own) must have given one (check_verdicts()).
        # mem None: the board's own RAM size (a machine with one size);
        # board None: the default board; hyp: the machine's switch for HYP
        # entry; machine_opts: more -machine options; tree: the board's
        # Debian tree (-dtb).
        self._check_verdicts = verdicts
        self._qmp_path = None
        self._qmp = None
        qmp_args = []
        if qmp:
            self._qmp_dir = tempfile.mkdtemp(prefix='primeload-qmp-')
            self._qmp_path = os.path.join(self._qmp_dir, 'qmp.sock')
            qmp_args = ['-qmp', 'unix:%s,server=on,wait=off' % self._qmp_path]
        cmd = command(qmp_args + list(args), board=board, mem=mem, hyp=hyp,
                      machine_opts=machine_opts, tree=tree, smp=smp)
        self.cmd = cmd
        self._buf = bytearray()
        self._err = bytearray()
        self._cond = threading.Condition()
        self._proc = subprocess.Popen(cmd, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
        self._readers = [
            threading.Thread(target=self._pump, args=(self._proc.stdout, self._buf),
                             daemon=True),
            threading.Thread(target=self._pump, args=(self._proc.stderr, self._err),
                             daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _pump(self, stream, buf):
        while True:
            data = stream.read1(4096)
            if not data:
                break
            with self._cond:
                buf.extend(data)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    # -- console --------------------------------------------------------

    @property
    def raw_output(self):
        """Everything the console sent so far, as bytes (CR LF line ends)."""
        with self._cond:
            return bytes(self._buf)

    @property
    def output(self):
        """The console text so far, line ends as plain LF."""
        return self.raw_output.decode('utf-8', 'replace').replace('\r\n', '\n')

    @property
    def stderr(self):
        with self._cond:
            return self._err.decode('utf-8', 'replace')

    def wait_for(self, text, timeout=DEFAULT_TIMEOUT):
        """Wait until text appears on the console (LF line ends); False if it
        does not within timeout or QEMU ends first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if text in self._buf.decode('utf-8', 'replace').replace('\r\n', '\n'):
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or self._proc.poll() is not None:
                    return text in self._buf.decode('utf-8', 'replace').replace('\r\n', '\n')
                self._cond.wait(min(left, 0.2))

    def wait_for_re(self, pattern, timeout=DEFAULT_TIMEOUT):
        """Wait until the console text matches pattern (a compiled regular
        expression); the match, or None."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = pattern.search(self._buf.decode('utf-8', 'replace').replace('\r\n', '\n'))
                left = deadline - time.monotonic()
                if m or left <= 0 or self._proc.poll() is not None:
                    return m
                self._cond.wait(min(left, 0.2))

    def send(self, data):
        """Keys for the console."""
        if isinstance(data, str):
            data = data.encode()
        self._proc.stdin.write(data)
        self._proc.stdin.flush()

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """QEMU's exit status, or None (and the process killed) if it is still
        running after timeout."""
        try:
            return self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        finally:
            for t in self._readers:
                t.join(5)

    def running(self):
        return self._proc.poll() is None

    def kill(self):
        if self._qmp:
            self._qmp.close()
            self._qmp = None
        if self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait()
        for t in self._readers:
            t.join(5)
        for f in (self._proc.stdin, self._proc.stdout, self._proc.stderr):
            try:
                f.close()
            except OSError:
                pass
        if self._qmp_path:
            try:
                os.unlink(self._qmp_path)
                os.rmdir(self._qmp_dir)
            except OSError:
                pass
            self._qmp_path = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        ended = self._proc.poll() is not None
        self.kill()
        if exc_type is None and self._check_verdicts:
            self.check_verdicts(ended)

    def check_verdicts(self, ended):
        """Every boot that reaches the demo kernel is judged by its verdicts:
        none may be other than OK, and a kernel that ran while QEMU ended on
        its own (it powers off after the root task) must have given one."""
        out = self.output
        for line in out.split('\n'):
            for who in ('KERNEL', 'ROOTTASK'):
                if line.startswith(who + ' VERDICT: ') and line != who + ' VERDICT: OK':
                    raise AssertionError('%s\n%s' % (line, out))
        if (ended and 'KERNEL entry ' in out and 'KERNEL handover none' not in out
                and 'KERNEL VERDICT: OK' not in out):
            raise AssertionError('the demo kernel ran but gave no verdict:\n' + out)

    # -- monitor --------------------------------------------------------

    def hmp(self, command, cpu=None, timeout=DEFAULT_TIMEOUT):
        """A human monitor command (e.g. "info registers", "xp /4xw 0x...");
        its text. cpu selects the CPU for CPU-specific commands."""
        if not self._qmp_path:
            raise QemuError('started without qmp=True')
        if not self._qmp:
            try:
                self._qmp = Qmp(self._qmp_path, self._proc, timeout)
            except (Ended, TimeoutError):
                raise QemuError('no QMP socket')
        try:
            return self._qmp.hmp(command, cpu)
        except (Ended, TimeoutError, RuntimeError) as e:
            raise QemuError('%s: %s' % (command, e))

    def registers(self, cpu):
        """The core registers of a CPU: {'R15': ..., 'PSR': ...}."""
        text = self.hmp('info registers', cpu=cpu)
        regs = {}
        for tok in text.replace('\n', ' ').split():
            if '=' in tok:
                name, _, value = tok.partition('=')
                try:
                    regs[name] = int(value, 16)
                except ValueError:
                    pass
        return regs

    def read_words(self, addr, count):
        """count 32-bit words of guest physical memory at addr."""
        text = self.hmp('xp /%dxw 0x%x' % (count, addr))
        words = []
        for line in text.splitlines():
            _, _, rest = line.partition(':')
            words += [int(w, 16) for w in rest.split()]
        return words[:count]


def boot(args, keys=b'', wait_text=None, timeout=DEFAULT_TIMEOUT, **kw):
    """Boot until QEMU ends: sends keys once wait_text has appeared (or at
    once). Returns (console text, exit status or None on timeout)."""
    with Qemu(args, **kw) as q:
        if wait_text is not None and not q.wait_for(wait_text, timeout):
            return q.output, None
        if keys:
            q.send(keys)
        rc = q.wait_exit(timeout)
        return q.output, rc
