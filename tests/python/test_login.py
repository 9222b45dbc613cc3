"""The calls that may log the user in: the loaders with login and the AuthTokens constructor,
each on a new event loop of its own, against a loopback HTTPS authorization server."""

import asyncio
import base64
import json
import time

import pytest

import authz_server
from kiv_api_client_common._kiv_api_client_common import configuration as C

PROMPT = "Login to KIV by going to {}/verify and entering the code: WDJB-MJHT\n"


def jwt(exp_offset, tag="user"):
    def part(obj):
        return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()

    claims = {"sub": tag, "exp": int(time.time()) + exp_offset}
    return f"{part({'alg': 'RS256'})}.{part(claims)}.c2ln"


@pytest.fixture
def files(tmp_path, authz, monkeypatch):
    """Writes the two files for the server's profile and points the environment at them."""
    for name in ("KIV_PROFILE_NAME", "KIV_SECRETS_READ_ONLY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("KIV_LOGIN_FLOW", "device")

    def write(secrets="[credentials.default.token_payload]\n", issuer=None):
        settings, secrets_path = authz_server.write_config(tmp_path, issuer or authz.url, secrets)
        monkeypatch.setenv("KIV_SETTINGS_FILE_PATH", settings)
        monkeypatch.setenv("KIV_SECRETS_FILE_PATH", secrets_path)
        return secrets_path

    return write


@pytest.fixture
def loops(monkeypatch):
    """Every loop that asyncio.new_event_loop makes during the test."""
    made = []
    real = asyncio.new_event_loop

    def record():
        loop = real()
        made.append(loop)
        return loop

    monkeypatch.setattr(asyncio, "new_event_loop", record)
    return made


def assert_shut_down(loop):
    assert loop.is_closed()
    assert loop._asyncgens_shutdown_called
    assert loop._executor_shutdown_called


def tokens_after(pending, access, refresh="the-refresh"):
    """A token endpoint that answers `pending` polls with authorization_pending, then tokens."""
    polls = []

    def token(form):
        polls.append(form)
        if len(polls) <= pending:
            return 400, {"error": "authorization_pending"}
        body = {"access_token": access, "token_type": "Bearer"}
        if refresh:
            body["refresh_token"] = refresh
        return 200, body

    return token


def test_auth_tokens_logs_in_on_a_loop_of_its_own(authz, files, loops, capfd):
    files()
    authz.token = tokens_after(1, "the-access")
    tokens = C.AuthTokens(C.AuthServer("the-client", authz.url, {"email"}))
    assert tokens.access_token == C.SecretAccessToken("the-access")
    assert tokens.refresh_token == C.RefreshToken("the-refresh")
    assert authz.paths() == ["/.well-known/openid-configuration", "/device", "/token", "/token"]
    device_form = authz.requests[1][2]
    assert device_form == {"scope": "email openid", "client_id": "the-client"}
    assert capfd.readouterr().out == PROMPT.format(authz.url)
    [loop] = loops
    assert_shut_down(loop)
    with pytest.raises(RuntimeError):
        asyncio.get_running_loop()

    # A discovery failure is reported unchanged, before any prompt.
    authz.discovery = dict(authz.document(), issuer="https://elsewhere.example")
    with pytest.raises(C.LoadError) as failed:
        C.AuthTokens(auth_server=C.AuthServer("the-client", authz.url))
    assert failed.value.args == (
        "Failed to complete login: discovery document issuer (https://elsewhere.example/) does "
        f"not match the queried issuer ({authz.url}/)",)
    assert capfd.readouterr().out == ""
    assert len(loops) == 2 and all(loop.is_closed() for loop in loops)


def test_loaders_keep_refresh_or_log_in(authz, files, loops, capfd):
    # A stored token that passes the check: kept, no request, file unchanged.
    valid = jwt(600)
    stored = f'[credentials.default.token_payload]\naccess_token = "{valid}"\n'
    path = files(stored)
    config = C.ClientConfiguration.load_default_with_login()
    assert config.get_bearer_access_token() == C.SecretAccessToken(valid)
    assert authz.paths() == []
    assert open(path).read() == stored

    # An expired one with a refresh token: one refresh, written back, no prompt.
    fresh = jwt(600, "refreshed")
    authz.token = lambda form: (200, {"access_token": fresh, "token_type": "Bearer"})
    path = files('# mine\n[credentials.default.token_payload]\naccess_token = "x"\n'
                 'refresh_token = "stored"\n')
    config = C.ClientConfiguration.load_profile_with_login("default")
    assert authz.paths() == ["/.well-known/openid-configuration", "/token"]
    assert authz.requests[1][2]["refresh_token"] == "stored"
    session = config.get_oauth_session()
    assert session.payload == C.RefreshToken("stored")
    assert session.access_token == C.SecretAccessToken(fresh)
    text = open(path).read()
    assert text.startswith("# mine\n") and fresh in text

    # Refused refresh: one device login, whose tokens are written back.
    authz.requests.clear()
    path = files('[credentials.default.token_payload]\nrefresh_token = "stored"\n')
    login = jwt(600, "login")
    refused = {"error": "invalid_grant"}
    device = tokens_after(0, login, "new-refresh")
    authz.token = lambda form: (400, refused) if "refresh_token" in form else device(form)
    config = C.ClientConfiguration.load_profile_with_login(profile_name="default")
    assert authz.paths() == ["/.well-known/openid-configuration", "/token",
                             "/.well-known/openid-configuration", "/device", "/token"]
    session = config.get_oauth_session()
    assert isinstance(session.payload, C.AuthTokens)
    assert session.payload.refresh_token == C.RefreshToken("new-refresh")
    assert config.get_bearer_access_token() == C.SecretAccessToken(login)
    text = open(path).read()
    assert login in text and 'refresh_token = "new-refresh"' in text
    assert capfd.readouterr().out == PROMPT.format(authz.url)
    # The worker loop of the blocking token calls runs on; each login's loop is closed.
    login_loops = [loop for loop in loops if not loop.is_running()]
    assert len(login_loops) == 3 and all(loop.is_closed() for loop in login_loops)


@pytest.mark.parametrize("call, exc, text, note", [
    (lambda: C.AuthTokens(1), TypeError,
     "'int' object is not an instance of 'AuthServer'", "while processing 'auth_server'"),
    (lambda: C.AuthTokens(None), TypeError,
     "'None' is not an instance of 'AuthServer'", "while processing 'auth_server'"),
    (lambda: C.AuthTokens(), TypeError, None, None),
    (lambda: C.AuthTokens(C.AuthServer("c", "i"), 1), TypeError, None, None),
    (lambda: C.ClientConfiguration.load_profile_with_login(1), TypeError,
     "'int' object is not an instance of 'str'", "while processing 'profile_name'"),
    (lambda: C.ClientConfiguration.load_profile_with_login(), TypeError, None, None),
    (lambda: C.ClientConfiguration.load_default_with_login("p"), TypeError, None, None),
    (lambda: C.ClientConfiguration.load_profile_with_login("nope"), C.LoadError,
     "Expected profile nope in settings.profiles but it does not exist", None),
])
def test_bad_input_starts_nothing(authz, files, loops, capfd, hooks, call, exc, text, note):
    files()
    parked = hooks.parked_ctrl_c_watchers()
    with pytest.raises(exc) as raised:
        call()
    if text is not None:
        assert raised.value.args == (text,)
    assert getattr(raised.value, "__notes__", [None]) == [note]
    assert authz.paths() == []
    assert capfd.readouterr() == ("", "")
    if exc is TypeError:
        assert loops == []  # nothing was started
        assert hooks.parked_ctrl_c_watchers() == parked
    else:
        [loop] = loops
        assert_shut_down(loop)


def test_refused_device_login_is_a_load_error(authz, files, loops, capfd):
    files()
    authz.token = lambda form: (400, {"error": "access_denied", "error_description": "no"})
    with pytest.raises(C.LoadError) as refused:
        C.ClientConfiguration.load_default_with_login()
    assert refused.value.args == (
        "Failed to complete login: Failed to exchange the device code for an access token: "
        "Server returned error response: access_denied: no",)
    # Refused in auto: no browser login follows.
    assert capfd.readouterr().err == ""
    assert loops[0].is_closed()


@pytest.mark.parametrize("call", [
    lambda server: C.ClientConfiguration.load_default_with_login(),
    lambda server: C.ClientConfiguration.load_profile_with_login("default"),
    lambda server: C.AuthTokens(C.AuthServer("the-client", server.url)),
], ids=["load_default_with_login", "load_profile_with_login", "AuthTokens"])
def test_call_inside_a_running_loop_starts_nothing(authz, files, capfd, hooks, call):
    # A login that started would complete at once and write its tokens back.
    path = files()
    before = open(path).read()
    authz.token = tokens_after(0, jwt(600))
    parked = hooks.parked_ctrl_c_watchers()

    async def nested():
        call(authz)

    with pytest.raises(RuntimeError) as refused:
        asyncio.run(nested())
    assert refused.value.args == ("Cannot run the event loop while another loop is running",)
    time.sleep(0.5)  # what a login started in the background would have done by now
    assert authz.paths() == []
    assert open(path).read() == before
    assert capfd.readouterr() == ("", "")
    assert hooks.parked_ctrl_c_watchers() == parked
