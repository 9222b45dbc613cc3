"""A small OAuth client in plain Python: the device and the PKCE browser logins.

The yardstick for the library's logins (the same provider, browser and steps, with nothing but
the standard library), and the way the tests obtain real refresh tokens without the library.
The browser is opened as the library opens it: the `BROWSER` command with the URL.
"""
from __future__ import annotations

import base64
import hashlib
import http.server
import json
import os
import secrets
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request


def _post(url: str, form: dict[str, str]) -> tuple[int, dict]:
    body = urllib.parse.urlencode(form).encode()
    request = urllib.request.Request(url, data=body, method="POST", headers={
        "Accept": "application/json", "Content-Type": "application/x-www-form-urlencoded"})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, json.loads(response.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"{}")


def discover(issuer: str) -> dict:
    url = issuer.rstrip("/") + "/.well-known/openid-configuration"
    with urllib.request.urlopen(url, timeout=10) as response:
        return json.loads(response.read())


def _open_browser(url: str) -> subprocess.Popen:
    return subprocess.Popen([os.environ["BROWSER"], url], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def device_login(issuer: str, client_id: str, scope: str) -> dict:
    """The device authorization grant; the token response."""
    document = discover(issuer)
    status, device = _post(document["device_authorization_endpoint"],
                           {"scope": scope, "client_id": client_id})
    if status != 200:
        raise RuntimeError(f"device authorization refused: {device}")
    print(f"Go to {device['verification_uri']} and enter {device['user_code']}", flush=True)
    opener = _open_browser(device.get("verification_uri_complete") or device["verification_uri"])
    interval = device.get("interval", 5)
    deadline = time.time() + device["expires_in"]
    try:
        while time.time() < deadline:
            status, tokens = _post(document["token_endpoint"], {
                "grant_type": "urn:ietf:params:oauth:grant-type:device_code",
                "device_code": device["device_code"], "client_id": client_id})
            if status == 200:
                return tokens
            if tokens.get("error") == "slow_down":
                interval += 5
            elif tokens.get("error") != "authorization_pending":
                raise RuntimeError(f"device login failed: {tokens}")
            time.sleep(interval)
        raise RuntimeError("device code expired")
    finally:
        opener.wait()


class _Redirect(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the standard library's name)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if "code" in query and "state" in query:
            self.server.result = (query["code"][0], query["state"][0])
            status, text = 200, "Authorization complete. You may close this window."
        else:
            status, text = 400, "Expected code and state."
        page = f"<html><body><p>{text}</p></body></html>".encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    def log_message(self, *args):
        pass


def pkce_login(issuer: str, client_id: str, scope: str, port: int = 8484) -> dict:
    """The authorization-code grant with PKCE and a loopback redirect; the token response."""
    document = discover(issuer)
    server = http.server.HTTPServer(("127.0.0.1", port), _Redirect)
    server.result = None
    try:
        redirect_uri = f"http://127.0.0.1:{server.server_address[1]}/"
        verifier = base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode()
        challenge = base64.urlsafe_b64encode(
            hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
        state = base64.urlsafe_b64encode(secrets.token_bytes(16)).rstrip(b"=").decode()
        url = document["authorization_endpoint"] + "?" + urllib.parse.urlencode({
            "response_type": "code", "client_id": client_id, "state": state,
            "code_challenge": challenge, "code_challenge_method": "S256",
            "redirect_uri": redirect_uri, "scope": scope})
        print(f"Log in at: {url}", flush=True)
        opener = _open_browser(url)
        while server.result is None:
            server.handle_request()
        opener.wait()
    finally:
        server.server_close()
    code, returned_state = server.result
    if not secrets.compare_digest(returned_state, state):
        raise RuntimeError("state mismatch")
    status, tokens = _post(document["token_endpoint"], {
        "grant_type": "authorization_code", "code": code, "code_verifier": verifier,
        "client_id": client_id, "redirect_uri": redirect_uri})
    if status != 200:
        raise RuntimeError(f"code exchange failed: {tokens}")
    return tokens


def jwt_claims(token: str) -> dict:
    """The claims of a JWT, unverified."""
    claims = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(claims + "=" * (-len(claims) % 4)))
