"""What lies beneath a failed token request: the transport's account or the server's OAuth error
answer as the exception's __cause__, and a refresh callable's own exception. The messages stay
as they are; the traceback shows the cause. Everything here talks to 127.0.0.1 only."""

import asyncio
import socket
import traceback

import pytest

import authz_server
from kiv_api_client_common._kiv_api_client_common import configuration as C

DISCOVERY = "Failed to fetch the OIDC discovery document: error fetching discovery document: "
FETCH = "Error fetching new token from the KIV API: "
CHAINED = "The above exception was the direct cause of the following exception:"
SECRET = "top-secret-value"
REFRESH = "stored-refresh-value"
# What no traceback may show: the client secret, the refresh token, and the Basic credentials.
SECRETS = (SECRET, REFRESH, "dGhlLWNsaWVudDp0b3At")


def closed_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def silent_listener():
    """A loopback port whose connections are accepted by the kernel and never answered."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        yield f"https://127.0.0.1:{s.getsockname()[1]}"


@pytest.fixture
def network(authz, monkeypatch, tmp_path, silent_listener):
    """Sets one failure up by name; returns the issuer to ask."""
    for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
                 "SSL_CERT_DIR"):
        monkeypatch.delenv(name, raising=False)

    def setup(case):
        if case == "closed port":
            return f"https://127.0.0.1:{closed_port()}"
        if case == "unknown host":
            # A label too long for any DNS query: the resolver gives up without asking anyone.
            return "https://" + "a" * 64 + ".invalid"
        if case == "untrusted CA":
            other_ca, _, _ = authz_server.make_certificates(tmp_path)
            monkeypatch.setenv("SSL_CERT_FILE", other_ca)
            return authz.url
        if case == "missing SSL_CERT_FILE":
            monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "missing.pem"))
            return authz.url
        if case == "dead proxy":
            monkeypatch.setenv("https_proxy", f"http://127.0.0.1:{closed_port()}")
            return authz.url
        if case == "never answers":
            return silent_listener
        raise AssertionError(case)

    return setup


def request(session, mode):
    if mode == "blocking":
        return session.request_access_token()
    return asyncio.run(_awaited(session))


async def _awaited(session):
    return await C.request_access_token_async(session)


def shown(error):
    """The traceback as Python prints it."""
    return "".join(traceback.format_exception(error))


def assert_no_secret(text):
    for secret in SECRETS:
        assert secret not in text


# case, cause type, the start of the cause's text, what follows it somewhere in the text
NETWORK_CASES = [
    ("closed port", ConnectionRefusedError, "connection refused: Failed to connect to 127.0.0.1",
     "Couldn't connect to server"),
    ("unknown host", ConnectionError, "name not resolved: Could not resolve host: aaaa",
     ".invalid"),
    ("untrusted CA", ConnectionError,
     "server certificate not trusted (unable to get local issuer certificate): ",
     "SSL certificate problem"),
    ("missing SSL_CERT_FILE", ConnectionError, "trusted certificates not readable: ",
     "missing.pem: No such file or directory"),
    ("dead proxy", ConnectionRefusedError, "proxy refused the connection: Failed to connect to",
     "Couldn't connect to server"),
    # The one slow case: the fixed limit of 10 s is what it shows.
    ("never answers", TimeoutError, "timed out after 10 s: ", "timed out after 10"),
]


@pytest.mark.parametrize("case, cause_type, start, detail", NETWORK_CASES,
                         ids=[c[0] for c in NETWORK_CASES])
def test_a_transport_failure_is_the_cause(network, case, cause_type, start, detail):
    issuer = network(case)
    session = C.OAuthSession(C.ClientCredentials("the-client", SECRET),
                             C.AuthServer("the-client", issuer))
    with pytest.raises(C.TokenError) as failed:
        request(session, "blocking")
    # The message is the fixed one, whatever the cause.
    assert failed.value.args == (
        f"{DISCOVERY}error sending request for url ({issuer}/.well-known/openid-configuration)",)
    cause = failed.value.__cause__
    assert type(cause) is cause_type
    assert str(cause).startswith(start), str(cause)
    assert detail in str(cause)
    text = shown(failed.value)
    assert f"{cause_type.__name__}: {cause}\n\n{CHAINED}" in text
    assert_no_secret(text)


@pytest.mark.parametrize("mode", ["blocking", "awaited", "login"])
def test_the_cause_comes_along_on_both_bridges_and_logins(network, mode):
    issuer = network("closed port")
    server = C.AuthServer("the-client", issuer)
    with pytest.raises(C.LoadError if mode == "login" else C.TokenError) as failed:
        if mode == "login":
            C.AuthTokens(server)
        else:
            request(C.OAuthSession(C.RefreshToken(REFRESH), server), mode)
    assert type(failed.value.__cause__) is ConnectionRefusedError
    assert CHAINED in shown(failed.value)


LONG = "x" * 2000

# grant, status, answer, message's status text, the cause's text (a prefix when cut)
OAUTH_CASES = [
    ("refresh token", 400,
     {"error": "invalid_grant", "error_description": "The refresh token has expired"},
     "400 Bad Request", "the server answered invalid_grant: The refresh token has expired"),
    ("client credentials", 401,
     {"error": "invalid_client", "error_description": "Client authentication failed"},
     "401 Unauthorized", "the server answered invalid_client: Client authentication failed"),
    # Controls are dropped (no escape sequence reaches a terminal) and a long text is cut.
    ("refresh token", 400,
     {"error": "invalid_grant", "error_description": "\x1b[31mred\x1b[0m\n" + LONG},
     "400 Bad Request", "the server answered invalid_grant: [31mred[0m" + "x" * 100),
    ("client credentials", 401, {"message": "no"}, "401 Unauthorized",
     "the server's answer is no OAuth error response (Failed to parse server response)"),
]


@pytest.mark.parametrize("grant, status, answer, status_text, cause_text", OAUTH_CASES)
def test_an_oauth_error_answer_is_the_cause(authz, grant, status, answer, status_text,
                                            cause_text):
    authz.token = lambda form: (status, answer)
    payload = (C.RefreshToken(REFRESH) if grant == "refresh token"
               else C.ClientCredentials("the-client", SECRET))
    session = C.OAuthSession(payload, C.AuthServer("the-client", authz.url))
    with pytest.raises(C.TokenError) as failed:
        session.request_access_token()
    assert failed.value.args == (
        f"{FETCH}HTTP status client error ({status_text}) for url ({authz.url}/token)",)
    cause = failed.value.__cause__
    assert type(cause) is Exception
    assert str(cause).startswith(cause_text)
    assert not any(ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0 for c in str(cause))
    # Each field is cut at 1 KiB, the cut marked.
    assert len(str(cause)) < len("the server answered invalid_grant: ") + 1024 + 4
    if LONG in str(answer):
        assert str(cause).endswith("...")
    text = shown(failed.value)
    assert f"Exception: {cause}\n\n{CHAINED}" in text
    assert_no_secret(text)


def test_a_message_without_a_cause_has_none():
    # No refresh token to send: the session's own check, nothing beneath it.
    session = C.OAuthSession(C.RefreshToken(""), C.AuthServer("the-client", "https://127.0.0.1:9"))
    with pytest.raises(C.TokenError) as failed:
        session.request_access_token()
    assert failed.value.__cause__ is None


@pytest.mark.parametrize("mode", ["blocking", "awaited"])
def test_a_refresh_callables_exception_is_the_cause(mode):
    raised = []

    def refresh_from_vault(server):
        error = KeyError("vault is sealed")
        raised.append(error)
        raise error

    session = C.OAuthSession(C.ExternallyManaged(refresh_from_vault),
                             C.AuthServer("the-client", "https://127.0.0.1:9"))
    with pytest.raises(C.TokenError) as failed:
        request(session, mode)
    assert failed.value.args == (
        "Failed to request an externally managed access token: KeyError: 'vault is sealed'",)
    assert failed.value.__cause__ is raised[0]
    text = shown(failed.value)
    # The user's own frame and line, then the chain.
    assert "in refresh_from_vault\n    raise error\n" in text
    assert f"KeyError: 'vault is sealed'\n\n{CHAINED}" in text
