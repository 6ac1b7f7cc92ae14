"""scripts/setup.sh on a machine that has none of the packages and no
foreign architecture, without changing this machine: dpkg, dpkg-query and
apt-get are stand-ins that keep the machine's architectures in a file of
their own, and the install step is resolved by the real apt-get --simulate
against an empty package status, under an APT configuration that knows
only the architectures the script has added by then. A package list named
before its architecture is added, or a package of a foreign architecture
named without it, fails to resolve as it would on a new machine."""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get('PRIMELOAD_SOURCE_DIR',
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
BUILD = os.environ.get('PRIMELOAD_BUILD_DIR', os.path.join(SOURCE, 'build'))
SETUP = os.path.join(SOURCE, 'scripts', 'setup.sh')
APT_GET = shutil.which('apt-get')
DPKG = shutil.which('dpkg')


def native_arch():
    return subprocess.run([DPKG, '--print-architecture'], capture_output=True,
                          text=True, check=True).stdout.strip()


def lists_for(arch):
    return glob.glob(f'/var/lib/apt/lists/*_binary-{arch}_Packages*')


# The stand-ins. Each appends what it was asked to the call log, so that
# the test sees the order of the steps.
SHIMS = {
    'dpkg': r'''#!/bin/sh
echo "dpkg $*" >> "$SHIM_LOG"
case $1 in
  --print-foreign-architectures) cat "$SHIM_ARCHS" ;;
  --add-architecture) echo "$2" >> "$SHIM_ARCHS" ;;
  --print-architecture) exec "$REAL_DPKG" --print-architecture ;;
  *) echo "dpkg stand-in: $1 is not simulated" >&2; exit 1 ;;
esac
''',
    'dpkg-query': r'''#!/bin/sh
exit 1
''',
    'apt-cache': r'''#!/bin/sh
echo "apt-cache $*" >> "$SHIM_LOG"
echo "apt-cache stand-in: not simulated" >&2; exit 1
''',
    'sudo': r'''#!/bin/sh
exec "$@"
''',
    'apt-get': r'''#!/bin/sh
echo "apt-get $*" >> "$SHIM_LOG"
case $1 in
  update) exit 0 ;;
  install)
    shift
    set -- -o "APT::Architectures::=$SHIM_NATIVE" "$@"
    for a in $(cat "$SHIM_ARCHS"); do set -- -o "APT::Architectures::=$a" "$@"; done
    exec "$REAL_APT_GET" -o "Dir::State::status=$SHIM_STATUS" --simulate install "$@" ;;
  *) echo "apt-get stand-in: $1 is not simulated" >&2; exit 1 ;;
esac
''',
}


@unittest.skipUnless(APT_GET and DPKG, 'needs apt-get and dpkg')
class Setup_on_a_new_machine(unittest.TestCase):

    def setUp(self):
        native = native_arch()
        if not lists_for(native) or not lists_for('armhf'):
            self.skipTest(f'this machine has no package lists for {native} and armhf')
        # What set-up fetches besides packages must be there already (make
        # test runs set-up first): the stand-ins simulate no download.
        if not os.path.isfile(os.path.join(BUILD, 'dtb', 'KERNEL')) or \
           not os.path.isdir(os.path.join(SOURCE, 'third_party', 'libfdt-armhf')):
            self.skipTest('set-up has not fetched the trees and libraries yet (run make setup)')
        self.work = tempfile.mkdtemp(prefix='primeload-setup-')
        self.addCleanup(shutil.rmtree, self.work)
        bindir = os.path.join(self.work, 'bin')
        os.mkdir(bindir)
        for name, text in SHIMS.items():
            path = os.path.join(bindir, name)
            with open(path, 'w') as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.work, 'calls')
        self.archs = os.path.join(self.work, 'archs')
        status = os.path.join(self.work, 'status')
        for p in (self.log, self.archs, status):
            open(p, 'w').close()
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ('DISPLAY', 'WAYLAND_DISPLAY')}
        self.env.update(PATH=bindir + os.pathsep + os.environ['PATH'],
                        SHIM_LOG=self.log, SHIM_ARCHS=self.archs, SHIM_STATUS=status,
                        SHIM_NATIVE=native, REAL_APT_GET=APT_GET, REAL_DPKG=DPKG,
                        PRIMELOAD_BUILD_DIR=BUILD)

    def calls(self):
        with open(self.log) as f:
            return [line.split()[:2] for line in f]

    def test_every_package_resolves_and_the_architecture_comes_first(self):
        p = subprocess.run(['bash', SETUP], env=self.env, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn('setup: ok', p.stdout)
        calls = self.calls()
        self.assertIn(['dpkg', '--add-architecture'], calls)
        self.assertIn(['apt-get', 'install'], calls)
        added = calls.index(['dpkg', '--add-architecture'])
        self.assertLess(added, calls.index(['apt-get', 'install']),
                        'the package list was installed before the architecture was added')
        # The lists are updated after the architecture is added and before
        # anything is resolved.
        update = [i for i, c in enumerate(calls) if c == ['apt-get', 'update']]
        self.assertTrue(update and added < update[0] < calls.index(['apt-get', 'install']),
                        calls)

    def test_a_machine_that_has_the_architecture_adds_nothing(self):
        with open(self.archs, 'w') as f:
            f.write('armhf\n')
        p = subprocess.run(['bash', SETUP], env=self.env, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertNotIn(['dpkg', '--add-architecture'], self.calls())


if __name__ == '__main__':
    unittest.main()
