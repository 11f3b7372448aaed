"""A temporary directory of this test process's own, for TMPDIR.

CTest runs the classes of one test file as parallel entries, each a process
of its own: with use() at the start of each, whatever an entry or a program
it starts makes under TMPDIR (the tests' fixtures, the pendant's dry run,
Chromium's scratch files) lies in that entry's directory, removed when the
process ends.
"""
import atexit
import os
import shutil
import tempfile


def use(name):
    path = tempfile.mkdtemp(prefix=f"cablerig-{name}-")
    # As /tmp is: the tests' ordinary user (nobody, when run as root) makes
    # its own directories here too (the pendant's dry run).
    os.chmod(path, 0o1777)
    os.environ["TMPDIR"] = path
    tempfile.tempdir = path
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    return path
