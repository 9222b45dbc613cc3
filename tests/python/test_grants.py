import gc
import sys
import time

import pytest

import kiv_api_client_common._kiv_api_client_common as ext

C = ext.configuration
VALUE_ERROR = "expected str | SecretRefreshToken | RefreshToken"


# -- RefreshToken ------------------------------------------------------------------------------

@pytest.mark.parametrize("source", [
    "r-token",
    C.SecretRefreshToken("r-token"),
    C.RefreshToken("r-token"),
    C.RefreshToken(C.RefreshToken(C.SecretRefreshToken("r-token"))),
])
def test_refresh_token_sources(source):
    token = C.RefreshToken(source)
    assert token.refresh_token == C.SecretRefreshToken("r-token")
    assert token.refresh_token.secret == "r-token"
    assert repr(token) == "RefreshToken { refresh_token: SecretRefreshToken(<REDACTED len: 7>) }"
    assert token == C.RefreshToken("r-token")


@pytest.mark.parametrize("bad", [None, b"r-token", 1, C.SecretAccessToken("x"),
                                 C.ClientSecret("x")])
def test_refresh_token_bad_source(bad):
    with pytest.raises(ValueError) as info:
        C.RefreshToken(bad)
    assert type(info.value) is ValueError
    assert str(info.value) == VALUE_ERROR
    assert info.value.__notes__ == ["while processing 'refresh_token'"]


def test_refresh_token_setter():
    token = C.RefreshToken("a")
    for value, expected in [("b", "b"), (C.SecretRefreshToken("c"), "c"),
                            (C.RefreshToken("d"), "d"), (token, "d"), ("", "")]:
        token.refresh_token = value
        assert token.refresh_token.secret == expected
    with pytest.raises(ValueError) as info:
        token.refresh_token = None
    assert info.value.__notes__ == ["while processing 'refresh_token'"]
    assert token.refresh_token.secret == ""
    with pytest.raises(AttributeError):
        del token.refresh_token


def test_refresh_token_copies():
    source = C.RefreshToken("a")
    copy = C.RefreshToken(source)
    source.refresh_token = "b"
    assert copy.refresh_token.secret == "a"
    assert source.refresh_token is not source.refresh_token


@pytest.mark.parametrize("left,right,equal", [
    (C.RefreshToken("a"), C.RefreshToken("a"), True),
    (C.RefreshToken("a"), C.RefreshToken("b"), False),
    (C.RefreshToken("a"), C.SecretRefreshToken("a"), False),
    (C.RefreshToken("a"), "a", False),
])
def test_refresh_token_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)
    with pytest.raises(TypeError):
        hash(left)


def test_refresh_token_doc():
    assert C.RefreshToken.__text_signature__ == "(refresh_token)"
    assert C.RefreshToken.__doc__ == (
        "A single type containing an access token and an associated refresh token.")
    assert C.RefreshToken.refresh_token.__doc__ == "The token used to refresh the access token."


# -- ExternallyManaged -------------------------------------------------------------------------

def test_externally_managed_is_not_called_at_construction():
    calls = []
    managed = C.ExternallyManaged(lambda server: calls.append(server) or "t")
    assert calls == []
    assert repr(managed).startswith("ExternallyManaged { refresh_function: \"")
    assert C.ExternallyManaged(refresh_function=len) is not None


@pytest.mark.parametrize("bad", [1, None, "text"])
def test_externally_managed_needs_a_callable(bad):
    with pytest.raises(TypeError) as info:
        C.ExternallyManaged(bad)
    assert str(info.value) == "refresh_function must be callable"
    assert not hasattr(info.value, "__notes__")


def test_externally_managed_identity_equality():
    def f(server):
        return "t"

    a, b = C.ExternallyManaged(f), C.ExternallyManaged(f)
    assert a != b and a == a
    assert hash(a) == hash(a)
    assert len({a, b}) == 2
    assert C.ExternallyManaged.__text_signature__ == "(refresh_function)"
    assert C.ExternallyManaged.__doc__.startswith(
        "A struct that manages access tokens by utilizing a user-provided refresh function.")


def test_externally_managed_releases_its_callable():
    def f(server):
        return "t"

    before = sys.getrefcount(f)
    managed = C.ExternallyManaged(f)
    assert sys.getrefcount(f) == before + 1
    del managed
    gc.collect()
    assert sys.getrefcount(f) == before


# -- the refresh function, called from runtime tasks ----------------------------------------------

SERVER = C.AuthServer("client", "https://issuer", {"openid"})


def call(hooks, source, threads=1, calls=1):
    return hooks.call_refresh_function_from_tasks(source, SERVER, threads, calls)


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no")


class Outer:
    class Failure(Exception):
        pass


def raiser(exc):
    def f(server):
        raise exc
    return f


@pytest.mark.parametrize("callable_,expected", [
    (lambda s: "token", "token"),
    (lambda s: "", ""),
    (lambda s: "  spaced \n", "  spaced \n"),
    (lambda s: "caf\u00e9", "caf\u00e9"),
    (raiser(ValueError("boom")), ("failure", "ValueError: boom")),
    (raiser(KeyError("k")), ("failure", "KeyError: 'k'")),
    (raiser(Outer.Failure("x")), ("failure", "Outer.Failure: x")),
    (raiser(RuntimeError("bad \ud800 text")), ("failure", "RuntimeError: bad \ufffd text")),
    (raiser(Unprintable()), ("failure", "Unprintable: <exception str() failed>")),
    (lambda: "no argument", ("failure", "TypeError: <lambda>() takes 0 positional "
                             "arguments but 1 was given")),
])
def test_refresh_function_outcomes(hooks, callable_, expected):
    assert call(hooks, C.ExternallyManaged(callable_)) == [expected]


@pytest.mark.parametrize("returned", [42, None, b"token", "lone \ud800"])
def test_refresh_function_wrong_type_is_an_invariant_failure(hooks, capfd, returned):
    [(kind, message)] = call(hooks, C.ExternallyManaged(lambda s: returned))
    assert kind == "invariant"
    prefix = "ExternallyManaged refresh function returned an unexpected type. Expected a string, got "
    assert message.startswith(prefix)
    assert message[len(prefix):].startswith("Py(0x")
    assert message.endswith(")")
    int(message[len(prefix) + 3:-1], 16)
    assert message in capfd.readouterr().err


def test_refresh_function_gets_a_new_auth_server_each_time(hooks):
    seen = []

    def f(server):
        seen.append(server)
        server.issuer = "changed"
        server.scopes = None
        return "t"

    assert call(hooks, C.ExternallyManaged(f), threads=1, calls=3) == ["t"] * 3
    assert len({id(s) for s in seen}) == 3
    assert SERVER.issuer == "https://issuer"
    assert all(type(s) is C.AuthServer for s in seen)


def test_last_holder_on_a_runtime_thread_releases_the_callable_later(hooks):
    def f(server):
        return "t"

    before = sys.getrefcount(f)
    # The function made here is held only by the runtime tasks.
    assert call(hooks, f, threads=4, calls=5) == ["t"] * 20
    # The tasks' frames may end just after their outcomes were handed over.
    deadline = time.monotonic() + 5
    while True:
        C.ClientSecret("any call into the extension releases what is pending")
        if sys.getrefcount(f) == before or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    assert sys.getrefcount(f) == before
