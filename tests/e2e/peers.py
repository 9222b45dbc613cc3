"""The peers of the end-to-end runs: a throwaway CA, the OpenID provider and the browser.

Used by the tests' fixtures, the login benchmark and `make run`. Everything listens on
127.0.0.1 only; each peer is one Node process that is stopped by its pid.
"""
from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
NODE_DIR = HERE / "node"
OPEN_URL = HERE / "open_url"
CHROMIUM = os.environ.get("KIV_E2E_CHROMIUM", "/usr/bin/chromium")
REDIRECT_PORT = 8484

# Clients registered at the provider (tests/e2e/node/provider.mjs).
CLI_CLIENT = "kiv-cli"
SHORT_DEVICE_CLIENT = "kiv-cli-short-device"
SERVICE_CLIENT = "kiv-service"
SERVICE_SECRET = "kiv-service-secret"


def missing_tools() -> list[str]:
    """What the end-to-end peers need and this machine lacks (`scripts/bootstrap` installs it)."""
    missing = []
    if shutil.which("node") is None:
        missing.append("node")
    if not (NODE_DIR / "node_modules" / "oidc-provider").is_dir():
        missing.append("tests/e2e/node/node_modules (npm ci)")
    if not os.access(CHROMIUM, os.X_OK):
        missing.append(CHROMIUM)
    if shutil.which("openssl") is None:
        missing.append("openssl")
    return missing


@dataclass
class Tls:
    ca: Path
    cert: Path
    key: Path


def make_tls(directory: Path) -> Tls:
    """A CA made for this run and a server certificate for 127.0.0.1 signed by it."""
    directory.mkdir(parents=True, exist_ok=True)
    ca, ca_key = directory / "ca.pem", directory / "ca.key"
    cert, key, csr = directory / "server.pem", directory / "server.key", directory / "server.csr"
    ext = directory / "server.ext"
    ext.write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", str(ca_key), "-out", str(ca), "-days", "2",
        "-subj", "/CN=kiv e2e throwaway CA")
    run("req", *ec, "-keyout", str(key), "-out", str(csr), "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key),
        "-CAcreateserial", "-out", str(cert), "-days", "2", "-extfile", str(ext))
    return Tls(ca=ca, cert=cert, key=key)


class NodePeer:
    """A Node script started in a session of its own, which prints one JSON line when ready."""

    def __init__(self, script: str, env: dict[str, str], log_path: Path, ready_timeout=30.0):
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            ["node", script], cwd=NODE_DIR, env={**os.environ, **env},
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._log,
            start_new_session=True)
        self.info = self._read_ready(ready_timeout)

    def _read_ready(self, timeout):
        deadline = time.monotonic() + timeout
        os.set_blocking(self.proc.stdout.fileno(), False)
        buffered = b""
        while time.monotonic() < deadline:
            chunk = self.proc.stdout.read()
            if chunk:
                buffered += chunk
                if b"\n" in buffered:
                    return json.loads(buffered.split(b"\n", 1)[0])
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        raise RuntimeError(f"{self.proc.args} did not start: {self.log_path.read_text()[-2000:]}")

    def stop(self):
        """SIGTERM, then SIGKILL to the peer's process group (its pid) if it lingers."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc.stdout.close()
        self._log.close()


class Provider(NodePeer):
    def __init__(self, tls: Tls, log_dir: Path):
        super().__init__("provider.mjs", {"KIV_E2E_CERT": str(tls.cert),
                                          "KIV_E2E_KEY": str(tls.key)},
                         log_dir / "provider.log")
        self.tls = tls
        self.issuer = self.info["issuer"]
        self.port = self.info["port"]

    def requests(self) -> list[dict]:
        """Every request the provider has seen since it started, in order."""
        import ssl
        context = ssl.create_default_context(cafile=str(self.tls.ca))
        with urllib.request.urlopen(self.issuer + "/test/requests", context=context,
                                    timeout=10) as response:
            return json.loads(response.read())


class Browser(NodePeer):
    def __init__(self, tls: Tls, log_dir: Path):
        super().__init__("browser.mjs", {"KIV_E2E_CERT": str(tls.cert),
                                         "KIV_E2E_CHROMIUM": CHROMIUM},
                         log_dir / "browser.log")
        self.control = f"http://127.0.0.1:{self.info['port']}"

    def _call(self, method, path, body=None, timeout=60):
        request = urllib.request.Request(self.control + path, data=body, method=method)
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.read()

    def plan(self, *actions: str, default: str = "approve", login: str = "alice"):
        """The actions for the next URLs opened, in order, then `default` for the rest.

        Also forgets the log and the provider's session cookie: each plan starts a new user."""
        body = json.dumps({"actions": list(actions), "default": default, "login": login})
        self._call("POST", "/plan", body.encode())

    def log(self, count: int = 0) -> list[dict]:
        """What was opened since the last plan, once `count` URLs have come (or 30 s have
        passed) and nothing is in progress."""
        return json.loads(self._call("GET", f"/log?count={count}"))

    def env(self) -> dict[str, str]:
        """What makes a process open its URLs in this browser."""
        return {"BROWSER": str(OPEN_URL), "KIV_E2E_BROWSER_CONTROL": self.control}


def settings_toml(issuer: str, *, scopes: list[str] | None = None,
                  client_id: str = CLI_CLIENT) -> str:
    scope_line = "" if scopes is None else f"scopes = {json.dumps(scopes)}\n"
    return (
        '# Settings for the end-to-end run.\n'
        'default_profile_name = "user"\n\n'
        '[profiles.user]\n'
        'auth_server_name = "local"\n'
        'credentials_name = "user"\n\n'
        '[profiles.service]\n'
        'auth_server_name = "service"\n'
        'credentials_name = "service"\n\n'
        '[auth_servers.local]\n'
        f'client_id = "{client_id}"\n'
        f'issuer = "{issuer}"\n'
        f'{scope_line}\n'
        '[auth_servers.service]\n'
        f'client_id = "{SERVICE_CLIENT}"\n'
        f'issuer = "{issuer}"\n'
    )


def secrets_toml(user_payload: str | None = None) -> str:
    """A secrets file with the service account and, when given, the user's token payload."""
    text = (
        "# Secrets for the end-to-end run; the service account is never rewritten.\n"
        "[credentials.service.client_credentials]\n"
        f'client_id = "{SERVICE_CLIENT}"   # kept as written\n'
        f"client_secret = '{SERVICE_SECRET}'\n"
    )
    if user_payload is not None:
        text += "\n[credentials.user.token_payload]\n" + user_payload
    return text


def product_env(provider: Provider, browser: Browser | None, settings: Path,
                secrets: Path, **extra: str) -> dict[str, str]:
    """The environment of a process that uses the library against the peers."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_")}
    env.update({
        "KIV_SETTINGS_FILE_PATH": str(settings),
        "KIV_SECRETS_FILE_PATH": str(secrets),
        "SSL_CERT_FILE": str(provider.tls.ca),
        "PYTHONUNBUFFERED": "1",
    })
    env.pop("SSL_CERT_DIR", None)
    if browser is not None:
        env.update(browser.env())
    else:
        env["BROWSER"] = "false"
    env.update(extra)
    return env


def port_free(port: int) -> bool:
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def wait_port_free(port: int, timeout: float = 30.0) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if port_free(port):
            return True
        time.sleep(0.1)
    return port_free(port)


def python() -> str:
    return sys.executable
