"""A simulator and a pendant beside it, for the pendant's tests.

Both run as one ordinary user in a temporary working directory: the
pendant refuses root, and it may signal only a controller of its own user.
Run as root (as CI does), they run as nobody (65534) through setpriv, in a
directory that user owns. CABLERIG_WEB and CABLERIG_SIM name the binaries
(CTest sets them).
"""
import http.client
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import built

WEB = os.path.abspath(os.environ.get("CABLERIG_WEB", ""))
SIM = os.path.abspath(os.environ.get("CABLERIG_SIM", ""))
STATUS_FILE = "CablerigStatus.json"
POSITIONS_FILE = "coordinates.rig"
COMMAND_FILE = "CablerigCommands.txt"
STEPS_PER_MM = 82.30432098765432
NOBODY = 65534
# Safety net only: on the virtual clock every command here runs in moments.
GENEROUS_S = 60
# On the virtual clock the controller runs at the lowest priority: its
# moves take moments of CPU with nothing to wait for, and on a machine of
# two cores it leaves the CPU to the programs under test (the pendant,
# Chromium, the dry run) and does the same, its time being virtual. At real
# pace its timing is part of what is tested: no change.
LOWEST_PRIORITY = ["nice", "-n", "19"]


def as_user():
    """The command prefix that runs a program as the tests' ordinary user."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


def wait_for(predicate, what, timeout=GENEROUS_S):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


class Rig:
    """cablerig-sim and cablerig-web in one temporary working directory. The
    simulator's output goes to a log file, which the pendant shows."""

    def __init__(self, real_pace=False, files=(), web_args=(), start_web=True, web_cwd=None,
                 sim_args=()):
        self.sim_args = list(sim_args)
        unreachable = built.nobody_cannot_run(SIM, WEB)
        if unreachable:
            raise unittest.SkipTest(unreachable)
        self.tmp = tempfile.mkdtemp(prefix="cablerig-web-test-")
        os.chmod(self.tmp, 0o755)
        self.dir = os.path.join(self.tmp, "rig")
        os.mkdir(self.dir)
        for name, text in files:
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        self.log = os.path.join(self.tmp, "controller.log")
        self.trace = os.path.join(self.tmp, "trace.txt")
        open(self.log, "w").close()
        open(self.trace, "w").close()
        if os.geteuid() == 0:
            for path in (self.tmp, self.dir, self.log, self.trace):
                os.chown(path, NOBODY, NOBODY)
            for name, _ in files:
                os.chown(os.path.join(self.dir, name), NOBODY, NOBODY)
        self.sim = None
        self.web = None
        self.start_sim(real_pace)
        if start_web:
            # web_cwd "rig": the pendant in the controller's directory, as
            # its unit starts it.
            self.start_web(*web_args, cwd=self.dir if web_cwd == "rig" else web_cwd)

    def start_sim(self, real_pace=False):
        """The simulator on the virtual clock, or with real_pace at real pace
        from the first command on (the start-up's 7.2 s self-test still on
        the virtual clock)."""
        env = dict(os.environ,
                   CABLERIG_SIM_CLOCK="real-after-start-up" if real_pace else "virtual",
                   CABLERIG_SIM_TRACE=self.trace)
        env.pop("CABLERIG_SIM_FAIL", None)
        self.sim_log = open(self.log, "ab")
        self.sim = subprocess.Popen(([] if real_pace else LOWEST_PRIORITY) + as_user() +
                                    [SIM] + self.sim_args,
                                    cwd=self.dir, env=env,
                                    stdout=self.sim_log, stderr=subprocess.STDOUT)
        # To its end: a request sent while the controller still starts is
        # refused or met by a controller that has not yet hooked its signals
        # (a STOP then ends it as a plain SIGTERM would), which a loaded
        # machine makes likely.
        wait_for(lambda: self.status().get("state") == "idle", "the end of the start-up")

    def start_web(self, *args, log=True, cwd=None):
        """Starts the pendant on a free port (its console the controller's
        log, unless log is False), in cwd (default: this process's);
        returns its first lines."""
        self.stop_web()
        self.web_out = tempfile.TemporaryFile()
        self.web_err = tempfile.TemporaryFile()
        env = dict(os.environ, HOME=self.tmp)
        self.web = subprocess.Popen(
            as_user() + [WEB, "-C", self.dir, "--port", "0"] +
            (["--log", self.log] if log else []) + list(args),
            env=env, cwd=cwd, stdout=self.web_out, stderr=self.web_err)
        self.url = wait_for(self._announced, "the pendant's address")
        self.host, port = self.url.split("//")[1].split("/")[0].rsplit(":", 1)
        self.port = int(port)
        return self.web_stdout()

    def _announced(self):
        if self.web.poll() is not None:
            raise AssertionError("cablerig-web ended: " + self.web_stdout() + self.web_stderr())
        for line in self.web_stdout().splitlines():
            if ": open http://" in line:
                return line.split(": open ")[1].split()[0]
        return None

    def web_stdout(self):
        self.web_out.seek(0)
        return self.web_out.read().decode()

    def web_stderr(self):
        self.web_err.seek(0)
        return self.web_err.read().decode()

    def status(self):
        try:
            with open(os.path.join(self.dir, STATUS_FILE)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def positions(self):
        try:
            with open(os.path.join(self.dir, POSITIONS_FILE)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode("latin-1")

    def wait_idle(self, done=None):
        """Until the controller is idle (and, given done, has that many
        commands done) and the pendant, if it runs, has seen its own last
        send end: it looks at the status every few tens of ms, and a command
        sent before it has seen the end is refused as "still running" once
        its wait of a second is over, which a loaded machine can outlast. A
        pendant that wants its token cannot be asked: only the controller."""
        wait_for(lambda: self.status().get("state") == "idle" and (
            done is None or self.status().get("commands_done") == done), "the controller idle")
        return wait_for(self._pendant_not_sending, "the pendant's send to end")

    def _pendant_not_sending(self):
        if self.web is None or self.web.poll() is not None:
            return True
        status, _, body = self.request("GET", "/api/pendant")
        return status == 401 or (status == 200 and not json.loads(body)["busy"])

    # ---- HTTP ---------------------------------------------------------------------

    def request(self, method, path, body=None, headers=None, host=None, timeout=GENEROUS_S):
        """(status, headers dict, body bytes)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            h = {"Host": host or "127.0.0.1:%d" % self.port}
            h.update(headers or {})
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
                h.setdefault("Content-Type", "application/json")
            connection.request(method, path, body=body, headers=h)
            r = connection.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            connection.close()

    def get_json(self, path, **kw):
        status, _, body = self.request("GET", path, **kw)
        return status, json.loads(body)

    def csrf(self, **kw):
        return self.get_json("/api/session", **kw)[1]["csrf"]

    def post(self, path, body=None, csrf=True, headers=None, **kw):
        """A POST as the page makes it (with the CSRF value unless csrf is
        False): (status, JSON answer)."""
        h = {"Content-Type": "application/json"}
        if csrf:
            h["X-Cablerig-CSRF"] = self.csrf(headers=headers, **kw)
        h.update(headers or {})
        status, _, answer = self.request("POST", path, json.dumps(body if body is not None else {}),
                                         headers=h, **kw)
        return status, json.loads(answer)

    # ---- The end ------------------------------------------------------------------

    def stop_web(self):
        if self.web is not None and self.web.poll() is None:
            self.web.send_signal(signal.SIGTERM)
            self.web.wait(GENEROUS_S)
        if self.web is not None:
            self.web_out.close()
            self.web_err.close()
            self.web = None

    def close(self):
        self.stop_web()
        if self.sim is not None and self.sim.poll() is None:
            self.sim.send_signal(signal.SIGINT)
            try:
                self.sim.wait(GENEROUS_S)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait()
        if self.sim is not None:
            self.sim_log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
