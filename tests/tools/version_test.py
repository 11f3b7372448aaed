#!/usr/bin/python3
"""--version: every program says its name and the one version of the build
(the project's, with git's description when built from a tree), exits 0 and
does nothing else: a controller touches no pin and leaves its directory as
it was. A controller takes --help as it takes --version, and refuses any
other option with its usage, as early.

CABLERIG_VERSION is the project's version; CABLERIG_PROGRAMS names the built
programs, separated by blanks (CTest sets both).
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

import own_tmpdir

VERSION = os.environ.get("CABLERIG_VERSION", "")
PROGRAMS = os.environ.get("CABLERIG_PROGRAMS", "").split()
EMULATOR = shlex.split(os.environ.get("CABLERIG_EMULATOR", ""))
DRYRUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "cablerig-dryrun")
GENEROUS_S = 60


class Version(unittest.TestCase):
    def test_every_program_says_the_same_version_and_does_nothing_else(self):
        said = set()
        for program in PROGRAMS + [DRYRUN]:
            name = os.path.basename(program)
            # The dry run is a script of the host's Python; it asks the
            # cablerig-info of the build for the version.
            start = [program] if program == DRYRUN else [*EMULATOR, program]
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                trace = os.path.join(d, "trace.txt")
                env = dict(os.environ, CABLERIG_SIM_TRACE=trace, CABLERIG_SIM_CLOCK="virtual")
                done = subprocess.run([*start, "--version"], cwd=d, env=env, capture_output=True,
                                      text=True, timeout=GENEROUS_S)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                m = re.fullmatch(re.escape(name) + r" (" + re.escape(VERSION) +
                                 r"(?: \(git [^()\s]+\))?)\n", done.stdout)
                self.assertIsNotNone(m, done.stdout)
                said.add(m[1])
                self.assertEqual(os.listdir(d), [], "it left files behind")
        self.assertEqual(len(said), 1, said)


# The controllers among the programs: they take no option but these two.
CONTROLLERS = {"cablerig", "cablerig-kernel", "cablerig-sim"}


class ControllerOptions(unittest.TestCase):
    # (arguments, exit status, where the usage goes, what else is said)
    CASES = [
        (["--help"], 0, "stdout", ""),
        (["-h"], 0, "stdout", ""),
        (["--bogus"], 2, "stderr", "unknown option '--bogus'"),
        (["-x"], 2, "stderr", "unknown option '-x'"),
        (["--"], 2, "stderr", "unknown option '--'"),
        (["X,100", "--hepl"], 2, "stderr", "unknown option '--hepl'"),
    ]

    def test_help_and_unknown_options_are_answered_before_anything_runs(self):
        controllers = [p for p in PROGRAMS if os.path.basename(p) in CONTROLLERS]
        self.assertTrue(controllers)
        for program in controllers:
            name = os.path.basename(program)
            for args, code, usage_on, said in self.CASES:
                with self.subTest(name=name, args=args), tempfile.TemporaryDirectory() as d:
                    trace = os.path.join(d, "trace.txt")
                    env = dict(os.environ, CABLERIG_SIM_TRACE=trace, CABLERIG_SIM_CLOCK="virtual")
                    # A controller that started would run its self-test and
                    # wait for commands: the timeout is the failure.
                    done = subprocess.run([*EMULATOR, program, *args], cwd=d, env=env,
                                          capture_output=True, text=True, timeout=20)
                    self.assertEqual(done.returncode, code, done.stderr)
                    usage = done.stdout if usage_on == "stdout" else done.stderr
                    self.assertIn(f"Usage: {name} [--help | --version]", usage)
                    self.assertIn(said, done.stderr)
                    if usage_on == "stdout":
                        self.assertEqual(done.stderr, "")
                    else:
                        self.assertEqual(done.stdout, "")
                    # No trace, no status, no state file: nothing ran.
                    self.assertEqual(os.listdir(d), [])


if __name__ == "__main__":
    if not VERSION or not PROGRAMS:
        sys.exit("set CABLERIG_VERSION and CABLERIG_PROGRAMS")
    own_tmpdir.use("version-test")
    unittest.main(verbosity=2)
