"""A machine-wide lock for a fixed loopback port, above all the login's redirect port 8484: test
suites running at once on one machine (two clones, the Python and the C++ tests) take turns on the
port instead of failing with "Address already in use" or receiving each other's redirect.

The C++ tests take the same lock (tests/support/port_lock.hpp): flock(2) on
$TMPDIR/kiv-port-<port>.lock (/tmp when TMPDIR is unset or empty).
"""
from __future__ import annotations

import contextlib
import fcntl
import os
import sys
import time
from collections.abc import Iterator

REDIRECT_PORT = 8484


def path(port: int = REDIRECT_PORT) -> str:
    """The lock file of a port, for this process's TMPDIR."""
    return os.path.join(os.environ.get("TMPDIR") or "/tmp", f"kiv-port-{port}.lock")


@contextlib.contextmanager
def held(port: int = REDIRECT_PORT, patience: float = 600.0) -> Iterator[None]:
    """Holds the port's lock for the block, waiting while another process holds it; TimeoutError
    after `patience` seconds (a suite that never lets go)."""
    file = path(port)
    # Read-only: flock needs no write access, so a file that another user made serves as well.
    # Opened before it is created: protected_regular refuses O_CREAT on another user's file in a
    # sticky directory such as /tmp.
    try:
        fd = os.open(file, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        fd = os.open(file, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        deadline = time.monotonic() + patience
        told = False
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                pass
            if time.monotonic() >= deadline:
                raise TimeoutError(f"port {port}: another process held {file} too long")
            if not told:
                print(f"waiting for port {port}: another test suite holds {file}",
                      file=sys.stderr, flush=True)
                told = True
            time.sleep(0.05)
        yield
    finally:
        os.close(fd)
