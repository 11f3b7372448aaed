#!/usr/bin/python3
"""tools/pick-backend.sh: which controller tools/run.sh starts on which machine.

Each case is a fake device tree (/proc/device-tree's compatible and model)
and a library directory with or without wiringPi and pigpio.
"""
import os
import subprocess
import tempfile
import unittest

PICK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "pick-backend.sh")

PI5 = (b"raspberrypi,5-model-b\0brcm,bcm2712\0", b"Raspberry Pi 5 Model B Rev 1.0\0")
PI500 = (b"raspberrypi,500\0brcm,bcm2712\0", b"Raspberry Pi 500 Rev 1.0\0")
PI4 = (b"raspberrypi,4-model-b\0brcm,bcm2711\0", b"Raspberry Pi 4 Model B Rev 1.4\0")
PI3 = (b"raspberrypi,3-model-b-plus\0brcm,bcm2837\0", b"Raspberry Pi 3 Model B Plus Rev 1.3\0")
OTHER = (b"rockchip,rk3588s-orangepi-5\0rockchip,rk3588s\0", b"Orange Pi 5\0")

# (device tree: its files, None for an empty directory, ABSENT for no
#  directory at all as on a PC; user id, libraries installed, backend, a
#  piece of the reason)
ABSENT = "absent"
CASES = [
    (ABSENT, 1000, False, "sim", "no device tree: a PC or a laptop"),
    (None, 1000, False, "sim", "not a Raspberry Pi"),
    (OTHER, 0, True, "sim", "not a Raspberry Pi"),
    (PI5, 0, True, "kernel", "pigpio does not run on the RP1"),
    (PI500, 1000, False, "kernel", "Raspberry Pi 500"),
    (PI4, 0, True, "pi", "the library backend (wiringPi and pigpio)"),
    (PI3, 0, True, "pi", "Raspberry Pi 3 Model B Plus"),
    (PI4, 1000, True, "kernel", "needs root for pigpio"),
    (PI4, 0, False, "kernel", "sudo apt-get install libpigpio-dev"),
    (PI3, 1000, False, "kernel", "WiringPi/WiringPi/releases"),
]


class PickBackend(unittest.TestCase):
    def test_cases(self):
        for tree, uid, libraries, backend, reason in CASES:
            with self.subTest(tree=tree if tree in (None, ABSENT) else tree[1], uid=uid, libraries=libraries), \
                    tempfile.TemporaryDirectory() as tmp:
                dt = os.path.join(tmp, "device-tree")
                lib = os.path.join(tmp, "lib")
                if tree != ABSENT:
                    os.mkdir(dt)
                os.mkdir(lib)
                if tree and tree != ABSENT:
                    for name, content in zip(("compatible", "model"), tree):
                        with open(os.path.join(dt, name), "wb") as f:
                            f.write(content)
                # One library alone is not the library backend.
                names = ["libwiringPi.so", "libpigpio.so"] if libraries else ["libpigpio.so"]
                for name in names:
                    open(os.path.join(lib, name), "w").close()
                done = subprocess.run(["bash", PICK, dt, str(uid), "/nonexistent", lib],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, backend + "\n")
                self.assertIn(reason, done.stderr)
                # One line of reason, no shell error beside it.
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)


if __name__ == "__main__":
    unittest.main()
