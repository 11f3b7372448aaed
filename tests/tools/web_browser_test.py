#!/usr/bin/python3
"""The pendant's page in a real browser: headless Chromium through Selenium
(Debian's chromium, chromium-driver and python3-selenium) loads the page
from cablerig-web on 127.0.0.1 beside a simulator on its virtual clock,
on a phone's screen, clicks jog buttons, STORE, a dwell, REPLAY, Pause, Resume,
Abort and STOP, and checks that the simulator moved and that the page shows
it; that the page says so while the controller's position is unconfirmed;
that its top view shades where a cable would go slack with a mass stated.

CABLERIG_CHROMIUM and CABLERIG_CHROMEDRIVER name the browser and its driver
(default: chromium and chromedriver on PATH). With CABLERIG_WEB_SCREENSHOT=FILE
it also saves a picture of the page at a desktop's width (docs/pendant.png
is made so).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import own_tmpdir  # noqa: E402
import webrig  # noqa: E402
from webrig import Rig, wait_for  # noqa: E402

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # reported by the skip below
    webdriver = None

CHROMIUM = os.environ.get("CABLERIG_CHROMIUM") or shutil.which("chromium") \
    or shutil.which("chromium-browser")
CHROMEDRIVER = os.environ.get("CABLERIG_CHROMEDRIVER") or shutil.which("chromedriver")
SCREENSHOT = os.environ.get("CABLERIG_WEB_SCREENSHOT")
PHONE = (390, 844)     # CSS pixels of a common phone
DESKTOP = (1280, 1700)
WAIT_S = 30
# How often a wait for the page looks again (Selenium's default is 0.5 s, and
# the test waits for the page some twenty times).
LOOK_EVERY_S = 0.02


def missing():
    if webdriver is None:
        return "python3-selenium is missing"
    if not CHROMIUM:
        return "chromium is missing"
    if not CHROMEDRIVER:
        return "chromium-driver is missing"
    return None


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    arguments = ["--headless", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        arguments.append("--no-sandbox")  # Chromium's sandbox does not run as root
    for a in arguments:
        options.add_argument(a)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_window_size(*PHONE)
    return driver


def tension_bands(driver):
    """The top view's shaded bands, where a cable would go slack or overload."""
    return driver.execute_script(
        "return document.querySelectorAll('#top-view path.slack, #top-view path.overload').length")


class Browser:
    """The page in the browser beside a simulator (Rig's arguments), live and
    idle; closed by the test's cleanups."""

    def __init__(self, test, **rig):
        self.rig = Rig(**rig)
        test.addCleanup(self.rig.close)
        self.profile = tempfile.mkdtemp(prefix="cablerig-web-chromium-")
        test.addCleanup(shutil.rmtree, self.profile, ignore_errors=True)
        self.driver = browser(self.profile)
        test.addCleanup(self.driver.quit)
        self.driver.get(self.rig.url)
        # The page redraws its lists as the status arrives: an element found
        # just before a redraw is gone when read, and the next look finds
        # the new one.
        self.wait = WebDriverWait(self.driver, WAIT_S, poll_frequency=LOOK_EVERY_S,
                                  ignored_exceptions=[StaleElementReferenceException])
        self.wait.until(lambda d: self.text("link") == "live" and self.text("state") == "idle")

    def element(self, id):
        return self.driver.find_element(By.ID, id)

    def text(self, id):
        return self.element(id).text

    def click(self, id):
        # Into the middle of the screen first: the stop bar covers its bottom.
        e = self.element(id)
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", e)
        self.wait.until(lambda d: e.is_enabled())
        e.click()

    def until_idle(self, done):
        """Until the controller has done that many commands and the page
        shows it idle again."""
        self.rig.wait_idle(done)
        self.wait.until(lambda d: self.text("state") == "idle" and
                        self.element("store").is_enabled())

    def rows(self):
        return [[td.text for td in tr.find_elements(By.TAG_NAME, "td")[:7]]
                for tr in self.element("records").find_elements(By.CSS_SELECTOR, "tbody tr")]

    def picture(self):
        """A few positions taught across the workspace, seen at a desktop's
        width: the picture in the docs."""
        done = self.rig.status()["commands_done"]
        self.click("size-3")
        for button in ("jog-z-minus", "jog-x-plus", "store", "jog-y-plus", "store", "jog-x-minus",
                       "jog-x-minus", "store", "jog-y-minus", "jog-y-minus", "store", "jog-x-plus",
                       "jog-z-minus"):
            self.click(button)
            done += 1
            self.until_idle(done)
        self.driver.set_window_size(*DESKTOP)
        self.driver.execute_script("window.scrollTo(0, 0)")
        time.sleep(0.5)
        self.driver.save_screenshot(SCREENSHOT)
        self.driver.set_window_size(*PHONE)


@unittest.skipIf(missing(), missing())
class Page(unittest.TestCase):
    def test_jog_store_replay_and_stop_from_a_phone(self):
        page = Browser(self)
        d, rig = page.driver, page.rig
        # A phone's screen: nothing wider than it, the stop button in view.
        self.assertLessEqual(d.execute_script("return document.documentElement.scrollWidth"),
                             d.execute_script("return document.documentElement.clientWidth"))
        stop = page.element("stop").rect
        self.assertGreaterEqual(stop["width"], 300)
        self.assertLessEqual(stop["y"] + stop["height"], PHONE[1])
        # Pause, Resume and Abort in one row above it, in view too, big
        # enough for a thumb.
        bar = [page.element(id) for id in ("hold", "resume", "abort")]
        self.assertEqual([b.text for b in bar], ["Pause", "Resume", "Abort"])
        for b in bar:
            self.assertTrue(b.is_displayed() and b.is_enabled())
            self.assertGreaterEqual(b.rect["height"], 44)
            self.assertGreaterEqual(b.rect["width"], 80)
            self.assertLessEqual(b.rect["y"] + b.rect["height"], stop["y"])
        self.assertEqual(len({b.rect["y"] for b in bar}), 1)
        # A confirmed position: no word of it.
        self.assertFalse(page.element("unconfirmed").is_displayed())

        # Jog by 10 mm: X+ twice, Y- once.
        page.click("size-2")
        self.assertEqual(page.element("size-2").get_attribute("value"), "10")
        for done, button in enumerate(("jog-x-plus", "jog-x-plus", "jog-y-minus"), 1):
            page.click(button)
            page.until_idle(done)
        self.assertEqual(rig.status()["commanded"], {"x": 1646, "y": -823, "z": 0})
        self.assertIn("Moving to X=1646, Y=-823, Z=0", rig.output())
        with open(rig.trace) as f:
            self.assertIn("digitalWrite 25 1", f.read())  # winch 1 stepped
        page.wait.until(lambda d: page.text("pos-x-mm") == "20.0")
        self.assertEqual((page.text("pos-x-steps"), page.text("pos-y-mm"), page.text("pos-y-steps")),
                         ("1646", "-10.0", "-823"))
        self.assertEqual(page.text("cab-x-mm"), "20.0")
        self.assertIn(r"commandsLine='X,823\r'", page.text("console"))
        # No mass in the rig file: no tension judged, none shaded.
        self.assertEqual(tension_bands(d), 0)
        self.assertFalse(page.element("tension-legend").is_displayed())

        # STORE, a servo and a Z jog, STORE again: the list follows.
        page.click("store")
        page.until_idle(4)
        page.wait.until(lambda d: page.rows() == [["1", "20.0", "-10.0", "0.0", "90", "90", "90"]])
        page.click("jog-servo3-plus-10")
        page.until_idle(5)
        page.click("size-1")
        page.click("jog-z-minus")
        page.until_idle(6)
        page.click("store")
        page.until_idle(7)
        page.wait.until(lambda d: len(page.rows()) == 2)
        self.assertEqual(page.rows()[1], ["2", "20.0", "-10.0", "-1.0", "100", "90", "90"])
        self.assertEqual(page.text("jog-servo3-value"), "100°")
        with open(os.path.join(rig.dir, webrig.POSITIONS_FILE)) as f:
            self.assertEqual(f.read(),
                             "   1646,    -823,       0,      90,      90,      90,        0;\n"
                             "   1646,    -823,     -82,     100,      90,      90,        0;\n")
        # Both stored positions are drawn in the views, and the effector.
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "#top-view circle.stored")), 2)
        self.assertTrue(page.element("top-effector").is_displayed())

        # A jog outside the workspace is refused on the page, with the reason.
        page.click("size-3")
        page.click("jog-z-plus")
        page.until_idle(8)
        page.click("jog-z-plus")
        page.until_idle(9)
        page.click("jog-z-plus")
        page.wait.until(lambda d: "outside the workspace" in page.text("message"))
        self.assertEqual(page.element("message").get_attribute("class"), "error")
        self.assertIn("below the anchor plane", page.text("message"))
        time.sleep(0.2)
        self.assertEqual(rig.status()["commands_done"], 9)

        # DELETEALL asks first; dismissed, nothing is deleted.
        page.click("deleteall")
        page.wait.until(lambda d: d.switch_to.alert)
        d.switch_to.alert.dismiss()
        time.sleep(0.2)
        self.assertEqual(rig.status()["commands_done"], 9)

        # The dwell of record 1, then REPLAY: the simulator dwells 3 s.
        dwell = d.find_elements(By.CSS_SELECTOR, "#records tbody tr")[0] \
            .find_element(By.TAG_NAME, "input")
        dwell.clear()
        dwell.send_keys("3")
        set_button = d.find_elements(By.CSS_SELECTOR, "#records tbody tr")[0] \
            .find_elements(By.TAG_NAME, "button")[0]
        d.execute_script("arguments[0].scrollIntoView({block: 'center'})", set_button)
        set_button.click()
        page.wait.until(lambda d: rig.positions().startswith(
            "   1646,    -823,       0,      90,      90,      90,        3;\n"))
        page.click("replay")
        page.until_idle(10)
        with open(rig.trace) as f:
            self.assertIn(" sleep 3\n", f.read())
        self.assertIn("...done!", page.text("console"))

        if SCREENSHOT:
            page.picture()

        # STOP: the immediate stop, whatever the page shows.
        page.click("stop")
        self.assertEqual(rig.sim.wait(webrig.GENEROUS_S), 143)
        page.wait.until(lambda d: page.text("state") == "stopped")
        self.assertIn("SIGTERM", page.text("doing"))
        self.assertFalse(page.element("store").is_enabled())


# A stored file of far-apart positions: REPLAY moves for many seconds at
# real pace, room to pause, resume and abort it from the page.
LONG_REPLAY = ("      0,       0,  -24690,      90,      90,      90,        0;\n"
               "      0,       0,       0,      90,      90,      90,        0;\n"
               "      0,       0,  -24690,      90,      90,      90,        0;\n")


@unittest.skipIf(missing(), missing())
class HoldBar(unittest.TestCase):
    """Pause, Resume and Abort beside STOP, clicked during a replay at real
    pace: the controller holds, goes on, and ends the command, not itself."""

    def test_pause_resume_and_abort_a_replay(self):
        page = Browser(self, real_pace=True, files=[(webrig.POSITIONS_FILE, LONG_REPLAY)])
        rig = page.rig

        def state():
            return rig.status().get("state")

        page.click("replay")
        wait_for(lambda: state() == "replaying", "the replay")
        # The bar is no control that a move disables.
        page.click("hold")
        wait_for(lambda: state() == "held", "the hold", timeout=5)
        page.wait.until(lambda d: page.element("state").get_attribute("class") == "held")
        self.assertTrue(page.text("state").startswith("held at replay record "), page.text("state"))
        # The jogs wait, and the page says so beside them, with the way on.
        self.assertFalse(page.element("jog-x-plus").is_enabled())
        self.assertTrue(page.element("held-note").is_displayed())
        self.assertIn("Resume goes on with the command, Abort ends it", page.text("held-note"))
        cables = rig.status()["cables"]
        time.sleep(0.5)
        self.assertEqual(rig.status()["cables"], cables)
        page.click("resume")
        wait_for(lambda: state() == "replaying", "the resume", timeout=5)
        page.click("abort")
        wait_for(lambda: state() == "idle", "the abort", timeout=5)
        self.assertEqual(rig.status()["commands"][0]["result"], "aborted")
        self.assertIsNone(rig.sim.poll())
        page.wait.until(lambda d: page.text("state") == "idle" and
                        page.element("store").is_enabled())
        self.assertFalse(page.element("held-note").is_displayed())


# Stored positions with the widest fields a rig of this size gives.
WIDE_RECORDS = ("  -20000,  -20000,  -24690,     180,     180,     180,      999;\n"
                "   20000,   20000,       0,       0,       0,       0,        0;\n")


@unittest.skipIf(missing(), missing())
class PhoneTable(unittest.TestCase):
    """On a phone's screen every stored position's dwell field and its set
    button are in view without scrolling sideways: a thumb can reach them."""

    def test_dwell_field_and_button_are_within_the_screen(self):
        page = Browser(self, files=[(webrig.POSITIONS_FILE, WIDE_RECORDS)])
        d = page.driver
        page.wait.until(lambda d: len(page.rows()) == 2)
        width = d.execute_script("return document.documentElement.clientWidth")
        self.assertLessEqual(width, PHONE[0])
        for tr in d.find_elements(By.CSS_SELECTOR, "#records tbody tr"):
            for e in (tr.find_element(By.TAG_NAME, "input"), tr.find_element(By.TAG_NAME, "button")):
                left, right = d.execute_script(
                    "const r = arguments[0].getBoundingClientRect(); return [r.left, r.right]", e)
                self.assertGreaterEqual(left, 0, e.get_attribute("outerHTML"))
                self.assertLessEqual(right, width, e.get_attribute("outerHTML"))
        # Nothing of the table hidden to the right in its own scroll box.
        box = page.element("records").find_element(By.XPATH, "..")
        self.assertLessEqual(d.execute_script("return arguments[0].scrollWidth", box),
                             d.execute_script("return arguments[0].clientWidth", box))


LARGE_RIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                         "large-rig")
DRYRUN = os.environ.get("CABLERIG_DRYRUN", "")


# The dry run takes seconds alone, and on a machine loaded with other
# suites many times that: its own limit is 180 s.
DRYRUN_WAIT_S = 240


def large_rig(name):
    with open(os.path.join(LARGE_RIG, name)) as f:
        return f.read()


# The example's first four records and its way home: record 2 is -500 mm in
# X on this rig, and none of them lies outside its workspace.
def large_rig_records():
    lines = large_rig("coordinates.rig").splitlines(True)
    records = [line for line in lines if not line.startswith("#")]
    return "".join(records[:4] + records[-1:])


@unittest.skipIf(missing(), missing())
@unittest.skipIf(subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"],
                                capture_output=True).returncode != 0,
                 "python3-matplotlib is missing: no dry run")
class DryRunOnItsRig(unittest.TestCase):
    """The Dry run button beside a controller of the second example rig,
    the pendant in the controller's directory as its unit starts it: the
    dry run runs on that rig (its anchors, its 25.46 steps per mm), as the
    controller and the pendant do."""

    def test_the_dry_run_follows_the_directory_s_rig_file(self):
        page = Browser(self, files=[("cablerig.toml", large_rig("cablerig.toml")),
                                    (webrig.POSITIONS_FILE, large_rig_records())],
                       web_args=("--dryrun", DRYRUN), web_cwd="rig")
        page.click("dryrun")
        WebDriverWait(page.driver, DRYRUN_WAIT_S, poll_frequency=0.2,
                      ignored_exceptions=[StaleElementReferenceException]).until(
            lambda d: page.text("dryrun-state").startswith(
                ("dry run of the stored positions", "the dry run failed")))
        summary = page.text("dryrun-summary")
        self.assertEqual(page.text("dryrun-state"), "dry run of the stored positions", summary)
        # Record 2 at X=-12732 steps: -500 mm at this rig's 25.46 steps per
        # mm (-154.7 at the default rig's 82.3); every record inside this
        # rig's workspace.
        self.assertIn("-499.95", summary)
        self.assertIn("every record's target lies inside the workspace", summary)
        self.assertTrue(page.element("dryrun-picture").is_displayed())
        d = page.driver
        self.assertTrue(d.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth > 0",
            page.element("dryrun-picture")))


# The state file of a run that ended 48.6 mm from home, in X: the next run
# assumes home with its position unconfirmed.
AWAY = ("cablerig-state 1\npid 1\ncables 53914 51108 48139\ntilt 0 0\nphases 0 0\n"
        "servos 90 90 90\ncommanded 4000 0 0\nconfirmed 1\nunder_way 0\nmoving 0\n"
        "file 0 0 0 0 0 0 0 0 0\nline 0 \nreplay 0 0\n")


@unittest.skipIf(missing(), missing())
class Unconfirmed(unittest.TestCase):
    """While the status says the position is unconfirmed the page says so,
    with the status's reason, wherever it is scrolled, until Set origin
    confirms it."""

    def test_the_page_says_so_until_set_origin(self):
        page = Browser(self, files=[("CablerigState.txt", AWAY)])
        d, rig = page.driver, page.rig

        def badge_in_view():
            badge = page.element("unconfirmed")
            if not badge.is_displayed():
                return False
            top, bottom = d.execute_script(
                "const r = arguments[0].getBoundingClientRect(); return [r.top, r.bottom]", badge)
            return top >= 0 and bottom <= PHONE[1]

        self.assertFalse(rig.status()["position"]["confirmed"])
        page.wait.until(lambda d: badge_in_view())
        words = page.text("unconfirmed")
        self.assertIn("Position unconfirmed: the last run ended away from home", words)
        # Where it ended, and the winch jogs that take the effector back
        # home from there (each home length 50951 less the saved one).
        self.assertIn("the effector at X=48.6, Y=0.0, Z=0.0 mm", words)
        self.assertIn("the jogs M1,-2963 M2,-157 M3,2812", words)
        self.assertIn("winch jogs (Homing…), then Set origin", words)
        # Scrolled to the console at the bottom, it is still in view.
        d.execute_script("window.scrollTo(0, document.body.scrollHeight)")
        self.assertGreater(d.execute_script("return window.scrollY"), 0)
        self.assertTrue(badge_in_view())

        # A move asks first; dismissed, nothing is sent, and the badge stays.
        page.click("jog-x-plus")
        # The question follows the server's refusal.
        page.wait.until(expected_conditions.alert_is_present())
        self.assertIn("position is unconfirmed", d.switch_to.alert.text)
        d.switch_to.alert.dismiss()
        time.sleep(0.2)
        self.assertEqual(rig.status()["commands_done"], 0)
        self.assertTrue(badge_in_view())

        # Its button opens Homing at Set origin; Set origin, accepted,
        # confirms the position, and the badge goes.
        def set_origin_shown():
            return d.execute_script("return arguments[0].checkVisibility()",
                                    page.element("set-origin"))

        self.assertFalse(set_origin_shown())  # folded away in Homing
        page.click("unconfirmed-homing")
        self.assertTrue(set_origin_shown())
        page.click("set-origin")
        page.wait.until(expected_conditions.alert_is_present())
        d.switch_to.alert.accept()
        page.until_idle(1)
        self.assertTrue(rig.status()["position"]["confirmed"])
        page.wait.until(lambda d: not page.element("unconfirmed").is_displayed())

        # A move goes through without a question.
        page.click("jog-x-plus")
        page.until_idle(2)
        self.assertFalse(page.element("unconfirmed").is_displayed())


TENSION_RIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "tension.toml")


@unittest.skipIf(missing(), missing())
class TensionShading(unittest.TestCase):
    """With a mass in the rig file the top view shades where a cable would
    go slack or overload at the effector's height, with its legend: at home
    on the tension fixture a band along each side is slack. (Without a
    mass it shades nothing: Page.)"""

    def test_the_top_view_shades_where_a_cable_would_go_slack(self):
        with open(TENSION_RIG) as f:
            page = Browser(self, files=[("cablerig.toml", f.read())])
        page.wait.until(lambda d: tension_bands(d) > 0)
        self.assertTrue(page.element("tension-legend").is_displayed())
        self.assertEqual(page.text("tension-z"), "0")


@unittest.skipIf(missing(), missing())
class Commissioning(unittest.TestCase):
    """The set-up card: the rig view shows the directions, and the
    commissioning walk runs from the page end to end on the simulator, its
    questions answered by the buttons: refused while the controller runs,
    then every output driven in turn and the rig file written from the
    answers, the old one kept. Beside it the jog card's "this is point k"
    records a calibration mark."""

    RIG = "# bench rig\n[winch]\ninvert = [false, false, true]\n"
    OUTPUTS = 1 + 6 + 8 + 3  # the run-state pin, DIR and STEP, coils, servo lines
    # In the trace's numbering (wiringPi; servo lines BCM), in the walk's order.
    IN_TURN = [("pin", p) for p in (26, 24, 25, 30, 21, 22, 23, 15, 16, 1, 4, 13, 14, 12, 3)] + \
        [("servo", s) for s in (16, 17, 27)]

    def test_the_walk_from_the_page(self):
        commission = os.environ.get("CABLERIG_COMMISSION")
        if not commission:
            self.skipTest("no cablerig-commission-sim (CABLERIG_COMMISSION)")
        # The walk the pendant starts inherits its environment: the
        # simulator's trace, on the virtual clock.
        trace = os.path.join(tempfile.gettempdir(), "walk-trace.txt")
        for name, value in (("CABLERIG_SIM_TRACE", trace), ("CABLERIG_SIM_CLOCK", "virtual")):
            self.addCleanup(os.environ.pop, name, None)
            os.environ[name] = value
        page = Browser(self, files=[("cablerig.toml", self.RIG)],
                       web_args=["--commission", os.path.abspath(commission)])
        d, rig = page.driver, page.rig
        self.assertIn("HIGH shortens", page.text("wiring-m1"))
        self.assertIn("inverted: LOW shortens", page.text("wiring-m3"))

        # "This is point k", while the controller runs at home: its counts
        # recorded as point 3, and the number on to 4.
        page.click("marking-open")
        field = page.element("mark-point")
        field.clear()
        field.send_keys("3")
        page.click("mark")
        page.wait.until(lambda d: "point 3 recorded: cables" in page.text("mark-result"))
        self.assertEqual(page.text("mark"), "This is point 4")
        with open(os.path.join(rig.dir, "CablerigMarks.txt")) as f:
            self.assertEqual([line.split()[0] for line in f if line[0].isdigit()], ["3"])

        def log():
            return d.execute_script("return document.getElementById('commission-log').textContent")

        # Refused while the controller serves the directory.
        page.click("commission-start")
        page.wait.until(lambda d: "refused or failed" in page.text("commission-result"))
        self.assertIn("serves this directory: stop it first", log())
        rig.sim.send_signal(signal.SIGINT)
        rig.sim.wait(webrig.GENEROUS_S)

        answered = [0]

        def answer(choice, number=None):
            """Clicks choice's button once the walk asks its next question."""
            def asked(d):
                return (log().count("\n> ") + log().startswith("> ") == answered[0] and
                        page.element("commission-question").is_displayed() and
                        d.find_elements(By.ID, "commission-answer-" + slug(choice)))
            page.wait.until(asked)
            if number is not None:
                field = page.element("commission-number-" + slug(choice))
                field.clear()
                field.send_keys(str(number))
            page.click("commission-answer-" + slug(choice))
            answered[0] += 1

        page.click("commission-start")
        for choice in ["yes"] + ["yes"] * self.OUTPUTS + ["yes", "1 longer", "2 shorter",
                                                           "3 longer", "P1 +Y", "P2 +X",
                                                           "3", "accept", "4", "accept", "5"]:
            answer(choice)
        answer("min", 20)
        answer("accept")
        page.wait.until(lambda d: "Write these changes" in page.text("commission-question"))
        self.assertIn("[winch] invert = [false, true, true]", log())
        answer("yes")
        page.wait.until(lambda d: "done: the rig file is written" in page.text("commission-result"))
        with open(os.path.join(rig.dir, "cablerig.toml")) as f:
            written = f.read()
        self.assertIn("invert = [false, true, true]", written)
        self.assertIn("min_deg = 20", written)
        self.assertTrue(written.startswith("# bench rig\n"))
        olds = [n for n in os.listdir(rig.dir) if n.startswith("cablerig.toml.")]
        self.assertEqual(len(olds), 1, olds)
        # The trace: every output held in turn, as the terminal walks it.
        with open(trace) as f:
            lines = [line.split() for line in f]
        held = []
        for t, after in zip(lines, lines[1:]):
            if after[1:] == ["sleep", "3"]:
                if t[1] == "digitalWrite" and t[3] == "1":
                    held.append(("pin", int(t[2])))
                elif t[1] == "gpioServo" and t[3] != "0":
                    held.append(("servo", int(t[2])))
        self.assertEqual(held, self.IN_TURN)


def slug(choice):
    """The id the page gives a choice's button (its slug)."""
    s = choice.lower().replace("+", "plus").replace("-", "minus")
    return "".join(c if c.isalnum() else "-" for c in s)


class QueueAhead(unittest.TestCase):
    """While the motion queue holds segments the page says which request is
    under way and how many wait, and its views draw the path ahead."""

    def test_the_page_shows_the_queue_and_draws_its_path_ahead(self):
        import socket
        page = Browser(self, sim_args=["--queue"])
        sock = socket.socket(socket.AF_UNIX)
        sock.settimeout(30)
        wait_for(lambda: os.path.exists(os.path.join(page.rig.dir, "CablerigQueue.sock")),
                 "the queue's socket")
        sock.connect(os.path.join(page.rig.dir, "CablerigQueue.sock"))
        lines = sock.makefile("rw")
        self.assertTrue(lines.readline().startswith("cablerig-queue 1"))
        # Held, so that what is queued stays to be seen.
        requests = ["hold"] + ["segment %d 0 -100 600 line=%d" % (5 * k, 40 + k)
                               for k in range(1, 11)]
        for n, text in enumerate(requests, 1):
            lines.write("%d %s\n" % (n, text))
            lines.flush()
            self.assertEqual(lines.readline().strip(), "%d ok" % n)
        page.wait.until(lambda d: page.element("queue-progress").is_displayed())
        page.wait.until(lambda d: "9 waiting" in page.text("queue-text"))
        self.assertIn("request 2, source line 41", page.text("queue-text"))
        ahead = page.element("top-ahead").get_attribute("points").split()
        self.assertEqual(len(ahead), 11)  # from the effector through the ten ends
        lines.write("12 abort\n")
        lines.flush()
        page.wait.until(lambda d: not page.element("queue-progress").is_displayed())
        sock.close()


if __name__ == "__main__":
    own_tmpdir.use("web-browser-test")
    unittest.main()
