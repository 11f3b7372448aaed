"""What a G-code sender writes to a grbl on connecting, and what it needs
back, as a script that a test replays against a device on a serial port
or pty (the fixtures in tests/tools/fixtures/*.connect; their format is in
docs/testing.md, "The G-code sender test").

    steps = load("tests/tools/fixtures/ugs_connect.connect")
    transcript = replay(steps, "/path/to/ttyCablerig")   # raises ReplayError

The steps (open, send, expect, expect*, wait, timeout) are described
there; empty lines from the device are passed over (grbl's banner begins
with one).
"""
import os
import re
import select
import termios
import time
import tty

VERBS = ("open", "send", "expect", "expect*", "wait", "timeout")
DEFAULT_TIMEOUT_S = 2.0


class ReplayError(AssertionError):
    pass


def load(path):
    """The steps of a script file: (line number, verb, argument)."""
    steps = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            verb, _, arg = line.partition(" ")
            if verb not in VERBS:
                raise ValueError(f"{path}:{number}: unknown step '{verb}' (one of {', '.join(VERBS)})")
            if verb.startswith("expect"):
                re.compile(arg)
            elif verb in ("wait", "timeout"):
                float(arg)
            steps.append((number, verb, arg))
    verbs = [verb for _, verb, _ in steps if verb != "timeout"]
    if not verbs or verbs[0] != "open" or verbs.count("open") != 1:
        raise ValueError(f"{path}: 'open' once, before any send, expect or wait")
    return steps


def unescape(text):
    """The bytes of a send step's text: \\n, \\r, \\t, \\\\ and \\xNN."""
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


class _Port:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        termios.tcflush(self.fd, termios.TCIOFLUSH)
        self.buffer = b""

    def write(self, data):
        while data:
            select.select([], [self.fd], [], 1.0)
            data = data[os.write(self.fd, data):]

    def line(self, deadline):
        """The next non-empty line (without its CR LF), or None at the deadline."""
        while True:
            while b"\n" in self.buffer:
                line, _, self.buffer = self.buffer.partition(b"\n")
                text = line.rstrip(b"\r").decode("latin-1")
                if text:
                    return text
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            if select.select([self.fd], [], [], left)[0]:
                try:
                    self.buffer += os.read(self.fd, 4096)
                except BlockingIOError:
                    pass

    def close(self):
        os.close(self.fd)


def replay(steps, port_path):
    """Plays the steps against the device at port_path; returns the
    transcript ([">", bytes written] and ["<", line read]); raises
    ReplayError naming the step and the transcript when the device's
    answer does not match or does not come in time."""
    transcript = []
    port = None
    timeout_s = DEFAULT_TIMEOUT_S
    pushed_back = None

    def fail(number, why):
        shown = "\n".join(f"  {d} {x!r}" for d, x in transcript[-20:])
        raise ReplayError(f"step at line {number}: {why}\ntranscript (last 20):\n{shown}")

    def next_line(number, what):
        nonlocal pushed_back
        if pushed_back is not None:
            line, pushed_back = pushed_back, None
            return line
        line = port.line(time.monotonic() + timeout_s)
        if line is None:
            fail(number, f"no line within {timeout_s} s; expected {what}")
        transcript.append(("<", line))
        return line

    try:
        for number, verb, arg in steps:
            if verb == "open":
                port = _Port(port_path)
            elif verb == "send":
                data = unescape(arg)
                port.write(data)
                transcript.append((">", data))
            elif verb == "timeout":
                timeout_s = float(arg)
            elif verb == "wait":
                end = time.monotonic() + float(arg)
                # What comes meanwhile the sender reads and lets pass.
                while (line := port.line(end)) is not None:
                    transcript.append(("<", line))
            elif verb == "expect":
                line = next_line(number, f"/{arg}/")
                if not re.fullmatch(arg, line):
                    fail(number, f"{line!r} does not match /{arg}/")
            elif verb == "expect*":
                while True:
                    line = next_line(number, f"/{arg}/ or the next step's line")
                    if not re.fullmatch(arg, line):
                        pushed_back = line
                        break
        return transcript
    finally:
        if port is not None:
            port.close()
