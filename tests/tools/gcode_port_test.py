#!/usr/bin/python3
"""cablerig-gcode as G-code senders see it: grbl 1.1 on its pseudo-terminal
(through pyserial, as a sender opens a serial port) and on TCP, in front of
a fake of the controller's motion queue (fake_queue_server, which runs what
it takes through the real look-ahead planner on a clock of its own). The
fake's log of every request it read shows what the port handed on.

CABLERIG_GCODE and CABLERIG_FAKE_QUEUE name the two programs (CTest sets
them).
"""
import math
import os
import re
import shlex
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import serial

import own_tmpdir

GCODE = os.path.abspath(os.environ.get("CABLERIG_GCODE", ""))
FAKE = os.path.abspath(os.environ.get("CABLERIG_FAKE_QUEUE", ""))
EMULATOR = shlex.split(os.environ.get("CABLERIG_EMULATOR", ""))
# Waits for what should come at once; generous for a loaded machine.
SOON_S = 10.0
RX_BUFFER = 128

# The senders' own readings of grbl's lines.
# CNCjs (src/server/controllers/Grbl/GrblLineParserResult*.js): the
# startup line it waits for, a status report and its fields, a setting, the
# parser state.
CNCJS_STARTUP = re.compile(r"^([a-zA-Z0-9]+)\s+((?:\d+\.){1,2}\d+[a-zA-Z0-9\-\.]*)([^\[]*\[[^\]]+\].*)?")
CNCJS_STATUS = re.compile(r"^<(.+)>$")
CNCJS_STATUS_FIELD = re.compile(r"[a-zA-Z]+(:[0-9\.\-]+(,[0-9\.\-]+){0,5})?")
CNCJS_SETTING = re.compile(r"^(\$[^=]+)=([^ ]*)\s*(.*)")
CNCJS_PARSER_STATE = re.compile(r"^\[(?:GC:)?((?:[GMTFS]\d+(?:\.\d*)?\s+)+(?:[GMTFS]\d+(?:\.\d*)?))\]$")
# Universal G-code Sender (GrblVersion.java): the [VER:] line of $I.
UGS_VERSION = re.compile(r"^\[[a-zA-Z0-9:\s]*[vV]?(?P<version>(?P<major>\d+)\.(?P<minor>\d+)(?P<char>[a-zA-Z])?).*?]$")


class Fixture:
    """A fake queue (unless fake is None) and cablerig-gcode in front of it,
    in a directory of their own."""

    def __init__(self, fake=(), tcp=False, files=(), controller=None):
        # controller: a queue_controller.Controller to stand in front of
        # instead of the fake (its directory is the port's).
        self.controller = controller
        self.dir = controller.dir if controller else tempfile.mkdtemp(prefix="gcode-")
        for name, text in files:
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        self.log = os.path.join(self.dir, "queue.log")
        self.fake = None
        if fake is not None:
            self.start_fake(fake)
        args = [*EMULATOR, GCODE, "-C", self.dir] + (["--tcp", "0"] if tcp else [])
        self.port = subprocess.Popen(args, stderr=subprocess.PIPE, text=True)
        self.said = []
        first = self.port.stderr.readline()
        assert "grbl 1.1h on" in first, first
        self.tcp_port = None
        if tcp:
            m = re.search(r"TCP 127\.0\.0\.1:(\d+)", self.port.stderr.readline())
            self.tcp_port = int(m.group(1))
        threading.Thread(target=self._drain, daemon=True).start()
        self.tty = os.path.join(self.dir, "ttyCablerig")

    def start_fake(self, args):
        if self.fake is not None:
            self.fake.stdout.close()
        self.fake = subprocess.Popen([*EMULATOR, FAKE, self.dir, "--log", self.log, *args],
                                     stdout=subprocess.PIPE, text=True)
        assert self.fake.stdout.readline().strip() == "listening"

    def _drain(self):
        for line in self.port.stderr:
            self.said.append(line)

    def requests(self, verb=None):
        """The requests the fake read, as word lists, in order."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            out = [l[2:].split() for l in f if l.startswith("< ")]
        return [r for r in out if verb is None or (len(r) > 1 and r[1] == verb)]

    def close(self):
        for proc in (self.port, self.fake):
            if proc is not None and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=SOON_S)
        if self.fake is not None:
            self.fake.stdout.close()
        # The port removes its link when it goes.
        assert not os.path.lexists(self.tty)


class Sender:
    """A sender's end of the port: bytes out, lines in."""

    def __init__(self, stream):
        self.stream = stream
        self.buffer = b""

    @staticmethod
    def serial_port(path):
        return Sender(serial.Serial(path, 115200, timeout=0.05))

    @staticmethod
    def tcp(port):
        s = socket.create_connection(("127.0.0.1", port), timeout=SOON_S)
        s.settimeout(0.05)
        return Sender(s)

    def write(self, data):
        if isinstance(self.stream, socket.socket):
            self.stream.sendall(data)
        else:
            self.stream.write(data)

    def _read(self):
        try:
            if isinstance(self.stream, socket.socket):
                return self.stream.recv(4096)
            # As much as is there, at least a byte (or nothing by the timeout).
            return self.stream.read(max(1, self.stream.in_waiting))
        except socket.timeout:
            return b""

    def line(self, timeout=SOON_S):
        """The next line (without its \\r\\n), or None by the timeout."""
        end = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            if time.monotonic() > end:
                return None
            self.buffer += self._read()
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r").decode()

    def until(self, predicate, timeout=SOON_S):
        """Lines up to and with the first that predicate takes."""
        lines = []
        end = time.monotonic() + timeout
        while True:
            line = self.line(max(0.0, end - time.monotonic()))
            if line is None:
                raise AssertionError("no line for %r after %r" % (predicate, lines))
            lines.append(line)
            if predicate(line):
                return lines

    def command(self, text, timeout=SOON_S):
        """Sends a line; the lines up to its ok or error: (status reports
        and empty lines left out)."""
        self.write(text.encode() + b"\n")
        lines = self.until(lambda l: l == "ok" or l.startswith("error:"), timeout)
        return [l for l in lines if l and not l.startswith("<")]

    def status(self):
        """A status report: (state, (x, y, z), fields)."""
        self.write(b"?")
        line = self.until(lambda l: l.startswith("<"))[-1]
        fields = CNCJS_STATUS.match(line).group(1).split("|")
        mpos = next(f for f in fields if f.startswith("MPos:"))
        return fields[0], tuple(float(v) for v in mpos[5:].split(",")), fields

    def wait_state(self, state, timeout=SOON_S):
        end = time.monotonic() + timeout
        while True:
            got = self.status()
            if got[0] == state:
                return got
            if time.monotonic() > end:
                raise AssertionError("state %s, not %s" % (got[0], state))
            time.sleep(0.02)

    def banner(self):
        return self.until(lambda l: l.startswith("Grbl "))[-1]

    def close(self):
        self.stream.close()


def stream_counting(sender, lines, timeout=120):
    """grbl's character-counting protocol (doc/script/stream.py): as many
    lines in flight as fit the 128-byte receive buffer. The answers, in
    order, with any [MSG:] pushed before each."""
    in_flight = []
    answers = []
    messages = []
    end = time.monotonic() + timeout

    def take():
        line = sender.line(max(0.0, end - time.monotonic()))
        if line is None:
            raise AssertionError("stream stalled after %d answers" % len(answers))
        if line.startswith("[MSG:"):
            messages.append(line)
        elif line == "ok" or line.startswith("error:"):
            answers.append((line, list(messages)))
            messages.clear()
            in_flight.pop(0)

    for text in lines:
        data = text.encode() + b"\n"
        while sum(in_flight) + len(data) > RX_BUFFER:
            take()
        sender.write(data)
        in_flight.append(len(data))
    while in_flight:
        take()
    return answers


def circle_and_star():
    """A 100 mm circle of 400 segments and a star of 5 points whose edges are
    cut into 20 segments each: G-code lines, and the points they go to."""
    lines = ["G21 G90", "G0 X50 Y0 Z-100"]
    points = [(50.0, 0.0, -100.0)]
    for k in range(1, 401):
        a = 2 * math.pi * k / 400
        p = (round(50 * math.cos(a), 4), round(50 * math.sin(a), 4), -100.0)
        lines.append("G1 X%.4f Y%.4f F1200" % p[:2])
        points.append(p)
    star = [(60 * math.cos(math.pi / 2 + 4 * math.pi * i / 5),
             60 * math.sin(math.pi / 2 + 4 * math.pi * i / 5)) for i in range(6)]
    lines.append("G0 X%.4f Y%.4f" % star[0])
    points.append((round(star[0][0], 4), round(star[0][1], 4), -100.0))
    for (x0, y0), (x1, y1) in zip(star, star[1:]):
        for j in range(1, 21):
            p = (round(x0 + (x1 - x0) * j / 20, 4), round(y0 + (y1 - y0) * j / 20, 4), -100.0)
            lines.append("G1 X%.4f Y%.4f F900" % p[:2])
            points.append(p)
    return lines, points


def targets(requests):
    return [tuple(float(v) for v in r[2:5]) for r in requests]


class ConnectSequences(unittest.TestCase):
    """What CNCjs and Universal G-code Sender do on connecting, and what they
    read of it."""

    def setUp(self):
        self.rig = Fixture()
        self.sender = Sender.serial_port(self.rig.tty)

    def tearDown(self):
        self.sender.close()
        self.rig.close()

    def test_cncjs(self):
        # CNCjs waits for the startup line, then asks $$, then polls ? and $G.
        banner = self.sender.banner()
        m = CNCJS_STARTUP.match(banner)
        self.assertTrue(m and m.group(1) == "Grbl" and m.group(2) == "1.1h", banner)
        settings = self.sender.command("$$")
        self.assertEqual(settings[-1], "ok")
        values = {}
        for line in settings[:-1]:
            m = CNCJS_SETTING.match(line)
            self.assertTrue(m, line)
            values[m.group(1)] = m.group(2)
        self.assertEqual(values["$11"], "0.010")
        self.assertEqual(values["$100"], "82.304")
        self.assertEqual(values["$13"], "0")
        self.sender.write(b"?")
        report = self.sender.until(lambda l: l.startswith("<"))[-1]
        fields = CNCJS_STATUS_FIELD.findall(CNCJS_STATUS.match(report).group(1))
        self.assertTrue(report.startswith("<Idle|MPos:0.000,0.000,0.000|FS:0,0"), report)
        self.assertTrue(fields)
        state = self.sender.command("$G")
        self.assertEqual(state[-1], "ok")
        self.assertTrue(CNCJS_PARSER_STATE.match(state[0]), state[0])
        self.assertEqual(state[0], "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]")

    def test_universal_gcode_sender(self):
        # UGS asks ? until it answers, then $I (and its [VER: line), $$, $G.
        self.sender.banner()
        state, position, _ = self.sender.status()
        self.assertEqual(state, "Idle")
        info = self.sender.command("$I")
        self.assertEqual(info[-1], "ok")
        version = next(l for l in info if l.startswith("[VER"))
        m = UGS_VERSION.match(version)
        self.assertTrue(m, version)
        self.assertEqual((m.group("major"), m.group("minor"), m.group("char")), ("1", "1", "h"))
        self.assertTrue(any(l.startswith("[OPT:") for l in info), info)
        self.assertEqual(self.sender.command("$$")[-1], "ok")
        self.assertEqual(self.sender.command("$G")[-1], "ok")


class Streaming(unittest.TestCase):
    """A program streamed with the receive buffer full, as character-counting
    senders stream."""

    def setUp(self):
        self.rig = Fixture(fake=("--speed", "20"))
        self.sender = Sender.serial_port(self.rig.tty)
        self.sender.banner()

    def tearDown(self):
        self.sender.close()
        self.rig.close()

    def test_every_line_answered_in_order_and_handed_on(self):
        lines, points = circle_and_star()
        answers = stream_counting(self.sender, lines)
        self.assertEqual([a for a, _ in answers], ["ok"] * len(lines))
        segments = self.rig.requests("segment")
        self.assertEqual(targets(segments), points)
        # Each segment carries its line of the program (counted from 1).
        self.assertEqual(segments[-1][6], "line=%d" % len(lines))
        state, position, _ = self.sender.wait_state("Idle", 60)
        self.assertEqual(position, points[-1])

    def test_an_error_mid_stream(self):
        lines, points = circle_and_star()
        bad = 200
        lines.insert(bad, "G1 X0 Y0 Z400")  # above the anchor plane's margin
        answers = stream_counting(self.sender, lines)
        errors = [i for i, (a, _) in enumerate(answers) if a != "ok"]
        self.assertEqual(errors, [bad])
        self.assertEqual(answers[bad][0], "error:33")
        self.assertTrue(any("outside the workspace" in m for m in answers[bad][1]), answers[bad])
        # Nothing of it reached the queue; the stream went on from where the
        # line before it ended.
        self.assertEqual(targets(self.rig.requests("segment")), points)


class OnTheController(unittest.TestCase):
    """The protocol table against the real controller on the simulator
    (cablerig-sim --queue, at the real pace once started), the trace's step
    pulses the truth of where the cables went: the connect sequences,
    streaming with the receive buffer full, ? during a move, ! then ~, 0x18
    mid-move, an error line mid-stream."""

    def setUp(self):
        import queue_controller
        self.qc = queue_controller
        self.ctl = queue_controller.Controller("real-after-start-up")
        self.addCleanup(self.ctl.stop)
        self.rig = Fixture(fake=None, controller=self.ctl)
        self.addCleanup(self.rig.close)
        self.sender = Sender.serial_port(self.rig.tty)
        self.addCleanup(self.sender.close)

    def cables_at(self, p):
        return [self.qc.stepped_length(a, p) for a in self.qc.RIG["anchors_steps"]]

    def long_move(self):
        # 30 mm each at the winches' pace (about 25 mm/s): seconds of motion.
        self.assertEqual(self.sender.command("G1 X-15 Y0 Z-100 F1500")[-1], "ok")
        self.sender.wait_state("Idle", 60)
        self.assertEqual(self.sender.command("G1 X15")[-1], "ok")
        self.assertEqual(self.sender.command("G1 Y15")[-1], "ok")

    def test_connect_sequences(self):
        self.assertTrue(CNCJS_STARTUP.match(self.sender.banner()))
        settings = self.sender.command("$$")
        self.assertEqual(settings[-1], "ok")
        self.assertTrue(all(CNCJS_SETTING.match(l) for l in settings[:-1]), settings)
        # UGS: ?\n (the report before the ok), $I, $$, $G.
        self.sender.write(b"?\n")
        lines = self.sender.until(lambda l: l == "ok")
        self.assertTrue(lines[0].startswith("<Idle|"), lines)
        info = self.sender.command("$I")
        self.assertTrue(any(UGS_VERSION.match(l) for l in info), info)
        self.assertEqual(self.sender.command("$$")[-1], "ok")
        state = self.sender.command("$G")
        self.assertTrue(CNCJS_PARSER_STATE.match(state[0]), state)

    def test_streaming_with_the_buffer_full_and_an_error_mid_stream(self):
        self.sender.banner()
        lines = ["G21 G90", "G0 X10 Y0 Z-100"]
        for k in range(1, 121):
            a = 2 * math.pi * k / 120
            lines.append("G1 X%.4f Y%.4f F1500" % (10 * math.cos(a), 10 * math.sin(a)))
            if k == 60:
                lines.append("G1 X500 Y0")  # outside the workspace: refused, nothing moves
        answers = stream_counting(self.sender, lines)
        self.assertEqual(len(answers), len(lines))
        refused = [i for i, (a, _) in enumerate(answers) if a != "ok"]
        self.assertEqual(refused, [62], answers[60:64])
        self.assertEqual(answers[62][0], "error:33")
        self.assertTrue(answers[62][1], "a [MSG:] says why")
        self.sender.wait_state("Idle", 60)
        self.assertEqual(self.ctl.cables(), self.cables_at((10.0, 0.0, -100.0)))

    def test_status_during_a_move_then_hold_and_resume(self):
        self.sender.banner()
        self.long_move()
        seen = []
        for _ in range(4):
            seen.append(self.sender.status())
            time.sleep(0.1)
        self.assertTrue(all(s == "Run" for s, _, _ in seen), seen)
        xs = [p[0] for _, p, _ in seen]
        self.assertEqual(xs, sorted(xs))
        self.assertGreater(xs[-1], xs[0])
        self.sender.write(b"!")
        _, held, _ = self.sender.wait_state("Hold:0")
        time.sleep(0.3)
        self.assertEqual(self.sender.status()[:2], ("Hold:0", held))
        self.sender.write(b"~")
        self.sender.wait_state("Idle", 60)
        self.assertEqual(self.ctl.cables(), self.cables_at((15.0, 15.0, -100.0)))

    def test_soft_reset_mid_move(self):
        self.sender.banner()
        self.long_move()
        time.sleep(0.3)
        self.sender.write(b"\x18")
        self.sender.banner()
        state, stopped, _ = self.sender.wait_state("Idle")
        self.assertGreater(stopped[0], -15.0)
        self.assertLess(stopped[0], 15.0)
        # Queue empty, at rest, where the cables as stepped put the effector.
        cables = self.ctl.cables()
        for got, want in zip(cables, self.cables_at(stopped)):
            self.assertLessEqual(abs(got - want), 1)
        time.sleep(0.3)
        self.assertEqual(self.sender.status()[1], stopped)
        self.assertEqual(self.ctl.cables(), cables)
        # And it goes on from there.
        self.assertEqual(self.sender.command("G90 G1 X0 Y0 F1500")[-1], "ok")
        self.sender.wait_state("Idle", 60)
        self.assertEqual(self.ctl.cables(), self.cables_at((0.0, 0.0, -100.0)))


class RealTime(unittest.TestCase):
    """?, !, ~, 0x18 and 0x85 while the queue runs (the fake five times faster
    than real time)."""

    def setUp(self):
        self.rig = Fixture(fake=("--speed", "5"))
        self.sender = Sender.serial_port(self.rig.tty)
        self.sender.banner()

    def tearDown(self):
        self.sender.close()
        self.rig.close()

    def long_move(self):
        # 100 mm at 10 mm/s, then another: seconds of motion, even five
        # times faster.
        self.assertEqual(self.sender.command("G1 X-50 Y0 Z-100 F600")[-1], "ok")
        self.sender.wait_state("Idle", 60)
        self.assertEqual(self.sender.command("G1 X50 F600")[-1], "ok")
        self.assertEqual(self.sender.command("G1 Y50")[-1], "ok")

    def test_status_during_a_move(self):
        self.long_move()
        seen = []
        for _ in range(5):
            state, position, fields = self.sender.status()
            seen.append((state, position[0]))
            self.assertTrue(any(f.startswith("FS:") for f in fields))
            time.sleep(0.1)
        self.assertTrue(all(s == "Run" for s, _ in seen), seen)
        xs = [x for _, x in seen]
        self.assertEqual(xs, sorted(xs))
        self.assertGreater(xs[-1], xs[0])
        self.assertTrue(any(f.startswith("Ln:") for f in fields), fields)

    def test_hold_then_resume(self):
        self.long_move()
        time.sleep(0.3)
        self.sender.write(b"!")
        state, held, _ = self.sender.wait_state("Hold:0")
        time.sleep(0.3)
        self.assertEqual(self.sender.status()[:2], ("Hold:0", held))
        self.sender.write(b"~")
        self.sender.wait_state("Run")
        state, end, _ = self.sender.wait_state("Idle", 60)
        self.assertEqual(end, (50.0, 50.0, -100.0))

    def test_soft_reset_mid_move(self):
        self.long_move()
        time.sleep(0.3)
        self.sender.write(b"\x18")
        self.sender.banner()
        state, stopped, _ = self.sender.status()
        self.assertEqual(state, "Idle")
        self.assertGreater(stopped[0], -50.0)
        self.assertLess(stopped[0], 50.0)
        # The queue was emptied: every request not run was answered aborted.
        with open(self.rig.log) as f:
            log = f.read()
        self.assertIn(" abort\n", log)
        self.assertRegex(log, r"> \d+ aborted\n")
        time.sleep(0.3)
        self.assertEqual(self.sender.status()[1], stopped)
        # The port goes on from where the queue stopped.
        self.assertEqual(self.sender.command("G91 G1 X1 F600")[-1], "ok")
        last = targets(self.rig.requests("segment"))[-1]
        self.assertAlmostEqual(last[0], stopped[0] + 1, places=2)
        self.assertAlmostEqual(last[1], stopped[1], places=2)

    def test_jog_then_cancel(self):
        self.assertEqual(self.sender.command("$J=G91 X60 F600")[-1], "ok")
        self.sender.wait_state("Jog")
        # G-code waits while a jog runs.
        self.assertEqual(self.sender.command("G0 X0")[-1], "error:9")
        self.sender.write(b"\x85")
        state, stopped, _ = self.sender.wait_state("Idle")
        self.assertGreater(stopped[0], 0.0)
        self.assertLess(stopped[0], 60.0)
        self.assertEqual(self.sender.command("G91 G1 X1 F600")[-1], "ok")
        self.assertAlmostEqual(targets(self.rig.requests("segment"))[-1][0], stopped[0] + 1,
                               places=2)

    def test_dwell_and_program_pause(self):
        # G4 answers once its time is up; M0 once cycle start comes.
        started = time.monotonic()
        self.assertEqual(self.sender.command("G4 P2.5")[-1], "ok")
        self.assertGreaterEqual(time.monotonic() - started, 0.45)
        self.sender.write(b"M0\n")
        self.assertIsNone(self.sender.line(0.3))
        self.assertEqual(self.sender.status()[0], "Hold:0")
        # A feed hold meanwhile changes nothing: one cycle start ends the
        # pause, and the queue runs on.
        self.sender.write(b"!")
        self.sender.write(b"~")
        self.assertEqual(self.sender.until(lambda l: l == "ok")[-1], "ok")
        self.assertEqual(self.sender.command("G1 X1 F600")[-1], "ok")
        self.assertEqual(self.sender.wait_state("Idle")[1], (1.0, 0.0, 0.0))


class SlowController(unittest.TestCase):
    """A controller slow to answer (the fake says each status half a second
    late): the port still never plans from a position it does not know."""

    def setUp(self):
        self.rig = Fixture(fake=("--speed", "5", "--status-late", "500"))
        self.sender = Sender.serial_port(self.rig.tty)
        self.sender.banner()

    def tearDown(self):
        self.sender.close()
        self.rig.close()

    def test_a_relative_move_after_a_cancelled_jog_starts_where_it_stopped(self):
        # Where the cancelled jog stopped comes in a status the port asks for
        # once the jog's end is said; until then it is not idle, so the move
        # cannot start from the jog's target.
        self.assertEqual(self.sender.command("$J=G91 X60 F600")[-1], "ok")
        self.sender.wait_state("Jog")
        self.sender.write(b"\x85")
        _, stopped, _ = self.sender.wait_state("Idle")
        self.assertLess(stopped[0], 60.0)
        self.assertEqual(self.sender.command("G91 G1 X1 F600")[-1], "ok")
        self.assertAlmostEqual(targets(self.rig.requests("segment"))[-1][0], stopped[0] + 1,
                               places=2)


class Alarms(unittest.TestCase):
    """No controller, or one whose position is unconfirmed: the port says so
    and moves nothing until it is put right."""

    def test_unconfirmed_position(self):
        rig = Fixture(fake=("--unconfirmed",))
        try:
            sender = Sender.serial_port(rig.tty)
            lines = sender.until(lambda l: "unconfirmed" in l)
            self.assertTrue(lines[-1].startswith("[MSG:"), lines)
            self.assertEqual(sender.status()[0], "Alarm")
            for line in ("G1 X1 F100", "$X", "$H"):
                answer = sender.command(line)
                self.assertEqual(answer[-1], "error:9", line)
                self.assertTrue(answer[0].startswith("[MSG:"), answer)
            self.assertEqual(rig.requests("segment"), [])
            # An empty line is answered, as UGS checks the port.
            self.assertEqual(sender.command(""), ["ok"])
            self.assertEqual(sender.command("G92 X0 Y0 Z0")[-1], "ok")
            self.assertEqual(rig.requests("position"), [rig.requests("position")[0]])
            self.assertEqual(sender.status()[0], "Idle")
            self.assertEqual(sender.command("G1 X1 F100")[-1], "ok")
            sender.close()
        finally:
            rig.close()

    def test_no_controller(self):
        # The port stands ready before the controller: it says why nothing
        # moves, and $X tries again.
        rig = Fixture(fake=None)
        try:
            sender = Sender.serial_port(rig.tty)
            lines = sender.until(lambda l: "cannot be reached" in l)
            self.assertTrue(lines[-1].startswith("[MSG:"), lines)
            self.assertEqual(sender.status()[0], "Alarm")
            self.assertEqual(sender.command("G1 X1 F100")[-1], "error:9")
            self.assertEqual(sender.command("$X")[-1], "error:9")
            rig.start_fake(())
            answer = sender.command("$X")
            self.assertEqual(answer, ["[MSG:Caution: Unlocked]", "ok"])
            self.assertEqual(sender.command("G1 X1 F100")[-1], "ok")
            sender.close()
        finally:
            rig.close()


class Commands(unittest.TestCase):
    """System commands and the G-code words the rig cannot do."""

    def setUp(self):
        self.rig = Fixture()
        self.sender = Sender.serial_port(self.rig.tty)
        self.sender.banner()

    def tearDown(self):
        self.sender.close()
        self.rig.close()

    def test_answers(self):
        cases = [
            # line, its last line, a line before it that must be there
            ("$J=G1 X1 F10", "error:16", None),
            ("$", "ok", "[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]"),
            ("$110=100", "error:3", "[MSG:Settings are read-only here: the rig file cablerig.toml holds them]"),
            ("$N0=G20", "error:3", None),
            ("$N", "ok", "$N0="),
            ("$#", "ok", "[G28:0.000,0.000,0.000]"),
            ("$SLP", "error:3", None),
            ("$Q", "error:3", None),
            ("G2 X1 Y1 I1", "error:20", None),
            ("M3 S1000", "error:20", None),
            ("G55", "error:29", None),
            ("G1 X1", "error:22", None),
            ("G1 X1 F100 ; a comment", "ok", None),
            ("M280 P3 S45", "ok", None),
            ("M280 P3 S200", "error:33", None),
            ("X" + "1" * 90, "error:11", None),
        ]
        for line, last, contains in cases:
            with self.subTest(line=line):
                answer = self.sender.command(line)
                self.assertEqual(answer[-1], last, answer)
                if last.startswith("error:"):
                    self.assertTrue(any(l.startswith("[MSG:") for l in answer), answer)
                if contains is not None:
                    self.assertIn(contains, answer)
        self.assertEqual(len(self.rig.requests("segment")), 1)
        self.assertEqual(len(self.rig.requests("servo")), 1)

    def test_check_mode(self):
        self.assertEqual(self.sender.command("$C"), ["[MSG:Enabled]", "ok"])
        self.assertEqual(self.sender.status()[0], "Check")
        self.assertEqual(self.sender.command("G1 X10 F100")[-1], "ok")
        self.assertEqual(self.sender.command("G1 Z400")[-1], "error:33")
        self.assertEqual(self.rig.requests("segment"), [])
        self.assertEqual(self.sender.command("$C"), ["[MSG:Disabled]", "ok"])
        self.sender.banner()
        self.assertEqual(self.sender.status()[0], "Idle")


class Tensions(unittest.TestCase):
    """With a mass in the rig file (fixtures/tension.toml) a line whose
    target, or whose straight line from where the line before ends, takes a
    cable past its limits is refused with error:33 and the reason (in check
    mode: the same checks, nothing moves); without a mass the same lines
    pass."""

    # line, with a mass: None (ok) or words of the refusal
    CASES = [
        ("G1 X50 F1000", None),
        ("G1 X0 Y205 Z-150", "cable 2 would carry 1.2 N, less than the least tension of 2.0 N"),
        ("G1 X0 Y0 Z250", "cable 2 would carry 28.3 N, more than the most tension of 25.0 N"),
        ("G1 X0 Y0 Z0", None),
        ("G1 X-290 Y200 Z220", None),
        ("G1 X290 Y200 Z220", "from X-290.000 Y200.000 Z220.000 leaves the workspace "),
    ]

    def answers(self, files):
        rig = Fixture(files=files)
        self.addCleanup(rig.close)
        sender = Sender.serial_port(rig.tty)
        self.addCleanup(sender.close)
        sender.banner()
        self.assertEqual(sender.command("$C"), ["[MSG:Enabled]", "ok"])
        return [sender.command(line) for line, _ in self.CASES]

    def test_a_line_past_a_cables_limits_is_refused_and_none_without_a_mass(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures",
                               "tension.toml")) as f:
            weighed = f.read()
        for (line, words), answer in zip(self.CASES, self.answers([("cablerig.toml", weighed)])):
            with self.subTest(line=line):
                if words is None:
                    self.assertEqual(answer[-1], "ok", answer)
                    continue
                self.assertEqual(answer[-1], "error:33", answer)
                self.assertTrue(any(words in l for l in answer), answer)
        for (line, _), answer in zip(self.CASES, self.answers([])):
            with self.subTest(line=line, mass=None):
                self.assertEqual(answer[-1], "ok", answer)


class Tcp(unittest.TestCase):
    """The same port on TCP, one sender at a time."""

    def test_tcp_sender_and_a_second_one(self):
        rig = Fixture(tcp=True)
        try:
            sender = Sender.tcp(rig.tcp_port)
            self.assertTrue(sender.banner().startswith("Grbl 1.1h"))
            self.assertEqual(sender.command("G1 X5 F600")[-1], "ok")
            second = Sender.tcp(rig.tcp_port)
            self.assertIn("Another sender holds the port", second.line())
            second.close()
            state, position, _ = sender.wait_state("Idle")
            self.assertEqual(position, (5.0, 0.0, 0.0))
            sender.close()
        finally:
            rig.close()


    def test_another_user_is_refused(self):
        # Only the port's user (or root) may drive the rig, on TCP as on the
        # pseudo-terminal.
        if os.geteuid() != 0:
            self.skipTest("needs root to connect as another user (nobody)")
        rig = Fixture(tcp=True)
        try:
            client = ("import socket,sys; s=socket.create_connection(('127.0.0.1', %d)); "
                      "s.settimeout(%d); print(s.recv(200).decode().strip())"
                      % (rig.tcp_port, SOON_S))
            done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "/usr/bin/python3", "-c", client],
                                  capture_output=True, text=True, timeout=SOON_S * 2)
            self.assertEqual(done.stdout.strip(), "[MSG:Only user 0 may use this port]",
                             done.stderr)
            # The port's own user still gets it.
            sender = Sender.tcp(rig.tcp_port)
            self.assertTrue(sender.banner().startswith("Grbl 1.1h"))
            sender.close()
        finally:
            rig.close()


if __name__ == "__main__":
    own_tmpdir.use("gcode")
    unittest.main()
