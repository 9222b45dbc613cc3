"""Logging in from Python against the provider, with the browser as the user."""
import hashlib
import json
import socket
import time
import tomllib
from pathlib import Path

import pytest

import peers
import port_lock

PROGRAM = str(Path(__file__).resolve().parent / "login_program.py")
DEVICE_PROMPT = "Login to KIV by going to "
PKCE_PROMPT = "Login to KIV by going to: "
FAILED = "Failed to complete login: "
DEVICE_CANCELLED = FAILED + "The device authorization login was cancelled"
PKCE_CANCELLED = FAILED + "The PKCE redirect listener was cancelled"
FALLBACK = "Device authorization login failed, falling back to a PKCE browser login: "


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def results(running):
    """The JSON lines of a finished login_program run, the port report last."""
    return [json.loads(line) for line in running.out.splitlines() if line.startswith("{")]


def login(files, *args, flow="auto", timeout=60, **env):
    """Runs login_program to its end; its results, the port report dropped after checking it."""
    running = files.start_program(PROGRAM, *args, KIV_LOGIN_FLOW=flow, **env)
    assert running.finish(timeout=timeout) == 0, running.err
    *calls, port = results(running)
    assert port["port_free"], port
    return calls, running


def stored_payload(files):
    return tomllib.loads(files.secrets.read_text())["credentials"]["user"]["token_payload"]


def opened(user):
    return [(entry["url"], entry["action"]) for entry in user.log()]


@pytest.fixture(autouse=True)
def redirect_port_free():
    """Port 8484 for the test, under the machine-wide lock that other suites take as well."""
    with port_lock.held(peers.REDIRECT_PORT):
        assert peers.wait_port_free(peers.REDIRECT_PORT), "port 8484 is taken by another process"
        yield


def test_device_login_writes_back_and_the_next_process_needs_no_request(files, provider, user):
    files.write()
    service_lines = files.secrets.read_text().splitlines()
    calls, running = login(files, "load", flow="device")
    [got] = calls
    assert got["grant"] == "AuthTokens" and got["sub"] == "alice" and got["refresh"], got
    prompt = [line for line in running.out.splitlines() if line.startswith(DEVICE_PROMPT)]
    assert len(prompt) == 1 and " and entering the code: " in prompt[0]
    [(url, action)] = opened(user)
    assert url.startswith(provider.issuer + "/device?user_code=") and action == "approve"
    assert user.log()[0]["final"]["title"] == "Sign-in Success"

    stored = stored_payload(files)
    assert digest(stored["access_token"]) == got["access"]
    assert digest(stored["refresh_token"]) == got["refresh"]
    assert files.secrets.read_text().splitlines()[:len(service_lines)] == service_lines
    assert files.stray_files() == []

    # The stored token is good: the next process gets it without any request or prompt.
    before, seen = files.secrets.read_bytes(), len(provider.requests())
    user.plan(default="ignore")
    calls, running = login(files, "load", flow="device")
    assert calls[0]["grant"] == "RefreshToken" and calls[0]["access"] == got["access"]
    assert provider.requests()[seen:] == [] and opened(user) == []
    assert DEVICE_PROMPT not in running.out
    assert files.secrets.read_bytes() == before


def test_stored_refresh_token_is_used_before_any_login(files, provider, user, refresh_token):
    first = refresh_token()
    files.write(payload=f'access_token = "stale"\nrefresh_token = "{first["refresh_token"]}"\n')
    user.plan(default="ignore")
    seen = len(provider.requests())
    calls, running = login(files, "load")
    assert calls[0]["grant"] == "RefreshToken" and calls[0]["sub"] == "alice"
    token_calls = [r["status"] for r in provider.requests()[seen:] if r["path"] == "/token"]
    assert token_calls == [200] and opened(user) == []
    assert DEVICE_PROMPT not in running.out
    stored = stored_payload(files)
    assert digest(stored["refresh_token"]) == calls[0]["refresh"]
    assert stored["refresh_token"] != first["refresh_token"]


def test_refused_refresh_token_leads_to_one_login(files, provider, user):
    files.write(payload='access_token = "stale"\nrefresh_token = "refused"\n')
    calls, _ = login(files, "load", flow="device")
    assert calls[0]["grant"] == "AuthTokens" and calls[0]["sub"] == "alice"
    assert len(opened(user)) == 1
    assert digest(stored_payload(files)["refresh_token"]) == calls[0]["refresh"]


def test_device_login_denied_ends_without_browser_login(files, user):
    files.write()
    user.plan("deny", default="ignore")
    calls, running = login(files, "load", flow="auto")
    assert calls[0]["load_error"].startswith(
        FAILED + "Failed to exchange the device code for an access token: "
        "Server returned error response: access_denied"), calls
    assert len(opened(user)) == 1 and FALLBACK not in running.err
    assert "user" not in tomllib.loads(files.secrets.read_text())["credentials"]


def test_expired_device_code_falls_back_to_browser_login(files, provider, user):
    files.write(client_id=peers.SHORT_DEVICE_CLIENT)
    user.plan("open", "approve")  # the user looks at the device page and does nothing
    calls, running = login(files, "load", flow="auto")
    assert calls[0]["grant"] == "AuthTokens" and calls[0]["sub"] == "alice", calls
    assert (FALLBACK + "Failed to exchange the device code for an access token: "
            "Server returned error response: expired_token") in running.err
    (device_url, _), (browser_url, _) = opened(user)
    assert device_url.startswith(provider.issuer + "/device")
    assert browser_url.startswith(provider.issuer + "/auth?")
    assert PKCE_PROMPT + browser_url in running.out


@pytest.mark.parametrize("scopes, requested, refresh", [
    (["email"], "email+openid", False),
    (None, "email+offline_access+openid+profile", True),
])
def test_browser_login_scopes(files, provider, user, scopes, requested, refresh):
    files.write(scopes=scopes)
    calls, running = login(files, "load", flow="pkce")
    assert calls[0]["grant"] == "AuthTokens" and calls[0]["sub"] == "alice", calls
    assert (calls[0]["refresh"] is not None) == refresh
    [(url, _)] = opened(user)
    assert url.startswith(provider.issuer + "/auth?response_type=code&client_id=kiv-cli&state=")
    assert url.endswith("&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A8484"
                        f"%2F&scope={requested}")
    assert user.log()[0]["final"]["text"] == (
        "OK\n\nAuthorization complete. You may close this window.")
    assert running.err == ""


def test_browser_login_denied_waits_until_ctrl_c(files, user):
    files.write()
    user.plan("deny")
    running = files.start_program(PROGRAM, "load", KIV_LOGIN_FLOW="pkce")
    running.wait_for(PKCE_PROMPT)
    [entry] = user.log(count=1)
    assert entry["final"]["url"].startswith("http://127.0.0.1:8484/?error=access_denied")
    assert entry["final"]["text"].startswith(
        "Bad Request\n\nExpected 'code' and 'state' query string parameters, but got: "
        'Some("error=access_denied&')
    time.sleep(0.5)
    assert running.proc.poll() is None  # still waiting for a redirect with a code
    running.interrupt()
    assert running.finish(timeout=10) == 0
    *calls, port = results(running)
    assert calls[0] in ({"load_error": PKCE_CANCELLED, "returned_at": calls[0]["returned_at"]},
                        {"keyboard_interrupt": True, "returned_at": calls[0]["returned_at"]})
    assert port["port_free"]


def test_redirect_port_taken(files, provider, user):
    files.write()
    with socket.socket() as taken:
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", peers.REDIRECT_PORT))
        taken.listen()
        seen = len(provider.requests())
        running = files.start_program(PROGRAM, "load", KIV_LOGIN_FLOW="pkce")
        assert running.finish(timeout=30) == 0, running.err
    got = results(running)[0]
    assert got["load_error"].startswith(FAILED + "Failed to spawn redirect listener: "), got
    assert "Address already in use" in got["load_error"]
    assert PKCE_PROMPT not in running.out and opened(user) == []
    assert [r["path"] for r in provider.requests()[seen:]] == ["/.well-known/openid-configuration"]


def test_missing_profile_starts_nothing(files, provider, user):
    files.write()
    seen = len(provider.requests())
    calls, running = login(files, "load", "nope")
    assert calls[0]["load_error"] == (
        "Expected profile nope in settings.profiles but it does not exist")
    assert provider.requests()[seen:] == [] and opened(user) == [] and running.err == ""


def test_discovery_failure_is_reported_unchanged_before_any_prompt(files, provider, user):
    files.write()
    files.settings.write_text(files.settings.read_text().replace(
        f'issuer = "{provider.issuer}"\n\n[auth_servers.service]',
        f'issuer = "{provider.issuer}/elsewhere"\n\n[auth_servers.service]'))
    calls, running = login(files, "load")
    assert calls[0]["load_error"] == (
        f"{FAILED}error fetching discovery document: HTTP status client error (404 Not Found) "
        f"for url ({provider.issuer}/elsewhere/.well-known/openid-configuration)")
    assert opened(user) == [] and DEVICE_PROMPT not in running.out and running.err == ""


@pytest.mark.parametrize("flow, entry, prompt, cancelled", [
    ("device", "load", DEVICE_PROMPT, DEVICE_CANCELLED),
    ("pkce", "load", PKCE_PROMPT, PKCE_CANCELLED),
    ("auto", "tokens", DEVICE_PROMPT, DEVICE_CANCELLED),
    ("pkce", "tokens", PKCE_PROMPT, PKCE_CANCELLED),
])
@pytest.mark.parametrize("python_handler", ["default", "handled"])
def test_ctrl_c_ends_the_login_within_a_second(files, provider, user, flow, entry, prompt,
                                               cancelled, python_handler):
    """With the interpreter's own handler the call ends with KeyboardInterrupt or the login's
    cancelled error; with a handler of the program's own that does not raise, the login's
    cancellation is what ends it."""
    files.write()
    user.plan(default="open")  # the user looks at the page and does nothing
    args = ["load"] if entry == "load" else ["tokens", peers.CLI_CLIENT]
    running = files.start_program(PROGRAM, *args, KIV_LOGIN_FLOW=flow,
                                  KIV_E2E_ISSUER=provider.issuer, KIV_E2E_SIGINT=python_handler)
    running.wait_for(prompt)
    user.log(count=1)  # the page is open: the device login is polling, the listener waiting
    time.sleep(0.3)
    sent = time.monotonic()
    running.interrupt()
    assert running.finish(timeout=10) == 0, running.err
    *calls, port = results(running)
    got = calls[0]
    if python_handler == "handled":
        assert got["load_error"] == cancelled and "SIGINT handled" in running.out, got
    else:
        assert got.get("load_error", cancelled) == cancelled and len(got) == 2, got
    assert got["returned_at"] - sent < 1.0, got
    assert port["port_free"], port
    assert FALLBACK not in running.err and len(opened(user)) == 1


def test_twenty_browser_logins_in_one_process(files, provider, user):
    files.write()
    started = time.monotonic()
    calls, running = login(files, "tokens", peers.CLI_CLIENT, "20", flow="pkce",
                           timeout=120, KIV_E2E_ISSUER=provider.issuer)
    elapsed = time.monotonic() - started
    assert len(calls) == 20 and all(c["sub"] == "alice" for c in calls), calls
    assert len({c["access"] for c in calls}) == 20 and all(c["refresh"] for c in calls)
    assert [action for _, action in opened(user)] == ["approve"] * 20
    assert running.out.count(PKCE_PROMPT) == 20 and running.err == ""
    print(f"\n20 browser logins in {elapsed:.1f} s")


def test_client_credentials_profile_loads_without_request(files, provider, user):
    files.write()
    seen = len(provider.requests())
    calls, _ = login(files, "load", "service")
    assert calls[0]["grant"] == "ClientCredentials"
    assert provider.requests()[seen:] == [] and opened(user) == []
