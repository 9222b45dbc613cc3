import base64
import json
import time

import pytest

import kiv_api_client_common._kiv_api_client_common as ext

C = ext.configuration

GRANT_ENUM = (
    "failed to extract enum OAuthGrant "
    "('RefreshToken | ClientCredentials | ExternallyManaged | InteractiveLogin')"
)


def server():
    return C.AuthServer("client", "https://127.0.0.1:9/issuer", {"openid"})


def jwt(exp_offset):
    def part(obj):
        raw = json.dumps(obj).encode()
        return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()

    claims = {"sub": "user", "exp": int(time.time()) + exp_offset}
    return f"{part({'alg': 'HS256', 'typ': 'JWT'})}.{part(claims)}.c2ln"


def auth_tokens(hooks, access="access", refresh="refresh"):
    return hooks.new_auth_tokens(access.encode(), refresh and refresh.encode())


def payload(request, kind):
    """A grant payload of the given kind; only a login's tokens need the test hooks."""
    if kind == "login":
        return auth_tokens(request.getfixturevalue("hooks"))
    return {
        "refresh": C.RefreshToken("refresh-text"),
        "client": C.ClientCredentials("id", "secret"),
        "external": C.ExternallyManaged(lambda s: "token"),
    }[kind]


def test_payload_of_no_grant_class_lists_every_variant():
    with pytest.raises(TypeError) as info:
        C.OAuthSession("text", server())
    lines = str(info.value).split("\n")
    assert lines[0] == GRANT_ENUM
    assert lines[1:] == [
        f"- variant {variant} ({variant}): TypeError: failed to extract field "
        f"OAuthGrant::{variant}.0, caused by TypeError: 'str' object is not an instance of "
        f"'{cls}'"
        for variant, cls in [("RefreshToken", "RefreshToken"),
                             ("ClientCredentials", "ClientCredentials"),
                             ("ExternallyManaged", "ExternallyManaged"),
                             ("InteractiveLogin", "AuthTokens")]
    ]
    assert info.value.__notes__ == ["while processing 'payload'"]


def test_none_payload_names_none():
    with pytest.raises(TypeError) as info:
        C.OAuthSession(None, server())
    assert str(info.value).endswith("caused by TypeError: 'None' is not an instance of 'AuthTokens'")


@pytest.mark.parametrize("args, kwargs, exc, message, note", [
    ((C.RefreshToken("r"), "issuer"), {}, TypeError,
     "'str' object is not an instance of 'AuthServer'", "auth_server"),
    ((C.RefreshToken("r"), None), {}, TypeError, "'None' is not an instance of 'AuthServer'",
     "auth_server"),
    ((C.RefreshToken("r"), server(), 1), {}, ValueError, "expected str | SecretAccessToken",
     "access_token"),
    ((C.RefreshToken("r"), server()), {"access_token": C.SecretRefreshToken("x")}, ValueError,
     "expected str | SecretAccessToken", "access_token"),
    # The payload is converted first: its error wins over a bad access token.
    ((1, server(), 1), {}, TypeError, GRANT_ENUM, "payload"),
])
def test_constructor_argument_errors(args, kwargs, exc, message, note):
    with pytest.raises(exc) as info:
        C.OAuthSession(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value).split("\n")[0] == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("argument_count", [0, 1, 4])
def test_constructor_argument_count(argument_count):
    args = [C.RefreshToken("r"), server(), None, None][:argument_count]
    with pytest.raises(TypeError):
        C.OAuthSession(*args)


class Text(str):
    pass


@pytest.mark.parametrize("given, expected", [
    (None, None),
    ("plain", "plain"),
    (Text("subclass"), "subclass"),
    (C.SecretAccessToken("secret"), "secret"),
    ("", ""),
])
def test_access_token_rule(given, expected):
    session = C.OAuthSession(C.RefreshToken("r"), server(), access_token=given)
    token = session.access_token
    if expected is None:
        assert token is None
    else:
        assert token == C.SecretAccessToken(expected)
        assert token is not session.access_token


@pytest.mark.parametrize("kind", ["refresh", "client", "login"])
def test_payload_reads_new_equal_copies(request, kind):
    given = payload(request, kind)
    session = C.OAuthSession(given, server())
    first, second = session.payload, session.payload
    assert type(first) is type(given)
    assert first is not second and first is not given
    assert first == second == given


def test_session_keeps_copies_of_its_arguments():
    refresh = C.RefreshToken("old")
    auth = server()
    session = C.OAuthSession(refresh, auth)
    refresh.refresh_token = "new"
    auth.issuer = "https://elsewhere"
    auth.scopes = None
    assert session.payload == C.RefreshToken("old")
    assert session.auth_server == server()
    session.auth_server.client_id = "changed"
    assert session.auth_server.client_id == "client"


def test_externally_managed_payload_shares_the_callable():
    calls = []

    def refresh(auth):
        calls.append(auth.client_id)
        return f"token-{len(calls)}"

    session = C.OAuthSession(C.ExternallyManaged(refresh), server())
    payload = session.payload
    assert type(payload) is C.ExternallyManaged and payload is not session.payload
    again = C.OAuthSession(payload, server())
    assert again.request_access_token() == C.SecretAccessToken("token-1")
    assert session.request_access_token() == C.SecretAccessToken("token-2")
    assert calls == ["client", "client"]


@pytest.mark.parametrize("refresh", ["refresh", None])
def test_interactive_login_payload(hooks, refresh):
    session = C.OAuthSession(auth_tokens(hooks, refresh=refresh), server())
    payload = session.payload
    assert type(payload) is C.AuthTokens
    assert payload.access_token == C.SecretAccessToken("access")
    if refresh is None:
        assert payload.refresh_token is None
    else:
        assert type(payload.refresh_token) is C.RefreshToken
        assert payload.refresh_token == C.RefreshToken(refresh)
        assert payload.refresh_token is not payload.refresh_token


@pytest.mark.parametrize("left, right, equal", [
    (("a", "r"), ("a", "r"), True),
    (("a", None), ("a", None), True),
    (("a", "r"), ("a", None), False),
    (("a", "r"), ("a", "s"), False),
    (("a", "r"), ("b", "r"), False),
])
def test_auth_tokens_equality(hooks, left, right, equal):
    x, y = auth_tokens(hooks, *left), auth_tokens(hooks, *right)
    assert (x == y) is equal and (x != y) is not equal
    with pytest.raises(TypeError):
        x < y
    assert (x == "a") is False
    with pytest.raises(TypeError):
        hash(x)


def test_auth_tokens_repr_redacts(hooks):
    assert repr(auth_tokens(hooks, "access", "refresh")) == (
        "AuthTokens { access_token: SecretAccessToken(<REDACTED len: 6>), refresh_token: "
        "Some(RefreshToken { refresh_token: SecretRefreshToken(<REDACTED len: 7>) }) }")
    assert repr(auth_tokens(hooks, "a", None)) == (
        "AuthTokens { access_token: SecretAccessToken(<REDACTED len: 1>), refresh_token: None }")


def test_session_identity_equality_and_hash():
    a = C.OAuthSession(C.RefreshToken("r"), server())
    b = C.OAuthSession(C.RefreshToken("r"), server())
    assert a == a and a != b
    assert hash(a) != hash(b) and {a: 1}[a] == 1


def test_session_repr_shows_no_secret():
    session = C.OAuthSession(C.ClientCredentials("id", "top-secret"), server(), "access-secret")
    text = repr(session)
    # Only the grant's variant and whether a token is present.
    assert text == (
        'OAuthSession { payload: ClientCredentials, access_token: Some(()), auth_server: '
        'AuthServer { client_id: "client", issuer: "https://127.0.0.1:9/issuer", scopes: '
        'Some({"openid"}) } }')
    assert "None" in repr(C.OAuthSession(C.RefreshToken("r"), server()))


@pytest.mark.parametrize("token, outcome", [
    (None, "No access token has been requested."),
    (3600, "valid"),
    (-30, "valid"),
    (-120, "The access token is invalid: "),
    ("not-a-jwt", "The access token is invalid: "),
])
def test_validate(token, outcome):
    if isinstance(token, int):
        token = jwt(token)  # made now: the expiry is relative to the test's own time
    session = C.OAuthSession(C.RefreshToken("r"), server(), token)
    if outcome == "valid":
        result = session.validate()
        assert result == C.SecretAccessToken(token)
    else:
        with pytest.raises(C.TokenError) as info:
            session.validate()
        assert str(info.value).startswith(outcome)
        assert info.value.args == (str(info.value),)
    assert session.access_token == (token and C.SecretAccessToken(token))


@pytest.mark.parametrize("header, claims", [
    ('{"alg":"SeCrEt-alg"}', '{"exp":1}'),
    ('{"alg":"HS256"}', '{"SeCrEt":1,"SeCrEt":2}'),
    ('{"alg":"HS256"}', '{"exp":SeCrEt}'),
    ('{"alg":"HS256","kid":"SeCrEt', '{"exp":1}'),
])
def test_validate_never_quotes_the_token(header, claims):
    def part(text):
        return base64.urlsafe_b64encode(text.encode()).rstrip(b"=").decode()

    token = f"{part(header)}.{part(claims)}.c2ln"
    session = C.OAuthSession(C.RefreshToken("r"), server(), token)
    with pytest.raises(C.TokenError) as info:
        session.validate()
    assert str(info.value).startswith("The access token is invalid: JSON error: ")
    assert "SeCrEt" not in str(info.value)


def test_request_access_token_works_on_a_copy():
    calls = []

    def refresh(auth):
        calls.append(auth)
        return f"token-{len(calls)}"

    session = C.OAuthSession(C.ExternallyManaged(refresh), server())
    assert session.request_access_token() == C.SecretAccessToken("token-1")
    assert C.request_access_token(session) == C.SecretAccessToken("token-2")
    assert C.request_access_token(session=session) == C.SecretAccessToken("token-3")
    assert session.access_token is None
    assert [a == server() for a in calls] == [True] * 3


def test_request_access_token_failure_is_a_token_error():
    def refresh(auth):
        raise ValueError("no token today")

    session = C.OAuthSession(C.ExternallyManaged(refresh), server(), "old")
    for call in (session.request_access_token, lambda: C.request_access_token(session)):
        with pytest.raises(C.TokenError) as info:
            call()
        assert info.value.args == (
            "Failed to request an externally managed access token: ValueError: no token today",)
    assert session.access_token == C.SecretAccessToken("old")


@pytest.mark.parametrize("function", ["request_access_token", "request_access_token_async"])
@pytest.mark.parametrize("bad, message", [
    (None, "'None' is not an instance of 'OAuthSession'"),
    (C.RefreshToken("r"), "'RefreshToken' object is not an instance of 'OAuthSession'"),
])
def test_request_access_token_argument(function, bad, message):
    with pytest.raises(TypeError) as info:
        getattr(C, function)(bad)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'session'"]
    with pytest.raises(TypeError):
        getattr(C, function)()
    with pytest.raises(TypeError):
        getattr(C, function)(bad, bad)


def test_documentation():
    assert C.OAuthSession.__text_signature__ == "(payload, auth_server, access_token=None)"
    assert C.OAuthSession.__doc__.startswith(
        "Manages the `OAuth2` authorization process and token lifecycle for accessing the KIV "
        "API.")
    assert "# Fields" in C.OAuthSession.__doc__
    assert C.AuthTokens.__text_signature__ == "(auth_server)"
    assert C.AuthTokens.__doc__.startswith(
        "The access (Bearer) and refresh (if available) tokens issued by an auth server.")
    props = {
        C.OAuthSession.payload: "The grant type to use to request an access token.",
        C.OAuthSession.access_token:
            "The access token that is currently in use. None if no token has been requested yet.",
        C.OAuthSession.auth_server: "The [`AuthServer`] that issues the tokens.",
        C.AuthTokens.access_token: "The access token.",
        C.AuthTokens.refresh_token: "The refresh token, if available.",
    }
    for prop, doc in props.items():
        assert prop.__doc__ == doc
    for name in ("validate", "request_access_token", "request_access_token_async"):
        method = getattr(C.OAuthSession, name)
        assert method.__text_signature__ == "($self)"
        assert not method.__doc__
    doc = ("Request and return an updated access token using these credentials.\n\n# Errors\n\n"
           "Raises a `TokenError` if there's a problem providing the token.")
    for name in ("request_access_token", "request_access_token_async"):
        assert getattr(C, name).__text_signature__ == "(session)"
        assert getattr(C, name).__doc__ == doc


@pytest.mark.parametrize("name", ["payload", "access_token", "auth_server"])
def test_session_properties_are_read_only(name):
    session = C.OAuthSession(C.RefreshToken("r"), server())
    with pytest.raises(AttributeError):
        setattr(session, name, None)
