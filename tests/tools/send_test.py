#!/usr/bin/python3
"""cablerig-send against a real simulator and against an empty directory.

CABLERIG_SEND and CABLERIG_SIM name the two binaries (CTest sets them).
"""
import contextlib
import fcntl
import json
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import own_tmpdir
from built import sanitized

SEND = os.path.abspath(os.environ.get("CABLERIG_SEND", ""))
SIM = os.path.abspath(os.environ.get("CABLERIG_SIM", ""))
# Words that start a built program in a cross build ("qemu-arm -L ..."),
# empty natively.
EMULATOR = shlex.split(os.environ.get("CABLERIG_EMULATOR", ""))


COMMAND_FILE = "CablerigCommands.txt"
STATUS_FILE = "CablerigStatus.json"
STEPS_PER_MM = 82.30432098765432
# Safety net only: under the virtual clock every command here runs in
# milliseconds, and at real pace in a few seconds.
GENEROUS_S = 60
# The simulator runs at the tests' own priority: between commands it sleeps
# in its idle wait, and at nice 19 a loaded machine gave its start-up so
# little of the CPU that it outlasted GENEROUS_S.

# A sender's wait to be taken where the take itself is not what is tested:
# milliseconds on a quiet machine, more than a second seen under a sanitizer
# on a loaded one.
TAKE_S = 5


def send(*args, timeout=GENEROUS_S):
    return subprocess.run([*EMULATOR, SEND, *args], capture_output=True, text=True, timeout=timeout)


def wait_for(predicate, what, timeout=GENEROUS_S):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.005)


def read_status(directory):
    try:
        with open(os.path.join(directory, STATUS_FILE)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Simulator:
    """cablerig-sim in a temporary working directory, on the virtual clock
    (commands run at once) or, with real_pace, at real pace from the first
    command on (the start-up and its 7.2 s self-test still on the virtual
    clock: what these tests watch comes after it)."""

    def __init__(self, real_pace=False, files=(), directory=None):
        # directory: one of the caller's (a mounted file system), left to it.
        self.tmp = None if directory else tempfile.TemporaryDirectory(prefix="cablerig-send-test-")
        self.dir = directory or self.tmp.name
        for name, text in files:
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        env = dict(os.environ,
                   CABLERIG_SIM_CLOCK="real-after-start-up" if real_pace else "virtual")
        env.pop("CABLERIG_SIM_TRACE", None)
        self.logs = tempfile.TemporaryDirectory(prefix="cablerig-send-logs-")
        self.out = open(os.path.join(self.logs.name, "out.txt"), "wb")
        self.err = open(os.path.join(self.logs.name, "err.txt"), "wb")
        self.proc = subprocess.Popen([*EMULATOR, SIM], cwd=self.dir, env=env, stdout=self.out,
                                     stderr=self.err)
        wait_for(lambda: read_status(self.dir).get("state") == "idle", "the start-up")

    def _read(self, name):
        with open(os.path.join(self.logs.name, name), "rb") as f:
            return f.read().decode("latin-1")

    def output(self):
        return self._read("out.txt")

    def errors(self):
        return self._read("err.txt")

    def status(self):
        return read_status(self.dir)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(GENEROUS_S)
        self.out.close()
        self.err.close()
        if self.tmp:
            self.tmp.cleanup()
        self.logs.cleanup()


@contextlib.contextmanager
def stand_in(directory):
    """Holds directory's lock as a controller does from its first moment,
    and takes no command: a controller that is busy for good. Without it the
    sender sees at once that no controller runs there."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        yield directory
    finally:
        os.close(fd)


@contextlib.contextmanager
def served_directory():
    """A temporary directory with a stand-in controller (stand_in)."""
    with tempfile.TemporaryDirectory() as d, stand_in(d):
        yield d


def steps(mm):
    return round(mm * STEPS_PER_MM)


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
        self.assertEqual(sorted(os.listdir(self.sim.dir)),
                         ["CablerigOutputs.txt", "CablerigState.txt", STATUS_FILE,
                          "coordinates.rig"])
        # Each returned only once the status said its command was done.
        self.assertEqual(self.sim.status()["commands_done"], 3)

    def test_raw_sends_a_line_as_given(self):
        r = send("--raw", "-C", self.sim.dir, " X,100")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = self.sim.output()
        self.assertIn("commandsLine=' X,100\r'", out)
        # Read as the controller reads it: the number at byte 2 is 0.
        self.assertIn("Moving to X=0, Y=0, Z=0", out)

    def test_many_senders_at_once_each_run_every_command_once(self):
        senders, each = 6, 10
        # Small moves there and back: the effector stays near home.
        lists = [[f"X,{'-' if j % 2 else ''}{10 + s * each + j}" for j in range(each)]
                 for s in range(senders)]
        results = [None] * senders

        # Senders take turns for their whole lists: the last may wait for
        # every other one, so its safety net is all of theirs.
        def run(s):
            results[s] = send("-C", self.sim.dir, "-t", "0", *lists[s],
                              timeout=GENEROUS_S * senders)

        threads = [threading.Thread(target=run, args=(s,)) for s in range(senders)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in results:
            self.assertEqual(r.returncode, 0, r.stderr)
        out = self.sim.output()
        for commands in lists:
            for c in commands:
                self.assertEqual(out.count(f"commandsLine='{c}\r'"), 1, c)
        self.assertEqual(self.sim.status()["commands_done"], senders * each)


class Status(unittest.TestCase):
    def test_status_for_people_and_for_scripts(self):
        sim = Simulator()
        try:
            self.assertEqual(send("-C", sim.dir, "X,823", "Servo5,10").returncode, 0)
            r = send("-C", sim.dir, "--status")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(f"controller: running (pid {sim.proc.pid}), idle", r.stdout)
            self.assertIn("commanded:  X=823 Y=0 Z=0 steps (10.0, 0.0, 0.0 mm)", r.stdout)
            self.assertIn("servos:     90, 90, 100 degrees", r.stdout)
            self.assertIn("commands:   2 done; the last, 'Servo5,10', done", r.stdout)
            j = send("-C", sim.dir, "--status", "--json")
            self.assertEqual(j.returncode, 0, j.stderr)
            doc = json.loads(j.stdout)
            self.assertTrue(doc["running"])
            self.assertEqual(doc["state"], "idle")
            self.assertEqual(doc["commanded"], {"x": 823, "y": 0, "z": 0})
            self.assertEqual(doc["commands"][0]["line"], "Servo5,10\r")
        finally:
            directory = sim.dir
            sim.proc.send_signal(signal.SIGINT)
            sim.proc.wait(GENEROUS_S)
            r = send("-C", directory, "--status")
            self.assertEqual(r.returncode, 1)
            self.assertIn("controller: stopped", r.stdout)
            self.assertIn("SIGINT: the orderly stop", r.stdout)
            self.assertFalse(json.loads(send("-C", directory, "--status", "--json").stdout)
                             ["running"])
            sim.stop()

    def test_no_status_means_no_controller(self):
        with tempfile.TemporaryDirectory() as d:
            r = send("-C", d, "--status")
            self.assertEqual(r.returncode, 1)
            self.assertIn("no controller has run", r.stderr)


class OversizedStatus(unittest.TestCase):
    """A status file larger than any the controller writes is not read: it
    is refused as corrupt as soon as its size is known."""

    # The fields the sender needs, of a controller that has stopped.
    STATUS = {"format": 1, "pid": 1, "serial": 1, "state": "stopped", "doing": "",
              "steps_per_mm": STEPS_PER_MM, "commanded": {"x": 0, "y": 0, "z": 0},
              "target": None, "cables": [0, 0, 0], "cable_position": {"x": 0, "y": 0, "z": 0},
              "tilt": [0, 0], "servos": [90, 90, 90], "commands_done": 0, "replay": None,
              "commands": [], "stop": {"signal": 15, "reason": "SIGTERM: the immediate stop",
                                       "cut_short": None, "exit_status": 143}}

    def test_a_status_padded_past_what_the_controller_writes_is_refused(self):
        text = json.dumps(self.STATUS)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, STATUS_FILE)
            with open(path, "w") as f:
                f.write(text)
            r = send("-C", d, "--status")
            self.assertEqual(r.returncode, 1, r.stderr)  # read: a stopped controller
            self.assertIn("controller: stopped", r.stdout)
            # The same status with 64 KiB of blanks: valid JSON, but larger
            # than the controller ever writes.
            with open(path, "w") as f:
                f.write(text + " " * 65536)
            r = send("-C", d, "--status")
            self.assertEqual(r.returncode, 4, r.stderr)
            self.assertIn("larger than any status the controller writes", r.stderr)
            self.assertEqual(r.stdout, "")

    @unittest.skipIf(EMULATOR, "an emulator needs more address space than the limit leaves")
    @unittest.skipIf(sanitized(SEND), "AddressSanitizer needs more address space than the limit leaves")
    def test_a_status_of_a_gigabyte_is_not_read_into_memory(self):
        import resource

        def limited():
            limit = 256 * 1024 * 1024
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        with served_directory() as d:
            with open(os.path.join(d, STATUS_FILE), "wb") as f:
                f.truncate(1 << 30)  # sparse: no disk taken
            for args, code in ((["--status"], 4), (["-t", "0.2", "INIT"], 1)):
                with self.subTest(args=args):
                    r = subprocess.run([SEND, "-C", d, *args], capture_output=True, text=True,
                                       timeout=GENEROUS_S, preexec_fn=limited)
                    self.assertEqual(r.returncode, code, r.stderr)
            self.assertEqual(os.listdir(d), [STATUS_FILE])


class TakenAndRunning(unittest.TestCase):
    """At real pace: a command taken runs to its end whatever the timeout,
    and is never taken back. Each test has a controller of its own (CTest
    runs them as parallel entries: each waits out a move of about 2 s)."""

    def setUp(self):
        self.sim = Simulator(real_pace=True)

    def tearDown(self):
        self.sim.stop()

    def path(self):
        return os.path.join(self.sim.dir, COMMAND_FILE)

    def frozen_while_moving(self):
        """Stops the controller with SIGSTOP once its move is under way, so
        that the move outlasts whatever the sender waits, on any machine;
        SIGCONT (resume()) lets it run on."""
        # The status names the move a moment after it says moving (its own
        # thread writes that): frozen before, it would name only the command.
        wait_for(lambda: self.sim.status().get("state") == "moving" and
                 self.sim.status().get("doing", "").startswith("the move to X="), "the move")
        self.sim.proc.send_signal(signal.SIGSTOP)
        # The move of about 2 s still runs: the freeze came inside it.
        self.assertEqual(self.sim.status().get("state"), "moving")
        self.assertTrue(os.path.exists(self.path()))

    def resume(self):
        self.sim.proc.send_signal(signal.SIGCONT)

    def test_a_long_command_with_a_short_timeout_is_waited_for_to_its_end(self):
        start = time.monotonic()
        p = subprocess.Popen([*EMULATOR, SEND, "-C", self.sim.dir, "-t", str(TAKE_S), "X,6000"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.frozen_while_moving()
            # The command taken outlasts the timeout to be taken.
            time.sleep(max(0.0, start + TAKE_S + 0.5 - time.monotonic()))
            self.assertIsNone(p.poll())
        finally:
            self.resume()
        _, err = p.communicate(timeout=GENEROUS_S)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(err, "")
        self.assertGreater(time.monotonic() - start, TAKE_S)
        status = self.sim.status()
        self.assertEqual((status["commanded"]["x"], status["commands_done"]), (6000, 1))

    def test_max_wait_reports_it_still_running_and_leaves_its_file(self):
        done = self.sim.status()["commands_done"]
        echoes = self.sim.output().count("commandsLine='X,6000\r'")
        # --max-wait bounds the take as well: TAKE_S leaves room for it.
        p = subprocess.Popen([*EMULATOR, SEND, "-C", self.sim.dir, "--max-wait", str(TAKE_S),
                              "X,6000"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.frozen_while_moving()
            _, err = p.communicate(timeout=GENEROUS_S)
            self.assertEqual(p.returncode, 5, err)
            self.assertIn("'X,6000' was taken and is still running after %d s" % TAKE_S, err)
            self.assertIn("the move to X=", err, self.sim.status())
            self.assertTrue(os.path.exists(self.path()))  # never taken back
        finally:
            self.resume()
        wait_for(lambda: not os.path.exists(self.path()), "the move's end")
        wait_for(lambda: self.sim.status()["commands_done"] == done + 1, "the status")
        self.assertEqual(self.sim.output().count("commandsLine='X,6000\r'"), echoes + 1)

    def test_interrupting_a_sender_whose_command_runs_leaves_it_running(self):
        p = subprocess.Popen([*EMULATOR, SEND, "-C", self.sim.dir, "Y,6000"],
                             stderr=subprocess.PIPE, text=True)
        wait_for(lambda: self.sim.status().get("state") == "moving", "the move")
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=GENEROUS_S)
        self.assertEqual(p.returncode, -signal.SIGINT)
        self.assertIn("stopped waiting; 'Y,6000' was taken and is running", err)
        # And how to end it, should that be why it was interrupted.
        self.assertIn("(to end it now: cablerig-send -C %s --abort)" % self.sim.dir, err)
        self.assertTrue(os.path.exists(self.path()))
        wait_for(lambda: not os.path.exists(self.path()), "the move's end")
        wait_for(lambda: self.sim.status()["commanded"]["y"] == 6000, "the status")


class StopSeen(unittest.TestCase):
    """A SIGINT during a replay: the controller says so, its status says
    "stopping" while the replay runs on to its end, and a sender waiting
    behind it, for the senders' turn or for the replay's file to go, is told
    while the replay still runs, and its command never runs."""

    RECORDS = "".join(f"{x:7d}, 0, 0, 90, 90, 90, 1;\n" for x in (400, 0, 400, 0, 400, 0))

    def test_a_waiting_sender_learns_that_the_controller_stops_before_the_replay_ends(self):
        for replay_by in ("sender", "raw writer"):
            with self.subTest(replay_by=replay_by):
                sim = Simulator(real_pace=True, files=[("coordinates.rig", self.RECORDS)])
                try:
                    self.check_stop_seen(sim, replay_by)
                finally:
                    sim.stop()

    def check_stop_seen(self, sim, replay_by):
        first = None
        if replay_by == "sender":
            first = subprocess.Popen([*EMULATOR, SEND, "-C", sim.dir, "REPLAY"],
                                     stderr=subprocess.PIPE, text=True)
        else:
            tmp = os.path.join(sim.dir, ".raw.tmp")
            with open(tmp, "w") as f:
                f.write("REPLAY\r")
            os.rename(tmp, os.path.join(sim.dir, COMMAND_FILE))
        wait_for(lambda: sim.status().get("state") == "replaying", "the replay")
        behind = subprocess.Popen([*EMULATOR, SEND, "-C", sim.dir, "X,10"],
                                  stderr=subprocess.PIPE, text=True)
        time.sleep(0.3)  # it waits: for its turn, or for the replay's file to go
        self.assertIsNone(behind.poll())
        sim.proc.send_signal(signal.SIGINT)
        wait_for(lambda: sim.status().get("state") == "stopping", "the stop")
        # Told at once, not at the replay's end: the controller is frozen in
        # its replay while the sender learns it, so the replay cannot end
        # first however slow the machine (the sender polls the status every
        # few tens of ms).
        sim.proc.send_signal(signal.SIGSTOP)
        try:
            _, err = behind.communicate(timeout=GENEROUS_S)
        finally:
            sim.proc.send_signal(signal.SIGCONT)
        self.assertEqual(behind.returncode, 1, err)
        self.assertIn("'X,10' was not", err)
        self.assertIn("is stopping (SIGINT", err)
        self.assertIn("stopping after the command under way", sim.errors())
        status = sim.status()
        self.assertEqual(status["state"], "stopping")
        self.assertIsNotNone(status["replay"])
        self.assertEqual(sim.proc.wait(GENEROUS_S), 0)
        if first is not None:
            first.communicate(timeout=GENEROUS_S)
            self.assertEqual(first.returncode, 0)
        out = sim.output()
        self.assertIn("...done!", out)
        self.assertNotIn("X,10", out)
        self.assertFalse(os.path.exists(os.path.join(sim.dir, COMMAND_FILE)))


class Unconfirmed(unittest.TestCase):
    """A controller whose last run ended away from home assumes home with its
    position unconfirmed: the sender refuses moves and REPLAY, not jogs, until
    a winch jog or --at-home confirms it; --force sends them all the same."""

    AWAY = ("cablerig-state 1\npid 1\ncables 53914 51108 48139\ntilt 0 0\nphases 0 0\n"
            "servos 90 90 90\ncommanded 4000 0 0\nconfirmed 1\nunder_way 0\nmoving 0\n"
            "file 0 0 0 0 0 0 0 0 0\nline 0 \nreplay 0 0\n")

    def test_moves_wait_for_a_confirmation(self):
        # (arguments, exit status). The cases that leave the position
        # unconfirmed share one controller, the refused ones first (nothing of
        # theirs may run); each case that confirms it has one of its own.
        unconfirmed = [
            (["X,10"], 3),
            (["REPLAY"], 3),
            (["Servo3,5"], 3),
            (["P1,2", "STORE", "X,10"], 3),
            (["P1,2"], 0),
            (["--force", "X,10"], 0),
        ]
        confirming = [
            (["M2,0", "X,10"], 0),
            (["--at-home"], 0),
            (["--at-home", "X,10"], 0),
        ]
        runs = [unconfirmed] + [[case] for case in confirming]
        for cases in runs:
            sim = Simulator(files=[("CablerigState.txt", self.AWAY)])
            try:
                for args, code in cases:
                    with self.subTest(args=args):
                        self.assertFalse(sim.status()["position"]["confirmed"])
                        r = send("-C", sim.dir, *args)
                        self.assertEqual(r.returncode, code, r.stderr)
                        if code == 3:
                            self.assertIn("position is unconfirmed", r.stderr)
                            self.assertIn("nothing was sent (--force sends them all the same)",
                                          r.stderr)
                            self.assertNotIn("commandsLine", sim.output())
                        self.assertEqual(sim.status()["position"]["confirmed"],
                                         cases is not unconfirmed)
            finally:
                sim.stop()

    def test_the_status_for_people_says_so(self):
        sim = Simulator(files=[("CablerigState.txt", self.AWAY)])
        try:
            r = send("-C", sim.dir, "--status")
            self.assertIn("position:   unconfirmed: the last run ended away from home", r.stdout)
        finally:
            sim.stop()


class FullDisk(unittest.TestCase):
    """A command whose taking the controller cannot record (the disk is full)
    is not run: the sender that gives up on it takes it back and says that it
    will not run, and it does not, also once there is room again."""

    def test_a_command_taken_back_from_a_full_disk_never_runs(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small file system")
        top = tempfile.TemporaryDirectory(prefix="cablerig-send-disk-")
        disk = os.path.join(top.name, "disk")
        os.mkdir(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0777", "tmpfs",
                                  disk], capture_output=True, text=True)
        if mounted.returncode != 0:
            top.cleanup()
            self.skipTest("cannot mount a tmpfs here: " + mounted.stderr.strip())
        sim = None
        try:
            sim = Simulator(directory=disk)

            # The status and the state file stand still (by inode), so that
            # nothing but the sender's file takes the page left.
            def files():
                return [os.stat(os.path.join(disk, n)).st_ino
                        for n in (STATUS_FILE, "CablerigState.txt")]
            before = None
            while before != files():
                before = files()
                time.sleep(0.2)
            filler = os.path.join(disk, "filler")
            page = os.sysconf("SC_PAGESIZE")
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            try:
                size = 0
                try:
                    while True:
                        size += os.write(fd, b"F" * page)
                except OSError:
                    pass
                os.ftruncate(fd, size // page * page - page)
            finally:
                os.close(fd)
            self.assertEqual(os.statvfs(disk).f_bavail, 1)
            r = send("-C", disk, "--timeout", "1", "X,-6000")
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("its file was taken back, so it will not run", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(disk, COMMAND_FILE)))
            os.unlink(filler)
            time.sleep(0.5)  # the controller's tries go on
            self.assertNotIn("X,-6000", sim.output())
            self.assertIn("not taken, since its taking cannot be recorded", sim.errors())
            # With room again, a command runs as ever.
            r = send("-C", disk, "X,10")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("commandsLine='X,10\r'", sim.output())
            self.assertNotIn("X,-6000", sim.output())
        finally:
            if sim:
                sim.stop()
            subprocess.run(["umount", "-l", disk])
            top.cleanup()


class HoldResumeAbort(unittest.TestCase):
    """--hold, --resume and --abort signal the controller the status names
    and say what they asked; with no controller running they send nothing."""

    def test_hold_resume_and_abort_a_running_move(self):
        sim = Simulator(real_pace=True)
        try:
            # About 7 s at real pace (14438 steps of the longest winch): room for
            # three senders under qemu on a loaded machine before it ends.
            mover = subprocess.Popen([*EMULATOR, SEND, "-C", sim.dir, "Z,-20000"],
                                     stderr=subprocess.PIPE, text=True)
            wait_for(lambda: sim.status().get("state") == "moving", "the move")
            for option, said, state in (("--hold", "held", "held"),
                                        ("--resume", "resumed", "moving")):
                r = send("-C", sim.dir, option)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"controller (process {sim.proc.pid}) {said}", r.stdout)
                wait_for(lambda: sim.status().get("state") == state, state, timeout=2)
            r = send("-C", sim.dir, "--abort")
            self.assertEqual(r.returncode, 0, r.stderr)
            _, err = mover.communicate(timeout=GENEROUS_S)
            # The sender of the aborted command says what happened: an abort,
            # with the controller running on (not stopped, not killed).
            self.assertEqual(mover.returncode, 12, err)
            self.assertIn("'Z,-20000' was taken, and an abort ended it before its end; the "
                          "controller goes on", err)
            wait_for(lambda: sim.status().get("state") == "idle", "the abort", timeout=2)
            self.assertEqual(sim.status()["commands"][0]["result"], "aborted")
            self.assertIsNone(sim.proc.poll())
        finally:
            sim.stop()

    def test_while_held_another_sender_is_told_at_once(self):
        sim = Simulator(real_pace=True)
        try:
            mover = subprocess.Popen([*EMULATOR, SEND, "-C", sim.dir, "Z,-20000"],
                                     stderr=subprocess.PIPE, text=True)
            wait_for(lambda: sim.status().get("state") == "moving", "the move")
            self.assertEqual(send("-C", sim.dir, "--hold").returncode, 0)
            wait_for(lambda: sim.status().get("state") == "held", "the hold", timeout=2)
            start = time.monotonic()
            r = send("-C", sim.dir, "X,10")
            self.assertLess(time.monotonic() - start, 10)  # not its 60 s timeout
            self.assertEqual(r.returncode, 11, r.stderr)
            self.assertIn(f"'X,10' was not sent: the controller (process {sim.proc.pid}) is held "
                          "in the move to", r.stderr)
            self.assertIn("waits for --resume", r.stderr)
            self.assertNotIn("another sender", r.stderr)
            self.assertEqual(send("-C", sim.dir, "--abort").returncode, 0)
            mover.communicate(timeout=GENEROUS_S)
            self.assertEqual(mover.returncode, 12)
            self.assertNotIn("X,10", sim.output())
        finally:
            sim.stop()

    def test_a_hold_at_idle_is_refused_and_the_next_command_runs(self):
        sim = Simulator()
        try:
            r = send("-C", sim.dir, "--hold")
            self.assertEqual(r.returncode, 9, r.stderr)
            self.assertIn(f"--hold: the controller (process {sim.proc.pid}) is idle: no command "
                          "is under way to hold, nothing was signalled", r.stderr)
            self.assertEqual(r.stdout, "")
            r = send("-C", sim.dir, "-t", "10", "X,10")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sim.errors(), "")  # nothing reached the controller
        finally:
            sim.stop()

    def test_without_a_controller_nothing_is_signalled(self):
        with tempfile.TemporaryDirectory() as d:
            for option in ("--hold", "--resume", "--abort"):
                r = send("-C", d, option)
                self.assertEqual(r.returncode, 1)
                self.assertIn("no controller is running", r.stderr)
            r = send("-C", d, "--hold", "X,1")
            self.assertEqual(r.returncode, 2)


class RefusedName(unittest.TestCase):
    """Something the controller does not run under the command file's name
    (a link, a FIFO, a directory) stays there, said once in the controller's
    status: a sender says at once why its command cannot be placed."""

    def test_a_link_under_the_name_is_named_at_once(self):
        sim = Simulator()
        try:
            path = os.path.join(sim.dir, COMMAND_FILE)
            with tempfile.TemporaryDirectory() as outside:
                target = os.path.join(outside, "cmd")
                with open(target, "w") as f:
                    f.write("X,100\r")
                os.symlink(target, path)
                wait_for(lambda: sim.status().get("command_file_refused"), "the refusal")
                start = time.monotonic()
                r = send("-C", sim.dir, "Y,10")
                self.assertLess(time.monotonic() - start, 10)
                self.assertEqual(r.returncode, 13, r.stderr)
                self.assertIn("'Y,10' was not sent: CablerigCommands.txt is a symbolic link: not "
                              "read, and left in place", r.stderr)
                self.assertTrue(os.path.islink(path))
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"X,100\r")
                s = send("-C", sim.dir, "--status")
                self.assertIn("refused:    CablerigCommands.txt is a symbolic link", s.stdout)
                os.remove(path)
                wait_for(lambda: sim.status().get("command_file_refused") is None, "the name free")
                self.assertEqual(send("-C", sim.dir, "Y,10").returncode, 0)
        finally:
            sim.stop()


class StartingStatus(unittest.TestCase):
    """While the controller starts up its status holds null for the cable
    lengths and the point they give (not known yet): the sender reads it."""

    def test_null_cables_are_read_as_not_known_yet(self):
        starting = dict(OversizedStatus.STATUS, state="starting", stop=None, cables=None,
                        cable_position=None, pid=2 ** 22 + 1)
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, STATUS_FILE), "w") as f:
                json.dump(starting, f)
            r = send("-C", d, "--status")
            self.assertEqual(r.returncode, 1, r.stderr)  # read: its process is gone
            self.assertIn("cables:     not known yet", r.stdout)


class Workspace(unittest.TestCase):
    """A target above the anchors, one outside the anchor triangle and one
    inside: the sender refuses the first two, the controller warns about
    them when they are sent all the same, and moves."""

    ABOVE = f"Z,{steps(400)}"      # the anchors stand 340.9 mm above home
    OUTSIDE = f"X,{steps(600)}"    # the triangle's side crosses X at 298 mm
    INSIDE = f"X,{steps(50)}"

    def test_the_sender_refuses_relative_moves_outside_from_the_status(self):
        sim = Simulator()
        try:
            for command, reason in ((self.ABOVE, "less than 50 mm below the anchor plane"),
                                    (self.OUTSIDE, "less than 50 mm inside the anchor triangle "
                                     "(311.3 mm too far toward the side opposite anchor 1): "
                                     "cable 1 would go slack")):
                with self.subTest(command=command):
                    r = send("-C", sim.dir, command)
                    self.assertEqual(r.returncode, 3, r.stderr)
                    self.assertIn(f"refused '{command}': its target", r.stderr)
                    self.assertIn("outside the workspace: " + reason, r.stderr)
                    self.assertIn("--force", r.stderr)
            self.assertNotIn("commandsLine", sim.output())
            # From where the status says the effector stands: 200 mm out is
            # inside, twice that is not, and INIT in between brings it home.
            half = f"X,{steps(200)}"
            self.assertEqual(send("-C", sim.dir, half).returncode, 0)
            r = send("-C", sim.dir, half)
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertIn("X=" + str(2 * steps(200)), r.stderr)
            self.assertEqual(send("-C", sim.dir, "INIT", half, "INIT").returncode, 0)
            self.assertEqual(send("-C", sim.dir, self.INSIDE).returncode, 0)
        finally:
            sim.stop()

    def test_two_senders_at_once_never_both_pass_the_workspace_check(self):
        sim = Simulator()
        try:
            # The top of the workspace, to the tenth of a millimetre, from
            # a refusal: 400 mm up is "(x mm too high)".
            r = send("-C", sim.dir, self.ABOVE)
            too_high = float(r.stderr.split(" mm too high)")[0].rsplit("(", 1)[1])
            top = steps(400 - too_high)
            # 1.4 mm below it: one jog of 1 mm stays inside, two do not
            # (the top is known within half a step of a tenth of a mm).
            start, jog = top - steps(1.4), f"Z,{steps(1)}"
            for attempt in range(6):
                with self.subTest(attempt=attempt):
                    self.assertEqual(send("-C", sim.dir, "INIT", f"Z,{start}").returncode, 0)
                    results = [None, None]
                    both = threading.Barrier(2)

                    def run(i):
                        both.wait()
                        results[i] = send("-C", sim.dir, jog)

                    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join()
                    codes = sorted(r.returncode for r in results)
                    self.assertEqual(codes, [0, 3], [r.stderr for r in results])
                    self.assertEqual(sim.status()["commanded"]["z"], start + steps(1))
        finally:
            sim.stop()

    def test_the_controller_warns_and_still_moves(self):
        sim = Simulator()
        try:
            for command in (self.ABOVE, "INIT", self.OUTSIDE, "INIT", self.INSIDE):
                r = send("-C", sim.dir, "--force", command)
                self.assertEqual(r.returncode, 0, r.stderr)
            err = sim.errors().splitlines()
            self.assertEqual(len(err), 2, err)
            self.assertIn(f"the target X=0, Y=0, Z={steps(400)} (0.0, 0.0, 400.0 mm) is outside "
                          "the workspace: less than 50 mm below the anchor plane", err[0])
            self.assertIn(f"the target X={steps(600)}, Y=0, Z=0 (600.0, 0.0, 0.0 mm) is outside "
                          "the workspace", err[1])
            self.assertIn("cable 1 would go slack; moving there all the same", err[1])
            out = sim.output()
            for x, z in ((0, steps(400)), (steps(600), 0), (steps(50), 0)):
                self.assertIn(f"Moving to X={x}, Y=0, Z={z}", out)
        finally:
            sim.stop()


class Tensions(unittest.TestCase):
    """With a mass in the rig file each cable's tension joins the workspace
    (fixtures/tension.toml). A table of moves, each from a start the sender
    takes: inside; to where a cable goes slack near a side; to where the
    cables overload near the anchor plane; and between two good targets,
    a move whose cables, stepped in proportion, slacken one on the way. The
    sender refuses the last three with the reason, sent all the same the
    controller warns about each and moves, and the status shows the
    tensions where the cables stand (null without a mass)."""

    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures",
                           "tension.toml")) as f:
        RIG = f.read()
    # What, the start (reached with --force), the move, and the sender's
    # refusal: its target or its move, then the clause the controller's
    # warning gives too.
    CASES = [
        ("inside", [], f"X,{steps(50)}", None, None),
        ("slack near a side", [f"Z,{steps(-150)}"], f"Y,{steps(205)}",
         f"its target X=0, Y={steps(205)}, Z={steps(-150)} steps (0.0, 205.0, -150.0 mm) is "
         "outside the workspace: ",
         "cable 2 would carry 1.2 N, less than the least tension of 2.0 N: it would go slack "
         "(without the payload)"),
        ("overload near the anchor plane", [], f"Z,{steps(250)}",
         f"its target X=0, Y=0, Z={steps(250)} steps (0.0, 0.0, 250.0 mm) is outside the "
         "workspace: ",
         "cable 2 would carry 28.3 N, more than the most tension of 25.0 N (with the payload)"),
        ("a path that slackens a cable between two good targets",
         [f"Z,{steps(220)}", f"Y,{steps(200)}", f"X,{steps(-290)}"], f"X,{2 * steps(290)}",
         f"its move from X={steps(-290)}, Y={steps(200)}, Z={steps(220)} steps to "
         f"X={steps(290)}, Y={steps(200)}, Z={steps(220)} steps ",
         "leaves the workspace 18% of the way, at (-187.6, 227.6, 188.7 mm), at worst 50% of the "
         "way, at (-1.3, 247.5, 172.4 mm): cable 2 would carry 0.6 N, less than the least "
         "tension of 2.0 N: it would go slack (without the payload)"),
    ]

    def test_moves_beyond_a_cables_limits_are_refused_warned_and_shown(self):
        plain = Simulator()
        try:
            self.assertIsNone(plain.status()["tensions_n"])
        finally:
            plain.stop()
        sim = Simulator(files=[("cablerig.toml", self.RIG)])
        try:
            # At home each cable carries a third of 14.7 N times 619.4 / 340.9.
            for t in sim.status()["tensions_n"]:
                self.assertAlmostEqual(t, 8.90, places=2)
            for what, start, command, refusal, clause in self.CASES:
                with self.subTest(what):
                    for move in ["INIT", *start]:
                        self.assertEqual(send("-C", sim.dir, "--force", move).returncode, 0)
                    r = send("-C", sim.dir, command)
                    if refusal is None:
                        self.assertEqual(r.returncode, 0, r.stderr)
                        continue
                    self.assertEqual(r.returncode, 3, r.stderr)
                    self.assertIn(f"refused '{command}': {refusal}{clause}\n", r.stderr)
                    before = len(sim.errors().splitlines())
                    self.assertEqual(send("-C", sim.dir, "--force", command).returncode, 0)
                    warned = sim.errors().splitlines()[before:]
                    self.assertEqual(len(warned), 1, warned)
                    self.assertTrue(warned[0].startswith("warning: the "), warned)
                    self.assertIn(f"{clause}; moving there all the same", warned[0])
            # Where the last move left the cables: cable 2 taut again.
            self.assertAlmostEqual(sim.status()["tensions_n"][1], 7.17, places=2)
        finally:
            sim.stop()


class StretchStatus(unittest.TestCase):
    """With the stretch compensated (2 kg on EA 3 kN) the cables' counts are
    not their distances: the status's position and tensions are found
    through the stretch, so they are the same as without the compensation
    while the counts differ by it."""

    RIG = ("[load]\neffector_mass_kg = 2\n[cables]\nstiffness_n = 3000\n"
           "drum_to_anchor_mm = [400, 400, 400]\nstretch = {}\n")

    def test_the_position_and_tensions_are_where_the_stretched_cables_hold_the_effector(self):
        target = {"x": steps(-150), "y": steps(80), "z": steps(100)}
        shown = {}
        for stretch in ("false", "true"):
            sim = Simulator(files=[("cablerig.toml", self.RIG.format(stretch))])
            try:
                for axis in "ZYX":
                    r = send("-C", sim.dir, f"{axis},{target[axis.lower()]}")
                    self.assertEqual(r.returncode, 0, r.stderr)
                shown[stretch] = sim.status()
            finally:
                sim.stop()
        plain, compensated = shown["false"], shown["true"]
        for status in (plain, compensated):
            self.assertEqual(status["commanded"], target)
            for axis in "xyz":
                # Whole steps, and the tenths the status rounds to.
                self.assertAlmostEqual(status["cable_position"][axis], target[axis], delta=3)
        for t, u in zip(plain["tensions_n"], compensated["tensions_n"]):
            self.assertAlmostEqual(t, u, delta=0.01)
        # Cable 1 about a millimetre shorter than its distance.
        self.assertGreater(plain["cables"][0] - compensated["cables"][0], 80)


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
        # With a controller that takes nothing, an accepted command is placed
        # and then taken back when the short timeout passes (--force: the
        # 32-bit ends lie far outside the workspace).
        with served_directory() as d:
            for command in self.ACCEPTED:
                with self.subTest(command=command):
                    r = send("-C", d, "--force", "--timeout", "0.05", command)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(os.listdir(d), [])


class NoController(unittest.TestCase):
    """With no controller in the directory (a forgotten -C, one that ended,
    a unit not started) nothing would ever take a command: the sender says so
    at once, sends nothing and exits 10, whatever its timeout."""

    def test_the_sender_says_at_once_that_none_runs(self):
        stopped = dict(OversizedStatus.STATUS, pid=os.getpid())
        killed = dict(OversizedStatus.STATUS, state="idle", stop=None, pid=2 ** 22 + 1)
        cases = [
            (None, "none has run there (no CablerigStatus.json)"),
            (stopped, "has stopped (SIGTERM: the immediate stop)"),
            (killed, "ended without a word (killed?)"),
            ("{not json", "its status says no more"),
        ]
        for status, says in cases:
            with self.subTest(says=says), tempfile.TemporaryDirectory() as d:
                if status is not None:
                    with open(os.path.join(d, STATUS_FILE), "w") as f:
                        f.write(status if isinstance(status, str) else json.dumps(status))
                before = sorted(os.listdir(d))
                start = time.monotonic()
                r = send("-C", d, "X,100", "Y,5")
                self.assertLess(time.monotonic() - start, 10)  # not the 60 s timeout
                self.assertEqual(r.returncode, 10, r.stderr)
                self.assertIn(f"'X,100' was not sent: no controller runs in {d} (none holds "
                              "the directory's lock; ", r.stderr)
                self.assertIn(says, r.stderr)
                self.assertIn("1 later command(s) not sent", r.stderr)
                self.assertEqual(sorted(os.listdir(d)), before)

    def test_a_controller_ended_by_ctrl_c_is_seen_at_once(self):
        sim = Simulator()
        directory = sim.dir
        try:
            sim.proc.send_signal(signal.SIGINT)
            sim.proc.wait(GENEROUS_S)
            r = send("-C", directory, "X,100")
            self.assertEqual(r.returncode, 10, r.stderr)
            self.assertIn(f"(process {sim.proc.pid}) has stopped (SIGINT: the orderly stop)",
                          r.stderr)
        finally:
            sim.stop()


class NotTaken(unittest.TestCase):
    """A controller that takes nothing (a stand-in that holds the
    directory's lock): the sender waits its timeout, takes its file back and
    never replaces or removes another writer's."""

    def test_timeout_takes_the_untaken_command_back_and_skips_the_rest(self):
        with served_directory() as d:
            start = time.monotonic()
            r = send("-C", d, "-t", "0.3", "X,100", "Y,5")
            self.assertGreaterEqual(time.monotonic() - start, 0.3)
            self.assertEqual(r.returncode, 1)
            self.assertIn("'X,100' was not taken within 0.3 s", r.stderr)
            self.assertIn("its file was taken back, so it will not run", r.stderr)
            self.assertIn("1 later command(s) not sent", r.stderr)
            self.assertEqual(os.listdir(d), [])

    def test_max_wait_bounds_the_wait_to_be_taken_too(self):
        with served_directory() as d:
            r = send("-C", d, "-t", "0", "--max-wait", "0.2", "X,100")
            self.assertEqual(r.returncode, 1)
            self.assertIn("was not taken within 0.2 s", r.stderr)
            self.assertEqual(os.listdir(d), [])

    def test_a_waiting_command_file_is_never_replaced(self):
        with served_directory() as d:
            theirs = os.path.join(d, COMMAND_FILE)
            with open(theirs, "wb") as f:
                f.write(b"INIT\r")
            r = send("-C", d, "-t", "0.2", "X,100")
            self.assertEqual(r.returncode, 1)
            self.assertIn("already holds a command ('INIT')", r.stderr)
            with open(theirs, "rb") as f:
                self.assertEqual(f.read(), b"INIT\r")
            self.assertEqual(os.listdir(d), [COMMAND_FILE])

    def test_a_fifo_under_a_file_name_is_not_read_and_does_not_block(self):
        # Nobody writes to the FIFO: a sender that opened it to read would
        # wait for ever (the subprocess timeout turns that into an error).
        for name, says in ((COMMAND_FILE, "already holds a command ('')"),
                           (STATUS_FILE, "was not taken within 0.2 s"),
                           ("coordinates.rig", "was not taken within 0.2 s")):
            with self.subTest(name=name), served_directory() as d:
                os.mkfifo(os.path.join(d, name))
                r = send("-C", d, "-t", "0.2", "X,100", timeout=10)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(says, r.stderr)
                self.assertEqual(os.listdir(d), [name])

    def test_another_writer_who_replaces_overwrites_or_removes_the_file_is_reported(self):
        def replace(path):
            with open(path + ".tmp", "wb") as f:
                f.write(b"Y,5\r")
            os.rename(path + ".tmp", path)

        def overwrite(path):
            with open(path, "wb") as f:
                f.write(b"Y,5\r")

        cases = ((replace, "another writer replaced its file with 'Y,5'"),
                 (overwrite, "another writer overwrote its file in place (it now holds 'Y,5')"),
                 (os.remove, "another writer removed its file"))
        for act, message in cases:
            with self.subTest(message=message), served_directory() as d:
                path = os.path.join(d, COMMAND_FILE)
                p = subprocess.Popen([*EMULATOR, SEND, "-C", d, "-t", "0", "X,100", "INIT"],
                                     stderr=subprocess.PIPE, text=True)
                wait_for(lambda: os.path.exists(path), "the command file")
                act(path)
                _, err = p.communicate(timeout=GENEROUS_S)
                self.assertEqual(p.returncode, 6, err)
                self.assertIn(f"'X,100' did not run: {message} before the controller took it",
                              err)
                self.assertIn("1 later command(s) not sent", err)
                # Whatever the other writer left is theirs: never removed.
                if act is not os.remove:
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), b"Y,5\r")

    def test_interrupt_takes_the_command_back(self):
        with served_directory() as d:
            p = subprocess.Popen([*EMULATOR, SEND, "-C", d, "--timeout", "0", "X,100"],
                                 stderr=subprocess.PIPE, text=True)
            path = os.path.join(d, COMMAND_FILE)
            wait_for(lambda: os.path.exists(path), "the command file")
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"X,100\r")
            p.send_signal(signal.SIGINT)
            _, err = p.communicate(timeout=GENEROUS_S)
            self.assertEqual(p.returncode, -signal.SIGINT)
            self.assertIn("'X,100' had not been taken, and its file was taken back", err)
            self.assertEqual(os.listdir(d), [])

    def test_unwritable_directory_is_a_file_error(self):
        with tempfile.TemporaryDirectory() as d:
            r = send("-C", os.path.join(d, "missing"), "INIT")
            self.assertEqual(r.returncode, 4)
            self.assertIn("No such file or directory", r.stderr)


class Usage(unittest.TestCase):
    def test_usage_errors_exit_2(self):
        for args in ([], ["--bogus", "INIT"], ["-C"], ["--timeout", "soon", "INIT"],
                     ["--timeout", "-1", "INIT"], ["--timeout", "nan", "INIT"],
                     ["--max-wait", "-2", "INIT"], ["--json", "INIT"],
                     ["--status", "INIT"]):
            with self.subTest(args=args):
                r = send(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn("Try 'cablerig-send --help'", r.stderr)

    def test_help_documents_options_and_exit_codes(self):
        r = send("--help")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("Usage: cablerig-send"))
        for text in ("--timeout", "--max-wait", "--raw", "--force", "--status", "--json", "-C",
                     "Exit status", "128+n"):
            self.assertIn(text, r.stdout)


if __name__ == "__main__":
    if "CABLERIG_SEND" not in os.environ or "CABLERIG_SIM" not in os.environ:
        sys.exit("set CABLERIG_SEND and CABLERIG_SIM to the built binaries")
    own_tmpdir.use("send-test")
    unittest.main(verbosity=2)
