"""What the HTTP client refuses, as a user sees it: endpoints that are not https, answers that
are too large, against the loopback HTTPS authorization server."""

import pytest

from kiv_api_client_common._kiv_api_client_common import configuration as C

DISCOVERY = "Failed to fetch the OIDC discovery document: error fetching discovery document: "
FETCH = "Error fetching new token from the KIV API: "


def refresh(authz):
    session = C.OAuthSession(C.RefreshToken("stored"), C.AuthServer("the-client", authz.url))
    return session.request_access_token()


@pytest.mark.parametrize("field", ["token_endpoint", "authorization_endpoint",
                                   "device_authorization_endpoint", "jwks_uri"])
def test_an_endpoint_that_is_not_https_makes_the_document_unreadable(authz, capfd, field):
    authz.discovery = dict(authz.document(), **{field: "http://127.0.0.1:9/" + field})
    well_known = f"{authz.url}/.well-known/openid-configuration"
    with pytest.raises(C.TokenError) as refused:
        refresh(authz)
    assert refused.value.args == (
        f"{DISCOVERY}error decoding response body for url ({well_known})",)
    # A login is refused the same way, before anything is shown or opened.
    with pytest.raises(C.LoadError) as login:
        C.AuthTokens(auth_server=C.AuthServer("the-client", authz.url))
    assert login.value.args == (
        f"Failed to complete login: error fetching discovery document: error decoding response "
        f"body for url ({well_known})",)
    assert capfd.readouterr().out == ""
    assert "/token" not in authz.paths()


def test_an_answer_over_one_mebibyte_is_a_body_error(authz):
    authz.token = lambda form: (200, {"access_token": "a" * (1 << 20), "token_type": "Bearer"})
    with pytest.raises(C.TokenError) as failed:
        refresh(authz)
    assert failed.value.args == (
        f"{FETCH}request or response body error for url ({authz.url}/token)",)
    authz.token = lambda form: (200, {"access_token": "a" * 1000, "token_type": "Bearer"})
    assert refresh(authz) == C.SecretAccessToken("a" * 1000)


# Loopback hosts: a regression would send nothing beyond this machine.
@pytest.mark.parametrize("issuer, reason", [
    ("https://127.0.0.1:443x/realm", "invalid port number"),
    ("http://127.0.0.1:b/realm", "invalid port number"),
    ("https://127.0.0.1:b", "invalid port number"),
    ("https://127.0.0.1:=:99999/", "invalid port number"),
])
def test_an_issuer_with_a_broken_port_is_an_invalid_url(issuer, reason):
    session = C.OAuthSession(C.RefreshToken("stored"), C.AuthServer("the-client", issuer))
    with pytest.raises(C.TokenError) as refused:
        session.request_access_token()
    assert refused.value.args == (
        f"Failed to fetch the OIDC discovery document: invalid issuer URL: {reason}",)
