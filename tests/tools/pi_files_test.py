#!/usr/bin/python3
"""docs/raspberry-pi.md and the files its steps use: every file it names
exists, its wiring table agrees with the pin map and the numbering tables of
the code, the overlay files name the servo GPIOs, and the service units keep
their safety lines.
"""
import glob
import os
import re
import shutil
import subprocess
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def read(path):
    with open(os.path.join(TOP, path), encoding="utf-8") as f:
        return f.read()


def constant(name):
    """An int or an array of ints of common/config.h."""
    m = re.search(r"constexpr int %s(\[\d*\])? = \{?([-\d, ]+)\}?;" % name, read("common/config.h"))
    values = [int(v) for v in m.group(2).split(",")]
    return values if m.group(1) else values[0]


def table(name):
    """An int array of hardware/pin_numbers.h, NoPin as -1."""
    text = read("hardware/pin_numbers.h")
    body = re.search(r"constexpr int %s\[\w+\] = \{(.*?)\};" % name, text, re.S).group(1)
    body = re.sub(r"//[^\n]*", "", body).replace("NoPin", "-1")
    return [int(v) for v in body.split(",") if v.strip()]


class Guide(unittest.TestCase):
    def setUp(self):
        self.guide = read("docs/raspberry-pi.md")

    def test_every_file_it_names_exists(self):
        named = set(re.findall(r"(?<![\w/.])((?:tools|docs|hardware|common|tests|packaging|programs)/[\w.*/-]*\w)",
                               self.guide))
        self.assertIn("packaging/pi/pins.txt", named)
        for path in named:
            self.assertTrue(glob.glob(os.path.join(TOP, path)), path)

    def test_wiring_table_agrees_with_the_pin_map_and_the_numberings(self):
        header_of_bcm = table("HeaderPinOfBcm")
        bcm_of_wiringpi = table("BcmOfWiringPi")
        expected = {
            "winch 1 DIR": constant("Winch1DirPin"), "winch 1 STEP": constant("Winch1StepPin"),
            "winch 2 DIR": constant("Winch2DirPin"), "winch 2 STEP": constant("Winch2StepPin"),
            "winch 3 DIR": constant("Winch3DirPin"), "winch 3 STEP": constant("Winch3StepPin"),
            "run-state": constant("RunStatePin"),
        }
        coil_of_phase = constant("CoilOfPhase")
        for motor in ("P1", "P2"):
            coils = constant(motor + "CoilPins")
            for phase in range(4):
                expected["tilt %s, phase %d" % (motor, phase + 1)] = coils[coil_of_phase[phase]]
        servos = {"servo %d signal" % n: constant("Servo%dGpio" % n) for n in (3, 4, 5)}
        rows = re.findall(r"^\| (\d+) \| (\d+) \| (\d+) \| ([^|]+?) \|$", self.guide, re.M)
        seen = set()
        for header, bcm, wiringpi, role in rows:
            header, bcm, wiringpi = int(header), int(bcm), int(wiringpi)
            self.assertEqual(header_of_bcm[bcm], header, role)
            self.assertEqual(bcm_of_wiringpi[wiringpi], bcm, role)
            name = next((n for n in list(expected) + list(servos) if role.startswith(n)), None)
            self.assertIsNotNone(name, role)
            if name in servos:
                self.assertEqual(bcm, servos[name], role)
            else:
                self.assertEqual(wiringpi, expected[name], role)
            seen.add(name)
        self.assertEqual(seen, set(expected) | set(servos))


class WiringPage(unittest.TestCase):
    """docs/wiring.md names each pin by its GPIO with its header pin, and
    gives the pin map's wiringPi number beside it: the three agree with the
    pin map and the numbering tables of the code."""

    def test_pin_map_table_agrees_with_the_pin_map_and_the_numberings(self):
        header_of_bcm = table("HeaderPinOfBcm")
        bcm_of_wiringpi = table("BcmOfWiringPi")
        page = read("docs/wiring.md")
        rows = re.findall(r"^\| ([^|]+) \| ([\d (),/]+) \| ([^|]+) \| ([^|]+) \| [^|]+ \|$", page, re.M)
        seen = []
        for role, gpios, wiringpis, names in rows:
            pairs = [(int(g), int(h)) for g, h in re.findall(r"(\d+) \((\d+)\)", gpios)]
            self.assertTrue(pairs, role)
            for g, h in pairs:
                self.assertEqual(header_of_bcm[g], h, role)
            constants = []
            for name in re.findall(r"`(\w+)`", names):
                value = constant(name)
                constants += value if isinstance(value, list) else [value]
            if role.startswith("servo"):
                self.assertEqual([g for g, _ in pairs], constants, role)
            else:
                self.assertEqual([int(w) for w in re.findall(r"\d+", wiringpis)], constants, role)
                self.assertEqual([g for g, _ in pairs], [bcm_of_wiringpi[w] for w in constants], role)
            seen.append(role.split(",")[0].split(" direction")[0].split(" coils")[0])
        self.assertEqual(seen, ["winch 1", "winch 2", "winch 3", "run-state", "tilt P1", "tilt P2",
                                "servo 3 / 4 / 5"])


class PiFiles(unittest.TestCase):
    def test_overlay_files_give_each_servo_gpio_its_pwm_chip(self):
        servos = [constant("Servo%dGpio" % n) for n in (3, 4, 5)]
        for overlay in ("pwm-pio", "pwm-gpio"):
            lines = re.findall(r"^dtoverlay=([\w-]+),gpio=(\d+)$",
                               read("packaging/pi/servos-%s.txt" % overlay), re.M)
            self.assertEqual(lines, [(overlay, str(g)) for g in servos])

    def test_files_the_kernel_backend_points_to_exist(self):
        for path in re.findall(r"packaging/pi/[\w.-]+", read("hardware/kernel.cpp")):
            self.assertTrue(os.path.exists(os.path.join(TOP, path)), path)

    def test_units_keep_their_safety_lines(self):
        library = read("packaging/systemd/cablerig.service")
        kernel = read("packaging/systemd/cablerig-kernel.service")
        self.assertRegex(library, r"(?m)^Conflicts=pigpiod\.service$")
        self.assertRegex(library, r"(?m)^KillSignal=SIGINT$")
        for line in ("User=cablerig", "SupplementaryGroups=gpio", "KillSignal=SIGINT",
                     "NoNewPrivileges=yes", "ExecStart=/usr/local/bin/cablerig-kernel --queue"):
            self.assertRegex(kernel, r"(?m)^%s$" % re.escape(line))
        # After every end of the controller, kill -9 included, its outputs
        # are made safe; the pendant owns no pin.
        self.assertRegex(kernel, r"(?m)^ExecStopPost=/usr/local/bin/cablerig-safe-outputs$")
        # Ready after the self-test, watched while it runs.
        for unit in (kernel, library):
            for line in ("Type=notify", "WatchdogSec=15s", "TimeoutStartSec=60s"):
                self.assertRegex(unit, r"(?m)^%s$" % re.escape(line))
        self.assertRegex(kernel, r"(?m)^RestrictAddressFamilies=AF_UNIX$")
        self.assertRegex(library, r"(?m)^ExecStopPost=/usr/local/bin/cablerig-safe-outputs-pi$")
        self.assertIn("m cablerig gpio", read("packaging/pi/cablerig.sysusers"))
        # The pendant: a user of its own in the controller's group, CAP_KILL
        # alone, never root.
        web = read("packaging/systemd/cablerig-web.service")
        for line in ("User=cablerig-web", "Group=cablerig", "NoNewPrivileges=yes",
                     "CapabilityBoundingSet=CAP_KILL", "AmbientCapabilities=CAP_KILL",
                     "ReadWritePaths=/var/lib/cablerig", "UMask=0007"):
            self.assertRegex(web, r"(?m)^%s$" % re.escape(line))
        self.assertIn("m cablerig-web cablerig", read("packaging/pi/cablerig-web.sysusers"))
        self.assertRegex(web, r"(?m)^ExecStart=/usr/local/bin/cablerig-web -C /var/lib/cablerig ")
        self.assertNotRegex(web, r"(?m)^User=root")
        self.assertNotRegex(web, r"(?m)^ExecStopPost=")

    def test_the_pendant_cannot_replace_the_controllers_files_in_either_unit(self):
        # The working directory: group cablerig may create files in it
        # (setgid: each is the group's), and the sticky bit lets only a
        # file's owner (and the directory's) rename over or remove it; the
        # group may write coordinates.rig, which the controller makes 0660.
        units = {"cablerig-kernel.service": "User=cablerig",
                 "cablerig.service": "User=root"}
        for unit, user in units.items():
            with self.subTest(unit=unit):
                text = read("packaging/systemd/" + unit)
                for line in (user, "Group=cablerig", "StateDirectory=cablerig",
                             "StateDirectoryMode=3770", "UMask=0007",
                             "WorkingDirectory=/var/lib/cablerig"):
                    self.assertRegex(text, r"(?m)^%s$" % re.escape(line))
        self.assertRegex(read("packaging/pi/cablerig-group.sysusers"), r"(?m)^g cablerig -$")

    @unittest.skipIf(shutil.which("systemd-analyze") is None, "no systemd-analyze here")
    def test_kernel_unit_is_far_less_exposed_than_the_root_unit(self):
        def exposure(unit):
            done = subprocess.run(["systemd-analyze", "security", "--offline=yes",
                                   os.path.join(TOP, "packaging", "systemd", unit)],
                                  capture_output=True, text=True, timeout=60)
            m = re.search(r"Overall exposure level for \S+: ([\d.]+)", done.stdout)
            self.assertIsNotNone(m, done.stdout + done.stderr)
            return float(m.group(1))
        kernel = exposure("cablerig-kernel.service")
        self.assertLess(kernel, 2.0)
        self.assertLess(kernel, exposure("cablerig.service"))
        # Root's, hardened as far as wiringPi and pigpio allow (it was 9.6).
        self.assertLess(exposure("cablerig.service"), 2.5)
        # The pendant faces a network: it is held as tightly.
        self.assertLess(exposure("cablerig-web.service"), 2.0)


if __name__ == "__main__":
    unittest.main()
