#!/usr/bin/python3
"""Golden end-to-end session: the controller's standard output and the
simulator's trace, byte for byte, for a fixed list of command files.

The trace format and the console texts are what programs and people read, so
they are checked whole against files committed next to this script:

  session.commands  one command file per line, as a Python string literal
  session.rig       coordinates.rig present before start-up
  session.stdout    expected standard output
  session.trace     expected CABLERIG_SIM_TRACE file

Usage: golden_session.py SIM [--update] [--rig-file-from INFO]
  SIM       the cablerig-sim binary (run on its virtual clock, so every byte,
            times included, is the same on every run), or cablerig-pi-fake
            (the library build on the fake wiringPi and pigpio of tests/pi/,
            always on the same virtual clock, its trace where
            CABLERIG_FAKE_TRACE says), started through $CABLERIG_EMULATOR
            when that is set (a cross build's qemu-user)
  --update  rewrite session.stdout and session.trace from SIM
  --rig-file-from INFO
            run the session with a cablerig.toml that states the rig in
            effect, as `INFO --rig` prints it (INFO: cablerig-info): a file
            that states the default rig changes no byte
Exit status 0 when both match, 1 otherwise (with a diff).
"""
import ast
import difflib
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
COMMAND_FILE = "CablerigCommands.txt"
STARTUP_DONE = b"Moving P2 -20\n...done!\n"
# Safety net only: on the virtual clock the whole session takes about a second.
TIMEOUT_S = 60


def wait_for(predicate, what):
    deadline = time.monotonic() + TIMEOUT_S
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit(f"golden session: timed out waiting for {what}")
        time.sleep(0.001)


def run(sim, workdir, info=None):
    if info is not None:
        emulator = shlex.split(os.environ.get("CABLERIG_EMULATOR", ""))
        text = subprocess.run([*emulator, info, "--rig"], cwd=workdir, check=True,
                              stdout=subprocess.PIPE).stdout
        with open(os.path.join(workdir, "cablerig.toml"), "wb") as f:
            f.write(text)
    commands = []
    with open(os.path.join(HERE, "session.commands"), encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                commands.append(ast.literal_eval(line.strip()).encode("latin-1"))
    with open(os.path.join(HERE, "session.rig"), "rb") as src:
        with open(os.path.join(workdir, "coordinates.rig"), "wb") as dst:
            dst.write(src.read())
    out_path = os.path.join(workdir, "stdout.txt")
    trace_path = os.path.join(workdir, "trace.txt")
    env = dict(os.environ, CABLERIG_SIM_CLOCK="virtual", CABLERIG_SIM_TRACE=trace_path,
               CABLERIG_FAKE_TRACE=trace_path)
    env.pop("CABLERIG_SIM_FAIL", None)
    env.pop("CABLERIG_FAKE_FAIL", None)
    with open(out_path, "wb") as out:
        emulator = shlex.split(os.environ.get("CABLERIG_EMULATOR", ""))
        proc = subprocess.Popen([*emulator, sim], cwd=workdir, env=env, stdout=out,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        def output():
            with open(out_path, "rb") as f:
                return f.read()
        wait_for(lambda: STARTUP_DONE in output(), "the start-up")
        command_path = os.path.join(workdir, COMMAND_FILE)
        for c in commands:
            tmp = os.path.join(workdir, ".golden.tmp")
            with open(tmp, "wb") as f:
                f.write(c)
            os.rename(tmp, command_path)
            wait_for(lambda: not os.path.lexists(command_path), f"command {c!r} to be taken")
        proc.send_signal(signal.SIGINT)
        status = proc.wait(TIMEOUT_S)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if status != 0:
        raise SystemExit(f"golden session: controller exit status {status}")
    with open(out_path, "rb") as f:
        stdout = f.read()
    with open(trace_path, "rb") as f:
        trace = f.read()
    return stdout, trace


def compare(name, expected, actual):
    if expected == actual:
        return True
    diff = difflib.unified_diff(expected.decode("latin-1").splitlines(True),
                                actual.decode("latin-1").splitlines(True),
                                f"{name} (expected)", f"{name} (actual)", n=2)
    sys.stdout.writelines(list(diff)[:200])
    return False


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    sim = os.path.abspath(sys.argv[1])
    update = "--update" in sys.argv[2:]
    info = None
    if "--rig-file-from" in sys.argv[2:]:
        info = os.path.abspath(sys.argv[sys.argv.index("--rig-file-from") + 1])
        if update:
            raise SystemExit("golden session: --update takes no --rig-file-from")
    with tempfile.TemporaryDirectory(prefix="cablerig-golden-") as workdir:
        stdout, trace = run(sim, workdir, info)
    ok = True
    for name, actual in (("session.stdout", stdout), ("session.trace", trace)):
        path = os.path.join(HERE, name)
        if update:
            with open(path, "wb") as f:
                f.write(actual)
            continue
        with open(path, "rb") as f:
            ok = compare(name, f.read(), actual) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
