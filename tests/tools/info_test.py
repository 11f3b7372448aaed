#!/usr/bin/python3
"""cablerig-info describes the rig the controller drives: what it prints
agrees with what the simulator prints and traces at start-up, and its
reading of a positions file full of edge cases is the one REPLAY runs.

CABLERIG_INFO and CABLERIG_SIM name the two programs (CTest sets them).
"""
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import own_tmpdir

INFO = os.path.abspath(os.environ.get("CABLERIG_INFO", ""))
SIM = os.path.abspath(os.environ.get("CABLERIG_SIM", ""))
# Words that start a built program in a cross build ("qemu-arm -L ..."),
# empty natively.
EMULATOR = shlex.split(os.environ.get("CABLERIG_EMULATOR", ""))
# Safety net only: the simulator runs on its virtual clock.
GENEROUS_S = 120

# A hand-edited positions file, each line an edge of the reader. The moves
# are short, so the replay takes moments on the virtual clock.
LONG_TOKEN = b"0" * 998 + b"77"  # 1000 bytes: only the first 999 count
EDGE_CASES = (
    b"# a comment, with separators; 1, 2, 3, 4, 5, 6, 7;\n"
    b'"    100,    -200,     300,      45,     135,     120,        0;"\r\n'  # STORE's quotes, CRLF
    b"150 , 20, 30, 90, 90, 90, 0;\n"  # a space before the comma loses the number
    b"\t40,\t+50, -60\t, 12abc, +-5, 9x, -3;\n"  # tabs, signs, letters; negative dwell
    b"10, 20,\n 30, 90, 90, 90, 99999999999;\n"  # a record over two lines; dwell past 32 bits
    b"1,2,3,90,90,90,0;4,5,6,90,90,90,-99999999999;\n"  # two records on one line
    + LONG_TOKEN + b", 0, 0, 90, 90, 90, 0;\n"
    b"7, 8,\n"  # incomplete at the end: not run
)
# The records as the file's rules give them (docs/protocol.md).
EDGE_RECORDS = [
    [100, -200, 300, 45, 135, 120, 0],
    [0, 20, 30, 90, 90, 90, 0],
    [40, 50, -60, 12, 0, 9, -3],
    [10, 20, 30, 90, 90, 90, 2147483647],
    [1, 2, 3, 90, 90, 90, 0],
    [4, 5, 6, 90, 90, 90, -2147483648],
    [7, 0, 0, 90, 90, 90, 0],
]

RECORD_LINE = re.compile(
    r"X=(-?\d+), Y=(-?\d+), Z=(-?\d+), S3=(-?\d+), S4=(-?\d+), S5=(-?\d+), sleep=(-?\d+)"
    r"Moving to .*\n"
    r"length1New - length1 = (-?[\d.]+), length2New - length2 = (-?[\d.]+), "
    r"length3New - length3 = (-?[\d.]+)\n")


def info(*args):
    return subprocess.run([*EMULATOR, INFO, *args], capture_output=True, timeout=GENEROUS_S)


def run_replay(directory, positions):
    """The simulator, started with positions as coordinates.rig and REPLAY
    waiting, stopped by SIGINT once it has taken the command. Returns its
    standard output and its trace as lists of (call, args)."""
    with open(os.path.join(directory, "coordinates.rig"), "wb") as f:
        f.write(positions)
    tmp = os.path.join(directory, ".command")
    with open(tmp, "wb") as f:
        f.write(b"REPLAY\r")
    command = os.path.join(directory, "CablerigCommands.txt")
    os.rename(tmp, command)
    trace = os.path.join(directory, "trace.txt")
    env = dict(os.environ, CABLERIG_SIM_CLOCK="virtual", CABLERIG_SIM_TRACE=trace)
    env.pop("CABLERIG_SIM_FAIL", None)
    proc = subprocess.Popen([*EMULATOR, SIM], cwd=directory, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + GENEROUS_S
        while os.path.exists(command) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=GENEROUS_S)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if proc.returncode != 0:
        raise AssertionError(f"the simulator ended with status {proc.returncode}")
    calls = []
    with open(trace) as f:
        for line in f:
            parts = line.split()
            calls.append((parts[1], tuple(int(a) for a in parts[2:])))
    return out.decode("latin-1"), calls


class AgreesWithTheController(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory(prefix="cablerig-info-test-") as d:
            positions = os.path.join(d, "edge.rig")
            with open(positions, "wb") as f:
                f.write(EDGE_CASES)
            done = info("--positions", positions)
            assert done.returncode == 0, done.stderr
            cls.rig = json.loads(done.stdout)
            run = os.path.join(d, "rig")
            os.mkdir(run)
            cls.out, cls.calls = run_replay(run, EDGE_CASES)
        cls.axes = cls.rig["axes"]

    def kind(self, kind):
        return [a for a in self.axes if a["kind"] == kind]

    def test_anchors_and_home_lengths_are_those_printed_at_start_up(self):
        printed = "".join(
            f"M{k + 1}X = {x:f}, M{k + 1}Y = {y:f}, M{k + 1}Z = {z:f}\n"
            for k, (x, y, z) in enumerate(self.rig["anchors_steps"]))
        printed += "length1 = {:f}, length2 = {:f}, length3 = {:f}\n".format(
            *self.rig["home_lengths_steps"])
        self.assertIn("Koordinates in steps:\n" + printed, self.out)

    def test_pins_are_those_the_controller_makes_outputs_in_that_order(self):
        outputs = [args[0] for call, args in self.calls if call == "pinMode"]
        expected = [p for a in self.kind("winch") for p in (a["dir_pin"], a["step_pin"])]
        expected.append(self.rig["run_state_pin"])
        expected += [p for a in self.kind("tilt") for p in a["coil_pins"]]
        self.assertEqual(outputs, expected)

    def test_coil_order_is_the_one_the_self_test_energises(self):
        # The first self-test phase: P1, 20 steps forward from phase 0.
        p1 = self.kind("tilt")[0]
        coils = set(p1["coil_pins"])
        writes = [args for call, args in self.calls
                  if call == "digitalWrite" and args[0] in coils][:4 * 8]
        phases = len(self.rig["coil_of_phase"])
        for step in range(8):
            with self.subTest(step=step):
                group = writes[4 * step:4 * step + 4]
                self.assertEqual([pin for pin, _ in group], p1["coil_pins"])
                on = p1["coil_pins"][self.rig["coil_of_phase"][(step + 1) % phases]]
                self.assertEqual([pin for pin, level in group if level], [on])

    def test_pulse_widths_are_those_sent_for_each_angle(self):
        # Start-up sends every servo its start angle; the first record then
        # turns servo 3 from 90 down to 45 and servo 4 up to 135 one degree at
        # a time, and walks servo 5 up to 120: every width on the way.
        lo = self.rig["servo"]["min_deg"]
        start = self.rig["servo"]["start_deg"]
        ends = {0: 45, 1: 135, 2: 120}
        for servo in self.kind("servo"):
            with self.subTest(servo=servo["name"]):
                sent = [args[1] for call, args in self.calls
                        if call == "gpioServo" and args[0] == servo["line"]]
                end = ends[servo["index"]]
                way = range(start, end - 1, -1) if end < start else range(start, end + 1)
                widths = [servo["pulse_width_us"][angle - lo] for angle in way]
                self.assertEqual(sent[:len(widths)], widths)

    def test_positions_file_reads_as_replay_runs_it(self):
        replayed = [m.groups() for m in RECORD_LINE.finditer(self.out)]
        records = self.rig["positions"]["records"]
        self.assertEqual([[int(v) for v in r[:7]] for r in replayed],
                         [r["fields"] for r in records])
        self.assertEqual([r["fields"] for r in records], EDGE_RECORDS)
        self.assertEqual(self.rig["positions"]["incomplete_fields"], 2)
        # Each move's cable differences are its targets less the last ones.
        before = self.rig["home_lengths_steps"]
        for r, line in zip(records, replayed):
            cables = r["targets"][:3]
            with self.subTest(record=r["fields"]):
                self.assertEqual([float(v) for v in line[7:]],
                                 [t - b for t, b in zip(cables, before)])
            before = cables


class Usage(unittest.TestCase):
    def test_failures_exit_non_zero_with_a_reason(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [
                (["--positions", os.path.join(d, "missing.rig")], 1, b"No such file"),
                (["--positions"], 2, b"Usage"),
                (["--colour"], 2, b"unexpected argument '--colour'"),
            ]
            for args, status, reason in cases:
                with self.subTest(args=args):
                    done = info(*args)
                    self.assertEqual(done.returncode, status)
                    self.assertIn(reason, done.stderr)
                    self.assertEqual(done.stdout, b"")


if __name__ == "__main__":
    if "CABLERIG_INFO" not in os.environ or "CABLERIG_SIM" not in os.environ:
        sys.exit("set CABLERIG_INFO and CABLERIG_SIM")
    own_tmpdir.use("info-test")
    unittest.main(verbosity=2)
