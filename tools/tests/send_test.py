#!/usr/bin/python3
"""cablerig-send against a real simulator and against an empty directory.

CABLERIG_SEND and CABLERIG_SIM name the two binaries (CTest sets them).
"""
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SEND = os.path.abspath(os.environ.get("CABLERIG_SEND", ""))
SIM = os.path.abspath(os.environ.get("CABLERIG_SIM", ""))
# Words that start a built program in a cross build ("qemu-arm -L ..."),
# empty natively.
EMULATOR = shlex.split(os.environ.get("CABLERIG_EMULATOR", ""))
COMMAND_FILE = "CablerigCommands.txt"
# Safety net only: under the virtual clock every command here runs in
# milliseconds.
GENEROUS_S = 60


def send(*args, timeout=GENEROUS_S):
    return subprocess.run([*EMULATOR, SEND, *args], capture_output=True, text=True, timeout=timeout)


class Simulator:
    """cablerig-sim on the virtual clock in a temporary working directory."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="cablerig-send-test-")
        self.dir = self.tmp.name
        env = dict(os.environ, CABLERIG_SIM_CLOCK="virtual")
        self.out = open(os.path.join(self.dir, "out.txt"), "wb")
        self.proc = subprocess.Popen([*EMULATOR, SIM], cwd=self.dir, env=env, stdout=self.out,
                                     stderr=subprocess.DEVNULL)

    def output(self):
        with open(os.path.join(self.dir, "out.txt"), "rb") as f:
            return f.read().decode("latin-1")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(GENEROUS_S)
        self.out.close()
        self.tmp.cleanup()


class SendToController(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator()

    def tearDown(self):
        self.sim.stop()

    def test_commands_run_in_order_each_after_the_last_was_taken(self):
        r = send("-C", self.sim.dir, "X,100", "Y, -50", "STORE")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        out = self.sim.output()
        # Each line arrived whole and alone, ended by its carriage return.
        lines = [l for l in out.split("\n") if l.startswith("commandsLine=")]
        self.assertEqual(lines, ["commandsLine='X,100\r'", "commandsLine='Y, -50\r'",
                                 "commandsLine='STORE\r'"])
        self.assertIn("Moving to X=100, Y=-50, Z=0", out)
        with open(os.path.join(self.sim.dir, "coordinates.rig")) as f:
            self.assertEqual(f.read(),
                             "    100,     -50,       0,      90,      90,      90,        0;\n")
        self.assertFalse(os.path.exists(os.path.join(self.sim.dir, COMMAND_FILE)))
        # No temporary file is left behind.
        self.assertEqual(sorted(os.listdir(self.sim.dir)), ["coordinates.rig", "out.txt"])

    def test_raw_sends_a_line_as_given(self):
        r = send("--raw", "-C", self.sim.dir, " X,100")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = self.sim.output()
        self.assertIn("commandsLine=' X,100\r'", out)
        # Read as the controller reads it: the number at byte 2 is 0.
        self.assertIn("Moving to X=0, Y=0, Z=0", out)


class Refusals(unittest.TestCase):
    """Commands the controller would read differently are refused before
    anything is written; no controller is needed to see that."""

    REFUSED = [
        ("X,100Y,5", "2 keywords"),
        ("STORE INIT", "2 keywords"),
        (" X,100", "not at the start"),
        ("ZZ,5", "not at the start"),
        ("X,100abc", "text after the number"),
        ("X,100 5", "text after the number"),
        ("INIT now", "text after INIT"),
        ("X,", "no number"),
        ("P1,-", "no number"),
        ("X,2147483648", "32-bit"),
        ("X,-2147483649", "32-bit"),
        ("X,99999999999999999999999", "32-bit"),
        ("X,1\r", "carriage return"),
        ("X,1\nY,2", "line feed"),
        ("x,100", "no keyword"),
        ("", "no keyword"),
        ("X," + "0" * 997 + "1", "1000 bytes"),
    ]
    ACCEPTED = ["X,2147483647", "X,-2147483648", "Z,\t+7 ", "Servo3,-10", "M2,0", "INIT",
                "REPLAY", "X," + "0" * 996 + "1"]

    def test_refused_commands_say_why_and_send_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            for command, reason in self.REFUSED:
                with self.subTest(command=command):
                    # A good command first: it must not be sent either.
                    r = send("-C", d, "INIT", command)
                    self.assertEqual(r.returncode, 3, r.stderr)
                    self.assertIn("refused", r.stderr)
                    self.assertIn(reason, r.stderr)
                    self.assertEqual(os.listdir(d), [])

    def test_accepted_commands_reach_the_command_file_step(self):
        # With no controller, an accepted command is placed and then taken
        # back when the short timeout passes.
        with tempfile.TemporaryDirectory() as d:
            for command in self.ACCEPTED:
                with self.subTest(command=command):
                    r = send("-C", d, "--timeout", "0.05", command)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(os.listdir(d), [])


class NoController(unittest.TestCase):
    def test_timeout_removes_the_untaken_command_and_skips_the_rest(self):
        with tempfile.TemporaryDirectory() as d:
            start = time.monotonic()
            r = send("-C", d, "-t", "0.3", "X,100", "Y,5")
            self.assertGreaterEqual(time.monotonic() - start, 0.3)
            self.assertEqual(r.returncode, 1)
            self.assertIn("'X,100' was not taken within 0.3 s", r.stderr)
            self.assertIn("1 later command(s) not sent", r.stderr)
            self.assertEqual(os.listdir(d), [])

    def test_a_waiting_command_file_is_never_replaced(self):
        with tempfile.TemporaryDirectory() as d:
            theirs = os.path.join(d, COMMAND_FILE)
            with open(theirs, "wb") as f:
                f.write(b"INIT\r")
            r = send("-C", d, "-t", "0.2", "X,100")
            self.assertEqual(r.returncode, 1)
            self.assertIn("already holds a command", r.stderr)
            with open(theirs, "rb") as f:
                self.assertEqual(f.read(), b"INIT\r")
            self.assertEqual(os.listdir(d), [COMMAND_FILE])

    def test_interrupt_takes_the_command_back(self):
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.Popen([*EMULATOR, SEND, "-C", d, "--timeout", "0", "X,100"],
                                 stderr=subprocess.PIPE, text=True)
            path = os.path.join(d, COMMAND_FILE)
            deadline = time.monotonic() + GENEROUS_S
            while not os.path.exists(path) and time.monotonic() < deadline:
                time.sleep(0.01)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"X,100\r")
            p.send_signal(signal.SIGINT)
            _, err = p.communicate(timeout=GENEROUS_S)
            self.assertEqual(p.returncode, -signal.SIGINT)
            self.assertIn("had not been taken (or was still running) and its file was removed", err)
            self.assertEqual(os.listdir(d), [])

    def test_unwritable_directory_is_a_file_error(self):
        with tempfile.TemporaryDirectory() as d:
            r = send("-C", os.path.join(d, "missing"), "INIT")
            self.assertEqual(r.returncode, 4)
            self.assertIn("No such file or directory", r.stderr)


class Usage(unittest.TestCase):
    def test_usage_errors_exit_2(self):
        for args in ([], ["--bogus", "INIT"], ["-C"], ["--timeout", "soon", "INIT"],
                     ["--timeout", "-1", "INIT"], ["--timeout", "nan", "INIT"]):
            with self.subTest(args=args):
                r = send(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn("Try 'cablerig-send --help'", r.stderr)

    def test_help_documents_options_and_exit_codes(self):
        r = send("--help")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("Usage: cablerig-send"))
        for text in ("--timeout", "--raw", "-C", "Exit status", "128+n"):
            self.assertIn(text, r.stdout)


if __name__ == "__main__":
    if "CABLERIG_SEND" not in os.environ or "CABLERIG_SIM" not in os.environ:
        sys.exit("set CABLERIG_SEND and CABLERIG_SIM to the built binaries")
    unittest.main(verbosity=2)
