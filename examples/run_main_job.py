"""`make run`: examples/main_job.py against a test OpenID provider on this machine.

Starts the provider of the end-to-end tests (oidc-provider, over HTTPS with a CA made for this
run) and a headless Chromium that plays the user: it approves the device code that the login
opens. Writes a throwaway settings and secrets file for them, runs the example as a user would
run a tool, shows what the provider received, then stops everything and removes the files.
"""
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "support"))

import peers  # noqa: E402
import port_lock  # noqa: E402

SETTINGS = """\
# A profile for the local test provider.
default_profile_name = "default"

[profiles.default]
auth_server_name = "local"

[auth_servers.local]
client_id = "{client_id}"
issuer = "{issuer}"
"""

SECRETS = """\
# Tokens are written here after a login; nothing is stored yet.
[credentials]
"""

# What the library asks for; the rest is the browser's.
LIBRARY_PATHS = ("/.well-known/openid-configuration", "/device/auth", "/token")


def main():
    missing = peers.missing_tools()
    if missing:
        sys.exit(f"missing {', '.join(missing)}; run scripts/bootstrap (as root)")
    with tempfile.TemporaryDirectory(prefix="kiv-run-") as tmp:
        tmp = Path(tmp)
        tls = peers.make_tls(tmp / "tls")
        provider = peers.Provider(tls, tmp)
        browser = peers.Browser(tls, tmp)
        try:
            settings, secrets = tmp / "settings.toml", tmp / "secrets.toml"
            settings.write_text(SETTINGS.format(client_id=peers.CLI_CLIENT,
                                                issuer=provider.issuer))
            secrets.write_text(SECRETS)
            secrets.chmod(0o600)
            browser.plan(default="approve")
            print(f"Test provider {provider.issuer} (oidc-provider); headless Chromium plays "
                  "the user and approves the login.")
            print(f"Settings {settings}, secrets {secrets}.\n")
            env = peers.product_env(provider, browser, settings, secrets)
            # A browser login, should the device login fail, listens on port 8484: taken in turn
            # with test suites running on this machine.
            with port_lock.held(peers.REDIRECT_PORT):
                done = subprocess.run([sys.executable, str(ROOT / "examples" / "main_job.py")],
                                      env=env, timeout=120)
            seen = [f"{r['method']} {r['path']} {r['status']}" for r in provider.requests()
                    if r["path"] in LIBRARY_PATHS]
            print(f"\nThe provider received from the library: {'; '.join(seen)}.")
            sys.exit(done.returncode)
        finally:
            browser.stop()
            provider.stop()


if __name__ == "__main__":
    main()
