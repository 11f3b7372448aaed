#!/usr/bin/python3
"""cablerig-send --path FILE: the stored positions as one path through the
motion queue, against a fake of the controller's end of the queue
(fake_queue_server, which runs what it takes through the real look-ahead
planner on a clock of its own, --speed times real time). The fake's log of
every line it read ("< ") and wrote ("> ") shows what the sender asked for
and what became of it.

CABLERIG_SEND, CABLERIG_INFO and CABLERIG_FAKE_QUEUE name the programs
(CTest sets them).
"""
import fcntl
import json
import math
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import own_tmpdir

SEND = os.path.abspath(os.environ.get("CABLERIG_SEND", ""))
INFO = os.path.abspath(os.environ.get("CABLERIG_INFO", ""))
FAKE = os.path.abspath(os.environ.get("CABLERIG_FAKE_QUEUE", ""))
EMULATOR = shlex.split(os.environ.get("CABLERIG_EMULATOR", ""))
STEPS_PER_MM = 82.30432098765432
SOCKET = "CablerigQueue.sock"
# Waits for what comes at once, and the safety net of a whole run:
# generous for a loaded machine of two cores.
SOON_S = 20
GENEROUS_S = 120
QUEUED = ("segment", "dwell", "servo", "jog")


def record(x, y, z, s3=90, s4=90, s5=90, sleep=0):
    """A record as STORE writes it (docs/protocol.md, "As written"), with
    the dwell given."""
    return "% 7d, % 7d, % 7d, % 7d, % 7d, % 7d, % 8d;\n" % (x, y, z, s3, s4, s5, sleep)


def wait_for(predicate, what, timeout=SOON_S):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


class Queue:
    """A fake queue (unless args is None) in a directory of its own, with
    the files given."""

    def __init__(self, *args, files=(), start=True):
        self.dir = tempfile.mkdtemp(prefix="path-")
        self.log = os.path.join(self.dir, "queue.log")
        self.proc = None
        for name, text in files:
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        if start:
            self.proc = subprocess.Popen([*EMULATOR, FAKE, self.dir, "--log", self.log, *args],
                                         stdout=subprocess.PIPE, text=True)
            assert self.proc.stdout.readline().strip() == "listening"

    def file(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def lines(self, since=0):
        """The log from line since: (direction, words), direction '<' for a
        line the fake read, '>' for one it wrote."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            out = [(l[0], l[2:].split()) for l in f if l[:2] in ("< ", "> ")]
        return out[since:]

    def requests(self, since=0, verb=None):
        return [w for d, w in self.lines(since)
                if d == "<" and (verb is None or (len(w) > 1 and w[1] == verb))]

    def answers(self, n, since=0):
        return [w[1] for d, w in self.lines(since) if d == ">" and w[0] == str(n)]

    def statuses(self, since=0):
        """Every status answer the fake gave, as a dict of its fields."""
        return [dict(f.split("=", 1) for f in w[2:])
                for d, w in self.lines(since) if d == ">" and len(w) > 1 and w[1] == "status"]

    def close(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                self.proc.wait(timeout=SOON_S)
            self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class RawClient:
    """A client of the queue's channel of its own: lines out, lines in."""

    def __init__(self, directory):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(SOON_S)
        self.sock.connect(os.path.join(directory, SOCKET))
        self.buffer = b""
        self.greeting = self.line()
        self.n = 0

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("the fake closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def ask(self, request):
        """Sends a request and returns its first answer."""
        self.n += 1
        self.sock.sendall(f"{self.n} {request}\n".encode())
        while True:
            words = self.line().split()
            if words[0] == str(self.n):
                return words

    def close(self):
        self.sock.close()


def free_client(directory):
    """A RawClient once the queue has let go of the last client: one that
    comes before the queue has seen a sender's close (later on a loaded
    machine) is answered busy and closed."""
    clients = []

    def connected():
        c = RawClient(directory)
        if c.greeting.startswith("busy"):
            c.close()
            return False
        clients.append(c)
        return True

    wait_for(connected, "the queue to let go of the last client", timeout=GENEROUS_S)
    return clients[0]


def run_path(q, file, *args, timeout=GENEROUS_S):
    return subprocess.run([*EMULATOR, SEND, "-C", q.dir, "--path", file, *args],
                          capture_output=True, text=True, timeout=timeout)


def start_path(q, file, *args):
    return subprocess.Popen([*EMULATOR, SEND, "-C", q.dir, "--path", file, *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def replay_reads(file):
    """The records of a positions file as the controller's REPLAY reads
    them, from its own reader (cablerig-info --positions)."""
    out = subprocess.run([*EMULATOR, INFO, "--positions", file], capture_output=True, text=True,
                         check=True).stdout
    return [r["fields"] for r in json.loads(out)["positions"]["records"]]


def queued_never_above(q, slots, since=0):
    """Whether the queued requests read and not yet done or aborted stayed
    within slots at every point of the log."""
    queued = set()
    for d, w in q.lines(since):
        if d == "<" and w[1] in QUEUED:
            queued.add(w[0])
            if len(queued) > slots:
                return False
        elif d == ">" and len(w) == 2 and w[1] in ("done", "aborted", "refused"):
            queued.discard(w[0])
    return True


class Requests(unittest.TestCase):
    def setUp(self):
        self.q = Queue("--speed", "50")

    def tearDown(self):
        self.q.close()

    def test_records_become_the_queues_requests(self):
        # A dwell of 2 s on record 2, servo 5 turned by record 3 and back by
        # record 4, the servos 3 and 4 changed in step with the segments.
        records = [(0, 0, 0, 90, 90, 90, 0), (1646, -823, -2469, 45, 120, 90, 2),
                   (-823, 823, 0, 90, 90, 93, 0), (0, 0, 0, 90, 90, 90, 0)]
        file = self.q.file("path.rig", "".join(record(*r) for r in records))
        cases = [
            ("feed and tolerance given", ["--feed", "1200", "--tolerance", "0.25"], 1200.0,
             "0.25"),
            # The plain pace: the effector's top speed (250 mm/s), which the
            # winches' rate caps; the rig's own junction deviation.
            ("the defaults", [], 15000.0, None),
        ]
        for name, args, feed, deviation in cases:
            with self.subTest(name):
                since = len(self.q.lines())
                r = run_path(self.q, file, *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")  # not a terminal: no progress line
                got = [w[1:] for w in self.q.requests(since) if w[1] != "status"]
                # In order: each segment by its line, the rest as sent.
                shape = [["segment", next(o for o in g if o.startswith("line="))]
                         if g[0] == "segment" else g for g in got]

                def walk(*angles):  # servo 5 a degree at a time, 0.2 s each
                    return [w for a in angles for w in (["servo", "5", str(a)], ["dwell", "200"])]

                self.assertEqual(shape, [["hold"], ["segment", "line=1"], ["segment", "line=2"],
                                         ["dwell", "2000"]] + walk(91, 92, 93) +
                                 [["segment", "line=3"]] + walk(92, 91, 90) +
                                 [["segment", "line=4"], ["resume"]])
                segments = [g for g in got if g[0] == "segment"]
                for k, (seg, rec) in enumerate(zip(segments, records), start=1):
                    x, y, z, s3, s4, s5, _ = rec
                    for typed, steps in zip(seg[1:4], (x, y, z)):
                        self.assertAlmostEqual(float(typed), steps / STEPS_PER_MM, places=6)
                    self.assertEqual(float(seg[4]), feed)
                    options = dict(o.split("=") for o in seg[5:])
                    self.assertEqual(options["line"], str(k))
                    self.assertEqual(options["servos"], f"{s3},{s4},{s5}")
                    self.assertEqual(options.get("deviation"), deviation)
                # Every queued request ran once, in order.
                sent = [w[0] for w in self.q.requests(since) if w[1] in QUEUED]
                done = [w[0] for d, w in self.q.lines(since) if d == ">" and w[1:] == ["done"]]
                self.assertEqual(done, sent)

    def test_a_file_read_otherwise_than_typed_is_refused_and_with_force_runs_as_replay_reads(self):
        text = ("# hand-edited\n" + record(823, 0, 0, 90, 90, 200) +  # servo 5 beyond 180
                "   1000 ,       0,       0,      90,      90,      90,        0;\n"  # X lost
                + record(0, 823, 0, sleep=-5) +  # a negative dwell: no wait
                "      5,       5,\n")  # a last record REPLAY does not run
        file = self.q.file("edited.rig", text)
        r = run_path(self.q, file)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(f"{file}:2:", r.stderr)  # each place, as cablerig-info --check says it
        self.assertIn(f"{file}:3:", r.stderr)
        self.assertIn(f"{file}:5:", r.stderr)
        self.assertIn("nothing was sent (--force runs it all the same)", r.stderr)
        self.assertEqual(self.q.requests(), [])

        r = run_path(self.q, file, "--force")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("warning:", r.stderr)
        got = [w for w in self.q.requests() if w[1] in QUEUED]
        segments = [w for w in got if w[1] == "segment"]
        read = replay_reads(file)
        self.assertEqual(len(segments), len(read))  # the incomplete record is not run
        for seg, fields in zip(segments, read):
            for typed, steps in zip(seg[2:5], fields[:3]):
                self.assertAlmostEqual(float(typed), steps / STEPS_PER_MM, places=6)
            # The servo angles as a move keeps them.
            servos = [min(180, max(0, a)) for a in fields[3:6]]
            self.assertIn("servos=" + ",".join(map(str, servos)), seg)
        self.assertEqual([w for w in got if w[1] == "dwell" and w[2] != "200"], [])


class OnTheController(unittest.TestCase):
    """The path run by the real controller on the simulator (cablerig-sim
    --queue, virtual clock): its records' corners blended, its dwell kept,
    the cables exactly at the last record, the servo walked."""

    def test_the_path_runs_to_its_last_record(self):
        import queue_controller
        ctl = queue_controller.Controller()
        self.addCleanup(ctl.stop)
        spm = queue_controller.SPM
        points = [(round(20 * math.cos(a) * spm), round(20 * math.sin(a) * spm), round(-100 * spm))
                  for a in (2 * math.pi * k / 24 for k in range(25))]
        text = "".join(record(x, y, z, s5=92 if k == 24 else 90, sleep=1 if k == 12 else 0)
                       for k, (x, y, z) in enumerate(points))
        path = os.path.join(ctl.dir, "coordinates.rig")
        with open(path, "w") as f:
            f.write(text)
        r = subprocess.run([*EMULATOR, SEND, "-C", ctl.dir, "--path", path, "--tolerance", "0.5"],
                           capture_output=True, text=True, timeout=GENEROUS_S)
        self.assertEqual(r.returncode, 0, r.stderr)
        last = tuple(v / spm for v in points[-1])
        want = [queue_controller.stepped_length(a, last)
                for a in queue_controller.RIG["anchors_steps"]]
        self.assertEqual(ctl.cables(), want)
        with open(os.path.join(ctl.dir, "CablerigStatus.json")) as f:
            self.assertEqual(json.load(f)["servos"], [90, 90, 92])


class Workspace(unittest.TestCase):
    def setUp(self):
        self.q = Queue()

    def tearDown(self):
        self.q.close()

    def test_a_record_outside_refuses_the_whole_path_before_anything_is_sent(self):
        # Record 3 lies above the anchor plane's margin; the records around
        # it are inside.
        file = self.q.file("path.rig", record(0, 0, 0) + record(823, 0, 0) +
                           record(0, 0, 30000) + record(0, 823, 0))
        r = run_path(self.q, file, "--force")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("refused record 3 of", r.stderr)
        self.assertIn("outside the workspace", r.stderr)
        self.assertIn("nothing was sent\n", r.stderr)
        self.assertEqual(self.q.lines(), [])


class Tensions(unittest.TestCase):
    """With a mass in the rig file (fixtures/tension.toml), each segment,
    a straight line as the queue moves it, is judged along its length."""

    def test_a_segment_that_overloads_a_cable_between_two_good_records_refuses_the_path(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures",
                               "tension.toml")) as f:
            rig = f.read()
        q = Queue(files=[("cablerig.toml", rig)])
        try:
            # Both records are inside, and so is the line from home to the
            # first; half-way along the line between them cable 1 carries
            # more than its 25 N.
            ends = [[round(c * STEPS_PER_MM) for c in p] for p in ((-290, 200, 220),
                                                                  (290, 200, 220))]
            file = q.file("path.rig", record(*ends[0]) + record(*ends[1]))
            r = run_path(q, file)
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertNotIn("refused record 1 of", r.stderr)
            self.assertIn("refused record 2 of " + file + ": its move from X=-23868, Y=16461, "
                          "Z=18107 steps to X=23868, Y=16461, Z=18107 steps leaves the workspace ",
                          r.stderr)
            self.assertIn("more than the most tension of 25.0 N (with the payload)", r.stderr)
            self.assertIn("nothing was sent\n", r.stderr)
            self.assertEqual(q.lines(), [])
        finally:
            q.close()


class Dwell(unittest.TestCase):
    def setUp(self):
        self.q = Queue()  # real pace: the sender's status looks see the dwell

    def tearDown(self):
        self.q.close()

    def test_a_record_with_a_dwell_stops_there_and_waits(self):
        first = (823, 411, -823)
        file = self.q.file("path.rig", record(*first, sleep=1) + record(0, 0, -823))
        r = run_path(self.q, file)
        self.assertEqual(r.returncode, 0, r.stderr)
        dwell = [w for w in self.q.requests() if w[1] == "dwell"]
        self.assertEqual([w[2] for w in dwell], ["1000"])
        n = dwell[0][0]
        during = [s for s in self.q.statuses() if s["current"] == n]
        self.assertGreater(len(during), 0, "no status look during the dwell")
        for s in during:
            self.assertEqual(s["at_rest"], "1")
            self.assertEqual([float(s[a]) for a in "xyz"],
                             [round(v / STEPS_PER_MM, 3) for v in first])
        # The next record's segment ran only after the dwell.
        order = [w for d, w in self.q.lines() if d == ">" and w[1] == "done"]
        segments = [w[0] for w in self.q.requests() if w[1] == "segment"]
        self.assertEqual([w[0] for w in order], [segments[0], n, segments[1]])


class Backpressure(unittest.TestCase):
    def setUp(self):
        self.q = Queue("--slots", "4", "--speed", "20")

    def tearDown(self):
        self.q.close()

    def test_a_path_longer_than_the_queue_loses_nothing_and_never_overfills_it(self):
        # 40 records of a zigzag, a millimetre apart.
        records = [(82 * k, 82 * (k % 2), -823) for k in range(40)]
        file = self.q.file("zigzag.rig", "".join(record(*r) for r in records))
        r = run_path(self.q, file)
        self.assertEqual(r.returncode, 0, r.stderr)
        segments = self.q.requests(verb="segment")
        self.assertEqual([w[6] for w in segments], [f"line={k}" for k in range(1, 41)])
        for w in segments:
            self.assertEqual(self.q.answers(w[0]), ["ok", "done"])
        self.assertTrue(queued_never_above(self.q, 4))
        # The held queue was filled to its slots before it was resumed.
        verbs = [w[1] for w in self.q.requests() if w[1] != "status"]
        self.assertEqual(verbs[:6], ["hold", "segment", "segment", "segment", "segment",
                                     "resume"])


# A rig file whose workspace reaches 30 mm nearer the anchor plane than the
# default rig's, which the fake judges with: a record there passes the
# sender's check and the fake refuses it, as a controller on another rig
# than the file on disk would.
WIDER_RIG = "[geometry]\nanchor_plane_margin_mm = 20.0\n"
NEAR_THE_ANCHORS_STEPS = round(300 * STEPS_PER_MM)  # Z = 300 mm: inside 20 mm, not 50


class ControllerRefuses(unittest.TestCase):
    def tearDown(self):
        self.q.close()

    def test_a_refusal_before_the_path_starts_takes_it_back(self):
        self.q = Queue("--speed", "20", files=[("cablerig.toml", WIDER_RIG)])
        file = self.q.file("path.rig", record(823, 0, 0) + record(0, 0, NEAR_THE_ANCHORS_STEPS) +
                           record(0, 823, 0))
        r = run_path(self.q, file)
        self.assertEqual(r.returncode, 15, r.stderr)
        self.assertIn("refused record 2 of 3 (workspace:", r.stderr)
        self.assertIn("nothing of the path ran", r.stderr)
        first = self.q.requests(verb="segment")[0][0]
        self.assertEqual(self.q.answers(first), ["ok", "aborted"])
        verbs = [w[1] for w in self.q.requests() if w[1] != "status"]
        self.assertEqual(verbs, ["hold", "segment", "segment", "abort", "resume"])
        client = free_client(self.q.dir)
        state = client.ask("status")
        client.close()
        self.assertIn("state=Idle", state)
        self.assertIn("depth=0", state)
        self.assertIn("x=0.000", state)  # nothing moved

    def test_a_refusal_once_the_path_runs_lets_what_was_taken_end_and_sends_nothing_after(self):
        self.q = Queue("--slots", "4", "--speed", "20", files=[("cablerig.toml", WIDER_RIG)])
        good = [record(82 * k, 0, -823) for k in range(1, 9)]
        file = self.q.file("path.rig", "".join(good) + record(0, 0, NEAR_THE_ANCHORS_STEPS) +
                           record(0, 823, 0))
        r = run_path(self.q, file)
        self.assertEqual(r.returncode, 15, r.stderr)
        self.assertIn("refused record 9 of 10", r.stderr)
        self.assertIn("records 1 to 8 ran", r.stderr)
        segments = self.q.requests(verb="segment")
        self.assertEqual(len(segments), 9)
        for w in segments[:8]:
            self.assertEqual(self.q.answers(w[0]), ["ok", "done"])
        self.assertEqual(self.q.requests(verb="abort"), [])
        # Nothing but looks at the status after the refused one.
        lines = self.q.lines()
        at = lines.index(("<", segments[8]))
        self.assertEqual([w[1] for d, w in lines[at + 1:] if d == "<"],
                         ["status"] * len([1 for d, w in lines[at + 1:] if d == "<"]))


class Interrupt(unittest.TestCase):
    def tearDown(self):
        self.q.close()

    def test_ctrl_c_once_the_path_runs_leaves_what_the_queue_took_running(self):
        self.q = Queue()
        file = self.q.file("path.rig", record(823, 0, 0, sleep=30) + record(0, 0, 0) +
                           record(0, 823, 0))
        sender = start_path(self.q, file)
        wait_for(lambda: "resume" in [w[1] for w in self.q.requests()], "the path to start")
        sender.send_signal(signal.SIGINT)
        out, err = sender.communicate(timeout=SOON_S)
        self.assertEqual(sender.returncode, -signal.SIGINT, err)
        self.assertIn("stopped sending", err)
        self.assertIn("the queue took records 1 to 3 and runs it to its end", err)
        self.assertIn("--abort", err)
        self.assertEqual(self.q.requests(verb="abort"), [])
        client = free_client(self.q.dir)
        state = client.ask("status")
        client.close()
        self.assertIn("state=Run", state)  # the dwell of record 1 goes on

    def test_ctrl_c_before_the_path_starts_sends_nothing(self):
        self.q = Queue()
        # Another client's dwell keeps the queue busy; the path waits for it
        # (-t 0: for ever).
        client = RawClient(self.q.dir)
        self.assertEqual(client.ask("dwell 30000")[1], "ok")
        client.close()
        since = len(self.q.lines())
        file = self.q.file("path.rig", record(823, 0, 0))
        sender = start_path(self.q, file, "-t", "0")
        wait_for(lambda: len(self.q.requests(since, verb="status")) >= 2,
                 "the sender to look at the busy queue")
        sender.send_signal(signal.SIGINT)
        out, err = sender.communicate(timeout=SOON_S)
        self.assertEqual(sender.returncode, -signal.SIGINT, err)
        self.assertIn("had not started", err)
        self.assertEqual([w[1] for w in self.q.requests(since) if w[1] != "status"], [])


class ExitStatuses(unittest.TestCase):
    def tearDown(self):
        self.q.close()

    def test_nothing_is_sent_when_the_queue_cannot_take_the_path(self):
        def locked(q):  # a controller holds the directory's lock, no queue is served
            q.lock = os.open(q.dir, os.O_RDONLY)
            fcntl.flock(q.lock, fcntl.LOCK_EX)

        def other_client(q):
            q.client = RawClient(q.dir)

        def held(q):
            c = RawClient(q.dir)
            c.ask("hold")
            c.ask("segment 10 0 0 600")
            c.close()

        def busy(q):
            c = RawClient(q.dir)
            c.ask("dwell 30000")
            c.close()

        cases = [
            ("no controller", None, None, [], 10, "no controller runs"),
            ("a controller that serves no queue", None, locked, [], 14, "cannot be reached"),
            ("another client", [], other_client, [], 14, "another client"),
            ("unconfirmed", ["--unconfirmed"], None, [], 3, "position is unconfirmed"),
            ("held", [], held, [], 11, "the motion queue is held"),
            ("busy", [], busy, ["-t", "0.5"], 1, "busy (state Run"),
        ]
        for name, fake, setup, args, status, words in cases:
            with self.subTest(name):
                self.q = Queue(*(fake or []), start=fake is not None)
                try:
                    if setup:
                        setup(self.q)
                    since = len(self.q.lines())
                    file = self.q.file("path.rig", record(823, 0, 0))
                    r = run_path(self.q, file, *args)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertIn(words, r.stderr)
                    self.assertIn("was not sent" if status != 3 else "nothing was sent",
                                  r.stderr)
                    self.assertEqual(
                        [w[1] for w in self.q.requests(since) if w[1] != "status"], [])
                finally:
                    if hasattr(self.q, "client"):
                        self.q.client.close()
                    if hasattr(self.q, "lock"):
                        os.close(self.q.lock)
                    self.q.close()
        self.q = Queue(start=False)

    def test_an_abort_or_a_broken_queue_mid_path_is_said_with_what_ran(self):
        cases = [(signal.SIGUSR1, 12, "an abort ended the path in record 2 of 3 (record 1 ran)"),
                 (signal.SIGTERM, 7, "motion queue broke off in record 2 of 3")]
        for signum, status, words in cases:
            with self.subTest(signal=signum):
                self.q = Queue()
                try:
                    file = self.q.file("path.rig", record(823, 0, 0) +
                                       record(0, 0, 0, sleep=30) + record(0, 823, 0))
                    sender = start_path(self.q, file)
                    # Record 1 done, record 2's dwell under way.
                    wait_for(lambda: len([w for d, w in self.q.lines()
                                          if d == ">" and w[1] == "done"]) >= 2,
                             "record 2's dwell to begin")
                    self.q.proc.send_signal(signum)
                    out, err = sender.communicate(timeout=SOON_S)
                    self.assertEqual(sender.returncode, status, err)
                    self.assertIn(words, err)
                finally:
                    if sender.poll() is None:
                        sender.kill()
                        sender.communicate()
                    self.q.close()
        self.q = Queue(start=False)


class Usage(unittest.TestCase):
    def test_usage_errors_exit_2(self):
        for args in (["--feed", "600", "INIT"], ["--path", "f", "INIT"],
                     ["--path", "f", "--feed", "0"], ["--path", "f", "--feed", "fast"],
                     ["--path", "f", "--feed", "700000"], ["--path", "f", "--tolerance", "-1"],
                     ["--path", "f", "--max-wait", "5"], ["--path", "f", "--raw"],
                     ["--path", ""]):
            with self.subTest(args=args):
                r = subprocess.run([*EMULATOR, SEND, *args], capture_output=True, text=True,
                                   timeout=SOON_S)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("Try 'cablerig-send --help'", r.stderr)

    def test_help_documents_the_path(self):
        r = subprocess.run([*EMULATOR, SEND, "--help"], capture_output=True, text=True,
                           timeout=SOON_S)
        for text in ("--path", "--feed", "--tolerance", "  14 ", "  15 "):
            self.assertIn(text, r.stdout)


if __name__ == "__main__":
    for name in ("CABLERIG_SEND", "CABLERIG_INFO", "CABLERIG_FAKE_QUEUE"):
        if name not in os.environ:
            sys.exit("set CABLERIG_SEND, CABLERIG_INFO and CABLERIG_FAKE_QUEUE to the built "
                     "programs")
    own_tmpdir.use("path-test")
    unittest.main(verbosity=2)
