#!/usr/bin/python3
"""cablerig-web against a running simulator: each endpoint, the rules of
the token and of CSRF (a request without them is refused and changes
nothing), malformed and oversized requests, a jog outside the workspace
or past a cable's tension limits, the tension slice of the top view,
the stop during a long move, a forged status, the dwell edit.

CABLERIG_WEB, CABLERIG_SIM, CABLERIG_INFO and CABLERIG_DRYRUN name the
programs (CTest sets them).
"""
import fcntl
import http.client
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import own_tmpdir  # noqa: E402
import webrig  # noqa: E402
from webrig import Rig, wait_for, as_user, GENEROUS_S  # noqa: E402

INFO = os.environ.get("CABLERIG_INFO", "")
DRYRUN = os.environ.get("CABLERIG_DRYRUN", "")


def steps(mm):
    return round(mm * webrig.STEPS_PER_MM)


def command_lines(output):
    return [l for l in output.split("\n") if l.startswith("commandsLine=")]


class Endpoints(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()

    def tearDown(self):
        self.rig.close()

    def test_the_page_carries_its_csrf_value_and_a_strict_policy(self):
        status, headers, body = self.rig.request("GET", "/")
        self.assertEqual(status, 200)
        page = body.decode()
        csrf = re.search(r'name="cablerig-csrf" content="([0-9a-f]{64})"', page).group(1)
        self.assertEqual(csrf, self.rig.csrf())
        nonce = re.search(r'<script nonce="([0-9a-f]+)">', page).group(1)
        policy = headers["content-security-policy"]
        self.assertIn("script-src 'nonce-%s'" % nonce, policy)
        self.assertIn("frame-ancestors 'none'", policy)
        self.assertNotIn("@NONCE@", page)
        # Each page gets a nonce of its own.
        self.assertNotEqual(nonce, re.search(r'<script nonce="([0-9a-f]+)">',
                                             self.rig.request("GET", "/")[2].decode()).group(1))

    def test_the_rig_facts_are_the_controllers_own(self):
        status, rig = self.rig.get_json("/api/rig")
        self.assertEqual(status, 200)
        info = json.loads(subprocess.run([INFO], capture_output=True, text=True,
                                         check=True).stdout)
        self.assertEqual(rig["anchors_steps"], info["anchors_steps"])
        self.assertEqual(rig["home_lengths_steps"], info["home_lengths_steps"])
        self.assertEqual(rig["workspace"]["triangle_steps"], info["workspace"]["triangle_steps"])
        self.assertEqual(rig["workspace"]["top_z_steps"], info["workspace"]["top_z_steps"])
        self.assertEqual(rig["steps_per_mm"], info["steps_per_mm"])
        self.assertEqual([a["name"] for a in rig["axes"]], [a["name"] for a in info["axes"]])
        self.assertEqual(rig["jog"]["sizes_mm"], [0.1, 1, 10, 100])
        self.assertEqual(rig["jog"]["steps"], [steps(s) for s in (0.1, 1, 10, 100)])
        self.assertEqual(rig["directory"], os.path.realpath(self.rig.dir))

    def test_every_reading_endpoint_answers_and_wrong_methods_are_refused(self):
        for path, key in (("/api/session", "csrf"), ("/api/rig", "anchors_steps"),
                          ("/api/status", "running"), ("/api/positions", "records"),
                          ("/api/pendant", "busy"), ("/api/console", "lines"),
                          ("/api/dryrun", "state")):
            status, body = self.rig.get_json(path)
            self.assertEqual(status, 200, path)
            self.assertIn(key, body, path)
        status, body = self.rig.get_json("/api/status")
        self.assertTrue(body["running"])
        self.assertEqual(body["status"]["pid"], self.rig.sim.pid)
        for path in ("/api/command", "/api/stop", "/api/dwell"):
            status, headers, body = self.rig.request("GET", path)
            self.assertEqual((status, headers.get("allow")), (405, "POST"), path)
            self.assertIn("takes a POST", json.loads(body)["error"])
        status, _ = self.rig.post("/api/status")
        self.assertEqual(status, 405)
        status, _, body = self.rig.request("GET", "/api/nothing")
        self.assertEqual(status, 404)
        self.assertIn("no such page", json.loads(body)["error"])

    def test_the_commissioning_walk_takes_only_what_it_can_do_now(self):
        # The program judges the answers; the pendant refuses only what has
        # no walk to go to.
        for body, status, said in (
                ({"action": "answer", "answer": "yes"}, 409, "asks nothing now"),
                ({"action": "answer", "answer": 5}, 400, "an answer is a string"),
                ({"action": "stop"}, 409, "no commissioning walk is under way"),
                ({"action": "walk"}, 400, 'give action "start"'),
                ({}, 400, 'give action "start"')):
            with self.subTest(body=body):
                got, answer = self.rig.post("/api/commission", body)
                self.assertEqual(got, status, answer)
                self.assertIn(said, answer["error"])
        self.assertEqual(self.rig.get_json("/api/commission")[1]["state"], "none")

    def test_this_is_point_k_records_the_controllers_counts(self):
        r = self.rig
        done = r.status()["commands_done"]
        status, answer = r.post("/api/command", {"keyword": "X", "mm": 10})
        self.assertIn(status, (200, 202), answer)  # 202: still running on a loaded machine
        r.wait_idle(done + 1)
        cables = r.status()["cables"]
        status, answer = r.post("/api/mark", {"point": 4, "at_mm": [10, 0, 0]})
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["lengths_steps"], cables)
        self.assertIn("point 4 recorded: cables %d, %d, %d steps" % tuple(cables),
                      answer["message"])
        with open(os.path.join(r.dir, "CablerigMarks.txt")) as f:
            self.assertEqual(len([line for line in f if line.startswith("4 ")]), 1)
        # Again: replaced, not added.
        status, answer = r.post("/api/mark", {"point": 4, "at_mm": [10, 0, 0]})
        self.assertEqual((status, answer["replaced"]), (200, True), answer)
        # Refused by the recorder, or not a mark at all: nothing written.
        for body, want, said in (
                ({"point": 0, "at_mm": [0, 0, 0]}, 422, "the point number 0 is not from 1"),
                ({"point": 10 ** 12, "at_mm": [0, 0, 0]}, 422, "is not from 1 to"),
                ({"point": 2, "at_mm": [0, 0]}, 400, "give point"),
                ({"point": "2", "at_mm": [0, 0, 0]}, 400, "give point")):
            with self.subTest(body=body):
                status, answer = r.post("/api/mark", body)
                self.assertEqual(status, want, answer)
                self.assertIn(said, answer["error"])

    def test_jogs_servos_tilt_winches_init_and_store_reach_the_controller(self):
        r = self.rig
        sent = [
            ({"keyword": "X", "mm": 10}, "X,823"),
            ({"keyword": "Y", "mm": -1}, "Y,-82"),
            ({"keyword": "Z", "mm": 0.1}, "Z,8"),
            ({"keyword": "Servo4", "deg": 10}, "Servo4,10"),
            ({"keyword": "P1", "steps": 5}, "P1,5"),
            ({"keyword": "STORE"}, "STORE"),
            ({"keyword": "M2", "mm": 1}, "M2,82"),
            ({"keyword": "INIT"}, "INIT"),
        ]
        for done, (body, line) in enumerate(sent, 1):
            status, answer = r.post("/api/command", body)
            self.assertIn(status, (200, 202), answer)
            self.assertEqual(answer["line"], line)
            r.wait_idle(done)
        self.assertEqual(command_lines(r.output()),
                         ["commandsLine='%s\r'" % line for _, line in sent])
        self.assertEqual(r.positions(),
                         "    823,     -82,       8,      90,     100,      90,        0;\n")
        status, positions = r.get_json("/api/positions")
        wait_for(lambda: r.get_json("/api/positions")[1]["records"], "the stored list")
        record = r.get_json("/api/positions")[1]["records"][0]
        self.assertEqual((record["x"], record["y"], record["z"], record["s4"], record["dwell"]),
                         (823, -82, 8, 100, 0))
        self.assertTrue(record["inside"])
        # The pendant's own last command, and how it ended.
        last = wait_for(lambda: not r.get_json("/api/pendant")[1]["busy"] and
                        r.get_json("/api/pendant")[1], "the last send")
        self.assertEqual((last["line"], last["state"]), ("INIT", "done"), last["message"])

    def test_a_jog_outside_the_workspace_is_refused_and_nothing_is_sent(self):
        r = self.rig
        for body in ({"keyword": "Z", "mm": 300},   # above the anchor plane's margin
                     {"keyword": "X", "mm": 600}):  # outside the anchor triangle
            status, answer = r.post("/api/command", body)
            self.assertEqual(status, 422, answer)
            self.assertTrue(answer["refused"])
            self.assertIn("outside the workspace", answer["error"])
        # Counted from where the effector stands: 200 mm up is inside, 100 more is not.
        self.assertIn(r.post("/api/command", {"keyword": "Z", "mm": 200})[0], (200, 202))
        r.wait_idle(1)
        status, answer = r.post("/api/command", {"keyword": "Z", "mm": 100})
        self.assertEqual(status, 422)
        self.assertIn("less than 50 mm below the anchor plane", answer["error"])
        self.assertEqual(command_lines(r.output()), ["commandsLine='Z,16461\r'"])
        self.assertFalse(os.path.exists(os.path.join(r.dir, webrig.COMMAND_FILE)))

    def test_deleteall_needs_its_confirmation(self):
        r = self.rig
        r.post("/api/command", {"keyword": "STORE"})
        r.wait_idle(1)
        status, answer = r.post("/api/command", {"keyword": "DELETEALL"})
        self.assertEqual(status, 400)
        self.assertIn("confirm", answer["error"])
        self.assertIsNotNone(r.positions())
        self.assertIn(r.post("/api/command", {"keyword": "DELETEALL", "confirm": True})[0],
                      (200, 202))
        r.wait_idle(2)
        self.assertIsNone(r.positions())

    def test_malformed_and_oversized_requests_get_a_clear_error(self):
        r = self.rig
        csrf = r.csrf()
        headers = {"Content-Type": "application/json", "X-Cablerig-CSRF": csrf}
        cases = [
            ("{", 400, "malformed JSON"),
            ("[1, 2]", 400, "must be a JSON object"),
            ('{"keyword": "X", "mm": "ten"}', 400, "must be a number"),
            ('{"keyword": "X", "mm": 1, "force": true}', 400, "unexpected field \"force\""),
            ('{"keyword": "HOME"}', 400, "unknown keyword"),
            ('{"keyword": "X", "mm": 1e400}', 400, "malformed JSON"),
            (json.dumps({"keyword": "X", "mm": 1, "pad": "x" * 5000}), 413, "larger than 4096"),
        ]
        for body, expected, words in cases:
            status, _, answer = r.request("POST", "/api/command", body, headers=headers)
            self.assertEqual(status, expected, body[:60])
            self.assertIn(words, json.loads(answer)["error"], body[:60])
        status, _, answer = r.request("GET", "/" + "a" * 9000)
        self.assertEqual(status, 414)
        # A broken request line still gets an answer, not a dropped connection.
        with socket.create_connection(("127.0.0.1", r.port), timeout=GENEROUS_S) as s:
            s.sendall(b"NONSENSE\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 400"))
        self.assertEqual(command_lines(r.output()), [])
        self.assertEqual(r.status()["commands_done"], 0)

    def test_integers_from_2_to_63_up_are_refused_not_wrapped(self):
        r = self.rig
        r.post("/api/command", {"keyword": "STORE"})
        r.wait_idle(1)
        version = wait_for(lambda: r.get_json("/api/positions")[1]["version"], "the list")
        before = r.positions()
        cases = [
            ("/api/command", {"keyword": "Servo3", "deg": 18446744073709551615}),  # was Servo3,-1
            ("/api/command", {"keyword": "Servo3", "deg": 18446744073709551606}),  # was Servo3,-10
            ("/api/command", {"keyword": "P1", "steps": 18446744073709551615}),    # was P1,-1
            ("/api/command", {"keyword": "P2", "steps": 2 ** 63}),
            ("/api/dwell", {"record": 2 ** 64 - 1, "seconds": 1, "version": version}),
            ("/api/dwell", {"record": 1, "seconds": 2 ** 64 - 1, "version": version}),
            ("/api/dwell", {"record": 1, "seconds": 2 ** 63 + 5, "version": version}),
        ]
        for path, body in cases:
            status, answer = r.post(path, body)
            self.assertEqual(status, 400, (body, answer))
            self.assertFalse(answer["ok"], body)
        self.assertEqual(command_lines(r.output()), ["commandsLine='STORE\r'"])
        self.assertEqual(r.status()["commands_done"], 1)
        self.assertEqual(r.positions(), before)

    def test_a_request_without_csrf_or_from_another_site_changes_nothing(self):
        r = self.rig
        r.post("/api/command", {"keyword": "STORE"})
        r.wait_idle(1)
        before = r.positions()
        csrf = r.csrf()
        jog = json.dumps({"keyword": "X", "mm": 10})
        cases = [
            ("no CSRF value", {"Content-Type": "application/json"}, None, 403),
            ("a wrong CSRF value", {"Content-Type": "application/json",
                                    "X-Cablerig-CSRF": "0" * 64}, None, 403),
            ("a form post", {"Content-Type": "application/x-www-form-urlencoded",
                             "X-Cablerig-CSRF": csrf}, None, 415),
            ("another origin", {"Content-Type": "application/json", "X-Cablerig-CSRF": csrf,
                                "Origin": "http://evil.example"}, None, 403),
            ("a rebound host name", {"Content-Type": "application/json",
                                     "X-Cablerig-CSRF": csrf}, "evil.example:%d" % r.port, 403),
        ]
        for name, headers, host, expected in cases:
            for path, body in (("/api/command", jog), ("/api/stop", "{}"),
                               ("/api/command", json.dumps({"keyword": "DELETEALL",
                                                            "confirm": True}))):
                status, _, answer = r.request("POST", path, body, headers=headers, host=host)
                self.assertEqual(status, expected, name + " " + path)
                self.assertFalse(json.loads(answer)["ok"], name)
        # Reading from a rebound name is refused too: another site's page
        # cannot read the CSRF value through it.
        status, _, _ = r.request("GET", "/api/session", host="evil.example:%d" % r.port)
        self.assertEqual(status, 403)
        time.sleep(0.2)
        self.assertEqual(r.sim.poll(), None)
        self.assertEqual(r.positions(), before)
        self.assertEqual(r.status()["commands_done"], 1)
        self.assertEqual(command_lines(r.output()), ["commandsLine='STORE\r'"])

    def test_a_body_or_header_read_two_ways_is_refused(self):
        r = self.rig
        csrf = r.csrf()
        own = "http://127.0.0.1:%d" % r.port

        def post(body, content_type="application/json", origins=(), path="/api/command"):
            # http.client sends each header once: two Origin headers need the
            # request written by hand.
            lines = ["POST %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % r.port,
                     "Content-Type: " + content_type, "X-Cablerig-CSRF: " + csrf,
                     "Content-Length: %d" % len(body), "Connection: close"]
            lines += ["Origin: " + o for o in origins]
            with socket.create_connection(("127.0.0.1", r.port), timeout=GENEROUS_S) as s:
                s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
                answer = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            head, _, text = answer.partition(b"\r\n\r\n")
            return int(head.split()[1]), json.loads(text)

        store = b'{"keyword": "STORE"}'
        refused = [
            ("a type that only begins like JSON", store, "application/jsonpwhatever", (), 415),
            ("a type with JSON inside", store, "text/application/json", (), 415),
            ("a key given twice", b'{"keyword": "X", "keyword": "STORE"}', "application/json",
             (), 400),
            ("a key given twice inside", b'{"keyword": "STORE", "x": {"a": 1, "a": 2}}',
             "application/json", (), 400),
            ("a NUL and junk after the object", store + b"\x00junk", "application/json", (),
             400),
            ("a NUL alone after the object", store + b"\x00", "application/json", (), 400),
            ("junk after the object", store + b" junk", "application/json", (), 400),
            ("a second, different Origin", store, "application/json",
             (own, "http://evil.example"), 403),
            ("a second Origin first", store, "application/json", ("http://evil.example", own),
             403),
        ]
        for name, body, content_type, origins, expected in refused:
            with self.subTest(name=name):
                status, answer = post(body, content_type, origins)
                self.assertEqual(status, expected, answer)
                self.assertFalse(answer["ok"])
        # Origin headers that differ are refused before any page too.
        status, answer = post(b"token=x", "application/x-www-form-urlencoded",
                              (own, "http://evil.example"), path="/login")
        self.assertEqual(status, 403, answer)
        time.sleep(0.2)
        self.assertEqual(command_lines(r.output()), [])
        self.assertIsNone(r.positions())
        # The same command, written in ways that mean one thing, runs.
        accepted = [
            ("a charset parameter", "application/json; charset=utf-8", ()),
            ("a blank before the parameter", "application/json ;charset=UTF-8", ()),
            ("its own Origin twice", "application/json", (own, own)),
            ("the type in capitals (media types ignore case)", "Application/JSON", ()),
        ]
        for done, (name, content_type, origins) in enumerate(accepted, 1):
            status, answer = post(store, content_type, origins)
            self.assertIn(status, (200, 202), (name, answer))
            r.wait_idle(done)
        self.assertEqual(command_lines(r.output()), ["commandsLine='STORE\r'"] * len(accepted))

    def test_the_live_stream_sends_the_state_then_its_changes(self):
        r = self.rig
        connection = http.client.HTTPConnection("127.0.0.1", r.port, timeout=GENEROUS_S)
        connection.request("GET", "/api/events", headers={"Accept-Encoding": "gzip, br"})
        stream = connection.getresponse()
        self.assertEqual(stream.getheader("Content-Type"), "text/event-stream")
        self.assertIsNone(stream.getheader("Content-Encoding"))

        def next_event():
            name, data = None, None
            while True:
                line = stream.readline().decode()
                if line.startswith("event: "):
                    name = line[7:].strip()
                elif line.startswith("data: "):
                    data = json.loads(line[6:])
                elif line == "\n" and name:
                    return name, data

        first = {}
        while len(first) < 6:
            name, data = next_event()
            first[name] = data
        self.assertEqual(set(first),
                         {"status", "positions", "pendant", "dryrun", "commission", "console"})
        self.assertEqual(first["commission"]["state"], "none")
        self.assertIn("Koordinates in steps:", first["console"]["lines"])
        self.assertEqual(first["status"]["status"]["commanded"]["x"], 0)
        r.post("/api/command", {"keyword": "X", "mm": 10})
        while True:
            name, data = next_event()
            if name == "status" and data["status"]["commanded"]["x"] == 823 and \
                    data["status"]["state"] == "idle":
                break
        connection.close()

    def test_a_page_reloaded_many_times_gets_its_stream_back(self):
        def open_stream():
            connection = http.client.HTTPConnection("127.0.0.1", self.rig.port,
                                                    timeout=GENEROUS_S)
            connection.request("GET", "/api/events")
            response = connection.getresponse()
            if response.status == 200:
                response.readline()
            connection.close()
            return response.status
        for _ in range(15):
            self.assertIn(open_stream(), (200, 503))
        # Each closed stream's place is freed once a write to it fails.
        wait_for(lambda: open_stream() == 200, "a free place")
        self.assertEqual(self.rig.get_json("/api/status")[0], 200)


class Tensions(unittest.TestCase):
    """With a mass in the rig file (fixtures/tension.toml) the pendant
    refuses a jog whose target, or whose move, takes a cable past its
    limits, with the reason: a table of jogs, each from a start handed to
    the controller directly (inside; slack near a side; overload near the
    anchor plane; a move between two good targets that slackens a cable on
    the way). And it serves the slice of the workspace its top view
    shades."""

    CASES = [
        ("inside", [], {"keyword": "X", "mm": 50}, None),
        ("slack near a side", [f"Z,{steps(-150)}"], {"keyword": "Y", "mm": 205},
         "cable 2 would carry 1.2 N, less than the least tension of 2.0 N: it would go slack"),
        ("overload near the anchor plane", [], {"keyword": "Z", "mm": 250},
         "cable 2 would carry 28.3 N, more than the most tension of 25.0 N"),
        ("a move that slackens a cable between two good targets",
         [f"Z,{steps(220)}", f"Y,{steps(200)}", f"X,{steps(-290)}"], {"keyword": "X", "mm": 580},
         "leaves the workspace 18% of the way"),
    ]

    def setUp(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures",
                               "tension.toml")) as f:
            self.rig = Rig(files=[("cablerig.toml", f.read())])

    def tearDown(self):
        self.rig.close()

    def place(self, line):
        """A command handed to the controller as any writer does, unchecked."""
        r = self.rig
        done = r.status()["commands_done"]
        tmp = os.path.join(r.dir, ".tension.tmp")
        with open(tmp, "w") as f:
            f.write(line + "\r")
        if os.geteuid() == 0:
            # The controller takes only its own user's commands file.
            os.chown(tmp, webrig.NOBODY, webrig.NOBODY)
        os.rename(tmp, os.path.join(r.dir, webrig.COMMAND_FILE))
        r.wait_idle(done + 1)

    def test_a_jog_past_a_cables_limits_is_refused_with_the_reason(self):
        r = self.rig
        for what, start, body, words in self.CASES:
            with self.subTest(what):
                for line in ["INIT", *start]:
                    self.place(line)
                done = r.status()["commands_done"]
                status, answer = r.post("/api/command", body)
                if words is None:
                    self.assertIn(status, (200, 202), answer)
                    r.wait_idle(done + 1)
                    continue
                self.assertEqual(status, 422, answer)
                self.assertTrue(answer["refused"])
                self.assertIn(words, answer["error"])
                self.assertEqual(r.status()["commands_done"], done)

    def test_the_slice_the_top_view_shades(self):
        r = self.rig
        self.assertTrue(r.get_json("/api/rig")[1]["load"]["checked"])
        for z_mm, under_the_centre in ((0, "."), (250, "o")):
            status, slice_ = r.get_json(f"/api/tension?z_mm={z_mm}")
            self.assertEqual(status, 200, slice_)
            columns = len(slice_["x_mm"])
            self.assertEqual(len(slice_["cells"]), columns * len(slice_["y_mm"]))
            nearest = lambda values: min(range(len(values)), key=lambda i: abs(values[i]))
            cell = slice_["cells"][nearest(slice_["y_mm"]) * columns + nearest(slice_["x_mm"])]
            self.assertEqual(cell, under_the_centre, z_mm)
        for bad in ("", "?z_mm=", "?z_mm=high", "?z_mm=1e9", "?z_mm=nan"):
            status, answer = r.get_json("/api/tension" + bad)
            self.assertEqual(status, 400, bad)
            self.assertIn("z_mm", answer["error"])


class AtOnce(unittest.TestCase):
    """Requests that come at the same moment are checked as the one-at-a-time
    send runs them: each from where the command before it leaves the
    effector."""

    def test_two_jogs_at_once_never_both_pass_the_workspace_check(self):
        rig = Rig()
        try:
            top = int(rig.get_json("/api/rig")[1]["workspace"]["top_z_steps"])
            # 1.4 mm below the top: one jog of 1 mm stays inside, two do not.
            start = top - steps(1.4)
            path = os.path.join(rig.dir, webrig.POSITIONS_FILE)
            with open(path, "w") as f:
                f.write("0, 0, %d, 90, 90, 90, 0;\n" % start)
            if os.geteuid() == 0:
                os.chown(path, webrig.NOBODY, webrig.NOBODY)
            headers = {"X-Cablerig-CSRF": rig.csrf()}
            for attempt in range(6):
                done = rig.status()["commands_done"]
                self.assertIn(rig.post("/api/command", {"keyword": "REPLAY"})[0], (200, 202))
                rig.wait_idle(done + 1)
                self.assertEqual(rig.status()["commanded"]["z"], start)
                answers = [None, None]
                both = threading.Barrier(2)

                def jog(i):
                    both.wait()
                    answers[i] = rig.post("/api/command", {"keyword": "Z", "mm": 1},
                                          csrf=False, headers=headers)

                threads = [threading.Thread(target=jog, args=(i,)) for i in range(2)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                ran = [status for status, _ in answers if status in (200, 202)]
                self.assertEqual(len(ran), 1, (attempt, answers))
                # The other was refused: not now, or outside from where the
                # first one left the effector.
                self.assertTrue(all(status in (200, 202, 409, 422) for status, _ in answers),
                                answers)
                rig.wait_idle(done + 2)
                self.assertEqual(rig.status()["commanded"]["z"], start + steps(1), answers)
        finally:
            rig.close()


class Console(unittest.TestCase):
    def test_without_a_console_the_page_is_told_so(self):
        rig = Rig(start_web=False)
        try:
            rig.start_web(log=False)
            body = rig.get_json("/api/console")[1]
            self.assertEqual(body["lines"], [])
            self.assertIn("without --log FILE or --journal UNIT", body["note"])
        finally:
            rig.close()

    def test_the_journal_of_the_unit_is_followed(self):
        fake = tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False)
        fake.write('#!/bin/sh\necho "journalctl $*"\necho "line two"\nexec sleep 60\n')
        fake.close()
        os.chmod(fake.name, 0o755)
        rig = Rig(start_web=False)
        try:
            rig.start_web("--journal", "cablerig-kernel", "--journalctl", fake.name, log=False)
            lines = wait_for(lambda: len(rig.get_json("/api/console")[1]["lines"]) == 2 and
                             rig.get_json("/api/console")[1]["lines"], "the journal's lines")
            self.assertEqual(lines, ["journalctl --unit=cablerig-kernel --lines=200 --follow "
                                     "--output=cat --no-pager --quiet", "line two"])
            web = rig.web
            rig.stop_web()  # and journalctl with it
            self.assertEqual(web.returncode, 0)
        finally:
            rig.close()
            os.unlink(fake.name)


class Stop(unittest.TestCase):
    def test_stop_during_a_long_move_ends_it_with_the_immediate_stop(self):
        rig = Rig(real_pace=True)
        try:
            rig.wait_idle()
            status, answer = rig.post("/api/command", {"keyword": "Z", "mm": -300})
            self.assertEqual(status, 202, answer)  # taken, running: a move of seconds
            wait_for(lambda: rig.status().get("state") == "moving", "the move")
            # No second command while one runs.
            status, answer = rig.post("/api/command", {"keyword": "X", "mm": 1})
            self.assertEqual(status, 409)
            self.assertIn("still running", answer["error"])
            started = time.monotonic()
            status, answer = rig.post("/api/stop")
            self.assertEqual(status, 200, answer)
            self.assertEqual(answer["pid"], rig.sim.pid)
            self.assertEqual(rig.sim.wait(GENEROUS_S), 143)
            self.assertLess(time.monotonic() - started, 5)
            final = rig.status()
            self.assertEqual(final["state"], "stopped")
            self.assertEqual(final["stop"]["signal"], 15)
            self.assertIn("the move to X=0, Y=0, Z=-24691", final["stop"]["cut_short"])
            # The pendant says how its command ended, and that nothing runs.
            wait_for(lambda: rig.get_json("/api/pendant")[1]["state"] == "failed", "the send's end")
            self.assertIn("the controller stopped before Z,-24691 ended",
                          rig.get_json("/api/pendant")[1]["message"])
            status, answer = rig.post("/api/stop")
            self.assertEqual(status, 404)
            self.assertIn("already stopped", answer["error"])
            status, answer = rig.post("/api/command", {"keyword": "INIT"})
            self.assertEqual(status, 409)
            self.assertIn("stopped", answer["error"])
        finally:
            rig.close()

    def test_stop_signals_the_controller_that_holds_the_lock_whatever_the_status_says(self):
        rig = Rig()
        try:
            rig.sim.send_signal(signal.SIGTERM)
            self.assertEqual(rig.sim.wait(GENEROUS_S), 143)
            self.assertEqual(rig.status()["state"], "stopped")
            # A directory under the status's temporary name: the next
            # controller cannot write its status, which stays the last word
            # of the first one.
            os.mkdir(os.path.join(rig.dir, ".CablerigStatus.json.tmp"))
            env = dict(os.environ, CABLERIG_SIM_CLOCK="real-after-start-up",
                       CABLERIG_SIM_TRACE=rig.trace)
            rig.sim = subprocess.Popen(as_user() + [webrig.SIM], cwd=rig.dir, env=env,
                                       stdout=rig.sim_log, stderr=subprocess.STDOUT)
            # A move dropped by a raw writer: a controller that cannot write
            # its status does not take it (nobody could tell that it did),
            # and says so, while it runs and holds the lock.
            command = os.path.join(rig.dir, webrig.COMMAND_FILE)
            with open(command, "w") as f:
                f.write("Z,-24691\r")
            if os.geteuid() == 0:
                os.chown(command, webrig.NOBODY, webrig.NOBODY)
            wait_for(lambda: "not taken, since its taking cannot be recorded" in rig.output(),
                     "the controller's word on the command")
            self.assertNotIn("commandsLine=", rig.output())
            self.assertEqual(rig.status()["state"], "stopped")  # stale
            status, answer = rig.post("/api/stop")
            self.assertEqual(status, 200, answer)
            self.assertEqual(answer["pid"], rig.sim.pid)
            self.assertEqual(rig.sim.wait(GENEROUS_S), 143)
            # Now nothing holds the lock: nothing to stop.
            status, answer = rig.post("/api/stop")
            self.assertEqual(status, 404, answer)
        finally:
            rig.close()

    def test_a_forged_status_cannot_make_it_signal_another_process(self):
        rig = Rig()
        try:
            rig.sim.send_signal(2)
            rig.sim.wait(GENEROUS_S)
            forged = rig.status()
            # A process of the same user, in the same directory, that is not
            # a controller: a status naming it must not get it signalled.
            victim = subprocess.Popen(as_user() + ["sleep", "60"], cwd=rig.dir)

            def name():
                with open("/proc/%d/comm" % victim.pid) as f:
                    return f.read().strip()
            wait_for(lambda: name() == "sleep", "sleep to run (not setpriv)")
            forged.update(state="idle", pid=victim.pid, stop=None)
            path = os.path.join(rig.dir, webrig.STATUS_FILE)
            with open(path + ".new", "w") as f:
                json.dump(forged, f)
            os.rename(path + ".new", path)
            status, answer = rig.post("/api/stop")
            self.assertEqual(status, 403, answer)
            self.assertIn("is not a cablerig controller", answer["error"])
            time.sleep(0.2)
            self.assertIsNone(victim.poll())
            # One that is gone: nothing to stop.
            victim.kill()
            victim.wait()
            status, answer = rig.post("/api/stop")
            self.assertEqual(status, 404, answer)
        finally:
            rig.close()


class UnderLoad(unittest.TestCase):
    """The control routes never wait behind other requests: with every page
    open and dozens of dwell edits posted at once while another program
    holds the positions file's lock, STOP still answers at once."""
    PAGES = 10   # the most the pendant serves (LiveStreamsMax)
    POSTERS = 40
    FILE = "      0,       0,       0,      90,      90,      90,        0;\n"
    # Before, each dwell edit held a worker for its 1 s wait for the lock,
    # and STOP waited behind them: 6.6 s. Far above what STOP takes when it
    # waits for nothing, also on a loaded machine, far below that.
    BOUND_S = 2.5

    def setUp(self):
        self.rig = Rig(files=[(webrig.POSITIONS_FILE, self.FILE)])
        self.stopping = threading.Event()
        self.threads = []
        self.sockets = []

    def tearDown(self):
        self.stopping.set()
        for t in self.threads:
            t.join(GENEROUS_S)
        for s in self.sockets:
            s.close()
        self.rig.close()

    def open_page(self):
        """A live stream, read as a browser reads it."""
        s = socket.create_connection(("127.0.0.1", self.rig.port), timeout=GENEROUS_S)
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.rig.port)
        self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200"))
        s.settimeout(0.2)
        self.sockets.append(s)

        def read():
            while not self.stopping.is_set():
                try:
                    if not s.recv(65536):
                        return
                except socket.timeout:
                    pass
                except OSError:
                    return
        self.threads.append(threading.Thread(target=read))
        self.threads[-1].start()

    def test_stop_answers_at_once_while_dwell_edits_wait_for_a_lock(self):
        r = self.rig
        csrf = r.csrf()
        version = r.get_json("/api/positions")[1]["version"]
        headers = {"Content-Type": "application/json", "X-Cablerig-CSRF": csrf}
        dwell = json.dumps({"record": 1, "seconds": 3, "version": version})
        answers = []
        for _ in range(self.PAGES):
            self.open_page()

        def post_dwells():
            while not self.stopping.is_set():
                try:
                    status, _, body = r.request("POST", "/api/dwell", dwell, headers=headers)
                    answers.append((status, json.loads(body).get("error", "")))
                except (OSError, ValueError, http.client.HTTPException):
                    pass
        with open(os.path.join(r.dir, webrig.POSITIONS_FILE)) as held:
            # Another program's lock on the file, for the whole test.
            fcntl.flock(held, fcntl.LOCK_EX)
            for _ in range(self.POSTERS):
                self.threads.append(threading.Thread(target=post_dwells))
                self.threads[-1].start()
            wait_for(lambda: len(answers) >= self.POSTERS, "the dwell edits under way")
            taken = {}
            for route in ("/api/hold", "/api/resume", "/api/abort", "/api/stop"):
                started = time.monotonic()
                status, _, body = r.request("POST", route, "{}", headers=headers)
                taken[route] = (time.monotonic() - started, status, body)
            # The edits end before the lock does: none may get through.
            self.stopping.set()
            for t in self.threads:
                t.join(GENEROUS_S)
        print("under load: " + ", ".join("%s %.3f s" % (route, t[0]) for route, t in taken.items()),
              file=sys.stderr)
        for route, (seconds, status, body) in taken.items():
            self.assertLess(seconds, self.BOUND_S, "%s took %.2f s under load" % (route, seconds))
        self.assertEqual(taken["/api/stop"][1], 200, taken["/api/stop"][2])
        self.assertEqual(r.sim.wait(GENEROUS_S), 143)
        # The edits were refused at once, for the lock, and changed nothing.
        self.assertIn((409, "coordinates.rig is locked by another program: not changed; "
                            "try again when it lets go of it"), answers)
        self.assertEqual(r.positions(), self.FILE)


class HoldResumeAbort(unittest.TestCase):
    """Pause, Resume and Abort beside STOP: the controller holds, goes on, and
    ends the command without ending itself."""

    def test_pause_resume_and_abort_a_long_move(self):
        rig = Rig(real_pace=True)
        try:
            rig.wait_idle()
            status, answer = rig.post("/api/command", {"keyword": "Z", "mm": -300})
            self.assertEqual(status, 202, answer)
            wait_for(lambda: rig.status().get("state") == "moving", "the move")
            for path, state in (("/api/hold", "held"), ("/api/resume", "moving")):
                status, answer = rig.post(path)
                self.assertEqual(status, 200, answer)
                self.assertEqual(answer["pid"], rig.sim.pid)
                wait_for(lambda: rig.status().get("state") == state, state)
                if state == "held":
                    # A jog meanwhile is refused with the way on.
                    status, answer = rig.post("/api/command", {"keyword": "X", "mm": 1})
                    self.assertEqual(status, 409, answer)
                    self.assertIn("the controller is held", answer["error"])
                    self.assertIn("Resume goes on with the command, Abort ends it", answer["error"])
            status, answer = rig.post("/api/abort")
            self.assertEqual(status, 200, answer)
            rig.wait_idle()
            self.assertEqual(rig.status()["commands"][0]["result"], "aborted")
            self.assertIsNone(rig.sim.poll())
            status, answer = rig.post("/api/command", {"keyword": "INIT"})
            self.assertIn(status, (200, 202), answer)
        finally:
            rig.close()


    def test_pause_while_nothing_runs_is_refused(self):
        rig = Rig()
        try:
            rig.wait_idle()
            status, answer = rig.post("/api/hold")
            self.assertEqual(status, 409, answer)
            self.assertIn("the controller is idle: no command is under way to hold",
                          answer["error"])
            # Nothing was sent: the next command runs whole, not held.
            status, answer = rig.post("/api/command", {"keyword": "X", "mm": 1})
            self.assertIn(status, (200, 202), answer)
            rig.wait_idle(1)
            self.assertEqual(rig.status()["commands"][0]["result"], "done")
        finally:
            rig.close()


class Unconfirmed(unittest.TestCase):
    """While the controller's position is unconfirmed (its last run ended away
    from home), a move or REPLAY waits for a confirmation on the page; a jog
    does not, and the winch jog of nothing (Set origin) confirms it."""

    AWAY = ("cablerig-state 1\npid 1\ncables 53914 51108 48139\ntilt 0 0\nphases 0 0\n"
            "servos 90 90 90\ncommanded 4000 0 0\nconfirmed 1\nunder_way 0\nmoving 0\n"
            "file 0 0 0 0 0 0 0 0 0\nline 0 \nreplay 0 0\n")

    def test_a_move_needs_the_pages_confirmation(self):
        rig = Rig(files=[("CablerigState.txt", self.AWAY)])
        try:
            rig.wait_idle()
            status, answer = rig.post("/api/command", {"keyword": "X", "mm": 1})
            self.assertEqual(status, 409, answer)
            self.assertTrue(answer.get("unconfirmed"), answer)
            self.assertIn("position is unconfirmed", answer["error"])
            status, answer = rig.post("/api/command", {"keyword": "P1", "steps": 2})
            self.assertIn(status, (200, 202), answer)
            rig.wait_idle(1)
            status, answer = rig.post("/api/command",
                                      {"keyword": "X", "mm": 1, "unconfirmed_ok": True})
            self.assertIn(status, (200, 202), answer)
            rig.wait_idle(2)
            self.assertFalse(rig.status()["position"]["confirmed"])
            status, answer = rig.post("/api/command", {"keyword": "M1", "mm": 0})
            self.assertIn(status, (200, 202), answer)
            rig.wait_idle(3)
            self.assertTrue(rig.status()["position"]["confirmed"])
        finally:
            rig.close()


class Dwell(unittest.TestCase):
    FILE = ("# two records, taught by hand\n"
            "      0,       0,       0,      90,      90,      90,        0;\n"
            "    823,       0,       0,      90,      90,      90,        0; # last\n")

    def setUp(self):
        self.rig = Rig(files=[(webrig.POSITIONS_FILE, self.FILE)])

    def tearDown(self):
        self.rig.close()

    def version(self):
        return self.rig.get_json("/api/positions")[1]["version"]

    def test_a_dwell_edit_changes_that_dwell_alone_and_replay_dwells_so(self):
        r = self.rig
        before = os.stat(os.path.join(r.dir, webrig.POSITIONS_FILE))
        status, answer = r.post("/api/dwell", {"record": 2, "seconds": 12,
                                               "version": self.version()})
        self.assertEqual(status, 200, answer)
        self.assertEqual(r.positions(), self.FILE.replace(
            "    90,        0; # last", "    90,       12; # last"))
        self.assertEqual(len(r.positions()), len(self.FILE))
        after = os.stat(os.path.join(r.dir, webrig.POSITIONS_FILE))
        self.assertEqual(stat.S_IMODE(after.st_mode), stat.S_IMODE(before.st_mode))
        self.assertEqual(sorted(os.listdir(r.dir)),
                         ["CablerigOutputs.txt", "CablerigState.txt", webrig.STATUS_FILE,
                          webrig.POSITIONS_FILE])  # no temporary left
        wait_for(lambda: r.get_json("/api/positions")[1]["records"][1]["dwell"] == 12, "the list")
        r.post("/api/command", {"keyword": "REPLAY"})
        r.wait_idle(1)
        with open(r.trace) as f:
            self.assertIn(" sleep 12\n", f.read())

    def test_a_dwell_is_not_changed_in_a_file_changed_meanwhile_or_while_a_command_waits(self):
        r = self.rig
        old = self.version()
        with open(os.path.join(r.dir, webrig.POSITIONS_FILE), "a") as f:
            f.write("# a hand edit\n")
        edited = r.positions()
        status, answer = r.post("/api/dwell", {"record": 1, "seconds": 5, "version": old})
        self.assertEqual(status, 409)
        self.assertIn("has changed since the list was read", answer["error"])
        self.assertEqual(r.positions(), edited)
        # A command file the controller may not take (not writable for it):
        # it waits, and a dwell is not changed while anything waits.
        waiting = os.path.join(r.dir, webrig.COMMAND_FILE)
        with open(waiting, "w") as f:
            f.write("INIT\r")
        os.chmod(waiting, 0o444)
        current = wait_for(lambda: self.version() != old and self.version(), "the new version")
        status, answer = r.post("/api/dwell", {"record": 1, "seconds": 5, "version": current})
        self.assertEqual(status, 409)
        self.assertIn("a command waits", answer["error"])
        os.unlink(waiting)
        for body, expected in (({"record": 3, "seconds": 5, "version": current}, 404),
                               ({"record": 1, "seconds": -1, "version": current}, 400),
                               ({"record": 1, "seconds": 86401, "version": current}, 400),
                               ({"record": 0, "seconds": 1, "version": current}, 400),
                               ({"record": 1, "seconds": 1}, 400)):
            self.assertEqual(r.post("/api/dwell", body)[0], expected, body)
        self.assertEqual(r.positions(), edited)


    def test_a_dwell_is_not_changed_while_another_process_holds_the_file_open_to_write(self):
        r = self.rig
        old = self.version()
        record = "   1646,       0,       0,      90,      90,      90,        0;\n"
        # As a shell's exec 3>>coordinates.rig: a write after the edit would
        # go to the version the edit took away.
        with open(os.path.join(r.dir, webrig.POSITIONS_FILE), "a") as writer:
            status, answer = r.post("/api/dwell", {"record": 1, "seconds": 5, "version": old})
            self.assertEqual(status, 409, answer)
            self.assertIn("open for writing in another process", answer["error"])
            writer.write(record)
        self.assertEqual(r.positions(), self.FILE + record)
        # Closed: the edit is made, and the record stays.
        current = wait_for(lambda: self.version() != old and self.version(), "the new version")
        status, answer = r.post("/api/dwell", {"record": 1, "seconds": 5, "version": current})
        self.assertEqual(status, 200, answer)
        self.assertEqual(r.positions(),
                         self.FILE.replace("90,        0;\n", "90,        5;\n", 1) + record)


@unittest.skipIf(os.geteuid() != 0, "needs root to run the controller and the pendant as two "
                                     "users")
class TwoUsers(unittest.TestCase):
    """The services' arrangement: the controller as one user, the pendant as
    another in the controller's group with CAP_KILL alone, in a directory of
    mode 3770 (setgid, sticky, the group's to write) and both with umask
    0007. The pendant sends commands, STORE through one, edits a dwell and
    stops the controller; it cannot replace, remove or write the
    controller's own files."""
    CONTROLLER, PENDANT, GROUP = 65534, 65533, 65532

    def setUp(self):
        unreachable = webrig.built.nobody_cannot_run(webrig.SIM, webrig.WEB)
        if unreachable:
            self.skipTest(unreachable)
        self.tmp = tempfile.mkdtemp(prefix="cablerig-web-users-")
        os.chmod(self.tmp, 0o755)
        self.dir = os.path.join(self.tmp, "rig")
        os.mkdir(self.dir)
        os.chown(self.dir, self.CONTROLLER, self.GROUP)
        os.chmod(self.dir, 0o3770)
        self.home = os.path.join(self.tmp, "pendant")
        os.mkdir(self.home, 0o700)
        os.chown(self.home, self.PENDANT, self.GROUP)
        self.log = os.path.join(self.tmp, "controller.log")
        self.trace = os.path.join(self.tmp, "trace.txt")
        for path in (self.log, self.trace):
            open(path, "w").close()
            os.chown(path, self.CONTROLLER, self.GROUP)
            os.chmod(path, 0o644)
        self.log_file = open(self.log, "ab")
        env = dict(os.environ, CABLERIG_SIM_CLOCK="virtual", CABLERIG_SIM_TRACE=self.trace)
        env.pop("CABLERIG_SIM_FAIL", None)
        self.sim = subprocess.Popen(
            webrig.LOWEST_PRIORITY + self.as_controller() +
            ["sh", "-c", 'umask 0007; exec "$0"', webrig.SIM],
            cwd=self.dir, env=env, stdout=self.log_file, stderr=subprocess.STDOUT)
        wait_for(lambda: self.status().get("state") == "idle", "the controller idle")
        self.web_out = tempfile.TemporaryFile()
        self.web = subprocess.Popen(
            self.as_pendant() + ["--inh-caps=+kill", "--ambient-caps=+kill", "--",
                                 "sh", "-c", 'umask 0007; exec "$0" "$@"', webrig.WEB,
                                 "-C", self.dir, "--port", "0", "--log", self.log],
            env=dict(os.environ, HOME=self.home), stdout=self.web_out, stderr=subprocess.STDOUT)
        self.port = int(wait_for(self.announced, "the pendant's address"))

    def tearDown(self):
        if self.web.poll() is None:
            self.web.send_signal(signal.SIGTERM)
            self.web.wait(GENEROUS_S)
        self.web_out.close()
        if self.sim.poll() is None:
            self.sim.send_signal(signal.SIGINT)
            self.sim.wait(GENEROUS_S)
        self.log_file.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def as_controller(self):
        return ["setpriv", "--reuid=%d" % self.CONTROLLER, "--regid=%d" % self.GROUP,
                "--clear-groups"]

    def as_pendant(self):
        return ["setpriv", "--reuid=%d" % self.PENDANT, "--regid=%d" % self.GROUP,
                "--groups=%d" % self.GROUP]

    def announced(self):
        self.web_out.seek(0)
        said = self.web_out.read().decode()
        if self.web.poll() is not None:
            raise AssertionError("cablerig-web ended: " + said)
        m = re.search(r": open http://[^:]+:(\d+)/", said)
        return m.group(1) if m else None

    def status(self):
        try:
            with open(os.path.join(self.dir, webrig.STATUS_FILE)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def request(self, method, path, body=None, csrf=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=GENEROUS_S)
        try:
            headers = {"Host": "127.0.0.1:%d" % self.port}
            if body is not None:
                headers.update({"Content-Type": "application/json", "X-Cablerig-CSRF": csrf})
            connection.request(method, path, body=json.dumps(body) if body is not None else None,
                               headers=headers)
            r = connection.getresponse()
            return r.status, json.loads(r.read())
        finally:
            connection.close()

    def test_the_pendant_does_its_work_and_cannot_touch_the_controllers_files(self):
        csrf = self.request("GET", "/api/session")[1]["csrf"]
        for done, body in enumerate(({"keyword": "X", "mm": 10}, {"keyword": "STORE"}), 1):
            status, answer = self.request("POST", "/api/command", body, csrf)
            self.assertIn(status, (200, 202), answer)
            wait_for(lambda: self.status().get("state") == "idle" and
                     self.status().get("commands_done") == done, "the command's end")
            # The pendant's own send ends once it has seen that (Rig.wait_idle).
            wait_for(lambda: not self.request("GET", "/api/pendant")[1]["busy"],
                     "the pendant's send to end")
        positions = os.path.join(self.dir, webrig.POSITIONS_FILE)
        stored = os.stat(positions)
        self.assertEqual((stored.st_uid, stored.st_gid), (self.CONTROLLER, self.GROUP))
        self.assertEqual(stat.S_IMODE(stored.st_mode), 0o660)
        # The dwell, edited where it stands: the file is the controller's,
        # and the sticky directory lets no one else replace it.
        version = wait_for(lambda: self.request("GET", "/api/positions")[1]["version"],
                           "the list")
        status, answer = self.request("POST", "/api/dwell",
                                      {"record": 1, "seconds": 7, "version": version}, csrf)
        self.assertEqual(status, 200, answer)
        with open(positions) as f:
            self.assertEqual(f.read(),
                             "    823,       0,       0,      90,      90,      90,        7;\n")
        self.assertEqual(os.stat(positions).st_ino, stored.st_ino)
        # The controller's own files: as the pendant's user, none can be
        # replaced, removed or written.
        probe = (
            "import errno, os, sys\n"
            "refused = []\n"
            "for name in sys.argv[1:]:\n"
            "    for what, act in (('remove', lambda: os.unlink(name)),\n"
            "                      ('replace', lambda: (open('.forged', 'w').close(),\n"
            "                                           os.rename('.forged', name))),\n"
            "                      ('write', lambda: open(name, 'a').close())):\n"
            "        try:\n"
            "            act()\n"
            "            print(what, name, 'PERMITTED')\n"
            "        except PermissionError:\n"
            "            pass\n"
            "if os.path.exists('.forged'): os.unlink('.forged')\n")
        done = subprocess.run(self.as_pendant() + [sys.executable, "-c", probe,
                                                   "CablerigState.txt", webrig.STATUS_FILE,
                                                   "CablerigOutputs.txt"],
                              cwd=self.dir, capture_output=True, text=True, timeout=GENEROUS_S)
        self.assertEqual((done.returncode, done.stdout), (0, ""), done.stderr)
        # And the stop reaches the controller, another user's process.
        status, answer = self.request("POST", "/api/stop", {}, csrf)
        self.assertEqual(status, 200, answer)
        self.assertEqual(self.sim.wait(GENEROUS_S), 143)


class Token(unittest.TestCase):
    def setUp(self):
        self.rig = Rig(start_web=False)
        self.token_file = os.path.join(self.rig.tmp, "state", "token")

    def tearDown(self):
        self.rig.close()

    def start(self):
        return self.rig.start_web("--token", "--token-file", self.token_file)

    def test_the_token_is_made_once_printed_once_and_kept_private(self):
        said = self.start()
        link = re.search(r"open (http://\S+/\?token=([0-9a-f]{64}))", said)
        self.assertIsNotNone(link, said)
        token = link.group(2)
        self.assertEqual(stat.S_IMODE(os.stat(self.token_file).st_mode), 0o600)
        with open(self.token_file) as f:
            self.assertEqual(f.read().strip(), token)
        self.rig.stop_web()
        said = self.start()
        self.assertNotIn(token, said)
        self.assertIn("enter the token kept in " + self.token_file, said)
        self.rig.stop_web()
        os.chmod(self.token_file, 0o644)
        web = subprocess.run(as_user() + [webrig.WEB, "-C", self.rig.dir, "--port", "0",
                                          "--token", "--token-file", self.token_file],
                             capture_output=True, text=True, timeout=GENEROUS_S)
        self.assertEqual(web.returncode, 1)
        self.assertIn("may be read or written by others (mode 644)", web.stderr)

    def test_without_the_token_nothing_is_read_or_changed(self):
        said = self.start()
        token = re.search(r"\?token=([0-9a-f]{64})", said).group(1)
        r = self.rig
        for path in ("/api/status", "/api/session", "/api/rig", "/api/events", "/api/console"):
            status, _, body = r.request("GET", path)
            self.assertEqual(status, 401, path)
            self.assertIn("not logged in", json.loads(body)["error"])
        for cookie in (None, "cablerig_pendant=" + "0" * 64):
            headers = {"Content-Type": "application/json", "X-Cablerig-CSRF": "0" * 64}
            if cookie:
                headers["Cookie"] = cookie
            status, _, _ = r.request("POST", "/api/command", json.dumps({"keyword": "STORE"}),
                                     headers=headers)
            self.assertEqual(status, 401)
            status, _, _ = r.request("POST", "/api/stop", "{}", headers=headers)
            self.assertEqual(status, 401)
        # The page without the token is the form that asks for it.
        status, _, body = r.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(b'action="/login"', body)
        self.assertNotIn(b"cablerig-csrf", body)
        status, _, body = r.request("GET", "/?token=" + "1" * 64)
        self.assertEqual(status, 403)
        status, _, _ = r.request("POST", "/login", "token=" + "1" * 64,
                                 headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 403)
        time.sleep(0.2)
        self.assertIsNone(r.positions())
        self.assertEqual(r.status()["commands_done"], 0)
        self.assertIsNone(r.sim.poll())

        # The link, or the form, gives the cookie; with it everything works.
        for method, path, body, headers in (
                ("GET", "/?token=" + token, None, {}),
                ("POST", "/login", "token=" + token,
                 {"Content-Type": "application/x-www-form-urlencoded"})):
            status, headers, _ = r.request(method, path, body, headers=headers)
            self.assertEqual(status, 200)
            cookie = headers["set-cookie"]
            self.assertRegex(cookie, r"^cablerig_pendant=%s; Path=/; Max-Age=\d+; HttpOnly; "
                                     r"SameSite=Strict$" % token)
        jar = {"Cookie": cookie.split(";")[0]}
        status, answer = r.post("/api/command", {"keyword": "STORE"}, headers=jar)
        self.assertIn(status, (200, 202), answer)
        r.wait_idle(1)
        self.assertIsNotNone(r.positions())
        # A token pendant answers to any host name (it is reached by the Pi's).
        status, _, _ = r.request("GET", "/api/status", headers=jar, host="rig.local:%d" % r.port)
        self.assertEqual(status, 200)

    def test_any_address_but_the_loopback_requires_the_token(self):
        said = self.rig.start_web("--listen", "0.0.0.0", "--token-file", self.token_file)
        self.assertRegex(said, r"open http://[^/]+:\d+/\?token=[0-9a-f]{64}")
        status, _, _ = self.rig.request("GET", "/api/status")
        self.assertEqual(status, 401)


class Refusals(unittest.TestCase):
    @unittest.skipIf(os.geteuid() != 0, "only root can show the refusal of root")
    def test_it_refuses_to_run_as_root(self):
        web = subprocess.run([webrig.WEB, "--port", "0"], capture_output=True, text=True,
                             timeout=GENEROUS_S)
        self.assertEqual(web.returncode, 1)
        self.assertIn("refusing to run as root", web.stderr)

    def test_a_pendant_that_cannot_listen_ends_at_once(self):
        # Before the server runs: nothing is left to wait for, so it ends
        # non-zero at once, as a service manager must see it.
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        try:
            with tempfile.TemporaryDirectory() as d:
                os.chmod(d, 0o777)
                for args, reason in (
                        (["--port", str(taken.getsockname()[1])], "Address already in use"),
                        # TEST-NET-1: an address of no machine here.
                        (["--listen", "192.0.2.1", "--token-file", os.path.join(d, "token")],
                         "cannot listen on 192.0.2.1")):
                    with self.subTest(args=args):
                        web = subprocess.run(as_user() + [webrig.WEB, "-C", d, *args],
                                             capture_output=True, text=True, timeout=GENEROUS_S,
                                             env=dict(os.environ, HOME=d))
                        self.assertEqual(web.returncode, 1, web.stderr)
                        self.assertIn(reason, web.stderr)
        finally:
            taken.close()

    def test_usage_errors(self):
        for args in (["--port", "70000"], ["--log", "a", "--journal", "b"], ["extra"]):
            web = subprocess.run(as_user() + [webrig.WEB, *args], capture_output=True, text=True,
                                 timeout=GENEROUS_S)
            self.assertEqual(web.returncode, 2, args)


@unittest.skipIf(subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"],
                                capture_output=True).returncode != 0,
                 "python3-matplotlib is missing: no dry run")
class DryRun(unittest.TestCase):
    # The pendant answers a dry run once it has ended, and gives it 180 s
    # (DryRunTimeout_s) before it calls it failed: the request waits as long,
    # and a little more (about 10 s each measured under the sanitizers on two
    # busy cores, against the 60 s of every other request).
    DRYRUN_WAIT_S = 180 + 30

    def test_the_dry_run_picture_of_the_stored_sequence(self):
        # 270 mm along X: just past the anchor triangle's margin (248 mm); the
        # dry run's time grows with the length of the moves.
        outside = "  22222,       0,       0,      90,      90,      90,        0;\n"
        rig = Rig(files=[(webrig.POSITIONS_FILE, Dwell.FILE + outside)],
                  web_args=("--dryrun", DRYRUN))
        try:
            status, answer = rig.post("/api/dryrun", timeout=self.DRYRUN_WAIT_S)
            self.assertEqual(status, 200, answer)
            self.assertEqual(answer["state"], "done")
            self.assertTrue(answer["outside"])  # the third record lies outside
            self.assertIn("outside the workspace", answer["summary"])
            status, headers, png = rig.request("GET", answer["picture"])
            self.assertEqual((status, headers["content-type"]), (200, "image/png"))
            self.assertTrue(png.startswith(b"\x89PNG\r\n"))
            self.assertEqual(rig.get_json("/api/dryrun")[1]["state"], "done")
        finally:
            rig.close()

    def test_a_field_read_otherwise_than_typed_is_listed_with_the_picture(self):
        # Every target inside; servo 3 at 200 runs as 180.
        clamped = "      0,       0,       0,     200,      90,      90,        0;\n"
        rig = Rig(files=[(webrig.POSITIONS_FILE, Dwell.FILE + clamped)],
                  web_args=("--dryrun", DRYRUN))
        try:
            status, answer = rig.post("/api/dryrun", timeout=self.DRYRUN_WAIT_S)
            self.assertEqual((status, answer["state"]), (200, "done"), answer)
            self.assertFalse(answer["outside"])
            self.assertIn("4:32: S3 200 is clamped to 180 degrees", answer["summary"])
            status, headers, png = rig.request("GET", answer["picture"])
            self.assertEqual((status, headers["content-type"]), (200, "image/png"))
        finally:
            rig.close()


if __name__ == "__main__":
    own_tmpdir.use("web-test")
    unittest.main()
