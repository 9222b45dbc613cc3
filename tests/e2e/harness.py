"""Helpers of the end-to-end tests: throwaway files, processes that use the library, checks."""
from __future__ import annotations

import json
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import peers


class Files:
    """A throwaway settings and secrets file pair, and processes that use them."""

    def __init__(self, directory: Path, provider, browser):
        self.dir = directory
        self.settings = directory / "settings.toml"
        self.secrets = directory / "secrets.toml"
        self.provider = provider
        self.browser = browser
        self.running: list[Running] = []

    def write(self, *, scopes=None, client_id=peers.CLI_CLIENT, payload=None):
        self.settings.write_text(peers.settings_toml(self.provider.issuer, scopes=scopes,
                                                     client_id=client_id))
        self.secrets.write_text(peers.secrets_toml(payload))

    def env(self, **extra):
        return peers.product_env(self.provider, self.browser, self.settings, self.secrets,
                                 **extra)

    def run(self, code: str, timeout=60, **extra) -> subprocess.CompletedProcess:
        """Runs a short Python program with the library, as a user's tool would."""
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                              env=self.env(**extra), capture_output=True, text=True,
                              timeout=timeout)

    def start(self, code: str, **extra) -> "Running":
        running = Running([sys.executable, "-c", textwrap.dedent(code)], self.env(**extra))
        self.running.append(running)
        return running

    def start_program(self, path: str, *args: str, **extra) -> "Running":
        running = Running([sys.executable, path, *args], self.env(**extra))
        self.running.append(running)
        return running

    def stray_files(self) -> list[str]:
        """What else is in the folder: temporary files left behind by a write."""
        return sorted(p.name for p in self.dir.iterdir()
                      if p.name not in ("settings.toml", "secrets.toml"))


class Running:
    """A process whose output is read as it comes, so a test can wait for a line of it."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._out, self._err = [], []
        self._changed = threading.Condition()
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, self._out)),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self._err))]
        for reader in self._readers:
            reader.start()

    def _pump(self, stream, lines):
        for line in stream:
            with self._changed:
                lines.append(line)
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    @property
    def out(self) -> str:
        with self._changed:
            return "".join(self._out)

    @property
    def err(self) -> str:
        with self._changed:
            return "".join(self._err)

    def wait_for(self, text: str, timeout=30.0) -> float:
        """Waits until standard output holds `text`; the time it was seen (monotonic)."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while text not in "".join(self._out):
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._readers[0].is_alive()):
                    raise AssertionError(f"no {text!r} on stdout within {timeout}s; "
                                         f"stdout {''.join(self._out)!r}, "
                                         f"stderr {''.join(self._err)!r}")
                self._changed.wait(min(left, 0.1))
        return time.monotonic()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def finish(self, timeout=30.0) -> int:
        """Waits for the exit (killing a process that overstays); the exit code."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"process did not end within {timeout}s: "
                                 f"stdout {self.out!r}, stderr {self.err!r}")
        finally:
            for reader in self._readers:
                reader.join()
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for reader in self._readers:
            reader.join()


def result_line(text: str) -> dict:
    """The last line of a program's output that is a JSON object."""
    for line in reversed(text.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    raise AssertionError(f"no JSON line in {text!r}")


PAYLOAD = """\
# The user's tokens; the library rewrites three values below.
access_token = "stale"   # not a JWT, so the first call refreshes
refresh_token = "{refresh}"
updated_at = "2020-01-01T00:00:00Z"
scope = "openid offline_access"

[credentials.other.token_payload]  # another user's tokens, never touched
access_token = 'other-access'
refresh_token = "other-refresh"
"""

REWRITTEN = ("access_token", "refresh_token", "updated_at")


def unchanged_lines(text):
    """The file's lines with the string values of the three rewritten keys of the user's table
    blanked: what must stay byte for byte, comments after those values included."""
    lines, in_user = [], False
    for line in text.splitlines(keepends=True):
        if line.startswith("["):
            in_user = line.startswith("[credentials.user.token_payload]")
        key = line.split("=", 1)[0].strip()
        if in_user and key in REWRITTEN:
            line = re.sub(r"""^(\s*\w+\s*=\s*)("(?:[^"\\]|\\.)*"|'[^']*')""",
                          r"\1<rewritten>", line)
        lines.append(line)
    return lines
