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


EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                       "example.rig")
CLEAN = b"    100,    -200,    3000,      45,      90,     180,        0;\n"

# --check: a file, and what it must say of it as (line, column, the start of
# the message); an empty list means it reads as typed (exit status 0), any
# finding gives exit status 3.
CHECKS = [
    ("as STORE writes it, quoted as by its echo, CRLF, comments, two records on a line",
     CLEAN + b'"      0,       0,       0,      90,      90,      90,        0;"\r\n'
     b"# 1, 2, 3\n  5, +6, -7, 0, 180, 90, 12; # after the record\n"
     b"1,2,3,90,90,90,0;4,5,6,90,90,90,0;\n\t8,\t9,10,90,90,90\t,0;", []),
    ("a blank between a number and its comma",
     b"1000 , 20, 30, 90, 90, 90, 0;\n", [(1, 1, "X reads 0, not '1000': a blank")]),
    ("a quote between a number and its comma",
     b'1, 2, "30", 90, 90, 90, 0;\n', [(1, 8, "Z reads 0, not '30': a quote")]),
    ("letters O for zeros", b"5OO, 0, 0, 90, 90, 90, 0;\n",
     [(1, 1, "X '5OO' is not a number; it reads 5")]),
    ("no digits, two signs", b"1, abc, +-5, 90, 90, 90, 0;\n",
     [(1, 4, "Y 'abc' is not a number; it reads 0"),
      (1, 9, "Z '+-5' is not a number; it reads 0")]),
    ("an empty field", b"1, , 3, 90, 90, 90, 0;\n", [(1, 4, "Y is empty and reads 0")]),
    ("beyond 32 bits", b"99999999999, -99999999999, 3, 90, 90, 90, 0;\n",
     [(1, 1, "X '99999999999' lies beyond 32 bits and reads 2147483647"),
      (1, 14, "Y '-99999999999' lies beyond 32 bits and reads -2147483648")]),
    ("a token longer than the controller keeps", b"0" * 998 + b"77, 0, 0, 90, 90, 90, 0;\n",
     [(1, 1, "X is 1000 bytes long; the controller keeps its first 999 and reads 7")]),
    ("servo angles and a dwell clamped", b"1, 2, 3, 200, -20, 181, -5;\n",
     [(1, 10, "S3 200 is clamped to 180 degrees"), (1, 15, "S4 -20 is clamped to 0 degrees"),
      (1, 20, "S5 181 is clamped to 180 degrees"),
      (1, 25, "sleep -5 is no dwell: the controller waits 0 s")]),
    ("a number before a comment", b"1, 2, 3, 90, 90, 90, 0; 7# note\n",
     [(1, 25, "'7' is never read: it ends at a '#' (a comment)")]),
    ("a missing comma shifts every later field and drops the last record",
     CLEAN + b"1, 2, 3 90, 90, 90, 0;\n" + CLEAN + CLEAN,
     [(2, 7, "'3' is never read: it ends at a blank"),
      (2, 23, "the line ends inside a record, after its field S5 (6 fields on the line"),
      (3, 5, "this line's first field is read as sleep of the record begun on line 2, not as X: "
       "every field of the line is read 6 places on"),
      (4, 5, "this line's first field is read as sleep of the record begun on line 3"),
      (4, 13, "the file ends inside the record begun here (6 of 7 fields)")]),
    ("a last field without its separator, at the end of the file",
     CLEAN + b"1, 2, 3, 90, 90, 90, 0",
     [(2, 22, "'0' is never read: it ends at the end of the file"),
      (2, 1, "the file ends inside the record begun here (6 of 7 fields)")]),
]


class Check(unittest.TestCase):
    def test_the_example_reads_as_typed(self):
        done = info("--check", EXAMPLE)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(done.stdout, f"{EXAMPLE}: 7 records, every field reads as typed\n".encode())

    def test_each_field_read_otherwise_than_typed_is_named_with_line_and_column(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "edited.rig")
            for name, text, expected in CHECKS:
                with self.subTest(name):
                    with open(path, "wb") as f:
                        f.write(text)
                    done = info("--check", path)
                    lines = done.stdout.decode().splitlines()
                    self.assertEqual(done.returncode, 3 if expected else 0, lines)
                    found = [re.match(re.escape(path) + r":(\d+):(\d+): (.*)", l) for l in lines]
                    self.assertIsNone(found[-1], "the verdict comes last")
                    found = [(int(m[1]), int(m[2]), m[3]) for m in found[:-1]]
                    self.assertEqual(len(found), len(expected), lines)
                    for (line, column, message), want in zip(found, expected):
                        self.assertEqual((line, column), want[:2], message)
                        self.assertTrue(message.startswith(want[2]), message)


# Another pin map, in the rig file's BCM numbers, and the 40-pin header's
# pin of each of those GPIOs (the board's own layout).
PIN_RIG = ("[winch]\ndir_pins_bcm = [20, 21, 22]\nstep_pins_bcm = [23, 24, 25]\n"
           "[tilt]\ncoil_pins_bcm = [5, 6, 12, 13, 19, 26, 2, 3]\n"
           "[run_state]\npin_bcm = 4\n")
HEADER_PIN = {2: 3, 3: 5, 4: 7, 5: 29, 6: 31, 12: 32, 13: 33, 16: 36, 17: 11, 19: 35, 20: 38,
              21: 40, 22: 15, 23: 16, 24: 18, 25: 22, 26: 37, 27: 13}


class PinNumberings(unittest.TestCase):
    """Beside the pin map's wiringPi numbers, every pin in the numberings a
    person reads: the BCM GPIO the rig file gave and its header pin."""

    def test_each_pin_has_its_gpio_and_header_pin(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "cablerig.toml")
            with open(path, "w") as f:
                f.write(PIN_RIG)
            done = info("--rig-file", path)
        self.assertEqual(done.returncode, 0, done.stderr)
        rig = json.loads(done.stdout)
        axes = {a["name"]: a for a in rig["axes"]}
        got = {
            "dir": [axes[m]["dir_gpio"] for m in ("M1", "M2", "M3")],
            "step": [axes[m]["step_gpio"] for m in ("M1", "M2", "M3")],
            "coils": axes["P1"]["coil_gpios"] + axes["P2"]["coil_gpios"],
            "run_state": [rig["run_state_gpio"]],
            "servos": [axes[s]["line"] for s in ("Servo3", "Servo4", "Servo5")],
        }
        self.assertEqual(got, {"dir": [20, 21, 22], "step": [23, 24, 25],
                               "coils": [5, 6, 12, 13, 19, 26, 2, 3], "run_state": [4],
                               "servos": [16, 17, 27]})
        headers = {
            "dir": [axes[m]["dir_header_pin"] for m in ("M1", "M2", "M3")],
            "step": [axes[m]["step_header_pin"] for m in ("M1", "M2", "M3")],
            "coils": axes["P1"]["coil_header_pins"] + axes["P2"]["coil_header_pins"],
            "run_state": [rig["run_state_header_pin"]],
            "servos": [axes[s]["header_pin"] for s in ("Servo3", "Servo4", "Servo5")],
        }
        self.assertEqual(headers, {k: [HEADER_PIN[g] for g in v] for k, v in got.items()})
        # The wiringPi numbers stay for what reads them (the trace's numbering).
        self.assertEqual(axes["M1"]["dir_pin"], 28)  # wiringPi 28 is GPIO 20


class Usage(unittest.TestCase):
    def test_failures_exit_non_zero_with_a_reason(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [
                (["--positions", os.path.join(d, "missing.rig")], 1, b"No such file"),
                (["--positions"], 2, b"Usage"),
                (["--colour"], 2, b"unexpected argument '--colour'"),
                (["--check", os.path.join(d, "missing.rig")], 1, b"No such file"),
                (["--check", EXAMPLE, "--positions", EXAMPLE], 2, b"give one"),
            ]
            for args, status, reason in cases:
                with self.subTest(args=args):
                    done = info(*args)
                    self.assertEqual(done.returncode, status)
                    self.assertIn(reason, done.stderr)
                    self.assertEqual(done.stdout, b"")


class Bounds(unittest.TestCase):
    """What a user names is read only when it is a regular file, and the
    reading stays bounded however large the file is."""

    def test_what_is_not_a_regular_file_is_refused_at_once(self):
        with tempfile.TemporaryDirectory() as d:
            fifo = os.path.join(d, "fifo.rig")
            os.mkfifo(fifo)
            zero = os.path.join(d, "zero.rig")
            os.symlink("/dev/zero", zero)
            linked = os.path.join(d, "linked.rig")
            os.symlink(EXAMPLE, linked)
            cases = [(fifo, 1, b"a FIFO, not a regular file"),
                     (zero, 1, b"a character device, not a regular file"),
                     (d, 1, b"a directory, not a regular file"),
                     # A link to a regular file is the user's own: followed.
                     (linked, 0, b"")]
            for option in ("--check", "--positions"):
                for path, status, reason in cases:
                    with self.subTest(option=option, path=os.path.basename(path)):
                        # Never read, so it answers at once: a FIFO without a
                        # writer or /dev/zero would keep it reading for ever.
                        done = subprocess.run([*EMULATOR, INFO, option, path],
                                              capture_output=True, timeout=20)
                        self.assertEqual(done.returncode, status, done.stderr)
                        self.assertIn(reason, done.stderr)
                        if status != 0:
                            self.assertEqual(done.stdout, b"")

    def test_findings_beyond_the_first_are_counted_not_printed(self):
        # Every comma an empty field: a finding per byte.
        commas = 1 << 20
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "commas.rig")
            with open(path, "wb") as f:
                f.write(b"," * commas)
            done = info("--check", path)
            self.assertEqual(done.returncode, 3)
            self.assertLess(len(done.stdout), 1 << 16, "a bounded report")
            lines = done.stdout.decode().splitlines()
            places = [l for l in lines if re.match(re.escape(path) + r":\d+:\d+: ", l)]
            more = re.fullmatch(r"cablerig-info: " + re.escape(path) +
                                r": (\d+) more findings are not shown", lines[-2])
            total = re.fullmatch(re.escape(path) + r": (\d+) findings: .*", lines[-1])
            self.assertIsNotNone(more, lines[-2:])
            self.assertIsNotNone(total, lines[-1])
            self.assertGreater(len(places), 0)
            self.assertEqual(len(places) + int(more[1]), int(total[1]))
            self.assertGreaterEqual(int(total[1]), commas)

    def test_a_large_positions_file_is_read_in_bounded_memory(self):
        # The peak memory of cablerig-info alone, as its parent sees it
        # (getrusage of the waited child), not a timing: for a file and one
        # four times as long. What grows with the file is what it holds;
        # what does not (the program, a sanitizer's shadow) is the same in
        # both runs.
        def peak_kib(records):
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "large.rig")
                with open(path, "wb") as f:
                    f.write(b"1, 2, 3, 90, 90, 90, 0;\n" * records)
                probe = ("import resource, subprocess, sys\n"
                         "done = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE)\n"
                         "out = done.stdout\n"
                         "print(done.returncode, out.count(b'\"fields\"'), "
                         "resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
                # AddressSanitizer keeps freed memory aside (its quarantine,
                # up to 256 MB) in a sanitizer build: none here, so the peak
                # is what the program holds.
                env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
                           ":quarantine_size_mb=0")
                done = subprocess.run([sys.executable, "-c", probe, *EMULATOR, INFO,
                                       "--positions", path], capture_output=True,
                                      timeout=GENEROUS_S, env=env)
                status, printed, peak = (int(w) for w in done.stdout.split())
                self.assertEqual(status, 0, done.stderr)
                self.assertEqual(printed, records)
                return peak

        small, large = peak_kib(30000), peak_kib(120000)
        # Each record is printed as it is read: the longer file costs a few
        # MB at most. Holding them all took about 140 times the file (the
        # longer one is 2.9 MB: some 300 MB more).
        self.assertLess(large - small, 16 * 1024, (small, large))


if __name__ == "__main__":
    if "CABLERIG_INFO" not in os.environ or "CABLERIG_SIM" not in os.environ:
        sys.exit("set CABLERIG_INFO and CABLERIG_SIM")
    own_tmpdir.use("info-test")
    unittest.main(verbosity=2)
