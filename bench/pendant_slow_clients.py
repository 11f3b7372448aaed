#!/usr/bin/python3
"""The pendant under slow clients: how long STOP and the status take to
answer while many connections send their request one byte a second.

Starts a simulator and cablerig-web beside it (tests/tools/webrig.py), opens
live pages (server-sent-event streams, read as a browser reads them), then
the slow connections: each sends one byte of a request head every second
and never finishes it; one the pendant closes is opened again, as an
attacker would. Meanwhile it times GET /api/status and POST /api/stop (the
controller is started again after each stop), and samples the pendant's
resident memory and threads from /proc. Everything goes to 127.0.0.1 only,
with fixed counts and a fixed duration.

  bench/pendant_slow_clients.py [--build DIR] [--slow N] [--pages N] [--tries N]

Prints the numbers; it asserts nothing.
"""
import argparse
import http.client
import json
import os
import selectors
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--build", default="/tmp/build-gate",
                    help="the build tree with tools/cablerig-web and cablerig-sim")
parser.add_argument("--slow", type=int, default=200, help="slow connections (at most 500)")
parser.add_argument("--pages", type=int, default=10, help="live pages (at most 10)")
parser.add_argument("--tries", type=int, default=5, help="timed STOPs and status reads")
parser.add_argument("--timeout", type=float, default=10.0,
                    help="seconds a timed request may take before it counts as unanswered")
args = parser.parse_args()
args.slow = max(0, min(args.slow, 500))
args.pages = max(0, min(args.pages, 10))
args.tries = max(1, min(args.tries, 10))

os.environ.setdefault("CABLERIG_WEB", os.path.join(args.build, "tools", "cablerig-web"))
os.environ.setdefault("CABLERIG_SIM", os.path.join(args.build, "cablerig-sim"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))
import own_tmpdir  # noqa: E402
import webrig  # noqa: E402

# A request head that never ends: one byte of it a second.
SLOW_HEAD = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4000


def proc_status(pid):
    """(VmRSS kB, VmHWM kB, threads, open file descriptors) of a process."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            values[key] = value.split()[0] if value.split() else "0"
    try:
        fds = len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        fds = -1  # another user's, as a non-root run of the bench sees it
    return (int(values.get("VmRSS", 0)), int(values.get("VmHWM", 0)),
            int(values.get("Threads", 0)), fds)


class SlowClients:
    """count connections, each sent one byte a second, reopened when closed."""

    def __init__(self, port, count):
        self.port = port
        self.count = count
        self.sockets = [None] * count
        self.sent = [0] * count
        self.reopened = 0
        self.refused = 0
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        for i in range(count):
            self._open(i)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, i):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=2)
            s.setblocking(False)
            self.sockets[i] = s
            self.sent[i] = 0
        except OSError:
            self.sockets[i] = None
            self.refused += 1

    def held(self):
        with self.lock:
            return sum(1 for s in self.sockets if s is not None)

    @staticmethod
    def _alive(s):
        """Not answered nor closed by the pendant."""
        try:
            s.recv(1, socket.MSG_PEEK)
            return False  # an answer, or the end of the connection
        except BlockingIOError:
            return True
        except OSError:
            return False

    def _run(self):
        while not self.stopping.wait(1.0):
            with self.lock:
                for i, s in enumerate(self.sockets):
                    if s is None:
                        self._open(i)
                        continue
                    if self._alive(s):
                        try:
                            s.send(SLOW_HEAD[self.sent[i] % len(SLOW_HEAD):][:1])
                            self.sent[i] += 1
                            continue
                        except BlockingIOError:
                            continue
                        except OSError:
                            pass
                    s.close()
                    self.reopened += 1
                    self._open(i)

    def close(self):
        self.stopping.set()
        self.thread.join()
        for s in self.sockets:
            if s is not None:
                s.close()


class LivePages:
    """count event streams, read as they come in one thread."""

    def __init__(self, port, count):
        self.connections = []
        self.selector = selectors.DefaultSelector()
        self.bytes = 0
        for _ in range(count):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=webrig.GENEROUS_S)
            c.request("GET", "/api/events")
            r = c.getresponse()
            if r.status != 200:
                raise SystemExit("a live page was refused: HTTP %d" % r.status)
            r.fp.raw._sock.setblocking(False)
            self.selector.register(r.fp.raw._sock, selectors.EVENT_READ)
            self.connections.append((c, r))
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            for key, _ in self.selector.select(0.2):
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.selector.unregister(key.fileobj)
                self.bytes += len(data)

    def close(self):
        self.stopping.set()
        self.thread.join()
        for c, _ in self.connections:
            c.close()


def timed(port, method, path, body=None, headers=None):
    """(seconds, HTTP status), or (None, None) when unanswered in time."""
    started = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=args.timeout)
    try:
        h = {"Host": "127.0.0.1:%d" % port}
        h.update(headers or {})
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        r.read()
        return time.monotonic() - started, r.status
    except (OSError, http.client.HTTPException):
        return None, None
    finally:
        c.close()


def summary(times):
    answered = [t for t in times if t is not None]
    if not answered:
        return "none answered within %.0f s" % args.timeout
    text = "p50 %.1f ms, max %.1f ms" % (statistics.median(answered) * 1e3, max(answered) * 1e3)
    if len(answered) < len(times):
        text += ", %d of %d unanswered within %.0f s" % (len(times) - len(answered), len(times),
                                                        args.timeout)
    return text


def main():
    own_tmpdir.use("bench-slow-clients")
    rig = webrig.Rig()
    slow = pages = None
    try:
        port = rig.port
        csrf = rig.csrf()
        pid = rig.web.pid
        idle = proc_status(pid)
        pages = LivePages(port, args.pages)
        slow = SlowClients(port, args.slow)
        time.sleep(3)  # the slow heads are under way
        samples = [proc_status(pid)]
        status_times, stop_times, stop_codes = [], [], []
        for _ in range(args.tries):
            t, code = timed(port, "GET", "/api/status")
            status_times.append(t)
            samples.append(proc_status(pid))
            t, code = timed(port, "POST", "/api/stop", "{}",
                            {"Content-Type": "application/json", "X-Cablerig-CSRF": csrf})
            stop_times.append(t)
            stop_codes.append(code)
            samples.append(proc_status(pid))
            if rig.sim.poll() is None and code == 200:
                rig.sim.wait(webrig.GENEROUS_S)
            if rig.sim.poll() is not None:
                rig.sim_log.close()
                rig.start_sim()
            samples.append(proc_status(pid))
            time.sleep(2)  # the slow connections go on meanwhile
        held = slow.held()
        samples.append(proc_status(pid))
        print("cablerig-web: %s" % os.environ["CABLERIG_WEB"])
        print("slow connections: %d asked, %d held at the end, %d closed by the pendant and "
              "opened again, %d refused" % (args.slow, held, slow.reopened, slow.refused))
        print("live pages: %d, %d bytes of events read" % (args.pages, pages.bytes))
        print("status (GET /api/status): %s" % summary(status_times))
        print("STOP (POST /api/stop): %s; answers %s" % (summary(stop_times),
                                                        json.dumps(stop_codes)))
        print("pendant idle: RSS %d kB, %d threads, %d file descriptors" % (
            idle[0], idle[2], idle[3]))
        print("pendant under load: RSS max %d kB (peak VmHWM %d kB), threads max %d, file "
              "descriptors max %d" % tuple(max(s[k] for s in samples) for k in range(4)))
    finally:
        if slow is not None:
            slow.close()
        if pages is not None:
            pages.close()
        rig.close()


if __name__ == "__main__":
    main()
