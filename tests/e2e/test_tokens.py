"""Tokens without a login: client credentials, and refresh with write-back, against the provider."""
import hashlib
import re
import tomllib

from harness import PAYLOAD, result_line, unchanged_lines
from plain_client import jwt_claims

# Prints what a test needs to know about the token it got, and the provider's answer to a
# token request, on one JSON line.
GET_TOKEN = """
    import hashlib, json
    from kiv_api_client_common._kiv_api_client_common import configuration as kiv
    config = kiv.ClientConfiguration.load_profile("{profile}")
    token = config.get_bearer_access_token()
    again = config.get_bearer_access_token()
    print(json.dumps({{"sha": hashlib.sha256(token.secret.encode()).hexdigest(),
                       "same": again.secret == token.secret, "token": token.secret}}))
"""


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def token_requests(provider, since):
    return [r for r in provider.requests()[since:] if r["path"] == "/token"]


def test_client_credentials(files, provider):
    files.write()
    before = files.secrets.read_bytes()
    seen = len(provider.requests())
    out = files.run(GET_TOKEN.format(profile="service"))
    assert out.returncode == 0, out.stderr
    got = result_line(out.stdout)
    claims = jwt_claims(got["token"])
    assert claims["sub"] == "kiv-service" and claims["client_id"] == "kiv-service"
    assert claims["iss"] == provider.issuer
    # One token request for both calls; the secrets file is not the place of these tokens.
    assert got["same"]
    assert [r["status"] for r in token_requests(provider, seen)] == [200]
    assert files.secrets.read_bytes() == before


def refused(provider, status):
    """The last line of the traceback of a token request that the provider refused."""
    return (f"kiv_api_client_common._kiv_api_client_common.configuration.TokenError: Error "
            f"fetching new token from the KIV API: HTTP status client error ({status}) for url "
            f"({provider.issuer}/token)")


def test_client_credentials_wrong_secret(files, provider):
    files.write()
    files.secrets.write_text(files.secrets.read_text().replace("kiv-service-secret", "wrong"))
    out = files.run(GET_TOKEN.format(profile="service"))
    assert out.returncode == 1
    assert out.stderr.splitlines()[-1] == refused(provider, "401 Unauthorized")


def test_refresh_writes_back_and_the_rotated_token_serves_the_next_process(
        files, provider, refresh_token):
    first = refresh_token()
    files.write(payload=PAYLOAD.format(refresh=first["refresh_token"]))
    original = files.secrets.read_text()

    seen = len(provider.requests())
    out = files.run(GET_TOKEN.format(profile="user"))
    assert out.returncode == 0, out.stderr
    got = result_line(out.stdout)
    assert got["same"]
    assert [r["status"] for r in token_requests(provider, seen)] == [200]

    written = files.secrets.read_text()
    user = tomllib.loads(written)["credentials"]["user"]["token_payload"]
    # The new access token and the rotated refresh token are stored; nothing else changed.
    assert sha(user["access_token"]) == got["sha"]
    assert jwt_claims(user["access_token"])["sub"] == "alice"
    assert user["refresh_token"] not in ("", first["refresh_token"])
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", user["updated_at"])
    assert user["updated_at"] > "2020"
    assert unchanged_lines(written) == unchanged_lines(original)
    assert files.stray_files() == []

    # A second process starts from the stored tokens: with a stale access token it refreshes
    # with the rotated refresh token, and stores the next one.
    files.secrets.write_text(written.replace(user["access_token"], "stale"))
    out = files.run(GET_TOKEN.format(profile="user"))
    assert out.returncode == 0, out.stderr
    again = tomllib.loads(files.secrets.read_text())["credentials"]["user"]["token_payload"]
    assert again["refresh_token"] not in (user["refresh_token"], first["refresh_token"])
    assert sha(again["access_token"]) == result_line(out.stdout)["sha"]


def test_refresh_with_a_revoked_grant_is_a_token_error(files, provider, refresh_token):
    first = refresh_token()
    files.write(payload=PAYLOAD.format(refresh=first["refresh_token"]))
    assert files.run(GET_TOKEN.format(profile="user")).returncode == 0
    # The used refresh token comes back: the provider revokes the whole grant, so the stored,
    # rotated one is refused as well.
    written = files.secrets.read_text()
    stored = tomllib.loads(written)["credentials"]["user"]["token_payload"]
    stale = written.replace(stored["access_token"], "stale")
    files.secrets.write_text(stale.replace(stored["refresh_token"], first["refresh_token"]))
    reused = files.run(GET_TOKEN.format(profile="user"))
    assert reused.returncode == 1
    assert reused.stderr.splitlines()[-1] == refused(provider, "400 Bad Request")
    files.secrets.write_text(stale)
    rotated = files.run(GET_TOKEN.format(profile="user"))
    assert rotated.returncode == 1
    assert rotated.stderr.splitlines()[-1] == refused(provider, "400 Bad Request")
    assert files.secrets.read_text() == stale
