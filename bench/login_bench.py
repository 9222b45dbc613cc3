"""Logins against the test provider and headless Chromium (tests/e2e), timed.

1. Ctrl-C: the time from SIGINT to the return of the login call, in a process waiting in a
   device login and in a browser login (through the loader and through `AuthTokens`).
2. The product's share of a login: one device login and one browser login through
   `AuthTokens(auth_server)`, against the same login driven by a small plain-Python client
   (tests/e2e/plain_client.py) with the same provider, browser and scopes; interleaved, median
   of 10 each, and their ratio.

Run: .venv/bin/python bench/login_bench.py [--rounds N]   (after `make install-py`)
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import peers  # noqa: E402
import plain_client  # noqa: E402

SCOPE = "email offline_access openid profile"  # what the product resolves from discovery


def wait_for(proc, text, seen="", timeout=30.0):
    """Reads the process's output until it holds `text`; all of it so far."""
    deadline = time.monotonic() + timeout
    os.set_blocking(proc.stdout.fileno(), False)
    while text not in seen and time.monotonic() < deadline:
        chunk = proc.stdout.read()  # bytes, None while nothing is there, b"" at the end
        if chunk:
            seen += chunk.decode()
        elif chunk == b"":
            break
        else:
            time.sleep(0.002)
    if text not in seen:
        raise RuntimeError(f"no {text!r} within {timeout}s: {seen!r}")
    return seen


class Quiet:
    """Standard output to /dev/null, the library's prompts included."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc):
        sys.stdout.flush()
        os.dup2(self.saved, 1)
        os.close(self.saved)


def ctrl_c_latency(provider, browser, files_dir, args, flow, handler, rounds):
    """Seconds from SIGINT to the return of the call and to port 8484 being free, per round."""
    settings, secrets = files_dir / "settings.toml", files_dir / "secrets.toml"
    program = str(ROOT / "tests" / "e2e" / "login_program.py")
    times, freed, outcomes = [], [], set()
    for _ in range(rounds):
        settings.write_text(peers.settings_toml(provider.issuer))
        secrets.write_text(peers.secrets_toml())
        browser.plan(default="open")
        env = peers.product_env(provider, browser, settings, secrets, KIV_LOGIN_FLOW=flow,
                                KIV_E2E_ISSUER=provider.issuer, KIV_E2E_SIGINT=handler)
        proc = subprocess.Popen([sys.executable, program, *args], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        try:
            out = wait_for(proc, "Login to KIV by going to")
            browser.log(count=1)
            time.sleep(0.3)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            out = wait_for(proc, '"port_free"', out, timeout=10)  # printed after the result
            result = json.loads([l for l in out.splitlines() if "returned_at" in l][0])
            port = json.loads([l for l in out.splitlines() if "port_free" in l][0])
            times.append(result["returned_at"] - sent)
            freed.append(result["returned_at"] + port["port_free_after"] - sent)
            outcomes.add("KeyboardInterrupt" if "keyboard_interrupt" in result
                         else result.get("load_error", "returned"))
            proc.wait(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return times, freed, outcomes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    options = parser.parse_args()
    missing = peers.missing_tools()
    if missing:
        sys.exit(f"missing {', '.join(missing)}; run scripts/bootstrap")

    from kiv_api_client_common._kiv_api_client_common import configuration as kiv

    with tempfile.TemporaryDirectory(prefix="kiv-login-bench-") as tmp:
        tmp = Path(tmp)
        tls = peers.make_tls(tmp / "tls")
        provider = peers.Provider(tls, tmp)
        browser = peers.Browser(tls, tmp)
        try:
            files_dir = tmp / "files"
            files_dir.mkdir()
            rounds = max(3, options.rounds // 2)
            print(f"Ctrl-C: ms from SIGINT to the call's return, median / max of {rounds}; "
                  "for browser logins also to port 8484 free")
            for handler in ("default", "handled"):
                print(f"  Python's SIGINT handler: "
                      f"{'the default' if handler == 'default' else 'one that does not raise'}")
                for label, args, flow in [
                    ("device login, load_default_with_login", ["load"], "device"),
                    ("browser login, load_default_with_login", ["load"], "pkce"),
                    ("device login, AuthTokens", ["tokens", peers.CLI_CLIENT], "auto"),
                    ("browser login, AuthTokens", ["tokens", peers.CLI_CLIENT], "pkce"),
                ]:
                    times, freed, outcomes = ctrl_c_latency(provider, browser, files_dir, args,
                                                            flow, handler, rounds)
                    port = (f"  port {statistics.median(freed) * 1e3:6.1f} / "
                            f"{max(freed) * 1e3:6.1f}" if flow == "pkce" else " " * 23)
                    kinds = sorted("KeyboardInterrupt" if o == "KeyboardInterrupt"
                                   else "LoadError" for o in outcomes)
                    print(f"    {label:40s} {statistics.median(times) * 1e3:6.1f} / "
                          f"{max(times) * 1e3:6.1f}{port}   {', '.join(kinds)}")

            os.environ.update({"SSL_CERT_FILE": str(tls.ca), **browser.env()})
            server = kiv.AuthServer(peers.CLI_CLIENT, provider.issuer)

            def product(flow):
                os.environ["KIV_LOGIN_FLOW"] = flow
                tokens = kiv.AuthTokens(server)
                assert tokens.refresh_token is not None

            def plain(flow):
                login = plain_client.device_login if flow == "device" else plain_client.pkce_login
                tokens = login(provider.issuer, peers.CLI_CLIENT, SCOPE)
                assert "refresh_token" in tokens

            print(f"\nOne login, product vs plain Python (s), median of {options.rounds}, "
                  "interleaved; each with a new browser user (sign-in and consent pages)")
            for flow in ("device", "pkce"):
                spent = {"product": [], "plain": []}
                for _ in range(options.rounds + 1):  # the first round warms up, uncounted
                    for name, run in (("product", product), ("plain", plain)):
                        browser.plan()
                        with Quiet():
                            start = time.perf_counter()
                            run(flow)
                            spent[name].append(time.perf_counter() - start)
                        browser.log(count=1)
                prod, base = (statistics.median(spent[k][1:]) for k in ("product", "plain"))
                print(f"  {flow:7s} product {prod:6.3f}  plain {base:6.3f}  "
                      f"ratio {prod / base:5.2f}")
        finally:
            browser.stop()
            provider.stop()


if __name__ == "__main__":
    main()
