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
