#!/usr/bin/python3
"""The host's half of the real-kernel stage (run.sh boots the guests).

  check.py golden-files COMMANDS DIR   one file per command of
                                       tests/golden/session.commands, in order
  check.py judge MACHINE RESULTS       judges what a guest recorded in /out

What the kernel saw comes from its own trace events (gpio_value,
gpio_direction, pwm_apply) and from debugfs (/sys/kernel/debug/gpio and
/pwm) before and after each run; the reference is the golden session's
simulator trace, whose pins are wiringPi numbers (hardware/pin_numbers.h
maps them to the kernel's BCM GPIOs). Exit status 0 when every case holds,
1 otherwise, with one line per fault.
"""
import ast
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GOLDEN = os.path.join(ROOT, "tests", "golden")
SERVO_PERIOD_NS = 20_000_000
# mark_pwm_chips (guest-lib.sh) gives each channel this period plus its GPIO.
MARK_PERIOD_NS = 1000

# Start-up failures: case -> (exit status, standard output, texts on
# standard error). The messages name the line, its holder, the missing chip
# and what to change; the exit status is the library build's for the same
# failure, the line on standard output the kernel backend's own.
PINS_FAILED = "Could not set up the GPIO lines!"
SERVOS_FAILED = "Could not set up the servo PWM channels!"
NO_CHIP = ("no GPIO chip labelled pinctrl-rp1 (Raspberry Pi 5), pinctrl-bcm2711 (Pi 4) or "
           "pinctrl-bcm2835 (older models) among the 0 in /dev")


def no_pwm(gpio, header):
    return (f"no PWM chip drives GPIO {gpio} (header pin {header}, a servo): add the line "
            f"dtoverlay=pwm-gpio,gpio={gpio} to /boot/firmware/config.txt and reboot")


FAILURES = {
    "amd64": {
        "chip-missing": (1, PINS_FAILED, [NO_CHIP]),
        "line-busy": (1, PINS_FAILED,
                      ['GPIO 19 (header pin 35, wiringPi 24) is in use by "other-program"']),
        "pwm-missing": (1, SERVOS_FAILED,
                        [no_pwm(16, 36), no_pwm(17, 11), no_pwm(27, 13)]),
    },
    "raspi3b": {
        "line-busy": (1, PINS_FAILED,
                      ['GPIO 19 (header pin 35, wiringPi 24) is in use by "sysfs"']),
        "pwm-missing": (1, SERVOS_FAILED, [no_pwm(27, 13)]),
    },
    "raspi3b-serial": {
        "serial-holds": (1, PINS_FAILED, [
            "GPIO 14 (header pin 8, wiringPi 15) belongs to serial1 (/soc/serial@7e215040)",
            "GPIO 15 (header pin 10, wiringPi 16) belongs to serial1 (/soc/serial@7e215040)",
            "set enable_uart=0 in /boot/firmware/config.txt"]),
    },
}
# Pins a peripheral keeps through a refused start-up: case -> (BCM GPIO,
# pinctrl-bcm2835's function name).
KEPT_BY_PERIPHERAL = {("raspi3b-serial", "serial-holds"): [(14, "alt5"), (15, "alt5")]}
# Lines another holder keeps through a failed start-up: case -> BCM GPIO.
HELD_BY_OTHERS = {("amd64", "line-busy"): 19, ("raspi3b", "line-busy"): 19}


def golden_files(commands, directory):
    os.makedirs(directory, exist_ok=True)
    n = 0
    with open(commands, encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                with open(os.path.join(directory, f"{n:03d}"), "wb") as out:
                    out.write(ast.literal_eval(line.strip()).encode("latin-1"))
                n += 1


def bcm_of_wiringpi():
    with open(os.path.join(ROOT, "hardware", "pin_numbers.h"), encoding="utf-8") as f:
        text = f.read()
    body = re.search(r"BcmOfWiringPi\[WiringPiPinCount\] = \{(.*?)\};", text, re.S).group(1)
    body = re.sub(r"//[^\n]*", "", body)
    return [-1 if t.strip() == "NoPin" else int(t) for t in body.split(",") if t.strip()]


def simulator_activity():
    """The golden trace's pins: requested lines (BCM), every write in
    order as (BCM, level), and each servo GPIO's widths in µs."""
    bcm = bcm_of_wiringpi()
    lines, writes, servos = [], [], {}
    with open(os.path.join(GOLDEN, "session.trace"), encoding="utf-8") as f:
        for record in f:
            word = record.split()
            if word[1] == "pinMode":
                lines.append(bcm[int(word[2])])
            elif word[1] == "digitalWrite":
                writes.append((bcm[int(word[2])], int(word[3])))
            elif word[1] == "gpioServo":
                servos.setdefault(int(word[2]), []).append(int(word[3]))
    return lines, writes, servos


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except FileNotFoundError:
        return None


def pin_controller_base(debugfs):
    """The first GPIO number of the chip labelled pinctrl-bcm2835."""
    m = re.search(r"^gpiochip\d+: GPIOs (\d+)-\d+, parent: [^,]+, pinctrl-bcm2835[,:]", debugfs or "", re.M)
    return int(m.group(1)) if m else None


def held_lines(debugfs, base, consumer):
    """BCM numbers of the pin controller's lines held by CONSUMER."""
    held = set()
    for m in re.finditer(r"^ gpio-(\d+) \(([^)]*)\|(\S+)\s*\)", debugfs or "", re.M):
        if m.group(3) == consumer:
            held.add(int(m.group(1)) - base)
    return held


def gpio_events(events, base):
    """From the trace: each line's value when it was requested (an output
    made with its value), and every later value write in order, as BCM."""
    records = []
    for m in re.finditer(r"gpio_(value|direction): (\d+) +(set|get|in|out) \(?(-?\d+)\)?", events or ""):
        records.append((m.group(1), int(m.group(2)) - base, m.group(3), int(m.group(4))))
    initial, writes = [], []
    i = 0
    while i < len(records):
        kind, line, what, value = records[i]
        following = records[i + 1] if i + 1 < len(records) else None
        if kind == "value" and what == "set" and following and following[:3] == ("direction", line, "out"):
            initial.append((line, value))
            i += 2
            continue
        if kind == "value" and what == "set":
            writes.append((line, value))
        i += 1
    return initial, writes


def pwm_events(events):
    """Each channel's applied states in order, by the GPIO its mark names:
    GPIO -> [(period_ns, duty_ns, enabled)]."""
    applied = []
    for m in re.finditer(r"pwm_apply: (\S+): period=(\d+) duty_cycle=(\d+) polarity=\d+ enabled=(\d)",
                         events or ""):
        applied.append((m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))))
    gpio_of = {p: period - MARK_PERIOD_NS for p, period, _, _ in applied
               if MARK_PERIOD_NS <= period < MARK_PERIOD_NS + 64}
    states = {}
    for p, period, duty, enabled in applied:
        if p in gpio_of and period != gpio_of[p] + MARK_PERIOD_NS:
            states.setdefault(gpio_of[p], []).append((period, duty, enabled))
    return states, len(gpio_of)


def pin_function(pins, gpio):
    """(function, level) of a pin in pinctrl-bcm2835's debugfs "pins"."""
    m = re.search(rf"^pin {gpio} \(gpio{gpio}\) .*function (\S+) (?:in|out) (lo|hi)", pins or "", re.M)
    return (m.group(1), m.group(2)) if m else (None, None)


def last_values(events, base):
    """Each line's last value set, in the trace's order, by BCM."""
    last = {}
    for m in re.finditer(r"gpio_value: (\d+) +set (\d)", events or ""):
        last[int(m.group(1)) - base] = int(m.group(2))
    return last


def enabled_channels(pwm):
    return len(re.findall(r"^ pwm-0 .*\benabled\b", pwm or "", re.M))


def collapse(values):
    out = []
    for v in values:
        if not out or out[-1] != v:
            out.append(v)
    return out


def first_difference(got, want):
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return i
    return min(len(got), len(want))


class Judge:
    def __init__(self, machine, results):
        self.machine = machine
        self.results = results
        self.faults = []
        self.passed = []

    def fault(self, case, text):
        self.faults.append(f"{self.machine} {case}: {text}")

    def file(self, case, name, mode="r"):
        return read(os.path.join(self.results, case, name), mode)

    def base(self, case):
        base = pin_controller_base(self.file(case, "gpio.before"))
        if base is None:
            self.fault(case, "no gpiochip labelled pinctrl-bcm2835 in debugfs before the run")
        return base

    def status(self, case):
        text = self.file(case, "status")
        return int(text) if text and text.strip().lstrip("-").isdigit() else None

    def nothing_left_behind(self, case, base):
        after = self.file(case, "gpio.after")
        left = held_lines(after, base, "cablerig")
        if left:
            self.fault(case, f"lines still held by cablerig after exit: GPIO {sorted(left)}")
        pwm = self.file(case, "pwm.after") or ""
        if re.search(r"\bpwm-0 .*requested", pwm):
            self.fault(case, "a PWM channel is still exported after exit:\n" + pwm)

    def failure(self, case, expected):
        status, stdout, texts = expected
        if case == "chip-missing":
            base = None
        else:
            base = self.base(case)
            if base is None:
                return
        got = self.status(case)
        if got != status:
            self.fault(case, f"exit status {got}, expected {status}")
        out = self.file(case, "stdout")
        if out != stdout:
            self.fault(case, f"standard output {out!r}, expected {stdout!r}")
        err = self.file(case, "stderr") or ""
        for t in texts:
            if t not in err:
                self.fault(case, f"standard error lacks {t!r}; it holds:\n{err}")
        for gpio, function in KEPT_BY_PERIPHERAL.get((self.machine, case), []):
            for when in ("before", "after"):
                if pin_function(self.file(case, f"pins.{when}"), gpio)[0] != function:
                    self.fault(case, f"GPIO {gpio} {when} the run: not {function} (the peripheral's)")
        if base is not None:
            events = self.file(case, "events")
            if events is not None:
                lines, _, _ = simulator_activity()
                _, writes = self.requested_low(case, base, lines, events)
                if writes:
                    self.fault(case, f"pins written before the start-up failed: {writes[:5]}")
            self.nothing_left_behind(case, base)
            holder = HELD_BY_OTHERS.get((self.machine, case))
            if holder is not None:
                after = self.file(case, "gpio.after") or ""
                if not re.search(rf"^ gpio-{base + holder} ", after, re.M) or \
                        holder in held_lines(after, base, "cablerig"):
                    self.fault(case, f"GPIO {holder} changed hands")
        self.passed.append(case)

    def requested_low(self, case, base, lines, events):
        """Every line of the pin map requested once, as an output driven LOW."""
        initial, writes = gpio_events(events, base)
        if sorted(l for l, _ in initial) != sorted(lines):
            self.fault(case, f"requested {sorted(l for l, _ in initial)}, expected {sorted(lines)}")
        high = [l for l, v in initial if v != 0]
        if high:
            self.fault(case, f"lines requested HIGH: {high}")
        return initial, writes

    def golden(self, case):
        base = self.base(case)
        if base is None:
            return
        notes = self.file(case, "notes")
        if notes:
            self.fault(case, notes.strip())
        if self.status(case) != 0:
            self.fault(case, f"exit status {self.status(case)} after SIGINT, expected 0")
        want_out = read(os.path.join(GOLDEN, "session.stdout"), "rb")
        got_out = self.file(case, "stdout", "rb") or b""
        if got_out != want_out:
            i = first_difference(got_out.splitlines(), want_out.splitlines())
            self.fault(case, f"standard output differs from session.stdout at line {i + 1}: "
                             f"{got_out.splitlines()[i:i + 1]} against {want_out.splitlines()[i:i + 1]}")
        lines, want, servos = simulator_activity()
        events = self.file(case, "events")
        _, got = self.requested_low(case, base, lines, events)
        # Each pin's own sequence. The order across pins within a move
        # follows the timed phase's passes, which an emulated processor can
        # make late (the phase clock then moves on for every axis): it is
        # reported, not judged.
        for line in sorted(set(lines)):
            g = [v for l, v in got if l == line]
            w = [v for l, v in want if l == line]
            if g != w:
                i = first_difference(g, w)
                self.fault(case, f"GPIO {line}: {len(g)} writes, simulator {len(w)}, first "
                                 f"difference at write {i + 1}: kernel {g[i:i + 3]}, simulator {w[i:i + 3]}")
        in_order = first_difference(got, want)
        self.servo_programming(case, events, servos)
        self.nothing_left_behind(case, base)
        self.passed.append(f"{case} ({len(got)} pin writes, the first {in_order} in the simulator's "
                           f"exact order; {sum(len(v) for v in servos.values())} servo widths)")

    def servo_programming(self, case, events, servos):
        states, marked = pwm_events(events)
        if marked != len(servos):
            self.fault(case, f"{marked} PWM channels marked, {len(servos)} servos")
        for gpio, widths in sorted(servos.items()):
            applied = states.get(gpio, [])
            wrong = [s for s in applied if s[0] != SERVO_PERIOD_NS]
            if wrong:
                self.fault(case, f"GPIO {gpio}: periods other than 20 ms: {wrong[:3]}")
            # The kernel applies a state only when it changes: the enable
            # at a duty cycle of 0, then each new width.
            got = collapse([d for _, d, e in applied if e == 1])
            want = collapse([0] + [w * 1000 for w in widths])
            if got != want:
                i = first_difference(got, want)
                self.fault(case, f"GPIO {gpio}: duty cycles differ at {i + 1} of {len(want)}: "
                                 f"kernel {got[i:i + 3]}, simulator {want[i:i + 3]}")
            if not applied or applied[-1][2] != 0:
                self.fault(case, f"GPIO {gpio}: channel not disabled at the end")

    def immediate_stop(self, case):
        """SIGTERM during the start-up: status 143, every output LOW at the
        end, every servo channel disabled and unexported."""
        base = self.base(case)
        if base is None:
            return
        if self.status(case) != 143:
            self.fault(case, f"exit status {self.status(case)}, expected 143")
        lines, _, servos = simulator_activity()
        events = self.file(case, "events")
        initial, writes = self.requested_low(case, base, lines, events)
        last = dict(initial)
        last.update(dict(writes))
        high = sorted(l for l, v in last.items() if v != 0)
        if high:
            self.fault(case, f"outputs left HIGH: GPIO {high}")
        if not writes:
            self.fault(case, "no pin was written: the signal came before the tilt test")
        states, _ = pwm_events(events)
        for gpio in servos:
            applied = states.get(gpio, [])
            if not applied or applied[-1][2] != 0:
                self.fault(case, f"GPIO {gpio}: channel not disabled at the end")
        self.nothing_left_behind(case, base)
        self.passed.append(case)


    def killed_then_made_safe(self, case):
        """kill -9 during the tilt test, then cablerig-safe-outputs: every
        output LOW, every servo channel disabled and unexported."""
        base = self.base(case)
        if base is None:
            return
        if self.status(case) != 137:
            self.fault(case, f"exit status {self.status(case)} after kill -9, expected 137")
        lines, _, servos = simulator_activity()
        # What the kill leaves, which the program is there for: the PWM
        # class keeps the channels pulsing.
        if enabled_channels(self.file(case, "pwm.after")) != len(servos):
            self.fault(case, "the kill did not leave every servo channel enabled: the case shows nothing")
        if self.file(case, "safe.status") != "0\n":
            self.fault(case, f"cablerig-safe-outputs: exit status {self.file(case, 'safe.status')!r}, "
                             f"standard error:\n{self.file(case, 'safe.stderr')}")
        last = last_values(self.file(case, "events"), base)
        high = sorted(l for l in lines if last.get(l) != 0)
        if high:
            self.fault(case, f"lines not last written LOW: GPIO {high}")
        pins = self.file(case, "pins.safe")
        high = sorted(l for l in lines if pin_function(pins, l)[1] != "lo")
        if high:
            self.fault(case, f"lines not LOW after cablerig-safe-outputs: GPIO {high}")
        pwm = self.file(case, "pwm.safe")
        if enabled_channels(pwm) or re.search(r"^ pwm-0 .*requested", pwm or "", re.M):
            self.fault(case, "a servo channel still enabled or exported after cablerig-safe-outputs:\n" + pwm)
        self.passed.append(case)


def judge(machine, results):
    j = Judge(machine, results)
    if not os.path.isdir(results):
        j.fault("results", f"no results in {results}")
    else:
        # What the guest could not set up (a module, a trace event).
        notes = read(os.path.join(results, "notes"))
        if notes:
            j.fault("guest", notes.strip())
        for case, expected in FAILURES[machine].items():
            j.failure(case, expected)
        if machine == "raspi3b":
            j.golden("golden")
            j.immediate_stop("sigterm")
            j.killed_then_made_safe("kill9")
    for f in j.faults:
        print(f"FAULT {f}")
    print(f"{machine}: {len(j.faults)} faults; judged: {', '.join(j.passed)}")
    return 1 if j.faults else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "golden-files":
        golden_files(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "judge":
        return judge(sys.argv[2], sys.argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
