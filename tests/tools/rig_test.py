#!/usr/bin/python3
"""The rig file cablerig.toml: rigs other than the default run end to end on
the simulator, with the anchors, home lengths, moves and pins that the rig
gives (computed here, independently of the controller's code), and every
kind of bad or unreadable file is refused with its file, line, column, key
and remedy before any pin is touched.

CABLERIG_SIM, CABLERIG_INFO and CABLERIG_SEND name the programs (CTest sets
them).
"""
import json
import math
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import built
import own_tmpdir

SIM = os.path.abspath(os.environ.get("CABLERIG_SIM", ""))
INFO = os.path.abspath(os.environ.get("CABLERIG_INFO", ""))
SEND = os.path.abspath(os.environ.get("CABLERIG_SEND", ""))
EMULATOR = shlex.split(os.environ.get("CABLERIG_EMULATOR", ""))
# Safety net only: the simulator runs on its virtual clock.
GENEROUS_S = 120
STARTUP_DONE = b"Moving P2 -20\n...done!\n"
COMMAND_FILE = "CablerigCommands.txt"

# BCM GPIO to wiringPi, the numbering of the simulator's trace (wiringPi's
# pin table for the 40-pin header).
WIRINGPI_OF_BCM = {
    17: 0, 18: 1, 27: 2, 22: 3, 23: 4, 24: 5, 25: 6, 4: 7, 2: 8, 3: 9, 8: 10, 7: 11,
    10: 12, 9: 13, 11: 14, 14: 15, 15: 16, 5: 21, 6: 22, 13: 23, 19: 24, 26: 25,
    12: 26, 16: 27, 20: 28, 21: 29, 0: 30, 1: 31,
}

# The default rig, as its builder measured it (mm, BCM).
DEFAULT_STEPS_PER_MM = 82.30432098765432
_M1Y = 258.36425007759476
_M2Y = _M1Y - 775.0927329256447
_Z = math.sqrt(360000.0 - (_M2Y + 23.0) ** 2)
DEFAULT = {
    "anchors_mm": [[-447.5, _M1Y, _Z], [0.0, _M2Y, _Z], [447.5, _M1Y, _Z]],
    "steps_per_mm": DEFAULT_STEPS_PER_MM,
    "dir_bcm": [19, 0, 6], "step_bcm": [26, 5, 13], "run_bcm": 12, "active_high": True,
    "servo_bcm": [16, 17, 27], "offsets_deg": [-30, 30, 0], "setup_us": 0,
}


def rig(toml, **changes):
    r = dict(DEFAULT, toml=toml)
    r.update(changes)
    return r


# One table: each rig's file and what the test expects of it. The moves are
# relative, in steps, each its own command file.
MOVES = [b"X,1500\r", b"Y,-800\r", b"Z,-3000\r"]
RIGS = {
    "default, no file": rig(None),
    "scaled up, steps from the drum": rig(
        "[geometry]\n"
        "anchors_mm = [[-895.0, 516.7285, 700.0], [0.0, -1033.457, 700.0], [895.0, 516.7285, 700.0]]\n"
        "[winch]\n"
        "drum_diameter_mm = 40.0\nmotor_steps_per_turn = 200\nmicrosteps = 16\n"
        "cable_length_max_mm = 3000.0\n",
        anchors_mm=[[-895.0, 516.7285, 700.0], [0.0, -1033.457, 700.0], [895.0, 516.7285, 700.0]],
        steps_per_mm=200 * 16 / (math.pi * 40.0)),
    "asymmetric triangle, anchors at three heights": rig(
        "[geometry]\n"
        "anchors_mm = [[-600, 300, 500], [100, -450, 520.5], [500, 400, 480]]\n"
        "[winch]\nsteps_per_mm = 80\n",
        anchors_mm=[[-600, 300, 500], [100, -450, 520.5], [500, 400, 480]], steps_per_mm=80.0),
    "inverted run-state level": rig('[run_state]\nactive_level = "low"\n', active_high=False),
    "direction set-up time": rig("[winch]\ndirection_setup_us = 7\n", setup_us=7),
    "another pin map": rig(
        "[winch]\ndir_pins_bcm = [2, 3, 4]\nstep_pins_bcm = [17, 27, 22]\n"
        "[tilt]\ncoil_pins_bcm = [6, 13, 19, 26, 12, 16, 20, 21]\n"
        "[run_state]\npin_bcm = 5\n"
        "[servos]\nlines_bcm = [18, 23, 24]\noffsets_deg = [-10, 0, 15]\n",
        dir_bcm=[2, 3, 4], step_bcm=[17, 27, 22], run_bcm=5, servo_bcm=[18, 23, 24],
        offsets_deg=[-10, 0, 15]),
}


def start(directory, trace):
    env = dict(os.environ, CABLERIG_SIM_CLOCK="virtual", CABLERIG_SIM_TRACE=trace)
    env.pop("CABLERIG_SIM_FAIL", None)
    return subprocess.Popen([*EMULATOR, SIM], cwd=directory, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)


def wait_for(predicate, what):
    deadline = time.monotonic() + GENEROUS_S
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.002)


def run_session(directory, commands):
    """The controller's stdout, stderr and trace for a session of commands."""
    trace = os.path.join(directory, "trace.txt")
    out_path = os.path.join(directory, "stdout.txt")
    env = dict(os.environ, CABLERIG_SIM_CLOCK="virtual", CABLERIG_SIM_TRACE=trace)
    env.pop("CABLERIG_SIM_FAIL", None)
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([*EMULATOR, SIM], cwd=directory, env=env, stdout=out,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        def output():
            with open(out_path, "rb") as f:
                return f.read()
        wait_for(lambda: STARTUP_DONE in output() or proc.poll() is not None, "the start-up")
        path = os.path.join(directory, COMMAND_FILE)
        for c in commands:
            tmp = os.path.join(directory, ".rig-test.tmp")
            with open(tmp, "wb") as f:
                f.write(c)
            os.rename(tmp, path)
            wait_for(lambda: not os.path.lexists(path), f"command {c!r} to be taken")
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=GENEROUS_S)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    with open(out_path, "rb") as f:
        stdout = f.read().decode()
    with open(trace) as f:
        lines = [line.split() for line in f]
    return proc.returncode, stdout, err.decode(), lines


def home_length(anchor):
    x, y, z = anchor
    return float(math.trunc(math.sqrt((x * x + y * y) + z * z)))


def length_to(anchor, x, y, z):
    dx, dy, dz = anchor[0] - x, anchor[1] - y, anchor[2] - z
    return float(math.trunc(math.sqrt((dx * dx + dy * dy) + dz * dz)))


class Rigs(unittest.TestCase):
    def test_each_rig_runs_as_its_file_describes_it(self):
        for name, r in RIGS.items():
            with self.subTest(rig=name), tempfile.TemporaryDirectory() as d:
                if r["toml"] is not None:
                    with open(os.path.join(d, "cablerig.toml"), "w") as f:
                        f.write(r["toml"])
                status, out, err, trace = run_session(d, MOVES)
                self.assertEqual(status, 0, err)
                self.check_start_up(r, out)
                self.check_moves(r, out, trace)
                self.check_pins(r, trace)

    def check_start_up(self, r, out):
        s = r["steps_per_mm"]
        anchors = [[c * s for c in a] for a in r["anchors_mm"]]
        expected = "\n\nKoordinates in steps:\n" + "".join(
            "M%dX = %f, M%dY = %f, M%dZ = %f\n" % (i + 1, a[0], i + 1, a[1], i + 1, a[2])
            for i, a in enumerate(anchors))
        expected += "length1 = %f, length2 = %f, length3 = %f\n" % tuple(
            home_length(a) for a in anchors)
        self.assertTrue(out.startswith(expected), out[:600])

    def check_moves(self, r, out, trace):
        s = r["steps_per_mm"]
        anchors = [[c * s for c in a] for a in r["anchors_mm"]]
        lengths = [home_length(a) for a in anchors]
        x = y = z = 0
        for move in MOVES:
            text = move.decode().rstrip("\r")
            axis, n = text.split(",")
            x, y, z = (x + int(n), y, z) if axis == "X" else (
                (x, y + int(n), z) if axis == "Y" else (x, y, z + int(n)))
            new = [length_to(a, x, y, z) for a in anchors]
            line = ("length1New - length1 = %f, length2New - length2 = %f, "
                    "length3New - length3 = %f\n" % tuple(n - o for n, o in zip(new, lengths)))
            self.assertIn(line, out)
            lengths = new
        # The trace's step pulses, signed by the direction pin (HIGH
        # shortens), bring each cable from its home length to the last.
        wp_dir = [WIRINGPI_OF_BCM[b] for b in r["dir_bcm"]]
        wp_step = [WIRINGPI_OF_BCM[b] for b in r["step_bcm"]]
        level = {}
        net = [0, 0, 0]
        for t in trace:
            if len(t) == 4 and t[1] == "digitalWrite":
                pin, value = int(t[2]), int(t[3])
                level[pin] = value
                if pin in wp_step and value == 1:
                    k = wp_step.index(pin)
                    net[k] += -1 if level.get(wp_dir[k]) == 1 else 1
        self.assertEqual(net, [int(n - h) for n, h in
                               zip(lengths, (home_length(a) for a in anchors))])

    def check_pins(self, r, trace):
        outputs = [WIRINGPI_OF_BCM[b] for pair in zip(r["dir_bcm"], r["step_bcm"]) for b in pair]
        run = WIRINGPI_OF_BCM[r["run_bcm"]]
        made = [int(t[2]) for t in trace if t[1] == "pinMode"]
        self.assertEqual(made[:7], outputs + [run])
        writes = [int(t[3]) for t in trace if t[1] == "digitalWrite" and int(t[2]) == run]
        active = 1 if r["active_high"] else 0
        self.assertEqual(writes, [active, 1 - active])
        starts = [(int(t[2]), int(t[3])) for t in trace if t[1] == "gpioServo"][:3]
        # A winch's direction change waits the set-up time before its next
        # step pulse; the default rig waits for none.
        dirs = {WIRINGPI_OF_BCM[b] for b in r["dir_bcm"]}
        level, setups = {}, []
        for i, t in enumerate(trace):
            if t[1] == "digitalWrite" and int(t[2]) in dirs:
                pin, value = int(t[2]), int(t[3])
                if level.get(pin) != value:
                    setups.append(trace[i + 1][1:] if trace[i + 1][1] == "usleep" else None)
                level[pin] = value
        self.assertGreater(len(setups), 3)
        self.assertEqual(set(map(str, setups)),
                         {str(["usleep", str(r["setup_us"])] if r["setup_us"] else None)})
        self.assertEqual(starts, [(line, ((90 + off) * 2000) // 180 + 500) for line, off in
                                  zip(r["servo_bcm"], r["offsets_deg"])])


# Every class of bad file: its text and what its message must say. A
# message names the file, line and column, the key, the fault and the remedy.
BAD_FILES = {
    "not TOML": ("[winch\nsteps_per_mm = 80\n", ["cablerig.toml:1:", "not TOML"]),
    "unknown key": ("[winch]\nstep_per_mm = 80\n",
                    ["cablerig.toml:2:1: [winch] step_per_mm: unknown key; "
                     "did you mean [winch] steps_per_mm?"]),
    "unknown section": ("[winches]\nsteps_per_mm = 80\n",
                        ["cablerig.toml:1:2: [winches]: unknown section; did you mean [winch]?"]),
    "key outside every section": ("steps_per_mm = 80\n",
                                  ["cablerig.toml:1:1: steps_per_mm: unknown key outside every "
                                   "section; did you mean [winch] steps_per_mm?"]),
    "a byte beyond ASCII outside a comment": ("# caf\u00e9 is fine here\n[wi\u00f1ch]\n",
                                              ["cablerig.toml:2:4: byte 0xc3 is not ASCII"]),
    "wrong type": ('[winch]\nsteps_per_mm = "80"\n',
                   ["cablerig.toml:2:16: [winch] steps_per_mm: a string where a number is "
                    "wanted; give a number from 0.001 to 10000"]),
    "a float for an integer": ("[winch]\nstep_pulse_us = 5.5\n",
                               ["cablerig.toml:2:17: [winch] step_pulse_us: a float where an "
                                "integer is wanted"]),
    "out of range": ("[winch]\nsteps_per_mm = -5\n",
                     ["cablerig.toml:2:16: [winch] steps_per_mm: -5 is out of range; give a "
                      "number from 0.001 to 10000"]),
    "an element out of range": ("[servos]\nlines_bcm = [16, 17, 40]\n",
                                ["[servos] lines_bcm: element 3: 40 is out of range; give an "
                                 "integer from 0 to 27"]),
    "too few elements": ("[winch]\ndir_pins_bcm = [19, 0]\n",
                         ["[winch] dir_pins_bcm: an array of 2 where an array of 3 integers is "
                          "wanted"]),
    "not a level": ('[run_state]\nactive_level = "up"\n',
                    ['[run_state] active_level: "up" is not one of its words; '
                     'give "low" or "high"']),
    "two axes on one pin": ("[winch]\nstep_pins_bcm = [26, 5, 12]\n",
                            ["cablerig.toml:2:1: [winch] step_pins_bcm element 3: GPIO 12 is "
                             "also [run_state] pin_bcm: two axes on one pin"]),
    "a servo on an output pin": ("[servos]\nlines_bcm = [16, 17, 22]\n",
                                 ["[servos] lines_bcm element 3: GPIO 22 is also [tilt] "
                                  "coil_pins_bcm element 8"]),
    "the HAT EEPROM's pin": ("[winch]\ndir_pins_bcm = [0, 2, 6]\n",
                             ["[winch] dir_pins_bcm element 1: GPIO 0 is reserved for the HAT "
                              "EEPROM"]),
    "drum and steps per mm": ("[winch]\nsteps_per_mm = 80\ndrum_diameter_mm = 30\n",
                              ["cablerig.toml:3:1: [winch] drum_diameter_mm: steps_per_mm is "
                               "given too"]),
    "half a drum": ("[winch]\ndrum_diameter_mm = 30\n",
                    ["[winch] drum_diameter_mm: the drum needs motor_steps_per_turn and "
                     "microsteps too"]),
    "an anchor below the home": ("[geometry]\nanchors_mm = [[-400, 200, 300], [0, -500, 300], "
                                 "[400, 200, -1]]\n",
                                 ["cablerig.toml:2:1: [geometry] anchors_mm: anchor 3 is at "
                                  "Z = -1 mm, not above the home position"]),
    "invert not booleans": ("[winch]\ninvert = [false, 1, false]\n",
                            ["cablerig.toml:2:18: [winch] invert: element 2: an integer where a "
                             "boolean is wanted; give true or false"]),
    "invert for two of three winches": ("[winch]\ninvert = [true, false]\n",
                                        ["[winch] invert: an array of 2 where an array of 3 "
                                         "booleans is wanted; give e.g. invert = [false, false, "
                                         "false]"]),
    "anchors on one line": ("[geometry]\nanchors_mm = [[-400, 200, 300], [0, 200, 300], "
                            "[400, 200, 300]]\n",
                            ["[geometry] anchors_mm: seen from above the three anchors lie on "
                             "one line"]),
    "home outside the triangle": ("[geometry]\nanchors_mm = [[100, 200, 300], [200, -500, 300], "
                                  "[400, 200, 300]]\n",
                                  ["[geometry] anchors_mm: the home position (0, 0) lies outside "
                                   "the triangle"]),
    "home outside its workspace": ("[geometry]\ntriangle_margin_mm = 300\n",
                                   ["cablerig.toml:2:1: [geometry] triangle_margin_mm: the home "
                                    "position lies outside its own workspace: less than 300 mm "
                                    "inside the anchor triangle"]),
    "home overloaded": ("[load]\neffector_mass_kg = 5\n",
                        ["cablerig.toml:2:1: [load] effector_mass_kg: the home position lies "
                         "outside its own workspace: cable 2 would carry 29.7 N, more than the "
                         "most tension of 25.0 N; move the anchors or ease the limit"]),
    "home slack": ("[load]\neffector_mass_kg = 0.5\ntension_min_n = 5\n",
                   ["cablerig.toml:3:1: [load] tension_min_n: the home position lies outside its "
                    "own workspace: cable 1 would carry 3.0 N, less than the least tension of "
                    "5.0 N: it would go slack"]),
    "tension limits crossed": ("[load]\ntension_min_n = 30\ntension_max_n = 20\n",
                               ["cablerig.toml:3:1: [load] tension_max_n: tension_min_n 30 is not "
                                "below tension_max_n 20; give tension_min_n < tension_max_n"]),
    "a payload on no effector": ("[load]\npayload_kg = 0.5\n",
                                 ["cablerig.toml:2:1: [load] payload_kg: a payload on an effector "
                                  "of no mass", "give effector_mass_kg too"]),
    "stiffness and spring rate": ("[cables]\nstiffness_n = 20000\nstiffness_n_per_mm = 20\n"
                                  "at_length_mm = 1000\n",
                                  ["cablerig.toml:3:1: [cables] stiffness_n_per_mm: stiffness_n "
                                   "is given too; give either stiffness_n or stiffness_n_per_mm "
                                   "with at_length_mm"]),
    "half a spring rate": ("[cables]\nat_length_mm = 1000\n",
                           ["cablerig.toml:2:1: [cables] at_length_mm: the spring rate needs "
                            "stiffness_n_per_mm too; give both"]),
    "stretch compensation without a mass": ("[cables]\nstiffness_n = 20000\nstretch = true\n",
                                            ["cablerig.toml:3:1: [cables] stretch: no weight to "
                                             "stretch the cables", "give the effector's mass, "
                                             "or false"]),
    "stretch compensation without a stiffness": ("[load]\neffector_mass_kg = 2\n[cables]\n"
                                                 "stretch = true\n",
                                                 ["cablerig.toml:4:1: [cables] stretch: no "
                                                  "stiffness to compute the stretch from",
                                                  "measure it (docs/calibration.md), or give "
                                                  "false"]),
    "two drum lengths for three": ("[cables]\ndrum_to_anchor_mm = [400, 400]\n",
                                   ["[cables] drum_to_anchor_mm: an array of 2 where an array of 3 "
                                    "numbers is wanted"]),
}


def refused(case, directory, as_nobody=False):
    """Runs the controller in directory; asserts the refusal and returns stderr."""
    trace = os.path.join(directory, "trace.txt")
    env = dict(os.environ, CABLERIG_SIM_CLOCK="virtual", CABLERIG_SIM_TRACE=trace)
    env.pop("CABLERIG_SIM_FAIL", None)
    unreachable = built.nobody_cannot_run(SIM) if as_nobody else None
    if unreachable:
        case.skipTest(unreachable)
    user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if as_nobody else []
    p = subprocess.run([*user, *EMULATOR, SIM], cwd=directory, env=env, capture_output=True,
                       timeout=GENEROUS_S)
    err = p.stderr.decode()
    case.assertEqual(p.returncode, 1, err)
    case.assertEqual(p.stdout, b"")
    case.assertTrue(err and all(line.startswith("cablerig: ") for line in err.splitlines()), err)
    # Not one pin: the trace, which the first hardware call opens, never began.
    case.assertFalse(os.path.exists(trace))
    return err


class BadFiles(unittest.TestCase):
    def test_each_bad_file_is_refused_with_its_place_and_remedy(self):
        for name, (text, said) in BAD_FILES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "cablerig.toml"), "w") as f:
                    f.write(text)
                err = refused(self, d)
                for words in said:
                    self.assertIn(words, err)

    def test_a_file_that_cannot_be_read_is_refused(self):
        cases = {
            "a symbolic link": lambda d, rig: os.symlink(os.path.join(d, "real.toml"), rig),
            "a directory": lambda d, rig: os.mkdir(rig),
            "a FIFO": lambda d, rig: os.mkfifo(rig),
        }
        for name, make in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "real.toml"), "w") as f:
                    f.write("[winch]\nsteps_per_mm = 80\n")
                make(d, os.path.join(d, "cablerig.toml"))
                self.assertIn(f"cablerig.toml is {name}: not read", refused(self, d))

    def test_a_file_without_read_permission_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            os.chmod(d, 0o777)
            rig_path = os.path.join(d, "cablerig.toml")
            with open(rig_path, "w") as f:
                f.write("[winch]\nsteps_per_mm = 80\n")
            os.chmod(rig_path, 0)
            # Root reads any file: the controller runs as nobody then.
            err = refused(self, d, as_nobody=os.geteuid() == 0)
            self.assertIn("cablerig.toml: cannot open: Permission denied", err)


class Directions(unittest.TestCase):
    """An inverted winch flips its direction level, an inverted tilt motor
    reverses its coil sequence, in the self-test, a move and the jogs alike;
    the position variables (the console) do not change."""

    # A move (every winch, P1 follows Y), a winch jog and a tilt jog each way.
    COMMANDS = [b"Y,-800\r", b"M2,-40\r", b"M2,40\r", b"P1,7\r", b"P1,-7\r"]
    INVERT = "[winch]\ninvert = [false, true, false]\n[tilt]\ninvert = [true, false]\n"
    # The default pace steps each winch with its own pulse; a fast one shares
    # one pulse among the winches due at once.
    PACES = {"default pace": "", "fast pace, shared pulse": "[timing]\nmove_step_period_us = 40\n"}

    @staticmethod
    def expected(trace):
        """The default rig's trace as the inverted rig must write it: winch 2's
        DIR level flipped, P1's 3rd and 4th coil swapped within each step (the
        order 1st, 3rd, 2nd, 4th run backwards is 1st, 4th, 2nd, 3rd)."""
        dir2 = WIRINGPI_OF_BCM[DEFAULT["dir_bcm"][1]]
        third, fourth = (WIRINGPI_OF_BCM[b] for b in (18, 23))  # P1's coils 3 and 4
        out = [list(t) for t in trace]
        for i, t in enumerate(out):
            if t[1] != "digitalWrite":
                continue
            if int(t[2]) == dir2:
                t[3] = str(1 - int(t[3]))
            elif int(t[2]) == third:
                after = out[i + 1]
                assert after[1] == "digitalWrite" and int(after[2]) == fourth, (t, after)
                t[3], after[3] = after[3], t[3]
        return out

    def test_inverted_axes_write_the_mirrored_pins_and_count_the_same(self):
        for pace, timing in self.PACES.items():
            with self.subTest(pace), tempfile.TemporaryDirectory() as plain, \
                    tempfile.TemporaryDirectory() as inverted:
                with open(os.path.join(inverted, "cablerig.toml"), "w") as f:
                    f.write(self.INVERT + timing)
                if timing:
                    with open(os.path.join(plain, "cablerig.toml"), "w") as f:
                        f.write(timing)
                status, out, err, trace = run_session(plain, self.COMMANDS)
                self.assertEqual(status, 0, err)
                status, out_inv, err, trace_inv = run_session(inverted, self.COMMANDS)
                self.assertEqual(status, 0, err)
                # The console prints every cable length and tilt position.
                self.assertEqual(out_inv, out)
                want = self.expected(trace)
                self.assertNotEqual(want, trace)
                # The first line that differs, rather than two long lists.
                differs = next((i for i, (got, wanted) in enumerate(zip(trace_inv, want))
                                if got != wanted), None)
                self.assertIsNone(differs, differs is not None and
                                  f"trace line {differs + 1}: {' '.join(trace_inv[differs])}, "
                                  f"expected {' '.join(want[differs])}")
                self.assertEqual(len(trace_inv), len(want))
                # The self-test (before the first winch step) is inverted too.
                steps = {WIRINGPI_OF_BCM[b] for b in DEFAULT["step_bcm"]}
                first = next(i for i, t in enumerate(trace)
                             if t[1] == "digitalWrite" and int(t[2]) in steps)
                self.assertNotEqual(want[:first], trace[:first])
                shown = subprocess.run([*EMULATOR, INFO, "--rig"], cwd=inverted, check=True,
                                       capture_output=True, text=True).stdout
                self.assertIn("\ninvert = [false, true, false]\n", shown)
                self.assertIn("\ninvert = [true, false]\n", shown)


class Sample(unittest.TestCase):
    def test_the_printed_rig_reads_back_as_the_same_rig(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "cablerig.toml"), "w") as f:
                f.write(RIGS["asymmetric triangle, anchors at three heights"]["toml"])
            first = subprocess.run([*EMULATOR, INFO, "--rig"], cwd=d, check=True,
                                   capture_output=True).stdout
            with open(os.path.join(d, "cablerig.toml"), "wb") as f:
                f.write(first)
            again = subprocess.run([*EMULATOR, INFO, "--rig"], cwd=d, check=True,
                                   capture_output=True).stdout
            self.assertEqual(first, again)
            self.assertIn(b"[100.0, -450.0, 520.5]", first)
            self.assertIn(b"steps_per_mm = 80.0\n", first)
            check = subprocess.run([*EMULATOR, INFO, "--check-rig", "cablerig.toml"], cwd=d,
                                   capture_output=True)
            self.assertEqual(check.returncode, 0, check.stderr)

    def test_a_spring_rate_reads_back_as_the_stiffness_it_gives(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "cablerig.toml"), "w") as f:
                f.write("[load]\neffector_mass_kg = 1.25\npayload_kg = 0.5\ntension_max_n = 40\n"
                        "[cables]\nstiffness_n_per_mm = 22.5\nat_length_mm = 1200\n"
                        "drum_to_anchor_mm = [400, 350.5, 420]\n")
            first = subprocess.run([*EMULATOR, INFO, "--rig"], cwd=d, check=True,
                                   capture_output=True).stdout
            with open(os.path.join(d, "cablerig.toml"), "wb") as f:
                f.write(first)
            again = subprocess.run([*EMULATOR, INFO, "--rig"], cwd=d, check=True,
                                   capture_output=True).stdout
            self.assertEqual(first, again)
            for line in (b"effector_mass_kg = 1.25\n", b"payload_kg = 0.5\n",
                         b"tension_max_n = 40.0\n", b"stiffness_n = 27000.0\n",
                         b"drum_to_anchor_mm = [400.0, 350.5, 420.0]\n", b"stretch = false\n"):
                self.assertIn(line, first)
            info = json.loads(subprocess.run([*EMULATOR, INFO], cwd=d, check=True,
                                             capture_output=True).stdout)
            self.assertEqual(info["load"]["weight_n"], 1.75 * 9.80665)
            self.assertEqual(info["cables"]["stiffness_n"], 27000)


    def test_stretch_compensation_is_taken_with_a_mass_and_a_stiffness(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "cablerig.toml"), "w") as f:
                f.write("[load]\neffector_mass_kg = 2\n[cables]\nstiffness_n = 3000\n"
                        "stretch = true\n")
            printed = subprocess.run([*EMULATOR, INFO, "--rig"], cwd=d, check=True,
                                     capture_output=True).stdout
            self.assertIn(b"stretch = true\n", printed)
            info = json.loads(subprocess.run([*EMULATOR, INFO], cwd=d, check=True,
                                             capture_output=True).stdout)
            self.assertIs(info["cables"]["stretch"], True)


class Programs(unittest.TestCase):
    """The sender judges with the controller directory's rig file, and refuses
    moves once a setting of the file on disk is no longer the one the
    controller runs with."""

    def test_the_sender_follows_the_rig_file_and_refuses_moves_once_it_changed(self):
        asym = RIGS["asymmetric triangle, anchors at three heights"]
        with tempfile.TemporaryDirectory() as d:
            rig_path = os.path.join(d, "cablerig.toml")
            with open(rig_path, "w") as f:
                f.write(asym["toml"])
            env = dict(os.environ, CABLERIG_SIM_CLOCK="virtual")
            env.pop("CABLERIG_SIM_TRACE", None)
            proc = subprocess.Popen([*EMULATOR, SIM], cwd=d, env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                status_path = os.path.join(d, "CablerigStatus.json")

                def status():
                    try:
                        with open(status_path) as f:
                            return json.load(f)
                    except (OSError, ValueError):
                        return {}
                wait_for(lambda: status().get("state") == "idle", "the start-up")
                checked = subprocess.run([*EMULATOR, INFO, "--check-rig", rig_path],
                                         capture_output=True, check=True).stdout.decode()
                self.assertIn(status()["rig_file"]["hash"], checked)

                def send(command):
                    return subprocess.run([*EMULATOR, SEND, "-C", d, command], capture_output=True,
                                          timeout=GENEROUS_S)
                # 400 mm toward anchor 2 lies inside the default rig's
                # triangle, outside this one's; 280 mm the other way the
                # reverse (80 steps per mm).
                refused = send("Y,-32000")
                self.assertEqual(refused.returncode, 3, refused.stderr)
                self.assertIn(b"inside the anchor triangle", refused.stderr)
                taken = send("Y,22400")
                self.assertEqual(taken.returncode, 0, taken.stderr)
                self.assertEqual(status()["commanded"]["y"], 22400)
                self.assertNotIn(b"warning", taken.stderr)
                # A comment is no setting: the rig is the same.
                with open(rig_path, "a") as f:
                    f.write("# edited while the controller runs\n")
                commented = send("Y,-100")
                self.assertEqual(commented.returncode, 0, commented.stderr)
                self.assertEqual(commented.stderr, b"")
                # A setting is: moves wait for a restart; a jog does not,
                # and --force sends a move all the same.
                with open(rig_path, "a") as f:
                    f.write("direction_setup_us = 7\n")
                edited = send("Y,-100")
                self.assertEqual(edited.returncode, 3, edited.stderr)
                self.assertIn(b"refused 'Y,-100': the rig file changed since the controller "
                              b"started: it runs with the cablerig.toml it was started with, but "
                              b"cablerig.toml on disk sets another rig now", edited.stderr)
                self.assertIn(b"nothing was sent", edited.stderr)
                self.assertEqual(status()["commanded"]["y"], 22300)
                jog = send("P1,2")
                self.assertEqual(jog.returncode, 0, jog.stderr)
                forced = subprocess.run([*EMULATOR, SEND, "-C", d, "--force", "Y,-100"],
                                        capture_output=True, timeout=GENEROUS_S)
                self.assertEqual(forced.returncode, 0, forced.stderr)
                shown = subprocess.run([*EMULATOR, SEND, "-C", d, "--status"],
                                       capture_output=True, timeout=GENEROUS_S).stdout.decode()
                # In the controller's own steps per mm (80), not the default rig's.
                self.assertIn("commanded:  X=0 Y=22200 Z=0 steps (0.0, 277.5, 0.0 mm)", shown)
                self.assertIn("rig:        cablerig.toml (hash " + status()["rig_file"]["hash"],
                              shown)
            finally:
                proc.send_signal(signal.SIGINT)
                proc.wait(GENEROUS_S)


if __name__ == "__main__":
    own_tmpdir.use("rig")
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]])
