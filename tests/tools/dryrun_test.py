#!/usr/bin/python3
"""cablerig-dryrun on a known sequence: the points it rebuilds from the
simulator's pin trace are the commanded ones, and the pictures are made; on
targets outside the workspace, with and without --strict; and its failures.

A whole dry run costs seconds (the replay, the rebuilding, five pictures):
each class that needs one runs it once, on a positions file of its own, and
checks all it says from that run. CTest runs the classes as parallel
entries. The failures end before the replay and cost moments.

CABLERIG_DRYRUN and CABLERIG_SIM name the script and the simulator (CTest
sets them).
"""
import csv
import json
import math
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

import own_tmpdir

HERE = os.path.dirname(os.path.abspath(__file__))
DRYRUN = os.path.abspath(os.environ.get("CABLERIG_DRYRUN", ""))
SIM = os.path.abspath(os.environ.get("CABLERIG_SIM", ""))
INFO = os.path.abspath(os.environ.get("CABLERIG_INFO", ""))
# Words that start a built program in a cross build ("qemu-arm -L ..").
EMULATOR = shlex.split(os.environ.get("CABLERIG_EMULATOR", ""))
KNOWN = os.path.join(HERE, "known.rig")
STEPS_PER_MM = 82.30432098765432
TILT_REFERENCE_MM = 373.0
TILT_STEPS_PER_DEG = 5.55555556
# Safety net only: the simulator runs on its virtual clock.
GENEROUS_S = 300

# The records of known.rig: x, y, z (steps), s3, s4, s5, sleep.
KNOWN_RECORDS = [
    (8230, 0, 0, 90, 90, 90, 0),
    (0, -12346, 4115, 45, 135, 60, 1),
    (-16461, 8230, -8230, 200, -20, 180, 0),
    (-16461, 8230, -8230, 180, 0, 180, 2),
    (0, 0, 0, 90, 90, 90, 0),
]


def dryrun(*args):
    return subprocess.run([DRYRUN, "--sim", SIM, *args], capture_output=True, text=True,
                          timeout=GENEROUS_S)


def write_rig(directory, targets):
    """A positions file of one record per target (x, y, z steps), servos at
    90 degrees, no dwell."""
    path = os.path.join(directory, "reach.rig")
    with open(path, "w") as f:
        for x, y, z in targets:
            f.write(f"{x}, {y}, {z}, 90, 90, 90, 0;\n")
    return path


class SecondExampleRig(unittest.TestCase):
    """docs/large-rig: the dry run takes the rig file beside the positions
    file, so the records are steps of that rig (25.46 per mm, its asymmetric
    triangle), and the machine it draws reaches them."""

    def test_it_draws_the_rig_of_the_file_beside_the_positions(self):
        here = os.path.dirname(os.path.abspath(__file__))
        positions = os.path.join(here, "..", "..", "docs", "large-rig", "coordinates.rig")
        # The records as that rig's builder wrote them (mm).
        targets_mm = [(0, 0, 0), (-500, 300, -400), (-500, 300, -900), (-500, 300, -400),
                      (600, -400, -300), (600, -400, -700), (600, -400, -300), (100, 550, -600),
                      (0, 0, 0)]
        with tempfile.TemporaryDirectory(prefix="cablerig-dryrun-test-") as d:
            out = os.path.join(d, "out")
            result = dryrun("--strict", "--out", out, positions)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("every record's target lies inside the workspace", result.stdout)
            with open(os.path.join(out, "records.csv"), newline="") as f:
                rows = list(csv.DictReader(f))
            self.assertTrue(os.path.exists(os.path.join(out, "top.png")))
        self.assertEqual(len(rows), len(targets_mm))
        for row, target in zip(rows, targets_mm):
            with self.subTest(record=row["record"]):
                reached = [float(row[f"reached_{c}_mm"]) for c in "xyz"]
                # Whole steps of 1/25.46 mm apart from the round millimetres.
                self.assertLess(math.dist(reached, target), 0.2)


    # Rigs whose pins the dry run must read otherwise than the default's.
    OTHER_PINS = {
        "other pins, active-low run state": (
            '[run_state]\nactive_level = "low"\npin_bcm = 5\n'
            "[winch]\ndir_pins_bcm = [2, 3, 4]\nstep_pins_bcm = [20, 21, 24]\n", None),
        "winch 2 and tilt P2 inverted": (
            "[winch]\ninvert = [false, true, false]\n[tilt]\ninvert = [false, true]\n",
            "inverted (the rig file's invert): M2, P2;"),
    }

    def test_it_follows_rigs_of_other_pins_levels_and_directions(self):
        for name, (toml, said) in self.OTHER_PINS.items():
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="cablerig-dryrun-test-") as d:
                with open(os.path.join(d, "cablerig.toml"), "w") as f:
                    f.write(toml)
                shutil.copyfile(KNOWN, os.path.join(d, "known.rig"))
                out = os.path.join(d, "out")
                result = dryrun("--out", out, os.path.join(d, "known.rig"))
                self.assertEqual(result.returncode, 0, result.stderr)
                if said:
                    self.assertIn(said, result.stdout)
                with open(os.path.join(out, "records.csv"), newline="") as f:
                    rows = list(csv.DictReader(f))
                self.assertEqual(len(rows), len(KNOWN_RECORDS))
                h = TILT_REFERENCE_MM * STEPS_PER_MM
                for row, rec in zip(rows, KNOWN_RECORDS):
                    reached = [float(row[f"reached_{c}_mm"]) for c in "xyz"]
                    self.assertLess(math.dist(reached, [v / STEPS_PER_MM for v in rec[:3]]), 1.0)
                    # P2 follows X: its sign is the platform's, not the coils'.
                    expected = math.degrees(math.atan2(rec[0], h - rec[2])) * TILT_STEPS_PER_DEG
                    self.assertLessEqual(abs(int(row["reached_p2_steps"]) - expected), 1.0)


class KnownSequence(unittest.TestCase):
    """known.rig with --strict: every target lies inside, but it clamps two
    servo angles and ends with an incomplete record, so it exits 4 with
    everything written and those places listed."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="cablerig-dryrun-test-")
        cls.out = os.path.join(cls.tmp.name, "out")
        cls.result = dryrun("--strict", "--out", cls.out, KNOWN)
        with open(os.path.join(cls.out, "records.csv"), newline="") as f:
            cls.rows = list(csv.DictReader(f))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_it_succeeds_and_reads_the_records_the_controller_runs(self):
        self.assertEqual(self.result.returncode, 4, self.result.stderr)
        self.assertIn("every record's target lies inside the workspace", self.result.stdout)
        self.assertIn("(cablerig-info --check): 3 place(s), as line:column:\n"
                      "  5:32: S3 200 is clamped to 180 degrees\n"
                      "  5:41: S4 -20 is clamped to 0 degrees\n"
                      "  10:7: the file ends inside the record begun here", self.result.stdout)
        self.assertEqual([int(r["record"]) for r in self.rows], [1, 2, 3, 4, 5])
        for row, rec in zip(self.rows, KNOWN_RECORDS):
            self.assertEqual(float(row["x_mm"]), round(rec[0] / STEPS_PER_MM, 4))

    def test_reached_points_are_the_commanded_ones_within_a_millimetre(self):
        for row, rec in zip(self.rows, KNOWN_RECORDS):
            with self.subTest(record=row["record"]):
                reached = [float(row[f"reached_{c}_mm"]) for c in "xyz"]
                commanded = [v / STEPS_PER_MM for v in rec[:3]]
                self.assertLess(math.dist(reached, commanded), 1.0)

    def test_servo_and_tilt_positions_follow_the_commands(self):
        for row, rec in zip(self.rows, KNOWN_RECORDS):
            with self.subTest(record=row["record"]):
                # Servo angles as commanded, limited to 0..180 degrees.
                servos = [int(row[f"reached_s{k}_deg"]) for k in (3, 4, 5)]
                self.assertEqual(servos, [min(max(s, 0), 180) for s in rec[3:6]])
                # The tilt platform aims at the effector from the reference
                # height: P1 follows Y, P2 follows X.
                h = TILT_REFERENCE_MM * STEPS_PER_MM - rec[2]
                for column, coord in (("reached_p1_steps", rec[1]), ("reached_p2_steps", rec[0])):
                    expected = math.degrees(math.atan2(coord, h)) * TILT_STEPS_PER_DEG
                    self.assertLessEqual(abs(int(row[column]) - expected), 1.0)

    def test_times_include_the_dwells(self):
        dwell = [float(r["dwell_s"]) for r in self.rows]
        self.assertEqual(dwell, [rec[6] for rec in KNOWN_RECORDS])
        # The repeated point needs no move (a few microseconds of the move
        # clock's last readings may fall to it); the others take seconds.
        moves = [float(r["move_s"]) for r in self.rows]
        self.assertLess(moves[3], 0.001)
        self.assertTrue(all(m > 1 for i, m in enumerate(moves) if i != 3))
        starts = [float(r["start_s"]) for r in self.rows]
        for k in range(1, len(starts)):
            self.assertAlmostEqual(starts[k], starts[k - 1] + moves[k - 1] + dwell[k - 1], 5)
        with open(os.path.join(self.out, "summary.txt")) as f:
            summary = f.read()
        total = starts[-1] + moves[-1] + dwell[-1]
        self.assertIn(f"total duration: {total:.3f} s", summary)
        self.assertIn("records: 5 (and 3 field(s) of an incomplete last record, not run)",
                      summary)
        self.assertIn("farthest cable length:", summary)

    def test_pictures_are_written(self):
        for stem in ("dryrun", "top", "side", "axes", "servos"):
            with self.subTest(picture=stem):
                with open(os.path.join(self.out, stem + ".png"), "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                with open(os.path.join(self.out, stem + ".svg")) as f:
                    svg = f.read()
                self.assertIn("<svg", svg)
                self.assertIn("</svg>", svg)


class StraightLinesAndRamps(unittest.TestCase):
    """docs/example.rig with a rig file that turns ramps and straight lines
    on: each record's move stays within the tolerance of its straight line,
    where the plain move (the cables in proportion) strays by millimetres;
    the speeds picture shows each axis's speed."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="cablerig-dryrun-test-")
        d = cls.dir.name
        here = os.path.dirname(os.path.abspath(__file__))
        shutil.copyfile(os.path.join(here, "..", "..", "docs", "example.rig"),
                        os.path.join(d, "coordinates.rig"))
        with open(os.path.join(d, "cablerig.toml"), "w") as f:
            f.write("[timing]\nramp = true\nstraight_lines = true\n")
        cls.out = os.path.join(d, "out")
        cls.result = dryrun("--out", cls.out, os.path.join(d, "coordinates.rig"))
        with open(os.path.join(cls.out, "records.csv"), newline="") as f:
            cls.rows = list(csv.DictReader(f))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_every_move_stays_within_the_tolerance_of_its_line(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(len(self.rows), 7)
        for row in self.rows:
            with self.subTest(record=row["record"]):
                self.assertLessEqual(float(row["line_off_mm"]), 0.1)
        # Record 4, across the workspace at one height: the plain move's dip.
        self.assertGreater(float(self.rows[3]["plain_line_off_mm"]), 10.0)
        self.assertIn("largest distance from the straight line of a move:", self.result.stdout)
        with open(os.path.join(self.out, "speeds.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class Workspace(unittest.TestCase):
    """A target above the anchors, one outside the anchor triangle and one
    inside, without --strict: the summary, the CSV and the pictures tell them
    apart, and it exits 0."""

    ABOVE = (0, 0, round(300 * STEPS_PER_MM))     # the anchor plane's margin ends 290.9 mm up
    OUTSIDE = (round(270 * STEPS_PER_MM), 0, 0)   # the triangle's margin crosses X at 248 mm
    INSIDE = (round(50 * STEPS_PER_MM), 0, 0)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="cablerig-dryrun-workspace-")
        cls.out = os.path.join(cls.tmp.name, "out")
        cls.plain = dryrun("--out", cls.out,
                           write_rig(cls.tmp.name, (cls.ABOVE, cls.OUTSIDE, cls.INSIDE)))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_summary_marks_the_records_outside_and_says_why(self):
        self.assertEqual(self.plain.returncode, 0, self.plain.stderr)
        lines = self.plain.stdout.splitlines()
        rows = [l for l in lines if l[:4].strip() in ("1", "2", "3")]
        self.assertEqual(["OUTSIDE the workspace" in r for r in rows], [True, True, False])
        self.assertIn("outside the workspace: 2 of 3 record(s):", lines)
        self.assertIn("every field reads as typed", lines)
        self.assertIn("  record 1: target (0.0, 0.0, 300.0) mm is less than 50 mm below the "
                      "anchor plane", self.plain.stdout)
        self.assertIn("  record 2: target (270.0, 0.0, 0.0) mm is less than 50 mm inside the "
                      "anchor triangle", self.plain.stdout)
        self.assertIn("cable 1 would go slack", self.plain.stdout)
        self.assertNotIn("record 3:", self.plain.stdout)
        with open(os.path.join(self.out, "records.csv"), newline="") as f:
            self.assertEqual([r["workspace"] for r in csv.DictReader(f)],
                             ["outside", "outside", "inside"])
        # The pictures draw the anchor triangle, the plane and the outline.
        with open(os.path.join(self.out, "top.svg")) as f:
            top = f.read()
        self.assertIn("anchor triangle", top)
        self.assertIn("outside the workspace", top)
        with open(os.path.join(self.out, "side.svg")) as f:
            self.assertIn("anchor plane", f.read())


class Strict(unittest.TestCase):
    """--strict on one target above the workspace: exit status 3, with the
    summary, the CSV and the pictures written all the same (the pendant shows
    them)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="cablerig-dryrun-strict-")
        cls.out = os.path.join(cls.tmp.name, "out")
        cls.strict = dryrun("--strict", "--out", cls.out,
                            write_rig(cls.tmp.name, [Workspace.ABOVE]))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_strict_exits_3_for_a_record_outside_and_writes_everything(self):
        self.assertEqual(self.strict.returncode, 3, self.strict.stderr)
        self.assertIn("outside the workspace: 1 of 1 record(s):", self.strict.stdout)
        with open(os.path.join(self.out, "summary.txt")) as f:
            self.assertIn("  record 1: target (0.0, 0.0, 300.0) mm is less than 50 mm below "
                          "the anchor plane", f.read())
        with open(os.path.join(self.out, "records.csv"), newline="") as f:
            self.assertEqual([r["workspace"] for r in csv.DictReader(f)], ["outside"])
        with open(os.path.join(self.out, "dryrun.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class Compare(unittest.TestCase):
    """--compare OLD_RIG after a calibration moved the anchors: the summary
    gives both rigs' anchors, and for each record where the new rig takes
    the effector (its target) and where the old rig's cable lengths put it:
    a point whose distance from each new anchor is the new home length plus
    the steps the old rig paid out from its homing."""

    OLD = [[-447.5, 258.36425007759476, 340.92841656946536],
           [0.0, -516.7284828480499, 340.92841656946536],
           [447.5, 258.36425007759476, 340.92841656946536]]
    NEW = [[-422.31, 240.2, 352.64], [-10.36, -486.45, 320.64], [427.09, 244.32, 369.84]]

    @staticmethod
    def rig_file(path, anchors):
        with open(path, "w") as f:
            f.write("[geometry]\nanchors_mm = [" + ", ".join(map(str, anchors)) + "]\n")

    def info(self, rig_file):
        done = subprocess.run([os.environ["CABLERIG_INFO"], "--rig-file", rig_file, "--positions",
                               KNOWN], capture_output=True, text=True, timeout=GENEROUS_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_it_shows_both_rigs_and_where_each_record_moves(self):
        with tempfile.TemporaryDirectory(prefix="cablerig-dryrun-test-") as d:
            old, new = os.path.join(d, "old.toml"), os.path.join(d, "new.toml")
            self.rig_file(old, self.OLD)
            self.rig_file(new, self.NEW)
            out = os.path.join(d, "out")
            result = dryrun("--out", out, "--rig-file", new, "--compare", old, KNOWN)
            self.assertEqual(result.returncode, 0, result.stderr)
            for picture in ("compare.png", "compare.svg"):
                self.assertTrue(os.path.getsize(os.path.join(out, picture)) > 0, picture)
            text = result.stdout.split(f"compared with {old} (old) as the rig now (new):\n")[1]
            rows = [line.split() for line in text.splitlines() if line[:1] == " "]
            anchors = [list(map(float, r)) for r in rows if len(r) == 8 and "." in r[1]][:3]
            for k, row in enumerate(anchors):
                self.assertEqual(row[1:4], [round(c, 2) for c in self.OLD[k]])
                self.assertEqual(row[4:7], [round(c, 2) for c in self.NEW[k]])
                self.assertAlmostEqual(row[7], math.dist(self.OLD[k], self.NEW[k]), delta=0.01)
            records = [list(map(float, r)) for r in rows if len(r) == 8][3:]
            self.assertEqual([int(r[0]) for r in records], [1, 2, 3, 4, 5])
            old_info, new_info = self.info(old), self.info(new)
            s = STEPS_PER_MM
            for r, rec, old_rec in zip(records, KNOWN_RECORDS, old_info["positions"]["records"]):
                target, was, moved = r[1:4], r[4:7], r[7]
                with self.subTest(record=int(r[0])):
                    self.assertLess(math.dist(target, [c / s for c in rec[:3]]), 0.05)
                    for i in range(3):
                        paid_mm = (old_rec["targets"][i] - old_info["home_lengths_steps"][i]) / s
                        self.assertAlmostEqual(
                            math.dist(was, self.NEW[i]),
                            new_info["home_lengths_steps"][i] / s + paid_mm, delta=0.05)
                    self.assertAlmostEqual(moved, math.dist(target, was), delta=0.02)
            # Home is home under any rig; the others move by millimetres.
            self.assertLess(records[4][7], 0.05)
            self.assertGreater(min(r[7] for r in records[:4]), 2.0)


class Tensions(unittest.TestCase):
    """With a mass in the rig file beside the positions file
    (fixtures/tension.toml): a record inside, one where a cable goes slack
    near a side, one where the cables overload near the anchor plane, and
    two good records whose move between them, the cables stepped in
    proportion, slackens a cable on the way. --strict exits 3, the summary
    says why for each, the CSV marks the targets and the path, and the
    tension picture is drawn. The same records on the default rig (no mass)
    are all inside."""

    TARGETS_MM = [(0, 0, 0), (0, 205, -150), (0, 0, 250), (-290, 200, 220), (290, 200, 220)]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="cablerig-dryrun-tension-")
        shutil.copyfile(os.path.join(HERE, "fixtures", "tension.toml"),
                        os.path.join(cls.tmp.name, "cablerig.toml"))
        cls.out = os.path.join(cls.tmp.name, "out")
        cls.positions = write_rig(cls.tmp.name, [tuple(round(c * STEPS_PER_MM) for c in p)
                                                 for p in cls.TARGETS_MM])
        cls.result = dryrun("--strict", "--out", cls.out, cls.positions)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_targets_and_paths_past_a_cables_limits_are_marked(self):
        self.assertEqual(self.result.returncode, 3, self.result.stderr)
        out = self.result.stdout
        rows = [l for l in out.splitlines() if l[:4].strip() in ("1", "2", "3", "4", "5")]
        self.assertEqual([("OUTSIDE the workspace" in r, "its PATH leaves" in r) for r in rows],
                         [(False, False), (True, False), (True, False), (False, False),
                          (False, True)])
        self.assertIn("outside the workspace: 3 of 5 record(s):", out)
        self.assertIn("  record 2: target (0.0, 205.0, -150.0) mm is cable 2 would carry 1.2 N, "
                      "less than the least tension of 2.0 N: it would go slack (without the "
                      "payload)\n", out)
        self.assertIn("  record 3: target (0.0, 0.0, 250.0) mm is cable 2 would carry 28.3 N, "
                      "more than the most tension of 25.0 N (with the payload)\n", out)
        self.assertIn("  record 5: its move from record 4 leaves the workspace 18% of the way, "
                      "at (-187.6, 227.6, 188.7 mm), at worst 50% of the way", out)
        self.assertIn("tensions with 1 kg and a payload of 0.5 kg (14.7 N): each cable between "
                      "2 N (without the payload) and 25 N", out)
        with open(os.path.join(self.out, "records.csv"), newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual([(r["workspace"], r["path"]) for r in rows],
                         [("inside", "inside"), ("outside", "inside"), ("outside", "inside"),
                          ("inside", "inside"), ("inside", "outside")])
        # At home each cable carries a third of 14.7 N times 619.4 / 340.9.
        self.assertEqual([round(float(rows[0][f"tension{c}_n"]), 2) for c in (1, 2, 3)],
                         [8.90, 8.90, 8.90])
        with open(os.path.join(self.out, "tension.svg")) as f:
            picture = f.read()
        for words in ("Least cable tension at Z = -150 mm", "a cable would go slack",
                      "Cable tensions along the run"):
            self.assertIn(words, picture)
        with open(os.path.join(self.out, "top.svg")) as f:
            self.assertIn("a path leaves the workspace", f.read())

    def test_without_a_mass_the_same_records_lie_inside(self):
        with tempfile.TemporaryDirectory() as default_rig:
            done = subprocess.run([*EMULATOR, INFO, "--positions", self.positions],
                                  cwd=default_rig, check=True, capture_output=True)
        records = json.loads(done.stdout)["positions"]["records"]
        self.assertEqual([(r["workspace"]["limit"], r["path"]["limit"], r["tensions_n"])
                          for r in records], [("inside", "inside", None)] * 5)


class Stretch(unittest.TestCase):
    """A rig that compensates the stretch of its cables (2 kg on EA 3 kN,
    millimetres of stretch), in straight lines: the dry run rebuilds each
    point from the cable counts through the stretch, so the reached points
    are the commanded ones and every move keeps to its line, and it lists
    how much shorter each cable is commanded than its distance (nothing at
    home)."""

    # The third near the anchor plane, where a step of cable moves the
    # effector by several.
    TARGETS_MM = [(100.0, 50.0, -100.0), (-150.0, 80.0, 100.0), (40.0, -30.0, 190.0),
                  (0.0, 0.0, 0.0)]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="cablerig-dryrun-stretch-")
        with open(os.path.join(cls.tmp.name, "cablerig.toml"), "w") as f:
            f.write("[timing]\nstraight_lines = true\n[load]\neffector_mass_kg = 2\n"
                    "[cables]\nstiffness_n = 3000\ndrum_to_anchor_mm = [400, 400, 400]\n"
                    "stretch = true\n")
        cls.out = os.path.join(cls.tmp.name, "out")
        cls.positions = write_rig(cls.tmp.name, [tuple(round(c * STEPS_PER_MM) for c in p)
                                                 for p in cls.TARGETS_MM])
        cls.result = dryrun("--out", cls.out, cls.positions)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_points_are_rebuilt_through_the_stretch_and_the_compensation_listed(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        with open(os.path.join(self.out, "records.csv"), newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), 4)
        for row in rows:
            with self.subTest(record=row["record"]):
                for axis in "xyz":
                    self.assertAlmostEqual(float(row[f"reached_{axis}_mm"]),
                                           float(row[f"{axis}_mm"]), delta=0.03)
                self.assertLessEqual(float(row["line_off_mm"]), 0.1)
        # Up to a millimetre off its distance at record 2; at home by
        # nothing.
        shortened = [[float(row[f"compensation{c}_mm"]) for c in (1, 2, 3)] for row in rows]
        self.assertGreater(max(abs(c) for c in shortened[1]), 1.0, shortened)
        self.assertEqual(shortened[3], [0.0, 0.0, 0.0])
        self.assertIn("stretch compensated at a record's target: at most ", self.result.stdout)


class Failures(unittest.TestCase):
    def test_failures_exit_1_with_a_reason(self):
        with tempfile.TemporaryDirectory() as d:
            empty = os.path.join(d, "empty.rig")
            with open(empty, "w") as f:
                f.write("# nothing here\n1, 2, 3,\n")
            cases = [
                ([empty], "holds no complete record"),
                ([os.path.join(d, "missing.rig")], "No such file"),
                (["--sim", os.path.join(d, "no-sim"), KNOWN], "simulator not found"),
                (["--compare", os.path.join(d, "old.toml"), KNOWN], "old.toml"),
            ]
            for args, reason in cases:
                with self.subTest(args=args):
                    r = dryrun("--out", os.path.join(d, "out"), *args)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(reason, r.stderr)
                    self.assertFalse(os.path.exists(os.path.join(d, "out")))


if __name__ == "__main__":
    if "CABLERIG_DRYRUN" not in os.environ or "CABLERIG_SIM" not in os.environ:
        sys.exit("set CABLERIG_DRYRUN and CABLERIG_SIM")
    own_tmpdir.use("dryrun-test")
    unittest.main(verbosity=2)
