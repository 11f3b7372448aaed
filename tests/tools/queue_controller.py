"""The real controller on the simulator, serving the motion queue
(cablerig-sim --queue), for the tests that drive it through the queue's
channel, cablerig-gcode or a real sender: started in a directory of its
own, its trace read back as the cables' steps.

CABLERIG_SIM and CABLERIG_INFO name the programs (CTest sets them).
"""
import json
import math
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

SIM = os.path.abspath(os.environ.get("CABLERIG_SIM", ""))
INFO = os.path.abspath(os.environ.get("CABLERIG_INFO", ""))
EMULATOR = shlex.split(os.environ.get("CABLERIG_EMULATOR", ""))
SOCKET = "CablerigQueue.sock"
SOON_S = 30  # what comes at once, generous for a loaded 2-core machine


def rig_info():
    out = subprocess.run([*EMULATOR, INFO], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


RIG = rig_info()
SPM = RIG["steps_per_mm"]
WINCHES = [a for a in RIG["axes"] if a["kind"] == "winch"]


def stepped_length(anchor, p_mm):
    """The whole steps of a cable's length from anchor (steps) to p (mm),
    as the controller keeps them."""
    d = [p_mm[i] * SPM - anchor[i] for i in range(3)]
    return math.floor(math.sqrt(sum(v * v for v in d)) + 1e-6)


class Controller:
    """cablerig-sim on the virtual clock in a directory of its own."""

    def __init__(self, clock="virtual", files=()):
        self.dir = tempfile.mkdtemp(prefix="queue-")
        for name, text in files:
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        self.trace = os.path.join(self.dir, "trace.txt")
        env = dict(os.environ, CABLERIG_SIM_CLOCK=clock, CABLERIG_SIM_TRACE=self.trace)
        self.out = open(os.path.join(self.dir, "out.txt"), "w")
        self.err = open(os.path.join(self.dir, "err.txt"), "w")
        self.proc = subprocess.Popen([*EMULATOR, SIM, "--queue"], cwd=self.dir, env=env, stdout=self.out,
                                     stderr=self.err)
        deadline = time.monotonic() + SOON_S
        while not os.path.exists(os.path.join(self.dir, SOCKET)):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("the controller opened no queue socket")
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(SOON_S)
        self.out.close()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def stderr(self):
        with open(os.path.join(self.dir, "err.txt")) as f:
            return f.read()

    def cables(self):
        """Each cable's length as the trace's step pulses made it (steps),
        once the trace has settled (the simulator writes it out when the
        controller comes to rest)."""
        last = self.traced_cables()
        while True:
            time.sleep(0.1)
            now = self.traced_cables()
            if now == last:
                return now
            last = now

    def traced_cables(self):
        lengths = list(RIG["home_lengths_steps"])
        level = {w["dir_pin"]: 0 for w in WINCHES}
        step = {w["step_pin"]: i for i, w in enumerate(WINCHES)}
        dir_of = {i: w["dir_pin"] for i, w in enumerate(WINCHES)}
        high = {}
        with open(self.trace) as f:
            for line in f:
                words = line.split()
                if len(words) != 4 or words[1] != "digitalWrite":
                    continue
                pin, v = int(words[2]), int(words[3])
                if pin in level:
                    level[pin] = v
                elif pin in step:
                    if v == 1 and not high.get(pin):
                        i = step[pin]
                        lengths[i] += -1 if level[dir_of[i]] else 1
                    high[pin] = v == 1
        return lengths

    def step_times(self, winch=None):
        """The trace's times (us) of every winch step, or of one winch's."""
        step = {w["step_pin"] for i, w in enumerate(WINCHES) if winch in (None, i)}
        times = []
        with open(self.trace) as f:
            for line in f:
                words = line.split()
                if len(words) == 4 and words[1] == "digitalWrite" and int(words[2]) in step \
                        and words[3] == "1":
                    times.append(int(words[0]))
        return times


