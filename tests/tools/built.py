"""What a built program under test is made with."""


def sanitized(path):
    """Whether a built program carries AddressSanitizer: it reserves far more
    address space at start than a memory limit under test leaves, and its
    quarantine of freed memory makes its resident size no measure of what
    the program keeps."""
    try:
        with open(path, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


NOBODY = 65534


def nobody_cannot_run(*paths):
    """Why nobody (65534) cannot run these programs when the tests run as
    root, or None when it can (or the tests do not run as root): a directory
    on the way to the build is closed to other users, as a checkout inside a
    directory made by mktemp -d (mode 0700) is. A test that runs a program
    as nobody skips with this reason."""
    import os
    import subprocess
    if os.geteuid() != 0:
        return None
    for path in paths:
        probe = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                "--clear-groups", "test", "-x", path])
        if probe.returncode != 0:
            return ("nobody (uid 65534) cannot run %s: a directory on the way to the build is "
                    "closed to other users (a checkout inside a directory made by mktemp -d, "
                    "mode 0700, is): chmod o+x each such directory, or build elsewhere, to run "
                    "this test" % path)
    return None
