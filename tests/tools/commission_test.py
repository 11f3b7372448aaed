#!/usr/bin/python3
"""The commissioning walk, cablerig-commission, on the simulator with
scripted answers: the trace shows each output driven in turn and each motor
buzzed, the rig file is written with the directions and pins the answers
imply (the user's own text kept, the old file kept beside it), a "no" at
the last question writes nothing, and the walk refuses while a controller
serves the directory.

CABLERIG_COMMISSION (the simulator's build), CABLERIG_SIM and CABLERIG_INFO
name the programs (CTest sets them).
"""
import glob
import json
import os
import shlex
import signal
import subprocess
import tempfile
import unittest

import own_tmpdir
from send_test import GENEROUS_S, Simulator

COMMISSION = os.path.abspath(os.environ.get("CABLERIG_COMMISSION", ""))
INFO = os.path.abspath(os.environ.get("CABLERIG_INFO", ""))
EMULATOR = shlex.split(os.environ.get("CABLERIG_EMULATOR", ""))

RIG_FILE = "cablerig.toml"
HOLD_S = 3  # the program's default hold of each output
# The default rig's outputs in the trace's numbering (wiringPi; servo lines
# BCM), in the order the walk drives them.
RUN_STATE = 26
WINCH_PINS = [(24, 25), (30, 21), (22, 23)]  # (DIR, STEP) of winches 1, 2, 3
COILS = [[15, 16, 1, 4], [13, 14, 12, 3]]    # P1, P2
SERVO_LINES = [16, 17, 27]
IN_TURN = [RUN_STATE] + [p for pair in WINCH_PINS for p in pair] + COILS[0] + COILS[1]
OUTPUTS = len(IN_TURN) + len(SERVO_LINES)

# The user's rig file before the walk: its comment and setting must stay.
USER_FILE = "# the workshop rig\n[timing]\nwinch_jog_pause_us = 400\n"


def answers(outputs=None, motors=(), write="yes"):
    """The answers of a whole walk: yes to every output (or those given),
    then the motors' answers, then the last question's."""
    seen = outputs if outputs is not None else ["yes"] * OUTPUTS
    return "\n".join(["yes", *seen, *motors, write]) + "\n"


# Winch output 1 drives cable 3, output 3 cable 1 (their motors swapped),
# output 2 cable 2 the wrong way round; P2 the wrong way round; servos 3 and 5
# swapped, the lower limit raised to 10 degrees.
SWAPPED = ["yes", "3 longer", "2 shorter", "1 longer", "P1 +Y", "P2 -X",
           "5", "accept", "4", "min 10", "accept", "3", "accept"]


def walk(directory, script, trace="trace.txt"):
    env = dict(os.environ, CABLERIG_SIM_CLOCK="virtual",
               CABLERIG_SIM_TRACE=os.path.join(directory, trace))
    p = subprocess.run([*EMULATOR, COMMISSION], cwd=directory, env=env, input=script.encode(),
                       capture_output=True, timeout=GENEROUS_S)
    lines = []
    if os.path.exists(os.path.join(directory, trace)):
        with open(os.path.join(directory, trace)) as f:
            lines = [line.split() for line in f]
    return p.returncode, p.stdout.decode(), p.stderr.decode(), lines


def held(trace):
    """The outputs the trace holds on (a pin HIGH, a line pulsing) for the
    hold, in order."""
    out = []
    for i, t in enumerate(trace[:-1]):
        after = trace[i + 1]
        if after[1:] != ["sleep", str(HOLD_S)]:
            continue
        if t[1] == "digitalWrite" and t[3] == "1":
            out.append(("pin", int(t[2])))
        elif t[1] == "gpioServo" and t[3] != "0":
            out.append(("servo", int(t[2])))
    return out


def rig_info(directory):
    return json.loads(subprocess.run([*EMULATOR, INFO], cwd=directory, check=True,
                                     capture_output=True).stdout)


class Walk(unittest.TestCase):
    def test_the_answers_become_the_rig_file_and_the_old_one_is_kept(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, RIG_FILE), "w") as f:
                f.write(USER_FILE)
            status, out, err, trace = walk(d, answers(motors=SWAPPED))
            self.assertEqual(status, 0, out + err)
            # Step 1: every output held in turn, nothing else at the time.
            self.assertEqual(held(trace), [("pin", p) for p in IN_TURN] +
                             [("servo", s) for s in SERVO_LINES])
            # Step 2: each motor output buzzed in turn, out and back twice:
            # the cables where they were.
            first = {}
            net = [0, 0, 0]
            level = {}
            for i, t in enumerate(trace):
                if t[1] != "digitalWrite":
                    continue
                pin, value = int(t[2]), int(t[3])
                level[pin] = value
                for w, (dir_pin, step_pin) in enumerate(WINCH_PINS):
                    # A step pulse, not step 1's hold of the pin.
                    if pin == step_pin and value == 1 and trace[i + 1][1] != "sleep":
                        first.setdefault(w, i)
                        net[w] += -1 if level.get(dir_pin) == 1 else 1
            self.assertEqual(sorted(first, key=first.get), [0, 1, 2])
            self.assertEqual(net, [0, 0, 0])
            # The run-state pin enables the drivers for step 2 only, and the
            # walk ends with it off and every coil and servo off.
            self.assertEqual([t[3] for t in trace if t[1:3] == ["digitalWrite", str(RUN_STATE)]
                              and t[3] == "1"], ["1", "1"])
            self.assertEqual(trace[-1][1], "gpioTerminate")
            # The rig file: the user's text kept, the answers in it.
            with open(os.path.join(d, RIG_FILE)) as f:
                text = f.read()
            self.assertTrue(text.startswith(USER_FILE.rstrip("\n")), text)
            olds = glob.glob(os.path.join(d, RIG_FILE + ".*.old"))
            self.assertEqual(len(olds), 1)
            with open(olds[0]) as f:
                self.assertEqual(f.read(), USER_FILE)
            info = rig_info(d)
            axes = {a["name"]: a for a in info["axes"]}
            self.assertEqual([(axes[m]["dir_pin"], axes[m]["step_pin"], axes[m]["invert"])
                              for m in ("M1", "M2", "M3")],
                             [(22, 23, False), (30, 21, True), (24, 25, False)])
            self.assertEqual([(axes[p]["coil_pins"], axes[p]["invert"]) for p in ("P1", "P2")],
                             [(COILS[0], False), (COILS[1], True)])
            self.assertEqual([axes[s]["line"] for s in ("Servo3", "Servo4", "Servo5")],
                             [27, 17, 16])
            self.assertEqual(info["servo"]["min_deg"], 10)
            self.assertEqual(info["axes"][0]["jog_pause_us"], 400)

    def test_nothing_is_written_without_the_last_yes(self):
        cases = {
            "no at the last question": (answers(motors=SWAPPED, write="no"), 3, "nothing written"),
            "the answers end": ("yes\nyes\n", 3, "the answers ended"),
            "quit": ("yes\nquit\n", 3, "quit: every output off"),
        }
        for name, (script, want, said) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, RIG_FILE), "w") as f:
                    f.write(USER_FILE)
                status, out, err, trace = walk(d, script)
                self.assertEqual(status, want, out + err)
                self.assertIn(said, out + err)
                with open(os.path.join(d, RIG_FILE)) as f:
                    self.assertEqual(f.read(), USER_FILE)
                self.assertEqual(glob.glob(os.path.join(d, RIG_FILE + ".*")), [])
                # Every output off at the end: no pin left HIGH.
                level = {}
                for t in trace:
                    if t[1] == "digitalWrite":
                        level[int(t[2])] = int(t[3])
                self.assertEqual({p for p, v in level.items() if v}, set())

    def test_with_the_motors_skipped_nothing_is_claimed_of_them(self):
        with tempfile.TemporaryDirectory() as d:
            status, out, err, _ = walk(d, answers(motors=["skip"]))
            self.assertEqual(status, 0, out + err)
            self.assertIn("nothing to write: the motors were not buzzed", out)
            self.assertNotIn("already describes", out)
            self.assertFalse(os.path.exists(os.path.join(d, RIG_FILE)))

    def test_faults_are_said_and_change_nothing_they_concern(self):
        with tempfile.TemporaryDirectory() as d:
            seen = ["yes"] * OUTPUTS
            seen[IN_TURN.index(WINCH_PINS[1][1])] = "no"  # winch 2's STEP
            motors = ["yes", "1 longer", "none", "3 longer", "P1 -Y", "P2 +X",
                      "3", "accept", "4", "accept", "5", "accept"]
            status, out, err, _ = walk(d, answers(seen, motors))
            self.assertEqual(status, 4, out + err)
            self.assertIn("FAULT: GPIO 5 (header pin 29), winch 2 STEP, HIGH: not seen", err)
            self.assertIn("FAULT: winch output 2 (DIR GPIO 0 (header pin 27), STEP GPIO 5 "
                          "(header pin 29)) moved nothing", err)
            # No winch setting from an incomplete assignment; P1's direction
            # all the same, in a new file.
            with open(os.path.join(d, RIG_FILE)) as f:
                self.assertEqual(f.read(), "[tilt]\ninvert = [true, false]\n")


class Stop(unittest.TestCase):
    def test_sigterm_while_an_output_is_held_ends_the_walk_with_every_output_off(self):
        with tempfile.TemporaryDirectory() as d:
            trace = os.path.join(d, "trace.txt")
            env = dict(os.environ, CABLERIG_SIM_CLOCK="virtual", CABLERIG_SIM_TRACE=trace)
            p = subprocess.Popen([*EMULATOR, COMMISSION], cwd=d, env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                p.stdin.write(b"yes\n")
                p.stdin.flush()
                # The run-state pin's question: it is held active now.
                asked = 0
                while asked < 2:
                    line = p.stdout.readline()
                    self.assertTrue(line, "the walk ended before its second question")
                    asked += line.startswith(b"? ")
                p.send_signal(signal.SIGTERM)
                p.wait(GENEROUS_S)  # the answers still open: the stop alone ends it
                out, err = p.communicate(timeout=GENEROUS_S)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            self.assertEqual(p.returncode, 3, err)
            self.assertIn(b"stopped: every output off, nothing written", err)
            with open(trace) as f:
                lines = [line.split() for line in f]
            level = {}
            for t in lines:
                if t[1] == "digitalWrite":
                    level[int(t[2])] = int(t[3])
            self.assertEqual(level[RUN_STATE], 0)
            self.assertEqual({pin for pin, v in level.items() if v}, set())
            self.assertFalse(os.path.exists(os.path.join(d, RIG_FILE)))


class Refusals(unittest.TestCase):
    def test_it_refuses_while_a_controller_serves_the_directory(self):
        sim = Simulator()
        try:
            status, out, err, trace = walk(sim.dir, answers(), trace="walk-trace.txt")
        finally:
            sim.stop()
        self.assertEqual(status, 1, out + err)
        self.assertRegex(err, r"a controller \(process \d+\) serves this directory: stop it "
                              r"first .*: nothing driven")
        self.assertEqual(trace, [])

    def test_a_refused_rig_file_drives_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, RIG_FILE), "w") as f:
                f.write("[winch]\ninvert = [true]\n")
            status, out, err, trace = walk(d, answers())
            self.assertEqual(status, 1, out + err)
            self.assertIn("[winch] invert: an array of 1 where an array of 3 booleans", err)
            self.assertEqual(trace, [])


if __name__ == "__main__":
    own_tmpdir.use("commission")
    unittest.main(verbosity=2)
