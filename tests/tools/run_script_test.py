#!/usr/bin/python3
"""tools/run.sh, the quick start's first command, around its build: which
packages it makes sure of, which targets it builds, where it starts the
controller and the pendant, and what it says where it cannot.

The script runs from a copy of tools/ in a temporary tree, with cmake and
dpkg-query replaced by stubs on PATH: the stub cmake records its calls and
makes each target it is asked to build as a small script that records how
it was started, so no compiler runs. What the real build and controller do
from nothing is the quickstart stage's (tools/test.sh). As root the script
runs as nobody: the pendant refuses root, and root would write a read-only
directory.
"""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import own_tmpdir

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPTS = ("run.sh", "ensure-packages.sh", "pick-backend.sh", "packages-run.txt",
           "packages-web.txt")
NOBODY = 65534
TIMEOUT_S = 60

# Records every call; "--build DIR --target help" lists the pendant among
# the targets, as a configured build with its library does; "--build DIR
# ... --target T..." makes each T a program that records its start.
CMAKE = r"""#!/bin/bash
echo "cmake $*" >>"$RUN_TEST_CALLS"
[ "$1" = --build ] || exit 0
build=$2
shift 2
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target) shift; while [ $# -gt 0 ] && [[ $1 != -* ]]; do targets+=("$1"); shift; done ;;
    *) shift ;;
  esac
done
if [ "${targets[*]}" = help ]; then echo "cablerig-web: phony"; exit 0; fi
mkdir -p "$build/tools"
for t in "${targets[@]}"; do
  case "$t" in cablerig-send | cablerig-info | cablerig-web) path=$build/tools/$t ;; *) path=$build/$t ;; esac
  printf '#!/bin/bash\necho "ran %s in $PWD: $*" >>"$RUN_TEST_CALLS"\n' "$t" >"$path"
  chmod 755 "$path"
done
"""
# Every package installed; records which were asked about.
DPKG_QUERY = r"""#!/bin/bash
echo "dpkg-query ${*: -1}" >>"$RUN_TEST_CALLS"
printf 'install ok installed'
"""


def as_user():
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


class RunScript(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="cablerig-run-test-")
        self.addCleanup(self.remove)
        os.chmod(self.tmp, 0o755)
        self.top = os.path.join(self.tmp, "top")
        os.makedirs(os.path.join(self.top, "tools"))
        for name in SCRIPTS:
            shutil.copy(os.path.join(TOP, "tools", name), os.path.join(self.top, "tools", name))
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        for name, text in (("cmake", CMAKE), ("dpkg-query", DPKG_QUERY)):
            with open(os.path.join(self.bin, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(self.bin, name), 0o755)
        self.calls = os.path.join(self.tmp, "calls")
        open(self.calls, "w").close()
        # A directory whose parent the user cannot write, as /srv or a
        # shared mount is.
        self.parent = os.path.join(self.tmp, "readonly")
        self.rig = os.path.join(self.parent, "rig")
        os.makedirs(self.rig)
        if os.geteuid() == 0:
            for path in (self.top, os.path.join(self.top, "tools"), self.parent, self.rig,
                         self.calls):
                os.chown(path, NOBODY, NOBODY)
        os.chmod(self.parent, 0o555)

    def remove(self):
        os.chmod(self.parent, 0o755)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_script(self, *args):
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ.get("PATH", ""),
                   RUN_TEST_CALLS=self.calls, CABLERIG_WEB_PORT="0")
        done = subprocess.run(as_user() + ["bash", os.path.join(self.top, "tools", "run.sh"),
                                           *args],
                              env=env, capture_output=True, text=True, timeout=TIMEOUT_S)
        with open(self.calls) as f:
            return done, f.read().splitlines()

    def test_cases(self):
        build = os.path.join(self.top, "build")
        controller = ("cablerig-sim", "cablerig-safe-outputs-sim", "cablerig-send", "cablerig-info")
        missing = os.path.join(self.parent, "new")
        # (arguments, exit status, targets built, a call that must be
        #  there, a piece of standard error)
        cases = [
            (["--sim", self.rig], 0, controller, "ran cablerig-sim in " + self.rig + ": ", ""),
            # The pendant's log inside the working directory: nothing is
            # written beside it, where this user may not write.
            (["--sim", "--web", self.rig], 0, controller + ("cablerig-web", "cablerig-sim"),
             "ran cablerig-web in %s: -C %s --log %s/console.log --port 0"
             % (self.rig, self.rig, self.rig), ""),
            (["--sim", missing], 1, controller, None,
             "cablerig: cannot make the working directory %s (cannot create directory" % missing),
        ]
        for args, status, targets, call, said in cases:
            with self.subTest(args=args):
                open(self.calls, "w").close()
                shutil.rmtree(build, ignore_errors=True)
                done, calls = self.run_script(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(said, done.stderr)
                # Every line of its own, none a shell's or a program's raw error.
                for line in done.stderr.splitlines():
                    self.assertTrue(line.startswith(("cablerig:", "(", "the simulator")), line)
                # What the build needs, the rig file's reader included.
                asked = {c.split()[1] for c in calls if c.startswith("dpkg-query ")}
                self.assertTrue({"cmake", "g++", "nlohmann-json3-dev",
                                 "libtomlplusplus-dev"} <= asked, asked)
                self.assertEqual("libcpp-httplib-dev" in asked, "--web" in args, asked)
                # Only what is started and run beside it: no tests, no benchmark.
                built = [c for c in calls if c.startswith("cmake --build ") and "help" not in c]
                self.assertEqual(len(built), 1, calls)
                self.assertEqual(built[0].split("--target ")[1].split(), list(targets))
                if call is not None:
                    self.assertIn(call, calls)
                self.assertEqual(sorted(os.listdir(self.parent)), ["rig"])


if __name__ == "__main__":
    own_tmpdir.use("run-script-test")
    unittest.main()
