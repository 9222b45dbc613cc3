import os
import signal
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
# port_lock.py, shared with the end-to-end tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "support"))

import hooks as test_hooks  # noqa: E402
import kiv_api_client_common._kiv_api_client_common as ext  # noqa: E402

# A suite started with SIGINT ignored (`make test &` in a script) would pass that on to every child
# it starts, and no Ctrl-C test could interrupt one: its children start as from a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def cfg():
    return ext.configuration


@pytest.fixture(scope="session")
def hooks():
    """The extension's test hooks (hooks.py). Without them a test is skipped, or fails where
    KIV_REQUIRE_TEST_HOOKS=1 (the Makefile's runs) says the build must have them."""
    try:
        return test_hooks.load()
    except test_hooks.HooksMissing as missing:
        if os.environ.get("KIV_REQUIRE_TEST_HOOKS", "") not in ("", "0"):
            pytest.fail(f"KIV_REQUIRE_TEST_HOOKS is set but {missing}", pytrace=False)
        pytest.skip(str(missing))


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    """(ca, cert, key) of a throwaway CA and a server certificate for 127.0.0.1."""
    import authz_server

    return authz_server.make_certificates(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def authz(certificates, monkeypatch):
    """A loopback HTTPS authorization server trusted through SSL_CERT_FILE; logins in this
    process open no real browser."""
    import authz_server

    monkeypatch.setenv("SSL_CERT_FILE", certificates[0])
    monkeypatch.setenv("BROWSER", "true")
    server = authz_server.AuthorizationServer(certificates[1], certificates[2])
    yield server
    server.close()
