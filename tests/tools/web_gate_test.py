#!/usr/bin/python3
"""cablerig-web's gate against hostile clients: connections that send their
request a byte a second hold none of the server's workers, so the status and
STOP still answer beside them; a body past the limit is refused with 413 as
it arrives, whatever its framing, and runs nothing; a huge body sent before
login is refused early and never held; a page that stops reading its stream
is dropped. Every connection goes to 127.0.0.1, with bounded counts.

CABLERIG_WEB and CABLERIG_SIM name the programs (CTest sets them).
"""
import gzip
import http.client
import json
import os
import select
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import own_tmpdir  # noqa: E402
from built import sanitized  # noqa: E402
import webrig  # noqa: E402
from webrig import Rig, wait_for  # noqa: E402

# The answers these tests wait for come at once; this only bounds a wait
# for one that never comes.
ANSWER_S = 10
# What the pendant may hold while it refuses a body of 50 MB (kB of VmHWM):
# it runs in well under 20 MB.
MEMORY_BOUND_KB = 50 * 1024


def command_lines(output):
    return [l for l in output.split("\n") if l.startswith("commandsLine=")]


def peak_memory_kb(pid):
    """The process's largest resident size so far (VmHWM, kB)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def request(port, method, path, body=None, headers=None):
    """(status, JSON answer) of one request, within ANSWER_S."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=ANSWER_S)
    try:
        h = {"Host": "127.0.0.1:%d" % port}
        h.update(headers or {})
        connection.request(method, path, body=body, headers=h)
        r = connection.getresponse()
        return r.status, json.loads(r.read())
    finally:
        connection.close()


def raw_request(port, data):
    """Sends bytes as they are and reads the answer to its end:
    (status, headers text, body bytes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=ANSWER_S) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # answered and closed before all of it went: read the answer
        answer = b""
        while True:
            try:
                piece = s.recv(65536)
            except ConnectionResetError:
                break
            if not piece:
                break
            answer += piece
    head, _, body = answer.partition(b"\r\n\r\n")
    status_line = head.split(b"\r\n")[0].decode()
    return int(status_line.split()[1]), head.decode(), body


def chunked(data, size):
    out = b""
    for at in range(0, len(data), size):
        piece = data[at:at + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


class SlowConnections:
    """count connections the pendant should not let hold anything, each
    paced once a second. "byte": one byte of a head that never ends;
    "keep-alive": one whole request every 3 s on the same connection, its
    answers read, the connection kept open between them. One the pendant
    closes is opened again, as an attacker would."""

    HEAD = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4000
    REQUEST = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    REQUEST_EVERY_S = 3

    def __init__(self, port, count, pace):
        self.port = port
        self.pace = pace
        self.sockets = [self._open() for _ in range(count)]
        self.sent = [0] * count
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=ANSWER_S)
        s.setblocking(False)
        return s

    def _alive(self, s):
        """Not closed by the pendant (and, a byte at a time, not answered)."""
        try:
            data = s.recv(65536, socket.MSG_PEEK if self.pace == "byte" else 0)
            return bool(data) and self.pace != "byte"
        except BlockingIOError:
            return True
        except OSError:
            return False

    def _send(self, i, s):
        if self.pace == "byte":
            s.send(self.HEAD[self.sent[i] % len(self.HEAD):][:1])
        elif self.sent[i] % self.REQUEST_EVERY_S == 0:
            s.send(self.REQUEST)
        self.sent[i] += 1

    def _run(self):
        while not self.stopping.wait(1.0):
            for i, s in enumerate(self.sockets):
                try:
                    if self._alive(s):
                        self._send(i, s)
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                s.close()
                try:
                    self.sockets[i] = self._open()
                    self.sent[i] = 0
                except OSError:
                    pass

    def close(self):
        self.stopping.set()
        self.thread.join()
        for s in self.sockets:
            s.close()


class LivePages:
    """count live streams, read as a browser reads them; the last state each
    one's status event showed."""

    def __init__(self, port, count):
        self.states = [None] * count
        self.streams = []
        for i in range(count):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=webrig.GENEROUS_S)
            connection.request("GET", "/api/events",
                               headers={"Host": "127.0.0.1:%d" % port})
            response = connection.getresponse()
            assert response.status == 200, response.status
            self.streams.append(connection)
            threading.Thread(target=self._read, args=(i, response), daemon=True).start()

    def _read(self, i, response):
        try:
            event = None
            for line in response:
                line = line.decode()
                if line.startswith("event: "):
                    event = line[7:].strip()
                elif line.startswith("data: ") and event == "status":
                    status = json.loads(line[6:])["status"]
                    self.states[i] = status and status["state"]
        except (OSError, ValueError, AttributeError, http.client.HTTPException):
            pass  # closed (AttributeError: by close() from the test's thread)

    def close(self):
        for connection in self.streams:
            connection.close()


class SlowClients(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()

    def tearDown(self):
        self.rig.close()

    def test_status_and_stop_answer_beside_connections_that_never_finish_their_request(self):
        r = self.rig
        csrf = r.csrf()
        pages = LivePages(r.port, 10)  # as many as the pendant allows
        try:
            # Past the server's 16 workers; past what one address may hold;
            # requests that keep their connection open between them.
            for count, pace in ((40, "byte"), (300, "byte"), (40, "keep-alive")):
                wait_for(lambda: all(s == "idle" for s in pages.states), "the pages' state")
                slow = SlowConnections(r.port, count, pace)
                try:
                    time.sleep(2.5)  # each is under way
                    status, answer = request(r.port, "GET", "/api/status")
                    self.assertEqual(status, 200, (count, pace))
                    self.assertEqual(answer["status"]["pid"], r.sim.pid, (count, pace))
                    status, answer = request(r.port, "POST", "/api/stop", "{}", {
                        "Content-Type": "application/json", "X-Cablerig-CSRF": csrf})
                    self.assertEqual(status, 200, (count, pace, answer))
                    self.assertEqual(r.sim.wait(webrig.GENEROUS_S), 143)
                    # The pages' streams went on: each shows the stop.
                    wait_for(lambda: all(s == "stopped" for s in pages.states),
                             "the stop on every page", timeout=ANSWER_S)
                finally:
                    slow.close()
                r.sim_log.close()
                r.start_sim()
        finally:
            pages.close()

    def test_a_head_that_never_ends_is_answered_408_and_closed(self):
        with socket.create_connection(("127.0.0.1", self.rig.port), timeout=1) as s:
            answer = b""
            deadline = time.monotonic() + 3 * ANSWER_S
            for byte in SlowConnections.HEAD:
                if time.monotonic() > deadline:
                    break
                try:
                    s.sendall(bytes([byte]))
                    answer = s.recv(4096)
                    break  # an answer, or the end of the connection
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    break
            self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer)
            self.assertIn(b"did not arrive within", answer)


class Bodies(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()

    def tearDown(self):
        self.rig.close()

    def test_a_body_past_the_limit_is_refused_whatever_its_framing_and_runs_nothing(self):
        r = self.rig
        csrf = r.csrf()
        # 12 KB of valid JSON that would run STORE.
        store = b'{"keyword": "STORE"' + b" " * 12000 + b"}"
        head = ("POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                "Content-Type: application/json\r\n"
                "X-Cablerig-CSRF: %s\r\n" % (r.port, csrf)).encode()
        packed = gzip.compress(store)
        cases = [
            ("chunked in pieces of 1000", b"Transfer-Encoding: chunked\r\n", chunked(store, 1000),
             413, "larger than 4096"),
            ("chunked in one piece", b"Transfer-Encoding: chunked\r\n", chunked(store, 20000),
             413, "larger than 4096"),
            ("with its length", b"Content-Length: %d\r\n" % len(store), store,
             413, "larger than 4096"),
            # 75 bytes on the wire that the server would inflate to 12 KB.
            ("compressed", b"Content-Encoding: gzip\r\nContent-Length: %d\r\n" % len(packed),
             packed, 415, "compressed"),
            ("chunked and with a length", b"Transfer-Encoding: chunked\r\nContent-Length: 25\r\n",
             chunked(store, 1000), 400, "both"),
            ("another transfer coding", b"Transfer-Encoding: gzip, chunked\r\n",
             chunked(packed, 1000), 501, "not taken"),
        ]
        for name, framing, body, expected, words in cases:
            status, _, answer = raw_request(r.port, head + framing + b"\r\n" + body)
            self.assertEqual(status, expected, name)
            self.assertIn(words, json.loads(answer)["error"], name)
        time.sleep(0.2)
        self.assertEqual(command_lines(r.output()), [])
        self.assertEqual(r.status()["commands_done"], 0)
        self.assertIsNone(r.positions())
        # Within the limit a chunked body is taken as any other.
        status, _, answer = raw_request(
            r.port, head + b"Transfer-Encoding: chunked\r\n\r\n" +
            chunked(b'{"keyword": "STORE"}' + b" " * 4000, 700))
        self.assertIn(status, (200, 202), answer)
        r.wait_idle(1)
        self.assertEqual(command_lines(r.output()), ["commandsLine='STORE\r'"])

    def test_a_huge_chunked_body_before_login_is_refused_early_and_never_held(self):
        r = self.rig
        r.start_web("--token", "--token-file", os.path.join(r.tmp, "state", "token"))
        total = 50 * 1024 * 1024
        piece = b"t" * 65536
        for path in ("/login", "/"):
            with socket.create_connection(("127.0.0.1", r.port), timeout=ANSWER_S) as s:
                s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n" % (path, r.port)).encode())
                sent = 0
                while sent < total and not select.select([s], [], [], 0)[0]:
                    try:
                        s.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    except (BrokenPipeError, ConnectionResetError):
                        break
                    sent += len(piece)
                answer = s.recv(4096)
            self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), (path, answer[:200]))
            self.assertIn(b"larger than 4096", answer, path)
            self.assertLess(sent, total, path)  # refused while it came
        self.assertLess(peak_memory_kb(r.web.pid), MEMORY_BOUND_KB)
        self.assertIsNone(r.positions())


def pendant_side_state(port, peer_port):
    """The TCP state of the pendant's end of a loopback connection (the
    kernel's hex code from /proc/net/tcp), or None once it is gone."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if local.endswith(":%04X" % port) and remote.endswith(":%04X" % peer_port):
                return state
    return None


ESTABLISHED = "01"


class Streams(unittest.TestCase):
    def test_a_page_that_stops_reading_its_stream_is_dropped_and_its_place_freed(self):
        r = Rig()
        try:
            stalled = socket.socket()
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.settimeout(ANSWER_S)
            stalled.connect(("127.0.0.1", r.port))
            stalled.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % r.port)
            self.assertTrue(stalled.recv(100).startswith(b"HTTP/1.1 200"))
            others = LivePages(r.port, 9)  # with it, every place is taken
            self.assertEqual(request(r.port, "GET", "/api/events")[0], 503)
            # Console lines faster than the stalled page reads (it reads none).
            line = "x" * 990 + "\n"
            with open(r.log, "a") as log:
                for _ in range(20):
                    log.write(line * 1000)
                    log.flush()
                    time.sleep(0.1)
            # The pendant closes its end, with what it had sent still unread.
            peer = stalled.getsockname()[1]
            wait_for(lambda: pendant_side_state(r.port, peer) != ESTABLISHED,
                     "the pendant to drop the stalled page")
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            stalled.close()  # a reset: the unread bytes go with it
            wait_for(lambda: request(r.port, "GET", "/api/status")[0] == 200, "the status")
            page = LivePages(r.port, 1)  # its place is free again
            page.close()
            others.close()
            # The flood's events pass through the hub and the other pages'
            # streams, whose freed memory AddressSanitizer keeps.
            if not sanitized(webrig.WEB):
                self.assertLess(peak_memory_kb(r.web.pid), MEMORY_BOUND_KB)
        finally:
            r.close()


if __name__ == "__main__":
    own_tmpdir.use("web-gate-test")
    unittest.main()
