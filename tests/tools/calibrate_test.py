#!/usr/bin/python3
"""The anchor calibration as a user runs it: marks recorded with
cablerig-send --mark from a running simulator's counts, and
cablerig-calibrate fitting them and writing the rig file.

The simulator cannot know a rig's truth: it counts exactly what its rig
file commands. So the fit of synthetic rigs writes the marks file the way
the controller's counts would come out on a true rig that only the test
knows (anchors tens of mm off the rig file's, a homing off the mat's origin,
winches of their own), and checks what the program writes against that
truth. The recording itself runs on the simulator, and one set recorded
there is fitted back to the rig it ran.

CABLERIG_SEND, CABLERIG_SIM, CABLERIG_INFO and CABLERIG_CALIBRATE name the
programs (CTest sets them).
"""
import glob
import json
import math
import os
import pty
import random
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import own_tmpdir
from send_test import GENEROUS_S, Simulator, read_status, wait_for

SEND = os.path.abspath(os.environ.get("CABLERIG_SEND", ""))
INFO = os.path.abspath(os.environ.get("CABLERIG_INFO", ""))
CALIBRATE = os.path.abspath(os.environ.get("CABLERIG_CALIBRATE", ""))
EMULATOR = shlex.split(os.environ.get("CABLERIG_EMULATOR", ""))

MARKS_FILE = "CablerigMarks.txt"
RIG_FILE = "cablerig.toml"
DEFAULT_STEPS_PER_MM = 82.30432098765432
DEFAULT_ANCHORS_MM = [[-447.5, 258.36425007759476, 340.92841656946536],
                      [0.0, -516.7284828480499, 340.92841656946536],
                      [447.5, 258.36425007759476, 340.92841656946536]]
LARGE_ANCHORS_MM = [[-1400.0, 900.0, 1800.0], [200.0, -1500.0, 1750.0],
                    [1300.0, 700.0, 1850.0]]
LARGE_STEPS_PER_MM = 200 * 16 / (math.pi * 40.0)


def run(program, *args, cwd=None, stdin=subprocess.DEVNULL):
    return subprocess.run([*EMULATOR, program, *args], capture_output=True, text=True,
                          timeout=GENEROUS_S, cwd=cwd, stdin=stdin)


def send(directory, *args):
    return run(SEND, "-C", directory, *args)


def calibrate(directory, *args):
    return run(CALIBRATE, "-C", directory, *args)


def rig_facts(rig_file):
    """cablerig-info's rig: anchors (mm), home lengths (steps), steps per mm,
    and the settings' hash the controller publishes (FNV-1a of --rig)."""
    done = run(INFO, "--rig-file", rig_file)
    assert done.returncode == 0, done.stderr
    info = json.loads(done.stdout)
    text = subprocess.run([*EMULATOR, INFO, "--rig-file", rig_file, "--rig"], capture_output=True,
                          timeout=GENEROUS_S).stdout
    h = 0xcbf29ce484222325
    for byte in text:
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    s = info["steps_per_mm"]
    return dict(anchors_mm=[[c / s for c in a] for a in info["anchors_steps"]],
                home_lengths=info["home_lengths_steps"], steps_per_mm=s, hash=f"{h:016x}")


def rig_text(anchors_mm, winch):
    """A rig builder's file: commented, the anchors one a line."""
    lines = ["# our rig: anchors measured by tape from the home mark", "[geometry]",
             "anchors_mm = [  # tape, 2026-12-30"]
    lines += [f"    [{a[0]!r}, {a[1]!r}, {a[2]!r}],  # anchor {k}"
              for k, a in enumerate(anchors_mm, 1)]
    lines += ["]", "", "[winch]  # the drums", *winch, ""]
    return "\n".join(lines)


def grid(half, heights):
    return [(x, y, z) for z in heights for x in (-half, 0, half) for y in (-half, 0, half)]


class TrueRig:
    """A rig as it is, which only the test knows: anchors in its home frame
    (mm), where its homing put the effector on the mat, each winch's steps
    per mm."""

    def __init__(self, anchors_mm, home_mm=(0.0, 0.0, 0.0), steps_per_mm=None):
        self.anchors_mm = anchors_mm
        self.home_mm = home_mm
        self.steps_per_mm = steps_per_mm

    def marks_text(self, facts, marks, noise_mm=0.3, seed=1, numbers=None, off=None,
                   homing="d810a788-a9e0-4d7f-bd82-de7f8ce41b20/4242/7219044"):
        """The marks file the controller of the rig file (facts) would leave:
        its home lengths plus the whole steps the true rig needs from its
        homing to where the effector stands, set by eye on each mark.
        off: {point: (dx, dy, dz)}, a mark set that far wrong."""
        rng = random.Random(seed)
        steps = self.steps_per_mm or [facts["steps_per_mm"]] * 3
        anchors = [[a[c] + self.home_mm[c] for c in range(3)] for a in self.anchors_mm]
        lines = ["cablerig-marks 1"]
        for k, mark in enumerate(marks):
            point = numbers[k] if numbers else k + 1
            wrong = (off or {}).get(point, (0.0, 0.0, 0.0))
            at = [mark[c] + rng.gauss(0.0, noise_mm) + wrong[c] for c in range(3)]
            lengths = [facts["home_lengths"][i] + round(
                steps[i] * (math.dist(anchors[i], at) - math.dist(anchors[i], self.home_mm)))
                for i in range(3)]
            lines.append(f"{point} {mark[0]!r} {mark[1]!r} {mark[2]!r} "
                         f"{lengths[0]} {lengths[1]} {lengths[2]} {facts['hash']} {homing}")
        return "\n".join(lines) + "\n"


def shifted(anchors_mm, offsets):
    return [[a[c] + o[c] for c in range(3)] for a, o in zip(anchors_mm, offsets)]


DEFAULT_WINCH = [f"steps_per_mm = {DEFAULT_STEPS_PER_MM!r}  # 200 x 16 / (pi x 12.4 mm)"]
LARGE_WINCH = ["drum_diameter_mm = 40.0", "motor_steps_per_turn = 200", "microsteps = 16",
               "cable_length_max_mm = 3500.0"]
# The tape's error: tens of mm each way.
OFF = [(25.0, -18.0, 12.0), (-10.0, 30.0, -20.0), (-22.0, -15.0, 28.0)]


class Case:
    """A directory with a rig file and the marks a true rig gives."""

    def __init__(self, name, file_anchors, winch, truth, marks, options=(), **marks_options):
        self.name = name
        self.tmp = tempfile.TemporaryDirectory(prefix="cablerig-calibrate-test-")
        self.dir = self.tmp.name
        self.truth = truth
        self.options = list(options)
        self.rig_path = os.path.join(self.dir, RIG_FILE)
        self.rig_bytes = rig_text(file_anchors, winch).encode()
        with open(self.rig_path, "wb") as f:
            f.write(self.rig_bytes)
        self.facts = rig_facts(self.rig_path)
        with open(os.path.join(self.dir, MARKS_FILE), "w") as f:
            f.write(truth.marks_text(self.facts, marks, **marks_options))

    def fit(self, *extra):
        done = calibrate(self.dir, *self.options, "--json", *extra)
        report = json.loads(done.stdout) if done.stdout.strip() else None
        return done, report

    def olds(self):
        return glob.glob(os.path.join(self.dir, RIG_FILE + ".*.old"))

    def assert_untouched(self, test):
        with open(self.rig_path, "rb") as f:
            test.assertEqual(f.read(), self.rig_bytes, f"{self.name}: the rig file was changed")
        test.assertEqual(self.olds(), [], f"{self.name}: an old file was made")

    def close(self):
        self.tmp.cleanup()


class Fit(unittest.TestCase):
    """Synthetic rigs: the anchors written lie within the uncertainty the fit
    reports of the true ones, the old file is kept byte for byte, and the
    user's comments stay."""

    CASES = [
        dict(name="the default rig measured tens of mm off",
             file_anchors=DEFAULT_ANCHORS_MM, winch=DEFAULT_WINCH,
             truth=TrueRig(shifted(DEFAULT_ANCHORS_MM, OFF)),
             marks=grid(150.0, (0.0, 200.0))),
        dict(name="a large asymmetric rig homed by eye beside the mat's origin, its home fitted",
             file_anchors=LARGE_ANCHORS_MM, winch=LARGE_WINCH,
             truth=TrueRig(shifted(LARGE_ANCHORS_MM, [(40, 25, -30), (-35, 20, 45), (15, -40, 30)]),
                           home_mm=(2.5, -1.8, 0.7)),
             marks=grid(400.0, (0.0, 400.0, 800.0)), options=["--fit-home"], noise_mm=0.4),
        dict(name="drums 0.4 % larger than stated on every winch, steps per mm fitted",
             file_anchors=DEFAULT_ANCHORS_MM, winch=DEFAULT_WINCH,
             truth=TrueRig(shifted(DEFAULT_ANCHORS_MM, OFF),
                           steps_per_mm=[DEFAULT_STEPS_PER_MM / 1.004] * 3),
             marks=grid(150.0, (0.0, 100.0, 200.0)), options=["--fit-steps"], noise_mm=0.2),
    ]

    def test_the_anchors_written_are_the_true_ones_within_the_reported_uncertainty(self):
        for row in self.CASES:
            case = Case(**row)
            try:
                done, report = case.fit("--write", "--yes")
                self.assertEqual(done.returncode, 0, f"{case.name}: {done.stderr}")
                self.assertEqual(report["verdict"], "accepted", case.name)
                # The old file kept beside, byte for byte; the new one the
                # user's with the anchors changed.
                self.assertEqual(case.olds(), [report["written"]["old"]], case.name)
                with open(report["written"]["old"], "rb") as f:
                    self.assertEqual(f.read(), case.rig_bytes, case.name)
                with open(case.rig_path) as f:
                    written = f.read()
                for comment in ("# our rig: anchors measured by tape", "# tape, 2026-12-30",
                                "# anchor 2", "[winch]  # the drums"):
                    self.assertIn(comment, written, case.name)
                self.assertIn("restart the controller", done.stderr, case.name)
                facts = rig_facts(case.rig_path)
                for k, (got, true, fitted) in enumerate(
                        zip(facts["anchors_mm"], case.truth.anchors_mm, report["anchors"]), 1):
                    for c in range(3):
                        sigma = fitted["sigma_mm"][c]
                        self.assertLess(abs(got[c] - true[c]), 4 * sigma + 0.01,
                                        f"{case.name}: anchor {k} {'XYZ'[c]}: written {got[c]}, "
                                        f"true {true[c]}, 1 sigma {sigma}")

                    # Nearer the truth than the tape was, by far.
                    self.assertLess(math.dist(got, true),
                                    0.25 * math.dist(case.facts["anchors_mm"][k - 1], true),
                                    f"{case.name}: anchor {k}")
                if case.truth.home_mm != (0.0, 0.0, 0.0):
                    for c in range(3):
                        self.assertLess(abs(report["home_mm"][c] - case.truth.home_mm[c]),
                                        4 * report["home_sigma_mm"][c], case.name)
                if case.truth.steps_per_mm:
                    true_s = case.truth.steps_per_mm[0]
                    per_winch = report["steps_per_mm_per_winch"]
                    self.assertTrue(per_winch["agree"], case.name)
                    sigma = min(per_winch["sigma"]) / math.sqrt(3)
                    self.assertLess(abs(facts["steps_per_mm"] - true_s), 4 * sigma + 1e-5,
                                    case.name)
                    self.assertGreater(abs(DEFAULT_STEPS_PER_MM - true_s), 4 * sigma, case.name)
            finally:
                case.close()

    def test_the_report_in_words_names_each_mark_and_anchor(self):
        case = Case(**self.CASES[0])
        try:
            done = calibrate(case.dir)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("verdict: accepted: 18 points", done.stdout)
            self.assertRegex(done.stdout, r"\n +18 +150 +150 +200 +\d+\.\d\d\n")
            self.assertRegex(done.stdout, r"\n +2 +0\.00 +-516\.73 +340\.93 +-10\.\d\d +-48[67]\.")
            self.assertIn("steps per mm: the rig file's 82.30432 (not fitted)", done.stdout)
            # Without --write nothing is written.
            case.assert_untouched(self)
        finally:
            case.close()


class Refusals(unittest.TestCase):
    """Marks that cannot fix the anchors, or a fit that cannot be written:
    the reason, the exit status, and nothing written."""

    def test_each_is_refused_with_its_reason_and_writes_nothing(self):
        line = [(x, 0.0, 0.0) for x in (-150.0, -100.0, -50.0, 0.0, 50.0, 100.0, 150.0)]
        numbers = [10 * k for k in range(1, 19)]
        cases = [
            ("marks on one line", dict(marks=line), 3, "points_on_a_line", "one line"),
            ("too few marks", dict(marks=grid(150.0, (0.0, 200.0))[:5]), 3, "too_few_points",
             "add 1"),
            ("the mat alone with the home fitted",
             dict(marks=grid(150.0, (0.0,)), options=["--fit-home"]), 3, "points_in_a_plane",
             "add a point near"),
            ("a mark set 6 mm wrong, the marks numbered by tens",
             dict(marks=grid(150.0, (0.0, 200.0)), numbers=numbers, off={120: (6.0, 0.0, 0.0)}),
             4, "point_off", "measure point 120 again"),
            ("winch 2 winds 1 % more per step, steps per mm fitted",
             dict(marks=grid(150.0, (0.0, 100.0, 200.0)), noise_mm=0.2, options=["--fit-steps"],
                  steps=[DEFAULT_STEPS_PER_MM, DEFAULT_STEPS_PER_MM / 1.01, DEFAULT_STEPS_PER_MM]),
             6, "accepted", "they disagree (winch 2"),
        ]
        for name, row, status, verdict, says in cases:
            steps = row.pop("steps", None)
            options = row.pop("options", [])
            case = Case(name, DEFAULT_ANCHORS_MM, DEFAULT_WINCH,
                        TrueRig(shifted(DEFAULT_ANCHORS_MM, OFF), steps_per_mm=steps),
                        options=options, **row)
            try:
                done, report = case.fit("--write", "--yes")
                self.assertEqual(done.returncode, status, f"{name}: {done.stderr}")
                self.assertEqual(report["verdict"], verdict, name)
                self.assertIsNone(report["written"], name)
                words = report["words"] + done.stderr
                if verdict == "accepted":
                    text = calibrate(case.dir, *options).stdout
                    words += text
                self.assertIn(says, words, name)
                if verdict == "point_off":
                    self.assertEqual(report["point_to_measure"], 120)
                self.assertIn("nothing was written", done.stderr, name)
                case.assert_untouched(self)
            finally:
                case.close()

    def test_marks_of_another_rig_are_not_fitted(self):
        case = Case("marks of the rig before an edit", DEFAULT_ANCHORS_MM, DEFAULT_WINCH,
                    TrueRig(shifted(DEFAULT_ANCHORS_MM, OFF)), grid(150.0, (0.0, 200.0)))
        try:
            # The rig file edited since the marks were counted.
            with open(case.rig_path, "a") as f:
                f.write("cable_length_max_mm = 1200.0\n")
            with open(case.rig_path, "rb") as f:
                case.rig_bytes = f.read()
            done = calibrate(case.dir, "--write", "--yes")
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertIn("was counted under another rig", done.stderr)
            case.assert_untouched(self)
        finally:
            case.close()

    def test_it_writes_only_on_a_yes_at_the_terminal(self):
        case = Case("the default rig", DEFAULT_ANCHORS_MM, DEFAULT_WINCH,
                    TrueRig(shifted(DEFAULT_ANCHORS_MM, OFF)), grid(150.0, (0.0, 200.0)))
        try:
            # No terminal to ask on, no --yes: not written.
            done = calibrate(case.dir, "--write")
            self.assertEqual(done.returncode, 6, done.stderr)
            self.assertIn("no terminal to ask on", done.stderr)
            case.assert_untouched(self)
            for answer, status in ((b"n\n", 6), (b"\n", 6), (b"y\n", 0)):
                self.assertEqual(self.at_terminal(case.dir, answer), status, answer)
                if status:
                    case.assert_untouched(self)
            self.assertEqual(len(case.olds()), 1)
        finally:
            case.close()

    @staticmethod
    def at_terminal(directory, answer):
        """Runs cablerig-calibrate --write with its standard input a
        terminal, answers its question, returns its exit status."""
        main, other = pty.openpty()
        proc = subprocess.Popen([*EMULATOR, CALIBRATE, "-C", directory, "--write"], stdin=other,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.close(other)
        try:
            said = b""
            while b"[y/N]" not in said:
                chunk = proc.stderr.read1(4096)
                if not chunk:
                    break
                said += chunk
            os.write(main, answer)
            proc.stderr.read()
            return proc.wait(GENEROUS_S)
        finally:
            os.close(main)
            proc.stderr.close()
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def point_of(directory, point):
    with open(os.path.join(directory, MARKS_FILE)) as f:
        lines = [l.split() for l in f if l[0].isdigit()]
    return [l for l in lines if l[0] == str(point)]


class Marks(unittest.TestCase):
    """--mark through a running simulator: the counts recorded are the
    controller's at rest, of its homing and rig; the same point again
    replaces its record; a new homing begins a new set."""

    def test_a_mark_is_the_controllers_counts_at_rest(self):
        sim = Simulator()
        try:
            self.assertEqual(send(sim.dir, "X,-12346", "Y,4115").returncode, 0)
            status = sim.status()
            self.assertEqual(status["homing"]["number"], 1)
            done = send(sim.dir, "--mark", "3", "-150", "50", "0")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("point 3 recorded: X=-150, Y=50, Z=0 mm on the mat", done.stdout)
            self.assertIn("puts the effector at X=-150.0, Y=50.0, Z=0.0 mm", done.stdout)
            [line] = point_of(sim.dir, 3)
            self.assertEqual(line[1:4], ["-150", "50", "0"])
            self.assertEqual([int(v) for v in line[4:7]], status["cables"])
            self.assertEqual(line[7], status["rig"]["hash"])
            self.assertEqual(line[8], status["homing"]["id"])
            # Again for point 3: replaced; another point added; one removed.
            self.assertEqual(send(sim.dir, "Z,1000").returncode, 0)
            done = send(sim.dir, "--mark", "3", "-150", "50", "12.15")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("point 3 replaced", done.stdout)
            self.assertIn("it was X=-150, Y=50, Z=0 mm", done.stdout)
            [line] = point_of(sim.dir, 3)
            self.assertEqual(line[3], "12.15")
            self.assertEqual([int(v) for v in line[4:7]], sim.status()["cables"])
            self.assertEqual(send(sim.dir, "--mark", "1", "0", "0", "0").returncode, 0)
            listed = send(sim.dir, "--marks")
            self.assertIn("2 mark(s) of homing", listed.stdout)
            self.assertIn("the controller's homing now", listed.stdout)
            done = send(sim.dir, "--unmark", "3")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(point_of(sim.dir, 3), [])
            done = send(sim.dir, "--unmark", "3")
            self.assertEqual(done.returncode, 3)
            self.assertIn("no point 3", done.stderr)
        finally:
            sim.stop()

    def test_a_new_homing_begins_a_new_set(self):
        sim = Simulator()
        try:
            for point in (1, 2):
                self.assertEqual(send(sim.dir, "--mark", str(point), "0", "0", "0").returncode, 0)
            before = sim.status()["homing"]
            with open(os.path.join(sim.dir, MARKS_FILE)) as f:
                first_set = f.read()
            # A winch jog homes again: the counts start anew.
            self.assertEqual(send(sim.dir, "M2,-100").returncode, 0)
            after = sim.status()["homing"]
            self.assertEqual(after["number"], 2)
            self.assertNotEqual(after["id"], before["id"])
            self.assertIn("the controller has homed since", send(sim.dir, "--marks").stdout)
            done = send(sim.dir, "--mark", "1", "0", "0", "0")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("2 mark(s) of an earlier homing moved to CablerigMarks.old.txt",
                          done.stdout)
            with open(os.path.join(sim.dir, "CablerigMarks.old.txt")) as f:
                self.assertEqual(f.read(), first_set)
            self.assertEqual([l[8] for l in point_of(sim.dir, 1)], [after["id"]])
            self.assertEqual(point_of(sim.dir, 2), [])
        finally:
            sim.stop()

    def test_a_restart_is_a_new_homing(self):
        directory = tempfile.mkdtemp(prefix="cablerig-calibrate-test-")
        sim = Simulator(directory=directory)
        try:
            first = sim.status()["homing"]["id"]
            sim.stop()
            sim = Simulator(directory=directory)
            self.assertEqual(sim.status()["homing"]["number"], 1)
            self.assertNotEqual(sim.status()["homing"]["id"], first)
        finally:
            sim.stop()
            subprocess.run(["rm", "-rf", directory])


class MarkRefusals(unittest.TestCase):
    """A mark needs counts of a homing at home, at rest, of the rig on disk."""

    def test_no_controller_no_mark(self):
        with tempfile.TemporaryDirectory(prefix="cablerig-calibrate-test-") as d:
            done = send(d, "--mark", "1", "0", "0", "0")
            self.assertEqual(done.returncode, 10, done.stderr)
            self.assertFalse(os.path.exists(os.path.join(d, MARKS_FILE)))

    def test_an_unconfirmed_position_then_one_homed(self):
        directory = tempfile.mkdtemp(prefix="cablerig-calibrate-test-")
        sim = Simulator(directory=directory)
        try:
            self.assertEqual(send(directory, "X,1000").returncode, 0)
            # Killed away from home: the next start only assumes it at home.
            sim.proc.send_signal(signal.SIGKILL)
            sim.proc.wait(GENEROUS_S)
            sim.stop()
            # Its last status says idle: the next start is waited for by its own.
            os.unlink(os.path.join(directory, "CablerigStatus.json"))
            sim = Simulator(directory=directory)
            done = send(directory, "--mark", "1", "0", "0", "0")
            self.assertEqual(done.returncode, 3, done.stderr)
            self.assertIn("position is unconfirmed", done.stderr)
            self.assertIn("home it first", done.stderr)
            self.assertFalse(os.path.exists(os.path.join(directory, MARKS_FILE)))
            self.assertEqual(send(directory, "--at-home").returncode, 0)
            self.assertEqual(send(directory, "--mark", "1", "0", "0", "0").returncode, 0)
        finally:
            sim.stop()
            subprocess.run(["rm", "-rf", directory])

    def test_a_rig_file_changed_since_the_start(self):
        sim = Simulator()
        try:
            with open(os.path.join(sim.dir, RIG_FILE), "w") as f:
                f.write("[winch]\ncable_length_max_mm = 1200.0\n")
            done = send(sim.dir, "--mark", "1", "0", "0", "0")
            self.assertEqual(done.returncode, 3, done.stderr)
            self.assertIn("the rig file changed since the controller started", done.stderr)
            self.assertFalse(os.path.exists(os.path.join(sim.dir, MARKS_FILE)))
        finally:
            sim.stop()

    def test_while_a_move_runs(self):
        sim = Simulator(real_pace=True)
        mover = None
        try:
            mover = subprocess.Popen([*EMULATOR, SEND, "-C", sim.dir, "Z,-20000"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: sim.status().get("state") == "moving", "the move")
            done = send(sim.dir, "--mark", "1", "0", "0", "-243")
            self.assertEqual(done.returncode, 3, done.stderr)
            self.assertIn("is moving (the move to", done.stderr)
            self.assertIn("mark once it is idle", done.stderr)
            self.assertFalse(os.path.exists(os.path.join(sim.dir, MARKS_FILE)))
        finally:
            send(sim.dir, "--abort")
            if mover:
                mover.wait(GENEROUS_S)
            sim.stop()

    def test_usage_errors(self):
        for args, says in ((["--mark", "0", "1", "2", "3"], "the point '0'"),
                           (["--mark", "1", "a", "0", "0"], "X 'a' is not a number"),
                           (["--mark", "1", "0", "0"], "needs K X Y Z"),
                           (["--mark", "1", "0", "0", "0", "X,1"], "takes no command"),
                           (["--unmark", "x"], "the point 'x'")):
            done = send(".", *args)
            self.assertEqual(done.returncode, 2, args)
            self.assertIn(says, done.stderr, args)


class RecordedOnTheSimulator(unittest.TestCase):
    """The whole way: the effector moved to 18 marks by X, Y, Z moves, each
    recorded with --mark from the controller's own counts, and the fit of
    them gives back the rig the simulator ran (its truth), residuals the
    grain of whole steps."""

    def test_the_fit_of_recorded_marks_gives_back_the_rig_that_ran(self):
        sim = Simulator()
        try:
            at = [0, 0, 0]
            for k, mark in enumerate(grid(150.0, (0.0, 200.0)), 1):
                target = [round(c * DEFAULT_STEPS_PER_MM) for c in mark]
                moves = [f"{axis},{t - a}" for axis, t, a in zip("XYZ", target, at) if t != a]
                if moves:
                    done = send(sim.dir, *moves)
                    self.assertEqual(done.returncode, 0, done.stderr)
                at = target
                mm = [f"{c / DEFAULT_STEPS_PER_MM:.6f}" for c in target]
                done = send(sim.dir, "--mark", str(k), *mm)
                self.assertEqual(done.returncode, 0, done.stderr)
            done = calibrate(sim.dir, "--json")
            self.assertEqual(done.returncode, 0, done.stderr)
            report = json.loads(done.stdout)
            self.assertEqual(report["verdict"], "accepted")
            self.assertEqual(report["points"], 18)
            self.assertLess(max(m["residual_mm"] for m in report["marks"]), 0.1)
            for k, (fitted, true) in enumerate(zip(report["anchors"], DEFAULT_ANCHORS_MM), 1):
                for c in range(3):
                    self.assertLess(abs(fitted["fitted_mm"][c] - true[c]),
                                    max(4 * fitted["sigma_mm"][c], 0.05), f"anchor {k}")
        finally:
            sim.stop()


if __name__ == "__main__":
    own_tmpdir.use("calibrate")
    unittest.main()
