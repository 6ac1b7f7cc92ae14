"""Every command the documentation prints runs as printed.

doc_commands.py finds the commands in README.md, docs/*.md and
demo/README.md; documented_commands.md, beside this file, is the table
that says for each what it must do (its exit status and an output text or
a file it makes), or why it cannot run inside make test (the docs mark
those), or that it is a synopsis. A command without a row fails the test
with the place it is printed; so does a row no document prints any more.
"""

import collections
import os
import shutil
import subprocess
import tempfile
import threading
import re
import time
import unittest

import doc_commands
import images

Run = collections.namedtuple('Run', 'status out file group timeout')
Skip = collections.namedtuple('Skip', 'reason')
Form = collections.namedtuple('Form', 'reason')

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'documented_commands.md')
SKIP_MARK = 'not run by the tests'
TIMEOUT = 120


def _cells(line):
    """The cells of a table row; '\\|' is a '|' inside a cell."""
    cells = re.split(r'(?<!\\)\|', line.strip())[1:-1]
    return [c.strip().replace('\\|', '|') for c in cells]


def _code(text):
    return re.findall(r'`([^`]*)`', text)


def load_table(path=TABLE):
    """{command: Run, Skip or Form} from the table's rows."""
    rows = {}
    with open(path) as f:
        lines = [l for l in f.read().split('\n') if l.startswith('| `')]
    for line in lines:
        cmd, expect, what, group = _cells(line)
        cmd = _code(cmd)[0]
        if expect == 'not run':
            rows[cmd] = Skip(what)
        elif expect == 'form':
            rows[cmd] = Form(what)
        else:
            m = re.search(r'\bfile `([^`]*)`', what)
            outs = tuple(_code(what[:m.start()] if m else what))
            rows[cmd] = Run(None if expect == 'runs' else int(expect), outs,
                            m.group(1) if m else None, group or None, TIMEOUT)
    return rows


COMMANDS = load_table()

# The repository's top level as the scratch copies see it; docs/ is a
# folder of their own (commands write there).
LINKED = ('Makefile', 'CMakeLists.txt', 'bench', 'cmake', 'demo', 'examples', 'fuzz',
          'scripts', 'src', 'tests', 'third_party', 'tools')


def scratch_root():
    d = tempfile.mkdtemp(prefix='primeload-docs-', dir=images.WORK_DIR
                         if os.path.isdir(images.WORK_DIR) else None)
    for name in LINKED:
        src = os.path.join(doc_commands.SOURCE_DIR, name)
        if os.path.exists(src):
            os.symlink(src, os.path.join(d, name))
    os.symlink(images.BUILD_DIR, os.path.join(d, 'build'))
    os.mkdir(os.path.join(d, 'docs'))
    return d


def run(cmd, row, cwd):
    """Run one command; a text saying what went wrong, or None."""
    env = dict(os.environ)
    for k in ('DISPLAY', 'WAYLAND_DISPLAY', 'MAKEFLAGS', 'MFLAGS', 'MAKELEVEL'):
        env.pop(k, None)
    # The tools as the README names them once installed: the build's.
    env['PATH'] = images.BIN_DIR + os.pathsep + env.get('PATH', '')
    outs = row.out
    p = subprocess.Popen(['bash', '-c', cmd], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         start_new_session=True)
    buf = bytearray()
    reader = threading.Thread(target=lambda: [buf.extend(b) for b in iter(
        lambda: p.stdout.read1(4096), b'')], daemon=True)
    reader.start()
    deadline = time.monotonic() + row.timeout
    status = 'running'
    while time.monotonic() < deadline:
        if p.poll() is not None:
            status = p.returncode
            break
        if row.status is None and all(o.encode() in buf for o in outs):
            break
        time.sleep(0.1)
    if p.poll() is None:
        os.killpg(p.pid, 9)
        p.wait()
    reader.join(5)
    p.stdout.close()
    if os.environ.get('PRIMELOAD_DOCS_TIMES'):
        print('%6.1f s  %s' % (row.timeout - (deadline - time.monotonic()), cmd), flush=True)
    text = buf.decode('utf-8', 'replace')
    tail = '\n'.join(text.split('\n')[-30:])
    if status == 'running' and row.status is not None:
        return 'still running after %d s:\n%s' % (row.timeout, tail)
    if row.status is not None and status != row.status:
        return 'exit status %s, not %d:\n%s' % (status, row.status, tail)
    missing = [o for o in outs if o not in text]
    if missing:
        return 'no %r in its output:\n%s' % (missing, tail)
    if row.file and not os.path.exists(os.path.join(cwd, row.file)):
        return 'made no %s:\n%s' % (row.file, tail)
    return None


class Documented_commands(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.where = doc_commands.all_commands()

    def place(self, cmd):
        return ', '.join('%s:%d' % p for p in self.where[cmd])

    def test_every_printed_command_has_a_row(self):
        unlisted = ['%s: `%s`' % (self.place(c), c) for c in self.where if c not in COMMANDS]
        self.assertEqual(unlisted, [], 'commands the docs print but %s does not list; add a '
                         'row for each (its exit status and an output text or a file it makes; '
                         '"not run" and why, marked in the doc; "form" for a synopsis)' % TABLE)
        stale = [c for c in COMMANDS if c not in self.where]
        self.assertEqual(stale, [], 'rows of COMMANDS that no document prints any more')

    def test_commands_that_cannot_run_here_say_so_in_the_doc(self):
        """One of the places that print such a command says so, in the
        lines around it (its paragraph, or the one after its block)."""
        lines_of = {}

        def marked(doc, n):
            if doc not in lines_of:
                with open(os.path.join(doc_commands.SOURCE_DIR, doc)) as f:
                    lines_of[doc] = f.read().split('\n')
            lines = lines_of[doc]
            return SKIP_MARK in ' '.join(l.strip() for l in lines[max(0, n - 5):n + 12])

        unmarked = ['%s: `%s` (%s)' % (self.place(cmd), cmd, row.reason)
                    for cmd, row in COMMANDS.items()
                    if isinstance(row, Skip) and cmd in self.where
                    and not any(marked(doc, n) for doc, n in self.where[cmd])]
        self.assertEqual(unmarked, [], 'say "%s" near one place of each' % SKIP_MARK)

    def test_commands_run_as_printed(self):
        if os.path.realpath(images.BUILD_DIR) != os.path.realpath(
                os.path.join(doc_commands.SOURCE_DIR, 'build')):
            self.skipTest('the docs name build/; this build is %s' % images.BUILD_DIR)
        # Commands in the documents' order, by group; each group in a scratch
        # root of its own, an ungrouped command alone.
        order = sorted((p, c) for c, places in self.where.items() for p in places[:1])
        groups = collections.OrderedDict()
        for _, cmd in order:
            row = COMMANDS.get(cmd)
            if isinstance(row, Run):
                groups.setdefault(row.group or cmd, []).append(cmd)
        results = {}

        # The groups share the tested build: bring it up to date first (the
        # banner's build number follows the commits), so that no group's
        # `make build` relinks a product while another group reads it.
        subprocess.run(['cmake', '--build', images.BUILD_DIR], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=600)

        slots = threading.Semaphore(6)

        def run_group(cmds):
            slots.acquire()
            root = scratch_root()
            try:
                for cmd in cmds:
                    results[cmd] = run(cmd, COMMANDS[cmd], root)
            finally:
                shutil.rmtree(root, ignore_errors=True)
                slots.release()

        threads = [threading.Thread(target=run_group, args=(cmds,)) for cmds in groups.values()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        failed = ['%s: `%s`: %s' % (self.place(c), c, r) for c, r in results.items() if r]
        self.assertEqual(failed, [], '\n\n'.join(failed))


if __name__ == '__main__':
    unittest.main()
