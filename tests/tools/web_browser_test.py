#!/usr/bin/python3
"""The pendant's page in a real browser: headless Chromium through Selenium
(Debian's chromium, chromium-driver and python3-selenium) loads the page
from cablerig-web on 127.0.0.1 beside a simulator on its virtual clock,
on a phone's screen, clicks jog buttons, STORE, a dwell, REPLAY and STOP, and
checks that the simulator moved and that the page shows it.

CABLERIG_CHROMIUM and CABLERIG_CHROMEDRIVER name the browser and its driver
(default: chromium and chromedriver on PATH). With CABLERIG_WEB_SCREENSHOT=FILE
it also saves a picture of the page at a desktop's width (docs/pendant.png
is made so).
"""
import os
import shutil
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


@unittest.skipIf(missing(), missing())
class Page(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.profile = tempfile.mkdtemp(prefix="cablerig-web-chromium-")
        self.driver = browser(self.profile)
        self.driver.get(self.rig.url)
        # The page redraws its lists as the status arrives: an element found
        # just before a redraw is gone when read, and the next look finds
        # the new one.
        self.wait = WebDriverWait(self.driver, WAIT_S, poll_frequency=LOOK_EVERY_S,
                                  ignored_exceptions=[StaleElementReferenceException])
        self.wait.until(lambda d: self.text("link") == "live" and self.text("state") == "idle")

    def tearDown(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        self.rig.close()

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

    def test_jog_store_replay_and_stop_from_a_phone(self):
        d, rig = self.driver, self.rig
        # A phone's screen: nothing wider than it, the stop button in view.
        self.assertLessEqual(d.execute_script("return document.documentElement.scrollWidth"),
                             d.execute_script("return document.documentElement.clientWidth"))
        stop = self.element("stop").rect
        self.assertGreaterEqual(stop["width"], 300)
        self.assertLessEqual(stop["y"] + stop["height"], PHONE[1])

        # Jog by 10 mm: X+ twice, Y- once.
        self.click("size-2")
        self.assertEqual(self.element("size-2").get_attribute("value"), "10")
        for done, button in enumerate(("jog-x-plus", "jog-x-plus", "jog-y-minus"), 1):
            self.click(button)
            self.until_idle(done)
        self.assertEqual(rig.status()["commanded"], {"x": 1646, "y": -823, "z": 0})
        self.assertIn("Moving to X=1646, Y=-823, Z=0", rig.output())
        with open(rig.trace) as f:
            self.assertIn("digitalWrite 25 1", f.read())  # winch 1 stepped
        self.wait.until(lambda d: self.text("pos-x-mm") == "20.0")
        self.assertEqual((self.text("pos-x-steps"), self.text("pos-y-mm"), self.text("pos-y-steps")),
                         ("1646", "-10.0", "-823"))
        self.assertEqual(self.text("cab-x-mm"), "20.0")
        self.assertIn(r"commandsLine='X,823\r'", self.text("console"))

        # STORE, a servo and a Z jog, STORE again: the list follows.
        self.click("store")
        self.until_idle(4)
        self.wait.until(lambda d: self.rows() == [["1", "20.0", "-10.0", "0.0", "90", "90", "90"]])
        self.click("jog-servo3-plus-10")
        self.until_idle(5)
        self.click("size-1")
        self.click("jog-z-minus")
        self.until_idle(6)
        self.click("store")
        self.until_idle(7)
        self.wait.until(lambda d: len(self.rows()) == 2)
        self.assertEqual(self.rows()[1], ["2", "20.0", "-10.0", "-1.0", "100", "90", "90"])
        self.assertEqual(self.text("jog-servo3-value"), "100°")
        with open(os.path.join(rig.dir, webrig.POSITIONS_FILE)) as f:
            self.assertEqual(f.read(),
                             "   1646,    -823,       0,      90,      90,      90,        0;\n"
                             "   1646,    -823,     -82,     100,      90,      90,        0;\n")
        # Both stored positions are drawn in the views, and the effector.
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "#top-view circle.stored")), 2)
        self.assertTrue(self.element("top-effector").is_displayed())

        # A jog outside the workspace is refused on the page, with the reason.
        self.click("size-3")
        self.click("jog-z-plus")
        self.until_idle(8)
        self.click("jog-z-plus")
        self.until_idle(9)
        self.click("jog-z-plus")
        self.wait.until(lambda d: "outside the workspace" in self.text("message"))
        self.assertEqual(self.element("message").get_attribute("class"), "error")
        self.assertIn("below the anchor plane", self.text("message"))
        time.sleep(0.2)
        self.assertEqual(rig.status()["commands_done"], 9)

        # DELETEALL asks first; dismissed, nothing is deleted.
        self.click("deleteall")
        self.wait.until(lambda d: d.switch_to.alert)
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
        self.wait.until(lambda d: rig.positions().startswith(
            "   1646,    -823,       0,      90,      90,      90,        3;\n"))
        self.click("replay")
        self.until_idle(10)
        with open(rig.trace) as f:
            self.assertIn(" sleep 3\n", f.read())
        self.assertIn("...done!", self.text("console"))

        if SCREENSHOT:
            self.picture()

        # STOP: the immediate stop, whatever the page shows.
        self.click("stop")
        self.assertEqual(rig.sim.wait(webrig.GENEROUS_S), 143)
        self.wait.until(lambda d: self.text("state") == "stopped")
        self.assertIn("SIGTERM", self.text("doing"))
        self.assertFalse(self.element("store").is_enabled())


if __name__ == "__main__":
    own_tmpdir.use("web-browser-test")
    unittest.main()
