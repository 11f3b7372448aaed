"""CNCjs, a G-code sender from npm, driven headlessly against a serial port.

CNCjs is a web server that holds the serial port and streams G-code; its
page is one client of its REST API and socket.io events. Here the server
runs on 127.0.0.1 on a port the kernel picks, with a configuration file and
home directory of its own (nothing of the user's ~/.cncrc), and
cncjs_driver.js plays the page: signs in, opens the port with the Grbl
controller, loads a file, starts it and follows the sender to its end.

    with Cncjs() as cncjs:
        result = cncjs.stream("/path/to/ttyCablerig", "shapes.gcode")
    result.check()          # raises unless every line was answered, no error

tools/ensure-npm-tools.sh installs CNCjs (a cache of this user's, once).
"""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, field

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cncjs_driver.js")
# CNCjs prints this once it listens (its log lines carry colour codes).
LISTENING = re.compile(r"Starting the server at .*?http://127\.0\.0\.1:(\d+)")
START_UP_S = 60  # the server listens within a second or two; a loaded machine, more


def node():
    return shutil.which("node") or shutil.which("nodejs")


def node_modules():
    """Where CNCjs and its dependencies are installed, installing them the
    first time (tools/ensure-npm-tools.sh); raises with the script's words
    when it fails."""
    run = subprocess.run([os.path.join(ROOT, "tools", "ensure-npm-tools.sh")],
                         capture_output=True, text=True, timeout=900)
    if run.returncode != 0:
        raise RuntimeError(f"tools/ensure-npm-tools.sh failed (exit status {run.returncode}):\n"
                           f"{run.stderr}")
    return run.stdout.strip().splitlines()[-1]


@dataclass
class StreamResult:
    """What one run of a file through CNCjs did, as CNCjs saw it. total
    counts the file's non-empty lines and the dwell CNCjs adds at the end
    (`%wait`, sent as `G4 P0.5`); sent and received are its sender's
    counts (a line answered `error:` is received too; a line left empty
    once its comment is stripped is not sent to the port and counts as
    both)."""
    opened: bool
    total: int
    sent: int
    received: int
    errors: list          # "error:N (what) at LINE"
    alarms: list          # "ALARM:N (what)"
    hold_reasons: list    # why CNCjs held its sender, as JSON
    workflow: list        # [s, state]: idle, running, paused
    states: list          # [s, grbl state] as the status reports changed
    settings: int         # the `$$` settings CNCjs took
    ready_s: float        # when CNCjs had its first status report
    started_s: float
    finished_s: float
    elapsed_ms: int       # CNCjs's own measure of the run
    failure: str          # what went wrong, or None
    reads: list = field(repr=False)  # [s, line] every line CNCjs read
    server_log: str = field(default="", repr=False)

    @property
    def run_s(self):
        """From gcode:start to the workflow's end, in s."""
        if self.started_s is None or self.finished_s is None:
            return None
        return self.finished_s - self.started_s

    @property
    def every_line_answered(self):
        return (self.failure is None and self.total is not None and self.total > 0
                and self.sent == self.received == self.total
                and not self.errors and not self.alarms)

    def summary(self):
        return (f"opened {self.opened}, sent {self.sent}, received {self.received} of "
                f"{self.total} lines, errors {self.errors}, alarms {self.alarms}, "
                f"workflow {[s for _, s in self.workflow]}, failure: {self.failure}")

    def check(self):
        if not self.every_line_answered:
            tail = "\n".join(f"  {t:8.3f} {line}" for t, line in self.reads[-15:])
            raise AssertionError(f"CNCjs did not stream the file to its end: {self.summary()}\n"
                                 f"the last lines CNCjs read:\n{tail}\n"
                                 f"the end of its server log:\n{self.server_log[-3000:]}")


class Cncjs:
    """A CNCjs server of its own: a temporary home directory and
    configuration, 127.0.0.1 on a free port. stop() (or the with block's
    end) ends it and removes its files."""

    def __init__(self, modules=None):
        self.modules = modules or node_modules()
        self.home = tempfile.mkdtemp(prefix="cablerig-cncjs-")
        self.rcfile = os.path.join(self.home, ".cncrc")
        with open(self.rcfile, "w") as f:
            # Nothing asked of the network: no update check, no usage data.
            json.dump({"state": {"checkForUpdates": False,
                                 "allowAnonymousUsageDataCollection": False}}, f)
        self.log_path = os.path.join(self.home, "server.log")
        self.proc = None
        self.url = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        if not node():
            raise RuntimeError("no node (Node.js) on PATH: tools/packages.txt brings Debian's nodejs")
        env = dict(os.environ, HOME=self.home, NODE_ENV="production")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [node(), os.path.join(self.modules, "cncjs", "bin", "cncjs"), "--host", "127.0.0.1",
                 "--port", "0", "--config", self.rcfile, "-vv"],
                env=env, cwd=self.home, stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + START_UP_S
        while self.url is None:
            m = LISTENING.search(self.log())
            if m:
                self.url = f"http://127.0.0.1:{m.group(1)}"
            elif self.proc.poll() is not None:
                raise RuntimeError(f"CNCjs ended (exit status {self.proc.returncode}) before it "
                                   f"listened:\n{self.log()[-3000:]}")
            elif time.monotonic() > deadline:
                raise RuntimeError(f"CNCjs did not listen within {START_UP_S} s:\n"
                                   f"{self.log()[-3000:]}")
            else:
                time.sleep(0.05)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stream(self, port_path, gcode_file, timeout_s=300):
        """Opens port_path as a Grbl serial port, streams gcode_file to its
        end (or its first error, which CNCjs pauses on and this stops),
        closes the port. The run's own failures are in the result; it
        raises only when the driver itself could not run."""
        started = len(self.log())
        env = dict(os.environ, NODE_PATH=self.modules)
        run = subprocess.run([node(), DRIVER, self.url, port_path, gcode_file, str(timeout_s)],
                             env=env, capture_output=True, text=True, timeout=timeout_s + 60)
        if run.returncode != 0 or not run.stdout.strip():
            raise RuntimeError(f"cncjs_driver.js failed (exit status {run.returncode}):\n"
                               f"{run.stderr}\n{run.stdout}")
        r = json.loads(run.stdout.strip().splitlines()[-1])
        return StreamResult(
            opened=r["opened"], total=r["total"], sent=r["sent"], received=r["received"],
            errors=r["errors"], alarms=r["alarms"], hold_reasons=r["hold_reasons"],
            workflow=r["workflow"], states=r["states"], settings=r["settings"],
            ready_s=r["ready_s"], started_s=r["started_s"], finished_s=r["finished_s"],
            elapsed_ms=r["elapsed_ms"], failure=r["failure"], reads=r["reads"],
            server_log=self.log()[started:])

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def stream(port_path, gcode_file, timeout_s=300, modules=None):
    """One file through a CNCjs server of its own, started and stopped here."""
    with Cncjs(modules) as cncjs:
        return cncjs.stream(port_path, gcode_file, timeout_s)
