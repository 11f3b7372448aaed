#!/usr/bin/python3
"""The controller's end of the motion queue's channel, against the real
simulator on its virtual clock: who may connect, what is answered, a path
of many segments blended and ended exactly where the cables say, the
backpressure of a full queue, a hold on the planned ramp and its resume, an
abort, and a command file's command waiting for the queue. The trace's step
pulses are the truth of where the cables went.

CABLERIG_SIM and CABLERIG_INFO name the programs (CTest sets them).
"""
import json
import math
import os
import signal
import socket
import subprocess
import time
import unittest

import built
import own_tmpdir

from queue_controller import (EMULATOR, RIG, SIM, SOCKET, SOON_S, Controller,
                              stepped_length)

class Client:
    """One connection, read and written by whole lines on the bare socket."""

    def __init__(self, directory):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(SOON_S)
        self.sock.connect(os.path.join(directory, SOCKET))
        self.buf = b""
        self.n = 0
        self.pending = []  # lines read past while waiting for a status
        self.hello = self.read_line()

    def send(self, text):
        self.n += 1
        self.write(f"{self.n} {text}\n")
        return self.n

    def write(self, text):
        self.sock.sendall(text.encode())

    def read_line(self):
        """The next line from the socket; "" once it is closed."""
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                return ""
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def line(self):
        if self.pending:
            return self.pending.pop(0)
        line = self.read_line()
        if not line:
            raise AssertionError("the controller closed the channel")
        return line

    def until(self, predicate):
        """Lines up to and with the first one predicate takes."""
        lines = []
        while True:
            lines.append(self.line())
            if predicate(lines[-1]):
                return lines

    def status(self):
        """The status; the lines before it stay to be read."""
        n = self.send("status")
        while True:
            line = self.read_line()
            if not line:
                raise AssertionError("the controller closed the channel")
            if line.startswith(f"{n} status"):
                break
            self.pending.append(line)
        return dict(w.split("=", 1) for w in line.split()[2:])

    def close(self):
        self.sock.close()


R = 20.0  # mm, the streamed circle's radius


def circle(n, r=40.0, z=-120.0):
    return [(r * math.cos(2 * math.pi * k / n) - r, r * math.sin(2 * math.pi * k / n), z)
            for k in range(1, n + 1)]


class Channel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.c = Controller()

    @classmethod
    def tearDownClass(cls):
        cls.c.stop()

    def test_greeting_and_one_client_at_a_time(self):
        first = Client(self.c.dir)
        self.assertRegex(first.hello, r"^cablerig-queue 1 slots=128 pid=%d$" % self.c.proc.pid)
        second = Client(self.c.dir)
        self.assertRegex(second.hello, r"^busy another client \(process \d+\) holds the queue$")
        self.assertEqual(second.read_line(), "")  # closed
        second.close()
        self.assertEqual(first.status()["state"], "Idle")  # undisturbed
        first.close()

    def test_another_user_is_refused(self):
        why = built.nobody_cannot_run("/usr/bin/python3")
        if os.geteuid() != 0 or why:
            self.skipTest(why or "not root: no other user to try")
        os.chmod(self.c.dir, 0o755)
        script = ("import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); "
                  "print(s.makefile().readline().strip())")
        out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              "/usr/bin/python3", "-c", script, os.path.join(self.c.dir, SOCKET)],
                             capture_output=True, text=True)
        # The socket's mode (0600) keeps nobody out before any line.
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("Permission denied", out.stderr)
        self.assertEqual(os.stat(os.path.join(self.c.dir, SOCKET)).st_mode & 0o777, 0o600)

    def test_a_jog_is_cut_short_by_cancel(self):
        c = Client(self.c.dir)
        n = c.send("position 0 0 -100")
        self.assertEqual(c.line(), f"{n} ok")
        jog = c.send("jog 40 0 -100 1200")
        self.assertEqual(c.line(), f"{jog} ok")
        n = c.send("segment 0 0 -90 600")
        self.assertTrue(c.line().startswith(f"{n} refused state"))  # a jog runs
        deadline = time.monotonic() + SOON_S
        while c.status()["state"] != "Jog":
            self.assertLess(time.monotonic(), deadline)
        n = c.send("cancel")
        lines = c.until(lambda l: l == f"{jog} aborted")
        self.assertIn(f"{n} ok", lines)
        st = c.status()
        self.assertEqual((st["state"], st["depth"], st["at_rest"]), ("Idle", "0", "1"))
        self.assertLess(float(st["x"]), 40.0)
        c.close()

    def test_a_segment_of_no_length_still_turns_its_servos(self):
        c = Client(self.c.dir)
        n = c.send("position 0 0 -100")
        self.assertEqual(c.line(), f"{n} ok")
        n = c.send("segment 0 0 -100 600 servos=100,90,80")
        self.assertEqual(c.until(lambda l: l != f"{n} ok"), [f"{n} ok", f"{n} done"])
        self.assertEqual(c.status()["servos"], "100,90,80")
        n = c.send("segment 0 0 -100 600 servos=90,90,90")
        self.assertEqual(c.until(lambda l: l != f"{n} ok"), [f"{n} ok", f"{n} done"])
        self.assertEqual(c.status()["servos"], "90,90,90")
        c.close()

    def test_refusals_move_nothing(self):
        c = Client(self.c.dir)
        before = self.c.cables()
        cases = [
            ("segment 0 0 500 600", "refused workspace"),
            ("segment 0 0", "refused syntax"),
            ("servo 7 90", "refused number"),
            ("segment 0 0 -10 0", "refused number"),
        ]
        for text, want in cases:
            n = c.send(text)
            line = c.line()
            self.assertTrue(line.startswith(f"{n} {want}"), line)
        c.status()
        c.write(f"{c.n} status\n")  # a number not greater than the last
        self.assertTrue(c.line().startswith(f"{c.n} refused order"))
        self.assertEqual(self.c.cables(), before)
        self.assertEqual(c.status()["depth"], "0")
        c.close()


class Stream(unittest.TestCase):
    def test_a_circle_blends_and_ends_exactly(self):
        """600 chords of a circle at 6000 mm/min, streamed through the 128
        slots at the real pace (2.5 s; the virtual clock would run the
        queue dry at once): every request ok then done in order, the whole
        run far quicker than stop-and-go would be, the cables where the end
        point puts them."""
        self.c = Controller("real-after-start-up")
        self.addCleanup(self.c.stop)
        c = Client(self.c.dir)
        points = circle(600, R)
        feed = 6000.0
        feeds = []
        sent = []
        answers = []
        # Keep at most the slots in flight, as a client should.
        for k, p in enumerate(points, 1):
            while len(sent) - sum(1 for a in answers if a.endswith(" done")) >= 128:
                answers.append(c.line())
            sent.append(c.send("segment %.4f %.4f %.4f %g line=%d" % (*p, feed, k)))
            if k % 50 == 0 and 150 <= k <= 500:
                st = c.status()
                self.assertEqual(st["state"], "Run")
                self.assertGreater(int(st["depth"]), 0)
                self.assertGreater(int(st["line"]), 0)
                feeds.append(float(st["feed"]))
        while sum(1 for a in answers if a.endswith(" done")) < len(sent):
            answers.append(c.line())
        oks = [int(a.split()[0]) for a in answers if a.endswith(" ok")]
        dones = [int(a.split()[0]) for a in answers if a.endswith(" done")]
        self.assertEqual(dones, sent)
        self.assertEqual(sorted(oks), sent)
        for n in sent:
            self.assertLess(answers.index(f"{n} ok"), answers.index(f"{n} done"))
        st = c.status()
        self.assertEqual(st["state"], "Idle")
        end = points[-1]
        want = [stepped_length(a, end) for a in RIG["anchors_steps"]]
        self.assertEqual(self.c.cables(), want)
        for axis, v in zip("xyz", end):
            self.assertAlmostEqual(float(st[axis]), v, delta=0.05)
        # Stop-and-go, each chord from rest to rest, would take 2 sqrt(L / a)
        # each even at the effector's top acceleration: 24 s. Blended, the
        # winches' top rate (2000 steps/s) sets the pace: about 5 s.
        times = self.c.step_times()
        run_s = (times[-1] - times[0]) / 1e6
        chord = 2 * R * math.sin(math.pi / 600)
        stop_and_go_s = 600 * 2 * math.sqrt(chord / 500.0)
        self.assertLess(run_s, stop_and_go_s / 2)
        self.assertGreater(run_s, 2 * math.pi * R / (feed / 60))  # never above the feed
        self.assertTrue(all(f > 600 for f in feeds), feeds)  # moving at every look
        c.close()


class Path(unittest.TestCase):
    def setUp(self):
        self.c = Controller()

    def tearDown(self):
        self.c.stop()

    def test_hold_stops_on_the_ramp_and_resume_goes_on(self):
        c = Client(self.c.dir)
        points = circle(100)
        # Filled under a hold, then resumed and held again at once.
        c.send("hold")
        self.assertTrue(c.line().endswith(" ok"))
        for k, p in enumerate(points, 1):
            c.send("segment %.4f %.4f %.4f 6000 line=%d" % (*p, k))
            self.assertTrue(c.line().endswith(" ok"))
        st = c.status()
        self.assertEqual((st["state"], st["at_rest"], st["depth"]), ("Hold", "1", "100"))
        self.assertEqual(self.c.step_times(), [])  # nothing moved while held
        c.send("resume")
        c.line()
        deadline = time.monotonic() + SOON_S
        while int(c.status()["depth"]) > 90:  # well under way, at speed
            self.assertLess(time.monotonic(), deadline)
        c.send("hold")
        lines = c.until(lambda l: l == f"{c.n} ok")
        deadline = time.monotonic() + SOON_S
        while True:
            st = c.status()
            if st["at_rest"] == "1" or time.monotonic() > deadline:
                break
        self.assertEqual(st["state"], "Hold")
        self.assertGreater(int(st["depth"]), 0)
        held_at = self.c.cables()
        self.assertNotEqual(held_at, list(RIG["home_lengths_steps"]))  # it had moved
        time.sleep(0.2)
        self.assertEqual(self.c.cables(), held_at)  # at rest, stays
        # Slowed down on a ramp: the busiest winch's last steps before rest
        # come far apart, not at its full rate up to a dead stop.
        times = max((self.c.step_times(w) for w in range(3)), key=len)
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertGreater(len(gaps), 20)
        self.assertGreater(gaps[-1], 4 * sorted(gaps)[len(gaps) // 2])
        c.send("resume")
        lines += c.until(lambda l: l == "100 done" or l.startswith("101 "))
        lines += c.until(lambda l: l == f"{100 + 1} done")
        want = [stepped_length(a, points[-1]) for a in RIG["anchors_steps"]]
        self.assertEqual(self.c.cables(), want)
        c.close()

    def test_abort_answers_every_request_and_keeps_the_cables(self):
        c = Client(self.c.dir)
        c.send("hold")
        c.line()
        for k, p in enumerate(circle(100), 1):
            c.send("segment %.4f %.4f %.4f 3000 line=%d" % (*p, k))
            c.line()
        c.send("resume")
        c.line()
        # Let it move, then abort mid-path.
        deadline = time.monotonic() + SOON_S
        while c.status()["at_rest"] == "1":
            self.assertLess(time.monotonic(), deadline)
        n = c.send("abort")
        lines = c.until(lambda l: l == f"{n} ok")
        aborted = [int(l.split()[0]) for l in lines if l.endswith(" aborted")]
        done = [int(l.split()[0]) for l in lines if l.endswith(" done")]
        self.assertGreater(len(aborted), 0)
        self.assertEqual(aborted, list(range(aborted[0], 102)))  # the rest, in order
        st = c.status()
        self.assertEqual((st["state"], st["depth"], st["at_rest"]), ("Idle", "0", "1"))
        # The position is where the cables as stepped put the effector.
        cables = self.c.cables()
        p = [float(st[a]) for a in "xyz"]
        for w, anchor in enumerate(RIG["anchors_steps"]):
            self.assertLessEqual(abs(stepped_length(anchor, p) - cables[w]), 1)
        # And the next segment starts from there.
        n = c.send("segment -10 0 -120 3000")
        self.assertEqual(c.until(lambda l: l.startswith(f"{n} ") and l != f"{n} ok")[-1],
                         f"{n} done")
        want = [stepped_length(a, (-10, 0, -120)) for a in RIG["anchors_steps"]]
        self.assertEqual(self.c.cables(), want)
        c.close()


class CommandFile(unittest.TestCase):
    def test_a_command_waits_for_the_queue(self):
        ctl = Controller()
        try:
            c = Client(ctl.dir)
            c.send("hold")
            c.line()
            for k, p in enumerate(circle(40), 1):
                c.send("segment %.4f %.4f %.4f 3000 line=%d" % (*p, k))
                c.line()
            tmp = os.path.join(ctl.dir, "cmd.tmp")
            with open(tmp, "w") as f:
                f.write("X,100\r")
            os.rename(tmp, os.path.join(ctl.dir, "CablerigCommands.txt"))
            time.sleep(0.5)
            # Held with work queued: the command is not taken.
            self.assertTrue(os.path.exists(os.path.join(ctl.dir, "CablerigCommands.txt")))
            c.send("resume")
            c.until(lambda l: l == "41 done")
            deadline = time.monotonic() + SOON_S
            while os.path.exists(os.path.join(ctl.dir, "CablerigCommands.txt")):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
            c.close()
        finally:
            ctl.stop()


class Signals(unittest.TestCase):
    """The controller's signals act on the queue as on a command."""

    def setUp(self):
        self.c = Controller()
        self.addCleanup(self.c.stop)
        self.client = Client(self.c.dir)
        c = self.client
        c.send("hold")
        c.line()
        self.points = circle(100)
        for k, p in enumerate(self.points, 1):
            c.send("segment %.4f %.4f %.4f 3000 line=%d" % (*p, k))
            c.line()
        c.send("resume")
        c.line()
        self.deadline = time.monotonic() + SOON_S
        while int(c.status()["depth"]) > 90:
            self.assertLess(time.monotonic(), self.deadline)

    def wait_status(self, predicate):
        while True:
            st = self.client.status()
            if predicate(st):
                return st
            self.assertLess(time.monotonic(), self.deadline, st)

    def test_sigtstp_holds_and_sigcont_resumes(self):
        self.c.proc.send_signal(signal.SIGTSTP)
        st = self.wait_status(lambda st: st["at_rest"] == "1")
        self.assertEqual(st["state"], "Hold")
        self.assertGreater(int(st["depth"]), 0)
        self.c.proc.send_signal(signal.SIGCONT)
        self.client.until(lambda l: l == "101 done")
        want = [stepped_length(a, self.points[-1]) for a in RIG["anchors_steps"]]
        self.assertEqual(self.c.cables(), want)

    def test_the_abort_signal_aborts_the_queue(self):
        self.c.proc.send_signal(signal.SIGUSR1)
        lines = self.client.until(lambda l: l == "101 aborted")
        self.assertTrue(any(l.endswith(" aborted") for l in lines))
        st = self.wait_status(lambda st: st["at_rest"] == "1")
        self.assertEqual((st["state"], st["depth"]), ("Idle", "0"))
        self.assertIsNone(self.c.proc.poll())  # only the queue ended

    def test_sigint_lets_the_queue_run_to_its_end_then_stops(self):
        self.c.proc.send_signal(signal.SIGINT)
        lines = self.client.until(lambda l: l == "101 done")
        self.assertTrue(any(l.startswith("* stopping SIGINT") for l in lines), lines)
        self.assertEqual(self.c.proc.wait(SOON_S), 0)
        want = [stepped_length(a, self.points[-1]) for a in RIG["anchors_steps"]]
        self.assertEqual(self.c.cables(), want)


class Stretch(unittest.TestCase):
    def test_a_rig_that_compensates_the_stretch_moves_nothing_through_the_queue(self):
        # The queue steps the plain lengths: with the stretch compensated it
        # would miss every target, so it says so and takes no motion.
        ctl = Controller(files=[("cablerig.toml",
                                 "[load]\neffector_mass_kg = 2\n[cables]\nstiffness_n = 3000\n"
                                 "drum_to_anchor_mm = [400, 400, 400]\nstretch = true\n")])
        self.addCleanup(ctl.stop)
        c = Client(ctl.dir)
        before = ctl.cables()
        for text in ("segment 0 0 -100 600", "jog 0 0 -100 600", "position 0 0 -100"):
            n = c.send(text)
            line = c.line()
            self.assertTrue(line.startswith(f"{n} refused state the motion queue does not "
                                            "compensate"), line)
        self.assertEqual(ctl.cables(), before)
        c.close()


class Restart(unittest.TestCase):
    def test_a_killed_run_names_the_request_under_way_and_runs_nothing_again(self):
        ctl = Controller()
        try:
            c = Client(ctl.dir)
            c.send("hold")
            c.line()
            for k, p in enumerate(circle(100), 1):
                c.send("segment %.4f %.4f %.4f 3000 line=%d" % (*p, 1000 + k))
                c.line()
            # Held, queued: the status file shows the queue.
            deadline = time.monotonic() + SOON_S
            while True:
                with open(os.path.join(ctl.dir, "CablerigStatus.json")) as f:
                    status = json.load(f)
                if status.get("queue", {}).get("waiting") == 99 or \
                        time.monotonic() > deadline:
                    break
                time.sleep(0.02)
            q = status["queue"]
            self.assertEqual((q["request"], q["line"], q["waiting"]), (2, 1001, 99))
            # The path ahead: the first ends, in mm.
            self.assertEqual(len(q["ahead_mm"]), 32)
            self.assertEqual(q["ahead_mm"][0], [round(v, 3) for v in circle(100)[0]])
            c.send("resume")
            c.line()
            while int(c.status()["depth"]) > 90:
                self.assertLess(time.monotonic(), deadline)
            ctl.proc.kill()
            ctl.proc.wait(SOON_S)
            with open(os.path.join(ctl.dir, "CablerigState.txt")) as f:
                state = f.read()
            under_way, line = [int(w) for w in state.split("\nqueue ")[1].split()[:2]]
            self.assertGreater(under_way, 2)
            self.assertEqual(line, under_way + 999)
            c.close()
            # A second controller, stopped once it has said what it took over.
            log = open(os.path.join(ctl.dir, "again.txt"), "w")
            proc = subprocess.Popen([*EMULATOR, SIM, "--queue"], cwd=ctl.dir, stdout=log,
                                    stderr=subprocess.STDOUT,
                                    env=dict(os.environ, CABLERIG_SIM_CLOCK="virtual"))
            while True:  # the dead one's socket stays until the new one's replaces it
                try:
                    c = Client(ctl.dir)
                    break
                except (ConnectionRefusedError, FileNotFoundError):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.02)
            st = c.status()
            self.assertEqual((st["state"], st["depth"], st["confirmed"]), ("Alarm", "0", "0"))
            # Nothing moves on a guess: a segment waits for the position.
            n = c.send("segment 0 0 -100 3000")
            self.assertTrue(c.line().startswith(f"{n} refused unconfirmed"))
            n = c.send("position 1 2 -100")
            self.assertEqual(c.line(), f"{n} ok")
            st = c.status()
            self.assertEqual((st["state"], st["confirmed"]), ("Idle", "1"))
            for axis, v in zip("xyz", (1.0, 2.0, -100.0)):
                self.assertAlmostEqual(float(st[axis]), v, delta=0.05)
            n = c.send("segment 0 0 -100 3000")
            self.assertEqual(c.until(lambda l: l != f"{n} ok"), [f"{n} ok", f"{n} done"])
            c.close()
            proc.send_signal(signal.SIGINT)
            proc.wait(SOON_S)
            log.close()
            with open(os.path.join(ctl.dir, "again.txt")) as f:
                said = f.read()
            self.assertIn("the motion queue's request %d (source line %d), which did not finish"
                          % (under_way, line), said)
        finally:
            ctl.stop()


if __name__ == "__main__":
    own_tmpdir.use("queue")
    unittest.main()
