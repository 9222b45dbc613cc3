"""The library's main job: log in when needed, then hand out a bearer token.

Reads the usual settings and secrets files (or those named by KIV_SETTINGS_FILE_PATH and
KIV_SECRETS_FILE_PATH). Prints who is logged in and when the token expires, never the token.
"""
import base64
import json
import os
import tomllib
from datetime import datetime, timezone
from pathlib import Path

from kiv_api_client_common import configuration as kiv


def claims(token: str) -> dict:
    """The claims of a JWT access token, read without checking its signature."""
    part = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


def when(seconds: int) -> str:
    return datetime.fromtimestamp(seconds, timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


# Keeps a stored token, refreshes it, or logs the user in (Ctrl-C cancels the login).
config = kiv.ClientConfiguration.load_default_with_login()

token = config.get_bearer_access_token()
about = claims(token.secret)
print(f"Logged in as {about['sub']}; the access token expires at {when(about['exp'])}.")
headers = {"Authorization": f"Bearer {token.secret}"}  # what an API request would carry

again = config.get_bearer_access_token()
print("Asked for a token again:",
      "the same one, without a request." if again == token else "a new one.")

secrets_path = Path(os.environ.get("KIV_SECRETS_FILE_PATH", "~/.kiv/secrets.toml")).expanduser()
credentials = tomllib.loads(secrets_path.read_text()).get("credentials", {})
for name, credential in credentials.items():
    payload = credential.get("token_payload", {})
    if payload.get("access_token") == token.secret:
        print(f"Written back to {secrets_path}: credential {name!r} holds "
              f"{', '.join(sorted(payload))} (updated_at {payload.get('updated_at')}).")
        break
else:
    print(f"The token is not in {secrets_path} (read-only, or no credentials table).")
