#!/usr/bin/python3
"""A fake grbl 1.1 on a pseudo-terminal, for the G-code sender harness's own
tests: what a sender sees of a grbl 1.1 on a serial port, after grbl's
doc/markdown/interface.md, with no motion behind it.

It opens a pty (raw, no echo), keeps a symlink to its slave side, and
answers as grbl does: the banner when a sender opens the port (as a board
that resets on DTR prints it) and after a soft reset (0x18), `ok` or
`error:N` per line in order, the real-time bytes at once (`?` a status
report, `!` hold, `~` resume, 0x18 reset; other bytes of 0x80 and above
are taken and ignored), `$$`, `$I`, `$G`, `$#`, `$X`, `$`, `$N`. Lines
take time to run (`line_time_s`, a `G4 P<s>` its dwell), one after the
other while not held, so a sender that streams fills the 128-byte receive
buffer; what it holds unanswered is measured, and going past 128 bytes,
which on grbl would lose bytes, is recorded.

Every byte received is kept with its time (`chunks`), every open and
close of the port by a sender (`opens`), every line and its answer
(`lines`). As a program: `fake_grbl.py LINK [--log FILE]` runs until
SIGINT or SIGTERM and writes that record as JSON to FILE at the end.
"""
import argparse
import errno
import json
import os
import re
import select
import signal
import threading
import time
import tty

BANNER = b"\r\nGrbl 1.1h ['$' for help]\r\n"
RX_BUFFER_BYTES = 128  # grbl 1.1's serial receive buffer (RX_BUFFER_SIZE)
# A board that resets when the port opens prints its banner after its boot
# loader's wait; the sender's own set-up of the port (termios, the input
# flushed) is done by then.
BOOT_S = 0.25
# How often the port is looked at while no sender has it open: a pty's
# master reads POLLHUP until a slave is opened, and poll() says so at once.
CLOSED_POLL_S = 0.01

# grbl 1.1's defaults (settings.h, defaults.h: DEFAULTS_GENERIC), as `$$`
# prints them with $10=1 (machine position in the status report).
SETTINGS = [
    ("$0", "10"), ("$1", "25"), ("$2", "0"), ("$3", "0"), ("$4", "0"), ("$5", "0"),
    ("$6", "0"), ("$10", "1"), ("$11", "0.010"), ("$12", "0.002"), ("$13", "0"),
    ("$20", "0"), ("$21", "0"), ("$22", "0"), ("$23", "0"), ("$24", "25.000"),
    ("$25", "500.000"), ("$26", "250"), ("$27", "1.000"), ("$30", "1000"), ("$31", "0"),
    ("$32", "0"), ("$100", "250.000"), ("$101", "250.000"), ("$102", "250.000"),
    ("$110", "500.000"), ("$111", "500.000"), ("$112", "500.000"), ("$120", "10.000"),
    ("$121", "10.000"), ("$122", "10.000"), ("$130", "200.000"), ("$131", "200.000"),
    ("$132", "200.000"),
]
WORD = re.compile(r"([A-Z])([-+]?(?:\d+\.?\d*|\.\d+))")


class FakeGrbl:
    """The fake on its own thread. `error_lines` and `alarm_lines` map a
    line as received to the code it is answered with: `error:N`, or
    `ALARM:N` (then grbl's alarm lock: `error:9` for G-code until `$X`)."""

    def __init__(self, link, line_time_s=0.002, error_lines=None, alarm_lines=None,
                 banner_on_open=True):
        self.link = link
        self.line_time_s = line_time_s
        self.error_lines = dict(error_lines or {})
        self.alarm_lines = dict(alarm_lines or {})
        self.banner_on_open = banner_on_open
        self.chunks = []      # (s since start, bytes received)
        self.opens = []       # (s since start, "open" | "close")
        self.lines = []       # (s since start, line, answer)
        self.max_unanswered_bytes = 0
        self.overflows = []   # (s since start, bytes unanswered) past RX_BUFFER_BYTES
        self.position = [0.0, 0.0, 0.0]  # mm, after the last line run
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._start = time.monotonic()
        self._reset_state()
        self.master, slave = os.openpty()
        # Raw and without echo, before any sender can open it: a sender's
        # bytes must not come back to it, nor line ends be rewritten.
        tty.setraw(slave)
        self.slave_path = os.ttyname(slave)
        # Only the sender holds the slave, so that its open and close show
        # on the master (POLLHUP while nobody has it open).
        os.close(slave)
        tmp = f"{link}.{os.getpid()}.tmp"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(self.slave_path, tmp)
        os.replace(tmp, link)
        self._thread = threading.Thread(target=self._run, name="fake-grbl", daemon=True)

    def _reset_state(self):
        self._pending = []        # [line, bytes counted] received, not yet answered
        self._partial = b""
        self._busy_until = 0.0    # monotonic s when the line under way ends
        self._held = False
        self._alarm = False
        self._absolute = True
        self._motion = "G0"

    def now(self):
        return time.monotonic() - self._start

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        os.close(self.master)
        try:
            if os.readlink(self.link) == self.slave_path:
                os.unlink(self.link)
        except OSError:
            pass

    def record(self):
        with self._lock:
            return {"chunks": [(t, b.decode("latin-1")) for t, b in self.chunks],
                    "opens": list(self.opens), "lines": list(self.lines),
                    "max_unanswered_bytes": self.max_unanswered_bytes,
                    "overflows": list(self.overflows), "position": list(self.position)}

    # --- the port ------------------------------------------------------

    def _write(self, data):
        try:
            os.write(self.master, data)
        except OSError as e:
            # The sender closed the port: grbl's answer is lost with it.
            if e.errno not in (errno.EIO, errno.EAGAIN):
                raise

    def _line(self, text):
        self._write(text.encode() + b"\r\n")

    def _run(self):
        is_open = False
        opened_at = None
        poller = select.poll()
        poller.register(self.master, select.POLLIN)
        while not self._stop.is_set():
            events = dict(poller.poll(self._wait_ms()))
            hung_up = bool(events.get(self.master, 0) & select.POLLHUP)
            if hung_up:
                if is_open:
                    is_open = False
                    with self._lock:
                        self.opens.append((self.now(), "close"))
                        self._reset_state()
                time.sleep(CLOSED_POLL_S)
                continue
            if not is_open:
                is_open = True
                opened_at = time.monotonic()
                with self._lock:
                    self.opens.append((self.now(), "open"))
            if opened_at is not None and time.monotonic() - opened_at >= BOOT_S:
                opened_at = None
                if self.banner_on_open:
                    self._write(BANNER)
            if events.get(self.master, 0) & select.POLLIN:
                try:
                    data = os.read(self.master, 4096)
                except OSError as e:
                    if e.errno != errno.EIO:
                        raise
                    data = b""
                if data:
                    with self._lock:
                        self.chunks.append((self.now(), data))
                    self._receive(data)
            self._run_lines()

    def _wait_ms(self):
        if self._pending and not self._held:
            return max(0, int((self._busy_until - time.monotonic()) * 1000) + 1)
        return 50

    # --- grbl's protocol -------------------------------------------------

    def _receive(self, data):
        for byte in data:
            c = bytes([byte])
            if c == b"?":
                self._line(self._status())
            elif c == b"!":
                self._held = bool(self._pending) or self._held
            elif c == b"~":
                self._held = False
            elif c == b"\x18":
                with self._lock:
                    self._reset_state()
                self._write(BANNER)
            elif byte >= 0x80:
                pass  # overrides, jog cancel, safety door: nothing to move here
            elif c in (b"\n", b"\r"):
                # Each ends a line, as in grbl: CR LF is two lines, the
                # second empty (answered `ok` too).
                line = self._partial.decode("latin-1")
                self._partial = b""
                self._queue(line, len(line) + 1)
            else:
                self._partial += c
        self._count_unanswered()

    def _queue(self, line, counted):
        if not self._pending:
            self._busy_until = time.monotonic()
        self._pending.append([line, counted])

    def _count_unanswered(self):
        unanswered = sum(n for _, n in self._pending) + len(self._partial)
        with self._lock:
            self.max_unanswered_bytes = max(self.max_unanswered_bytes, unanswered)
            if unanswered > RX_BUFFER_BYTES:
                self.overflows.append((self.now(), unanswered))

    def _run_lines(self):
        while self._pending and not self._held and time.monotonic() >= self._busy_until:
            line, _ = self._pending.pop(0)
            took_s, answer = self._execute(line.strip())
            for text in answer:
                self._line(text)
            with self._lock:
                self.lines.append((self.now(), line, answer[-1]))
            self._busy_until = time.monotonic() + took_s

    def _status(self):
        state = "Alarm" if self._alarm else "Hold:0" if self._held else \
            "Run" if self._pending else "Idle"
        x, y, z = self.position
        return f"<{state}|MPos:{x:.3f},{y:.3f},{z:.3f}|FS:0,0>"

    def _execute(self, line):
        """(seconds the line takes, the lines answered, `ok` or the error last)."""
        if line in self.alarm_lines:
            self._alarm = True
            # As grbl's soft limit: the alarm, the lock, and the line refused.
            return 0, [f"ALARM:{self.alarm_lines[line]}", "[MSG:Reset to continue]", "error:9"]
        if line in self.error_lines:
            return 0, [f"error:{self.error_lines[line]}"]
        if line == "":
            return 0, ["ok"]  # grbl answers an empty line, for syncing
        if line.startswith("$"):
            return 0, self._system(line)
        if self._alarm:
            return 0, ["error:9"]
        # grbl drops blanks and comments, and reads letters in either case.
        return self._gcode(re.sub(r"\([^)]*\)|;.*| ", "", line).upper())

    def _system(self, line):
        if line == "$$":
            return [f"{k}={v}" for k, v in SETTINGS] + ["ok"]
        if line == "$I":
            return ["[VER:1.1h.20190830:]", "[OPT:V,15,128]", "ok"]
        if line == "$G":
            distance = "G90" if self._absolute else "G91"
            return [f"[GC:{self._motion} G54 G17 G21 {distance} G94 M5 M9 T0 F0 S0]", "ok"]
        if line == "$#":
            return [f"[{g}:0.000,0.000,0.000]" for g in
                    ("G54", "G55", "G56", "G57", "G58", "G59", "G28", "G30", "G92")] + \
                ["[TLO:0.000]", "[PRB:0.000,0.000,0.000:0]", "ok"]
        if line == "$X":
            self._alarm = False
            return ["[MSG:Caution: Unlocked]", "ok"]
        if line == "$":
            return ["[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]", "ok"]
        if line == "$N":
            return ["$N0=", "$N1=", "ok"]
        if line.startswith("$J="):
            return ["ok"] if not self._alarm else ["error:9"]
        if line == "$H":
            return ["error:5"]  # homing is not enabled ($22=0)
        if re.fullmatch(r"\$\d+=[-+]?[\d.]+", line):
            return ["ok"]
        return ["error:3"]

    def _gcode(self, line):
        words = WORD.findall(line)
        if "".join(a + b for a, b in words) != line:
            return 0, ["error:1"]  # a word that is not a letter and a number
        took_s = self.line_time_s
        target = list(self.position)
        moved = False
        for letter, value in words:
            number = float(value)
            if letter == "G":
                code = value.lstrip("0") or "0"
                if code in ("0", "1"):
                    self._motion = "G" + code
                elif code == "90":
                    self._absolute = True
                elif code == "91":
                    self._absolute = False
                elif code == "4":
                    p = dict(words).get("P")
                    took_s = float(p) if p else 0
            elif letter in "XYZ":
                axis = "XYZ".index(letter)
                target[axis] = number if self._absolute else target[axis] + number
                moved = True
        if moved:
            self.position = target
        return took_s, ["ok"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("link", help="the symlink to keep to the pty's slave side")
    parser.add_argument("--log", help="write the record of bytes and lines here as JSON at the end")
    parser.add_argument("--line-time-s", type=float, default=0.002)
    args = parser.parse_args()
    fake = FakeGrbl(args.link, line_time_s=args.line_time_s).start()
    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    print(f"fake grbl on {fake.slave_path}, linked from {args.link}", flush=True)
    done.wait()
    fake.stop()
    if args.log:
        with open(args.log, "w") as f:
            json.dump(fake.record(), f)


if __name__ == "__main__":
    main()
