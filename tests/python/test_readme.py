"""README.md is a reference that users copy from: its two example files are loaded, its Python
examples run (each in a process of its own, as a user runs them) and type-checked, and its table
of environment variables is compared with the names the library reads, so that the README
cannot drift from the library."""

import base64
import json
import os
import re
import subprocess
import sys
import time
import tomllib
from pathlib import Path

import pytest

from kiv_api_client_common import configuration as C

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()

# Every key each record of the two files accepts; the examples must show them all.
SETTINGS_KEYS = {"default_profile_name", "profiles", "auth_servers"}
PROFILE_KEYS = {"api_url", "grpc_api_url", "auth_server_name", "credentials_name", "applications"}
PYTARSK_KEYS = {"tarskc_url", "jyx_url"}
AUTH_SERVER_KEYS = {"client_id", "issuer", "scopes"}
CREDENTIAL_KINDS = {
    "token_payload": {"refresh_token", "access_token", "updated_at"},
    "client_credentials": {"client_id", "client_secret"},
    "externally_managed": {"command", "args", "timeout_seconds"},
}


def code_blocks(language):
    return re.findall(rf"^```{language}\n(.*?)^```\n", README, re.S | re.M)


def example_file(name):
    """The TOML block whose first line names the file."""
    found = [b for b in code_blocks("toml") if b.startswith(f"# ~/.kiv/{name}")]
    assert len(found) == 1, f"one example of {name} in README.md"
    return found[0]


SETTINGS = example_file("settings.toml")
SECRETS = example_file("secrets.toml")


@pytest.fixture
def no_kiv_environment(monkeypatch):
    for name in list(os.environ):
        if name.startswith("KIV_"):
            monkeypatch.delenv(name)


def write_files(directory, settings=SETTINGS, secrets=SECRETS):
    settings_path, secrets_path = directory / "settings.toml", directory / "secrets.toml"
    settings_path.write_text(settings)
    secrets_path.write_text(secrets)
    secrets_path.chmod(0o600)
    return settings_path, secrets_path


def test_example_files_show_every_key():
    settings, secrets = tomllib.loads(SETTINGS), tomllib.loads(SECRETS)
    assert set(settings) == SETTINGS_KEYS
    assert set().union(*map(set, settings["profiles"].values())) == PROFILE_KEYS
    pytarsk = [p["applications"]["pytarsk"] for p in settings["profiles"].values()
               if "applications" in p]
    assert set().union(*map(set, pytarsk)) == PYTARSK_KEYS
    assert set().union(*map(set, settings["auth_servers"].values())) == AUTH_SERVER_KEYS
    kinds = {}
    for credential in secrets["credentials"].values():
        (kind, record), = credential.items()
        kinds.setdefault(kind, set()).update(record)
    assert kinds == CREDENTIAL_KINDS


def test_example_files_load_as_written(tmp_path, monkeypatch, no_kiv_environment):
    settings_path, secrets_path = write_files(tmp_path)
    monkeypatch.setenv("KIV_SETTINGS_FILE_PATH", str(settings_path))
    monkeypatch.setenv("KIV_SECRETS_FILE_PATH", str(secrets_path))
    settings, secrets = tomllib.loads(SETTINGS), tomllib.loads(SECRETS)

    for name, profile in settings["profiles"].items():
        config = C.ClientConfiguration.load_profile(name)
        pytarsk = profile.get("applications", {}).get("pytarsk", {})
        assert (config.api_url, config.grpc_api_url, config.tarskc_url, config.jyx_url) == (
            profile.get("api_url", C.DEFAULT_API_URL).rstrip("/"),
            profile.get("grpc_api_url", C.DEFAULT_GRPC_API_URL).rstrip("/"),
            pytarsk.get("tarskc_url", C.DEFAULT_TARSKC_URL),
            pytarsk.get("jyx_url", C.DEFAULT_JYX_URL)), name

        session = config.get_oauth_session()  # no request: the session as loaded
        server = settings["auth_servers"][profile.get("auth_server_name", "default")]
        scopes = set(server["scopes"]) if "scopes" in server else None
        assert session.auth_server == C.AuthServer(server["client_id"], server["issuer"], scopes)

        (kind, record), = secrets["credentials"][profile.get("credentials_name", "default")].items()
        if kind == "token_payload":
            assert session.payload == C.RefreshToken(record["refresh_token"])
            assert session.access_token == C.SecretAccessToken(record["access_token"])
        elif kind == "client_credentials":
            assert session.payload == C.ClientCredentials(record["client_id"],
                                                          record["client_secret"])
            assert session.access_token is None
        else:
            assert kind == "externally_managed"
            assert isinstance(session.payload, C.ExternallyManaged)

    # load_default takes the file's default profile.
    default = settings["default_profile_name"]
    assert C.ClientConfiguration.load_default().api_url == \
        C.ClientConfiguration.load_profile(default).api_url != C.DEFAULT_API_URL


def test_environment_table_lists_every_variable_the_library_reads():
    documented = set(re.findall(r"^\| `(KIV_[A-Z_]+)` \|", README, re.M))
    read = set()
    for source in (ROOT / "src").rglob("*.[ch]pp"):
        read.update(re.findall(r'"(KIV_[A-Z0-9_]+)"', source.read_text()))
    assert read and documented == read
    constants = {getattr(C, n) for n in dir(C) if n.endswith("_VAR")}
    assert constants <= documented


def jwt(expires_at):
    part = lambda o: base64.urlsafe_b64encode(json.dumps(o).encode()).rstrip(b"=").decode()
    return f"{part({'alg': 'RS256', 'typ': 'JWT'})}.{part({'sub': 'u', 'exp': expires_at})}.c2ln"


@pytest.mark.parametrize("index", range(len(code_blocks("python"))))
def test_python_examples_run(index, tmp_path, authz):
    """Each example runs against the example files, whose authorization server is replaced by
    a loopback one: the expired stored token is refreshed once and written back."""
    example = code_blocks("python")[index]
    issuer = tomllib.loads(SETTINGS)["auth_servers"]["corporate"]["issuer"]
    settings_path, secrets_path = write_files(
        tmp_path, settings=SETTINGS.replace(f'"{issuer}"', f'"{authz.url}"'))
    issued = jwt(int(time.time()) + 3600)
    authz.token = lambda form: (200, {"access_token": issued, "token_type": "Bearer",
                                      "refresh_token": "rotated"})
    env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_")}
    env.update(KIV_SETTINGS_FILE_PATH=str(settings_path), KIV_SECRETS_FILE_PATH=str(secrets_path))
    out = subprocess.run([sys.executable, "-c", example], env=env, capture_output=True,
                         text=True, timeout=60, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    # No login: nothing printed, nothing opened.
    assert out.stdout == ""

    refresh = tomllib.loads(SECRETS)["credentials"]["work"]["token_payload"]["refresh_token"]
    token_requests = [form for _, path, form in authz.requests if path == "/token"]
    if "_with_login" not in example:  # built in code: no request, no file written
        assert token_requests == []
        assert secrets_path.read_text() == SECRETS
        return
    assert token_requests == [
        {"grant_type": "refresh_token", "client_id": "0oa1kivexampleclient",
         "refresh_token": refresh}]
    stored = tomllib.loads(secrets_path.read_text())["credentials"]
    assert stored["work"]["token_payload"]["access_token"] == issued
    assert stored["work"]["token_payload"]["refresh_token"] == "rotated"
    # Edited in place: the comments and the other credentials are as they were.
    assert {k: v for k, v in stored.items() if k != "work"} == \
        {k: v for k, v in tomllib.loads(SECRETS)["credentials"].items() if k != "work"}
    kept = [line for line in SECRETS.splitlines() if line.startswith("#")]
    assert [line for line in secrets_path.read_text().splitlines() if line.startswith("#")] == kept


def test_python_examples_type_check(tmp_path):
    paths = []
    for i, example in enumerate(code_blocks("python")):
        paths.append(tmp_path / f"example_{i}.py")
        paths[-1].write_text(example)
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", *map(str, paths)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
