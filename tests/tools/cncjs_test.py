#!/usr/bin/python3
"""CNCjs, a real G-code sender from npm, driven headlessly by
cncjs_harness.py against the fake grbl on a pty (fake_grbl.py): a file of
the circle and the star streams to its end with every line answered, the
connect sequence is the one recorded in fixtures/cncjs_connect.connect,
and a run that goes wrong says so instead of passing or hanging. The
connect scripts of the other senders replay against the same fake.

tools/ensure-npm-tools.sh installs CNCjs the first time (a cache of this
user's); the first run takes its install's time.
"""
import math
import os
import re
import subprocess
import sys
import tempfile
import threading
import unittest

import cncjs_harness
import fake_grbl
import gcode_shapes
import own_tmpdir
import sender_script

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
# Safety net only: the file streams in seconds.
GENEROUS_S = 120


def device_lines(record):
    """The lines the fake ran, but for the ones CNCjs polls with ($G)."""
    return [line for _, line, _ in record["lines"] if not line.startswith("$")]


def as_sent(text):
    """The program's lines as CNCjs writes them: comments gone, blanks
    kept, a line left empty not sent."""
    lines = [re.sub(r"\([^)]*\)|;.*", "", line).strip() for line in text.splitlines()]
    return [line for line in lines if line]


def connect_bytes(record):
    """What CNCjs wrote from opening the port to its file's first line, as
    the commands written: each `?` alone, each line with its `\\n`."""
    data = "".join(chunk for _, chunk in record["chunks"])
    data = data[:data.index("G21")]
    return re.findall(r"\?|[^?\n]*\n", data)


class Stream(unittest.TestCase):
    """One run of the circle and the star, checked from both ends: what
    CNCjs counted and what the device received."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="cablerig-cncjs-stream-")
        cls.program = gcode_shapes.program()
        cls.gcode = os.path.join(cls.dir, "shapes.gcode")
        with open(cls.gcode, "w") as f:
            f.write(cls.program.text)
        link = os.path.join(cls.dir, "ttyCablerig")
        fake = fake_grbl.FakeGrbl(link).start()
        try:
            with cncjs_harness.Cncjs() as cncjs:
                cls.result = cncjs.stream(link, cls.gcode, timeout_s=GENEROUS_S)
        finally:
            fake.stop()
        cls.record = fake.record()
        print(f"\nCNCjs: {cls.result.summary()}; ready {cls.result.ready_s:.2f} s after "
              f"connecting, the file in {cls.result.run_s:.2f} s; the device held at most "
              f"{cls.record['max_unanswered_bytes']} bytes unanswered; connect: "
              f"{connect_bytes(cls.record)}", file=sys.stderr)

    def test_every_line_reaches_the_device_in_order_and_is_answered(self):
        r = self.result
        r.check()
        self.assertGreaterEqual(self.program.segments, 500)
        # The file's non-empty lines and CNCjs's closing dwell.
        self.assertEqual(r.total, len([l for l in self.program.text.splitlines() if l.strip()]) + 1)
        self.assertEqual(device_lines(self.record), as_sent(self.program.text) + ["G4 P0.5"])
        self.assertEqual({answer for _, _, answer in self.record["lines"]}, {"ok"})
        self.assertEqual(tuple(self.record["position"]), self.program.end)
        self.assertEqual(r.settings, len(fake_grbl.SETTINGS))
        self.assertEqual([s for _, s in r.workflow], ["idle", "running", "idle"])
        # Opened once, closed once: the driver let go of the port at the end.
        self.assertEqual([what for _, what in self.record["opens"]], ["open", "close"])

    def test_it_streams_ahead_within_the_receive_buffer(self):
        # Character counting: several lines unanswered at once (a sender
        # waiting for each ok would hold one, 25 bytes), never more than
        # grbl's buffer holds.
        self.assertEqual(self.record["overflows"], [])
        self.assertGreater(self.record["max_unanswered_bytes"], 64)
        self.assertLessEqual(self.record["max_unanswered_bytes"], fake_grbl.RX_BUFFER_BYTES)

    def test_the_connect_sequence_is_the_recorded_one(self):
        # The fixture's sends, in order, are what CNCjs wrote first after
        # the banner; then it repeats its polls (? and $G) until the file.
        steps = sender_script.load(os.path.join(FIXTURES, "cncjs_connect.connect"))
        scripted = [sender_script.unescape(arg).decode() for _, verb, arg in steps if verb == "send"]
        written = connect_bytes(self.record)
        self.assertEqual(written[:len(scripted)], scripted, written)
        self.assertLessEqual(set(written), set(scripted), written)
        # Nothing before the banner: CNCjs waits for it.
        opened_s = self.record["opens"][0][0]
        first_byte_s = self.record["chunks"][0][0]
        self.assertGreaterEqual(first_byte_s - opened_s, fake_grbl.BOOT_S)


class OnTheController(unittest.TestCase):
    """The same kind of file, a circle and a star of 551 segments, from
    CNCjs through cablerig-gcode to the real controller on the simulator
    (cablerig-sim --queue, at the real pace once started: the sender's
    streaming against the machine's motion is what is tried). Smaller
    shapes than the fake's, so the run takes seconds at the winches' pace."""

    @classmethod
    def setUpClass(cls):
        import queue_controller
        cls.qc = queue_controller
        cls.program = gcode_shapes.program(
            feed_mm_min=3000.0,
            circle_points=gcode_shapes.circle(radius_mm=12.0, z_mm=-100.0),
            star_points=gcode_shapes.star(outer_mm=12.0, inner_mm=5.0, z_mm=-100.0))
        cls.ctl = queue_controller.Controller("real-after-start-up")
        cls.gcode = os.path.join(cls.ctl.dir, "shapes.gcode")
        with open(cls.gcode, "w") as f:
            f.write(cls.program.text)
        port = subprocess.Popen([*queue_controller.EMULATOR, os.environ["CABLERIG_GCODE"], "-C",
                                 cls.ctl.dir], stderr=subprocess.PIPE, text=True)
        first = port.stderr.readline()
        assert "grbl 1.1h on" in first, first
        cls.said = []
        threading.Thread(target=lambda: cls.said.extend(port.stderr), daemon=True).start()
        try:
            with cncjs_harness.Cncjs() as cncjs:
                cls.result = cncjs.stream(os.path.join(cls.ctl.dir, "ttyCablerig"), cls.gcode,
                                          timeout_s=GENEROUS_S)
        finally:
            port.terminate()
            port.wait(30)
        cls.cables = cls.ctl.cables()
        cls.times = cls.ctl.step_times()
        cls.ctl.stop()
        print(f"\nCNCjs on the controller: {cls.result.summary()}; the file in "
              f"{cls.result.run_s:.2f} s", file=sys.stderr)

    def test_every_line_is_answered_and_the_end_is_exact(self):
        self.result.check()
        self.assertGreaterEqual(self.program.segments, 500)
        self.assertEqual(self.result.errors, [])
        want = [self.qc.stepped_length(a, self.program.end) for a in self.qc.RIG["anchors_steps"]]
        self.assertEqual(self.cables, want)

    def test_no_stop_where_the_junction_allows_speed(self):
        # A stop shows in the trace as a pause of every winch: from rest a
        # winch's first steps come tens of ms apart. Only the star's sharp
        # corners (its tips and inner corners: 70 and 142 degrees), the
        # corner from the circle into the star, the G0 before and CNCjs's
        # closing dwell may stop; the 1.2 degree turns of the circle and
        # the star's edges never.
        sharp = sum(1 for t in self.program.turns_deg() if t > 30)
        pauses = [b - a for a, b in zip(self.times, self.times[1:]) if b - a > 15000]
        self.assertLessEqual(len(pauses), sharp + 4, pauses)
        self.assertGreater(len(self.times), 1000)


class Faults(unittest.TestCase):
    """Runs that go wrong end with what went wrong, in time: an error line
    mid-file (CNCjs pauses and the stream stops there), an alarm, no
    device at the path, a device that never answers."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="cablerig-cncjs-faults-")
        cls.program = gcode_shapes.program()
        cls.gcode = os.path.join(cls.dir, "shapes.gcode")
        with open(cls.gcode, "w") as f:
            f.write(cls.program.text)
        cls.cncjs = cncjs_harness.Cncjs()
        cls.cncjs.start()

    @classmethod
    def tearDownClass(cls):
        cls.cncjs.stop()

    def test_a_failed_run_says_what_failed(self):
        bad = as_sent(self.program.text)[100]
        cases = [
            # (what, the fake's settings or None for no device, timeout s,
            #  what the failure says, what the run read)
            ("an error line", dict(error_lines={bad: 20}), GENEROUS_S,
             "the sender paused", lambda r: self.assertTrue(
                 r.errors and r.errors[0].startswith("error:20") and r.errors[0].endswith(bad),
                 r.errors)),
            ("an alarm", dict(alarm_lines={bad: 2}), GENEROUS_S,
             "the sender paused", lambda r: self.assertTrue(
                 r.alarms and r.alarms[0].startswith("ALARM:2"), r.alarms)),
            ("no device", None, GENEROUS_S, "could not open", lambda r: self.assertFalse(r.opened)),
            ("a device that never answers", dict(silent=True), 5, "timed out",
             lambda r: self.assertIsNone(r.ready_s)),
        ]
        for what, fake_settings, timeout_s, says, check in cases:
            with self.subTest(what):
                link = os.path.join(self.dir, "ttyCablerig")
                fake = silent = None
                if fake_settings is None:
                    link = os.path.join(self.dir, "nothing-here")
                elif fake_settings.get("silent"):
                    silent = os.openpty()  # nobody reads the master
                    os.symlink(os.ttyname(silent[1]), link)
                else:
                    fake = fake_grbl.FakeGrbl(link, **fake_settings).start()
                try:
                    r = self.cncjs.stream(link, self.gcode, timeout_s=timeout_s)
                finally:
                    if fake:
                        fake.stop()
                    if silent:
                        os.unlink(link)
                        for fd in silent:
                            os.close(fd)
                self.assertFalse(r.every_line_answered, r.summary())
                self.assertIn(says, r.failure or "", r.summary())
                with self.assertRaises(AssertionError):
                    r.check()
                check(r)
                if fake and "error_lines" in fake_settings:
                    # CNCjs stopped feeding at the error: what ran after it
                    # is what was already in the receive buffer.
                    after = device_lines(fake.record())
                    after = after[after.index(bad) + 1:]
                    self.assertLessEqual(sum(len(l) + 1 for l in after), 120, after)


class ConnectScripts(unittest.TestCase):
    """Each sender's connect script replays against the fake grbl: the
    scripts are well formed and ask nothing of a grbl 1.1 that it would
    not answer (the protocol test replays them against cablerig-gcode)."""

    def test_each_script_replays(self):
        for name in sorted(os.listdir(FIXTURES)):
            if not name.endswith(".connect"):
                continue
            with self.subTest(name):
                link = os.path.join(tempfile.mkdtemp(prefix="cablerig-connect-"), "ttyCablerig")
                fake = fake_grbl.FakeGrbl(link).start()
                try:
                    transcript = sender_script.replay(
                        sender_script.load(os.path.join(FIXTURES, name)), link)
                finally:
                    fake.stop()
                self.assertTrue(any(d == ">" for d, _ in transcript))

    def test_a_wrong_answer_fails_the_replay(self):
        # The replay judges: a device whose $I has no [VER: line fails UGS's.
        link = os.path.join(tempfile.mkdtemp(prefix="cablerig-connect-"), "ttyCablerig")
        fake = fake_grbl.FakeGrbl(link, error_lines={"$I": 3}).start()
        try:
            with self.assertRaisesRegex(sender_script.ReplayError, r"error:3.*VER"):
                sender_script.replay(
                    sender_script.load(os.path.join(FIXTURES, "ugs_connect.connect")), link)
        finally:
            fake.stop()


if __name__ == "__main__":
    own_tmpdir.use("cncjs")
    unittest.main(verbosity=2)
