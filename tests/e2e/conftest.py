"""Fixtures of the end-to-end tests: one provider and one browser for the whole run."""
from __future__ import annotations

import os
import signal
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
# port_lock.py, shared with the Python tests.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))

import peers  # noqa: E402
import plain_client  # noqa: E402
from harness import Files  # noqa: E402

# A suite started with SIGINT ignored (`make test &` in a script) would pass that on to every child
# it starts, and no Ctrl-C test could interrupt one: its children start as from a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_collection_modifyitems(config, items):
    missing = peers.missing_tools()
    if not missing:
        return
    if os.environ.get("CI"):
        raise pytest.UsageError(f"end-to-end peers missing: {', '.join(missing)}; "
                                "run scripts/bootstrap")
    skip = pytest.mark.skip(reason=f"missing {', '.join(missing)}; run scripts/bootstrap")
    for item in items:
        item.add_marker(skip)


@pytest.fixture(scope="session")
def run_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("e2e")


@pytest.fixture(scope="session")
def tls(run_dir):
    return peers.make_tls(run_dir / "tls")


@pytest.fixture(scope="session")
def provider(tls, run_dir):
    peer = peers.Provider(tls, run_dir)
    yield peer
    peer.stop()


@pytest.fixture(scope="session")
def browser(tls, run_dir):
    peer = peers.Browser(tls, run_dir)
    yield peer
    peer.stop()


@pytest.fixture
def user(browser):
    """A new user at the browser: no provider session; every URL is approved unless planned."""
    browser.plan()
    return browser


@pytest.fixture
def files(tmp_path, provider, browser):
    directory = tmp_path / "kiv"
    directory.mkdir()
    made = Files(directory, provider, browser)
    yield made
    for running in made.running:
        running.kill()


@pytest.fixture
def refresh_token(provider, user):
    """A fresh grant of the CLI client: the token response of a plain device login."""
    def make(scope="openid offline_access"):
        env = {"SSL_CERT_FILE": str(provider.tls.ca), **user.env()}
        saved = {k: os.environ.get(k) for k in env}
        os.environ.update(env)
        try:
            return plain_client.device_login(provider.issuer, peers.CLI_CLIENT, scope)
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
    return make
