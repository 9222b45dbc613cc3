import asyncio
import base64
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import kiv_api_client_common._kiv_api_client_common as ext

C = ext.configuration

NO_CREDENTIALS = "Requested an access token for a configuration without credentials."
NO_REFRESH_TOKEN = "No refresh token is configured within the selected KIV credential."
URL_VARS = {
    "api_url": "KIV_SETTINGS_APPLICATIONS_API_URL",
    "grpc_api_url": "KIV_SETTINGS_APPLICATIONS_GRPC_URL",
    "tarskc_url": "KIV_SETTINGS_APPLICATIONS_TARSKC_URL",
    "jyx_url": "KIV_SETTINGS_APPLICATIONS_JYX_URL",
}
DEFAULTS = {
    "api_url": C.DEFAULT_API_URL,
    "grpc_api_url": C.DEFAULT_GRPC_API_URL,
    "tarskc_url": C.DEFAULT_TARSKC_URL,
    "jyx_url": C.DEFAULT_JYX_URL,
}


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in list(os.environ):
        if name.startswith("KIV_"):
            monkeypatch.delenv(name)


def jwt(exp_offset=3600):
    def part(obj):
        return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()

    return f"{part({'alg': 'HS256'})}.{part({'exp': int(time.time()) + exp_offset})}.c2ln"


class Counting:
    """A refresh callable that counts its calls and returns a fresh valid token each time."""

    def __init__(self, delay=0.0):
        self.calls = 0
        self.delay = delay
        self.lock = threading.Lock()

    def __call__(self, auth_server):
        with self.lock:
            self.calls += 1
        time.sleep(self.delay)
        return jwt()


def session_of(refresh, access_token=None):
    return C.OAuthSession(C.ExternallyManaged(refresh), C.AuthServer("client", "iss"),
                          access_token)


def test_constructor_defaults():
    config = C.ClientConfiguration()
    for name, value in DEFAULTS.items():
        assert getattr(config, name) == value
    assert repr(config) == (
        f'ClientConfiguration {{ profile: "default", credentials_name: "default", api_url: '
        f'"{C.DEFAULT_API_URL}", grpc_api_url: "{C.DEFAULT_GRPC_API_URL}", tarskc_url: '
        f'"{C.DEFAULT_TARSKC_URL}", jyx_url: "{C.DEFAULT_JYX_URL}", oauth_session: None, '
        f"source: Builder }}")
    with pytest.raises(C.TokenError) as info:
        config.get_bearer_access_token()
    assert info.value.args == (NO_CREDENTIALS,)
    with pytest.raises(C.TokenError) as info:
        config.get_oauth_session()
    assert info.value.args == (NO_REFRESH_TOKEN,)


@pytest.mark.parametrize("name", list(URL_VARS))
@pytest.mark.parametrize("given, env, expected", [
    (None, None, "default"),
    (None, "https://from-env", "https://from-env"),
    ("", "https://from-env", ""),
    ("https://given/", "https://from-env", "https://given/"),
])
def test_constructor_url_precedence(monkeypatch, name, given, env, expected):
    if env is not None:
        monkeypatch.setenv(URL_VARS[name], env)
    config = C.ClientConfiguration(**{name: given})
    assert getattr(config, name) == (DEFAULTS[name] if expected == "default" else expected)


def test_constructor_profile_from_environment(monkeypatch):
    monkeypatch.setenv("KIV_PROFILE_NAME", "other")
    assert 'profile: "other", credentials_name: "other"' in repr(C.ClientConfiguration())


@pytest.mark.parametrize("kwargs, exc_text, note", [
    ({"api_url": 1}, "'int' object is not an instance of 'str'", "api_url"),
    ({"jyx_url": b"x"}, "'bytes' object is not an instance of 'str'", "jyx_url"),
    ({"oauth_session": "s"}, "'str' object is not an instance of 'OAuthSession'",
     "oauth_session"),
    ({"oauth_session": C.RefreshToken("r")},
     "'RefreshToken' object is not an instance of 'OAuthSession'", "oauth_session"),
])
def test_constructor_argument_errors(kwargs, exc_text, note):
    with pytest.raises(TypeError) as info:
        C.ClientConfiguration(**kwargs)
    assert str(info.value) == exc_text
    assert info.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("args, kwargs", [
    (("a", "b", "c", "d", None, "extra"), {}),
    ((), {"unknown": "x"}),
    (("a",), {"api_url": "b"}),
])
def test_constructor_binding_errors(args, kwargs):
    with pytest.raises(TypeError):
        C.ClientConfiguration(*args, **kwargs)


def test_constructor_positional_order():
    config = C.ClientConfiguration("a", "g", "t", "j", None)
    assert (config.api_url, config.grpc_api_url, config.tarskc_url, config.jyx_url) == (
        "a", "g", "t", "j")


def test_constructor_makes_a_dispatcher_per_call():
    refresh = Counting()
    session = session_of(refresh)
    first, second = C.ClientConfiguration(oauth_session=session), C.ClientConfiguration(
        oauth_session=session)
    for _ in range(3):
        first.get_bearer_access_token()
        second.get_bearer_access_token()
    assert refresh.calls == 2
    assert session.access_token is None


def test_properties_are_read_only_and_new():
    config = C.ClientConfiguration(api_url="https://a")
    assert config.api_url == "https://a"
    with pytest.raises(AttributeError):
        config.api_url = "x"
    assert config == config and config != C.ClientConfiguration(api_url="https://a")
    hash(config)


@pytest.mark.parametrize("name", list(URL_VARS))
def test_builder_urls(monkeypatch, name):
    monkeypatch.setenv(URL_VARS[name], "https://from-env")
    builder = C.ClientConfiguration.builder()
    assert type(builder) is C.ClientConfigurationBuilder
    assert getattr(builder, name) is None
    setattr(builder, name, "https://set")
    assert getattr(builder, name) == "https://set"
    assert getattr(builder.build(), name) == "https://set"
    setattr(builder, name, None)
    assert getattr(builder, name) is None
    assert getattr(builder.build(), name) == "https://from-env"
    with pytest.raises(TypeError) as info:
        setattr(builder, name, 5)
    assert info.value.__notes__ == [f"while processing '{name}'"]
    setattr(builder, name, "kept")
    with pytest.raises(TypeError):
        setattr(builder, name, 5)
    assert getattr(builder, name) == "kept"
    with pytest.raises(AttributeError):
        delattr(builder, name)


def test_builder_oauth_session():
    builder = C.ClientConfigurationBuilder()
    assert builder.oauth_session is None
    refresh = Counting()
    builder.oauth_session = session_of(refresh)
    dispatcher = builder.oauth_session
    assert type(dispatcher) is C.TokenDispatcher
    assert dispatcher is not builder.oauth_session
    # Two builds share the builder's dispatcher, and so its token state.
    first, second = builder.build(), builder.build()
    first.get_bearer_access_token()
    second.get_bearer_access_token()
    assert refresh.calls == 1
    assert C.get_oauth_session(dispatcher).access_token == first.get_bearer_access_token()
    # A new value makes a new dispatcher.
    builder.oauth_session = session_of(refresh)
    builder.build().get_bearer_access_token()
    assert refresh.calls == 2
    builder.oauth_session = None
    assert builder.oauth_session is None
    with pytest.raises(C.TokenError, match=NO_CREDENTIALS):
        builder.build().get_bearer_access_token()
    with pytest.raises(TypeError) as info:
        builder.oauth_session = dispatcher
    assert str(info.value) == "'TokenDispatcher' object is not an instance of 'OAuthSession'"
    assert info.value.__notes__ == ["while processing 'oauth_session'"]


def test_each_new_token_is_checked_afresh():
    # Set by the builder or the constructor: a token replacing one whose check passed is checked
    # itself, and sends the call to a refresh when expired or not a JWT.
    refresh = Counting()
    builder = C.ClientConfigurationBuilder()
    valid = jwt()
    builder.oauth_session = session_of(refresh, valid)
    assert builder.build().get_bearer_access_token().secret == valid
    assert refresh.calls == 0
    for stale in (jwt(-3600), "not-a-jwt"):
        calls = refresh.calls
        builder.oauth_session = session_of(refresh, stale)
        assert builder.build().get_bearer_access_token().secret != stale
        assert C.ClientConfiguration(
            oauth_session=session_of(refresh, stale)).get_bearer_access_token().secret != stale
        assert refresh.calls == calls + 2

    # Set by a refresh: a refreshed token that fails the check is refreshed again on the next
    # call, and the session's own check refuses it with its exact message.
    given = [jwt(-3600), "opaque", valid]
    config = C.ClientConfiguration(oauth_session=session_of(lambda auth: given.pop(0), valid))
    assert config.get_bearer_access_token().secret == valid
    config = C.ClientConfiguration(oauth_session=session_of(lambda auth: given.pop(0)))
    messages = ["The access token is invalid: ExpiredSignature",
                "The access token is invalid: InvalidToken"]
    for message in messages:
        config.get_bearer_access_token()
        with pytest.raises(C.TokenError) as info:
            config.get_oauth_session().validate()
        assert str(info.value) == message
    assert config.get_bearer_access_token().secret == valid
    assert config.get_bearer_access_token().secret == valid
    assert given == []


def test_builder_constructor_takes_nothing():
    with pytest.raises(TypeError):
        C.ClientConfigurationBuilder(None)
    with pytest.raises(TypeError):
        C.ClientConfigurationBuilder(api_url="x")


@pytest.mark.parametrize("borrow, action, message", [
    ("write", lambda b: b.api_url, "Already mutably borrowed"),
    ("write", lambda b: b.oauth_session, "Already mutably borrowed"),
    ("write", lambda b: b.build(), "Already mutably borrowed"),
    ("read", lambda b: setattr(b, "api_url", "x"), "Already borrowed"),
    ("read", lambda b: setattr(b, "oauth_session", None), "Already borrowed"),
    ("write", lambda b: setattr(b, "jyx_url", "x"), "Already borrowed"),
])
def test_builder_borrow_conflicts(hooks, borrow, action, message):
    builder = C.ClientConfigurationBuilder()
    builder.api_url = "before"

    def inside():
        with pytest.raises(RuntimeError) as info:
            action(builder)
        assert str(info.value) == message
        return "ran"

    call_while_borrowed = getattr(hooks, f"call_while_{borrow}_borrowed")
    assert call_while_borrowed(builder, inside) == "ran"
    assert builder.api_url == "before"


def test_dispatcher_is_opaque():
    with pytest.raises(TypeError):
        C.TokenDispatcher()
    builder = C.ClientConfigurationBuilder()
    builder.oauth_session = session_of(Counting(), "stored")
    dispatcher = builder.oauth_session
    assert repr(dispatcher).startswith(
        "<kiv_api_client_common._kiv_api_client_common.configuration.TokenDispatcher object at ")
    del builder  # the object keeps the token state alive
    assert C.get_oauth_session(dispatcher).access_token == C.SecretAccessToken("stored")


@pytest.mark.parametrize("function, bad, name, expected", [
    ("get_oauth_session", "x", "tokens", "'str' object is not an instance of 'TokenDispatcher'"),
    ("get_oauth_session_async", 1, "tokens",
     "'int' object is not an instance of 'TokenDispatcher'"),
    ("get_bearer_access_token", None, "configuration",
     "'None' is not an instance of 'ClientConfiguration'"),
    ("get_bearer_access_token_async", C.ClientConfigurationBuilder(), "configuration",
     "'ClientConfigurationBuilder' object is not an instance of 'ClientConfiguration'"),
])
def test_function_argument_errors(function, bad, name, expected):
    with pytest.raises(TypeError) as info:
        getattr(C, function)(bad)
    assert str(info.value) == expected
    assert info.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(TypeError):
        getattr(C, function)()
    with pytest.raises(TypeError):
        getattr(C, function)(**{name: bad, "extra": 1})


def test_functions_without_credentials():
    with pytest.raises(C.TokenError) as info:
        C.get_oauth_session(None)
    assert info.value.args == (NO_REFRESH_TOKEN,)
    with pytest.raises(C.TokenError) as info:
        C.get_oauth_session(tokens=None)
    assert info.value.args == (NO_REFRESH_TOKEN,)
    with pytest.raises(C.TokenError) as info:
        C.get_bearer_access_token(configuration=C.ClientConfiguration())
    assert info.value.args == (NO_CREDENTIALS,)

    async def main():
        for awaitable, text in [(C.get_oauth_session_async(None), NO_REFRESH_TOKEN),
                                (C.ClientConfiguration().get_bearer_access_token_async(),
                                 NO_CREDENTIALS),
                                (C.ClientConfiguration().get_oauth_session_async(),
                                 NO_REFRESH_TOKEN)]:
            with pytest.raises(C.TokenError) as info:
                await awaitable
            assert info.value.args == (text,)

    asyncio.run(main())


def test_valid_stored_token_is_returned_without_refresh():
    refresh = Counting()
    token = jwt()
    config = C.ClientConfiguration(oauth_session=session_of(refresh, token))
    assert config.get_bearer_access_token() == C.SecretAccessToken(token)
    assert C.get_bearer_access_token(config) == C.SecretAccessToken(token)

    async def main():
        reported = []
        asyncio.get_running_loop().set_exception_handler(lambda loop, c: reported.append(c))
        awaited = [await config.get_bearer_access_token_async(),
                   await C.get_bearer_access_token_async(config)]
        # Cancelled before its answer, known at once on a worker, can arrive: none is set later.
        cancelled = config.get_bearer_access_token_async()
        cancelled.cancel()
        await asyncio.sleep(0.1)
        return awaited, cancelled, reported

    awaited, cancelled, reported = asyncio.run(main())
    assert awaited == [C.SecretAccessToken(token)] * 2
    assert cancelled.cancelled() and reported == []
    assert refresh.calls == 0


def test_concurrent_awaiting_callers_share_one_refresh():
    refresh = Counting(delay=0.2)
    config = C.ClientConfiguration(oauth_session=session_of(refresh, jwt(-3600)))

    async def main():
        calls = [config.get_bearer_access_token_async() for _ in range(50)]
        calls += [C.get_bearer_access_token_async(config) for _ in range(50)]
        return await asyncio.gather(*calls)

    tokens = asyncio.run(main())
    assert refresh.calls == 1
    assert len({t.secret for t in tokens}) == 1
    assert config.get_oauth_session().access_token == tokens[0]


def test_concurrent_blocking_callers_share_one_refresh():
    refresh = Counting(delay=0.2)
    config = C.ClientConfiguration(oauth_session=session_of(refresh))
    tokens = []
    threads = [threading.Thread(target=lambda: tokens.append(config.get_bearer_access_token()))
               for _ in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert refresh.calls == 1
    assert len(tokens) == 12 and len({t.secret for t in tokens}) == 1


def test_failed_refresh_keeps_the_previous_token():
    def failing(auth_server):
        raise RuntimeError("refresh refused")

    config = C.ClientConfiguration(oauth_session=session_of(failing, "old-token"))
    with pytest.raises(C.TokenError) as info:
        config.get_bearer_access_token()
    assert info.value.args == (
        "Failed to request an externally managed access token: RuntimeError: refresh refused",)
    assert config.get_oauth_session().access_token == C.SecretAccessToken("old-token")


def test_oauth_session_is_a_snapshot():
    refresh = Counting()
    config = C.ClientConfiguration(oauth_session=session_of(refresh, "expired"))
    before = config.get_oauth_session()

    async def main():
        return await config.get_oauth_session_async()

    token = config.get_bearer_access_token()
    after = asyncio.run(main())
    assert before.access_token == C.SecretAccessToken("expired")
    assert after.access_token == token
    assert type(after.payload) is C.ExternallyManaged
    assert before is not after


def test_interrupted_call_lets_the_refresh_finish():
    out = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import base64, json, signal, threading, time
        import kiv_api_client_common._kiv_api_client_common as ext
        C = ext.configuration
        calls = []
        def refresh(auth):
            calls.append(1)
            time.sleep(1.0)
            part = lambda o: base64.urlsafe_b64encode(json.dumps(o).encode()).decode().rstrip("=")
            return part({"alg": "HS256"}) + "." + part({"exp": int(time.time()) + 600}) + ".c2ln"
        session = C.OAuthSession(C.ExternallyManaged(refresh), C.AuthServer("c", "i"))
        config = C.ClientConfiguration(oauth_session=session)
        try:
            C.get_oauth_session(None)
        except C.TokenError:
            pass  # the worker loop exists before the timed call
        main = threading.main_thread().ident
        threading.Timer(0.2, signal.pthread_kill, (main, signal.SIGINT)).start()
        start = time.monotonic()
        try:
            config.get_bearer_access_token()
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start < 0.9)
        token = config.get_bearer_access_token()  # waits for the refresh in flight
        print(len(calls), config.get_oauth_session().access_token == token)
    """)], capture_output=True, text=True, timeout=60)
    assert out.stdout.split("\n") == ["interrupted True", "1 True", ""], out.stderr


SETTINGS = """
default_profile_name = "main"
[profiles.main]
api_url = "https://api.example.com/"
credentials_name = "tok"
auth_server_name = "s"
[profiles.bare]
auth_server_name = "s"
[auth_servers.s]
client_id = "cid"
issuer = "https://127.0.0.1:9/issuer"
"""

SECRETS = """
[credentials.tok.token_payload]
access_token = "stored-access-token"
refresh_token = "stored-refresh-token"
"""


@pytest.fixture
def files(tmp_path, monkeypatch):
    settings, secrets = tmp_path / "settings.toml", tmp_path / "secrets.toml"
    settings.write_text(SETTINGS)
    secrets.write_text(SECRETS)
    monkeypatch.setenv("KIV_SETTINGS_FILE_PATH", str(settings))
    monkeypatch.setenv("KIV_SECRETS_FILE_PATH", str(secrets))
    return settings, secrets


def test_load_default(files):
    settings, secrets = files
    config = C.ClientConfiguration.load_default()
    assert config.api_url == "https://api.example.com"
    assert config.jyx_url == C.DEFAULT_JYX_URL
    text = repr(config)
    assert 'profile: "main", credentials_name: "tok"' in text
    assert f'source: File {{ settings_path: "{settings}", secrets_path: "{secrets}" }}' in text
    assert "stored-access-token" not in text and "stored-refresh-token" not in text
    session = config.get_oauth_session()
    assert session.access_token == C.SecretAccessToken("stored-access-token")
    assert session.payload == C.RefreshToken("stored-refresh-token")
    # Two loads never share token state.
    assert C.ClientConfiguration.load_default().get_oauth_session() is not session


def test_load_profile(files, monkeypatch):
    monkeypatch.setenv("KIV_SETTINGS_APPLICATIONS_JYX_URL", "http://jyx.env")
    config = C.ClientConfiguration.load_profile(profile_name="bare")
    assert 'profile: "bare"' in repr(config)
    assert config.jyx_url == "http://jyx.env"
    with pytest.raises(C.TokenError, match="No refresh token is configured"):
        config.get_oauth_session()
    with pytest.raises(C.LoadError) as info:
        C.ClientConfiguration.load_profile("nope")
    assert info.value.args == ("Expected profile nope in settings.profiles but it does not exist",)


def _group_writable_directory(tmp_path, secrets):
    tmp_path.chmod(0o770)
    return (f"its directory {tmp_path} can be written by other users (group or other write "
            "permission without the sticky bit)")


def _file_of_another_user(tmp_path, secrets):
    os.chown(secrets, 65534, 65534)
    return "the file is owned by another user (uid 65534)"


def _link_of_another_user(tmp_path, secrets):
    real = tmp_path / "real.toml"
    secrets.rename(real)
    secrets.symlink_to(real)
    os.lchown(secrets, 65534, 65534)
    return (f"it is reached through the symbolic link {secrets}, which is owned by another user "
            "(uid 65534)")


@pytest.mark.parametrize("make_untrusted", [
    _group_writable_directory, _file_of_another_user, _link_of_another_user,
])
def test_load_warns_once_about_a_secrets_file_others_could_change(files, tmp_path,
                                                                  make_untrusted):
    if make_untrusted is not _group_writable_directory and os.geteuid() != 0:
        pytest.skip("needs root to give a file to another user")
    settings, secrets = files
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a trusted file loads without a warning
        C.ClientConfiguration.load_default()
    reason = make_untrusted(tmp_path, secrets)
    expected = (f"The secrets file {secrets} is not protected from other users: {reason}. "
                "New tokens are not written back into it.")
    for load in (C.ClientConfiguration.load_default,
                 lambda: C.ClientConfiguration.load_profile("main")):
        with pytest.warns(UserWarning) as record:
            config = load()
        assert [str(w.message) for w in record] == [expected]
        assert record[0].filename == __file__  # attributed to the caller
        # The load still succeeds.
        assert config.get_oauth_session().payload == C.RefreshToken("stored-refresh-token")
    # An application may make it an error.
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning, match="is not protected from other users"):
            C.ClientConfiguration.load_default()


@pytest.mark.parametrize("variable", ["KIV_SETTINGS_FILE_PATH", "KIV_SECRETS_FILE_PATH"])
def test_path_naming_a_directory_fails_the_load(files, tmp_path, monkeypatch, variable):
    folder = tmp_path / "folder"
    folder.mkdir()
    monkeypatch.setenv(variable, str(folder))
    with pytest.raises(C.LoadError) as info:
        C.ClientConfiguration.load_default()
    assert info.value.args == (
        f"Failed to load file from path {folder}: The given path is a directory, not a regular "
        f"file: {folder}",)


def test_load_profile_argument_checked_before_any_file(monkeypatch, tmp_path):
    monkeypatch.setenv("KIV_SETTINGS_FILE_PATH", str(tmp_path / "missing.toml"))
    with pytest.raises(TypeError) as info:
        C.ClientConfiguration.load_profile(1)
    assert info.value.__notes__ == ["while processing 'profile_name'"]
    with pytest.raises(TypeError):
        C.ClientConfiguration.load_profile()
    with pytest.raises(C.LoadError):
        C.ClientConfiguration.load_default()


def test_documentation():
    assert C.ClientConfiguration.__text_signature__ == (
        "(api_url=None, grpc_api_url=None, tarskc_url=None, jyx_url=None, oauth_session=None)")
    assert C.ClientConfiguration.__doc__ == (
        "A configuration suitable for use as a KIV API Client.\n\nThis configuration can be "
        "constructed in a few ways.\n\nThe most common way is to use "
        "[`ClientConfiguration::load_default`]. This will load the\nconfiguration associated "
        "with your default KIV profile.\n\nWhen loading your config, any values set by "
        "environment variables will override the values in\nyour configuration files.\n\nYou "
        "can also build a configuration from scratch using [`ClientConfigurationBuilder`]. "
        "Using a\nbuilder bypasses configuration files and environment overrides.")
    assert C.ClientConfigurationBuilder.__text_signature__ == "()"
    assert C.ClientConfigurationBuilder.__doc__ == (
        "Builder for [`ClientConfiguration`](struct.ClientConfiguration.html).\n")
    url_docs = {"api_url": "The URL for the KIV REST API.",
                "grpc_api_url": "The URL for the KIV gRPC API.",
                "tarskc_url": "The URL of the tarskc server.",
                "jyx_url": "The URL of the JYX server."}
    for name, doc in url_docs.items():
        assert getattr(C.ClientConfiguration, name).__doc__ == doc
        assert getattr(C.ClientConfigurationBuilder, name).__doc__ == doc
    assert C.ClientConfigurationBuilder.oauth_session.__doc__ == (
        "Provides a single, semi-shared access to user credential tokens.\n\nNote that the "
        "tokens are *not* shared when the `ClientConfiguration` is created multiple\ntimes, "
        "e.g. through [`ClientConfiguration::load_default`].")
    bearer = ("Gets the `Bearer` access token, refreshing it if it is expired.\n\n# Errors\n\n"
              "Raises a `TokenError` if there's a problem providing the token.")
    signatures = {
        C.ClientConfiguration.load_default: ("()", None),
        C.ClientConfiguration.load_profile: ("(profile_name)", None),
        C.ClientConfiguration.builder: ("()", None),
        C.ClientConfiguration.get_bearer_access_token: ("($self)", bearer),
        C.ClientConfiguration.get_bearer_access_token_async: ("($self)", None),
        C.ClientConfiguration.get_oauth_session: (
            "($self)", "Get the configured [`OAuthSession`].\n\n# Errors\n\nRaises a "
            "`TokenError` if there is a problem fetching the tokens."),
        C.ClientConfiguration.get_oauth_session_async: ("($self)", None),
        C.ClientConfigurationBuilder.build: ("($self)", None),
        C.get_oauth_session: ("(tokens)", None),
        C.get_oauth_session_async: ("(tokens)", None),
        C.get_bearer_access_token: ("(configuration)", bearer),
        C.get_bearer_access_token_async: ("(configuration)", bearer),
    }
    for function, (signature, doc) in signatures.items():
        assert function.__text_signature__ == signature, function
        assert (function.__doc__ or None) == doc, function
    assert C.TokenDispatcher.__doc__ == (
        "A wrapper for [`OAuthSession`] that provides thread-safe access to the inner tokens.")


DEEP_KEY = ".".join(["a"] * 60000) + " = 1\n"
LOAD_PROBE = """
from kiv_api_client_common import configuration as C
try:
    C.ClientConfiguration.load_profile("main")
except C.LoadError as e:
    print(e.args[0])
"""


@pytest.mark.parametrize("which", ["settings", "secrets"])
@pytest.mark.parametrize("text, description", [
    (DEEP_KEY, "nested deeper than 256 levels of keys, arrays and inline tables"),
    ("a = 1 \u00a1\n", "unexpected character"),
    ("a = 1'\u00db\n", None),  # toml++'s own error, before the guard's
])
def test_hostile_file_is_a_load_error_in_a_fresh_process(files, which, text, description):
    path = files[0] if which == "settings" else files[1]
    path.write_text(text)
    done = subprocess.run([sys.executable, "-c", LOAD_PROBE], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    # Both files' reader errors are settings load errors.
    assert done.stdout.startswith("Failed to load settings: TOML parse error at line 1, column ")
    if description is not None:
        assert done.stdout.rstrip("\n").endswith(f": {description} in {path}")
    assert "\u00a1" not in done.stdout and "\u00db" not in done.stdout
