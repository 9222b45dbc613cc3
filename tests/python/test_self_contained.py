"""The extension as installed: it exports its init function alone, and a wheel built by `make wheel`
carries every library it loads, so that it imports and makes its calls with the system's libcurl,
toml++ and OpenSSL out of sight."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import kiv_api_client_common._kiv_api_client_common as ext

EXTENSION = pathlib.Path(ext.__file__)
INIT = "PyInit__kiv_api_client_common"
# A wheel's extension loads libcurl through this module beside it (CMakeLists.txt, KIV_WHEEL).
SELF_CONTAINED = (EXTENSION.parent / "_kiv_curl.so").exists()
# The wheel run of the Makefile (test-wheel) sets this: there, a skip would hide a broken wheel.
EXPECT_WHEEL = os.environ.get("KIV_EXPECT_WHEEL", "") not in ("", "0")


def require_wheel():
    if not SELF_CONTAINED:
        reason = ("the extension was built to load the system's libraries; "
                  "only a wheel from `make wheel` carries its own")
        if EXPECT_WHEEL:
            pytest.fail(f"KIV_EXPECT_WHEEL is set but {reason}: {EXTENSION}", pytrace=False)
        pytest.skip(reason)


def exported(path):
    """{name: nm type letter} of the symbols that the shared object defines for others."""
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True,
                         text=True, check=True).stdout
    return {fields[-1]: fields[-2] for fields in map(str.split, out.splitlines()) if fields}


def test_only_the_init_function_is_exported():
    symbols = exported(EXTENSION)
    hooks = {name for name in symbols if name.startswith("kiv_testing_")}
    assert set(symbols) - hooks == {INIT}
    # Text symbols only: no weak (W, V) or unique (u) C++ runtime instances binding process-wide.
    assert set(symbols.values()) == {"T"}, symbols
    if SELF_CONTAINED:
        assert not hooks, "a wheel carries no test hooks"


def test_the_wheel_is_the_installed_one():
    require_wheel()
    site = pathlib.Path(sys.prefix).resolve()
    assert site in EXTENSION.resolve().parents, f"{EXTENSION} is not installed in {sys.prefix}"
    # What `auditwheel repair` copied in, beside the package.
    libs = {p.name.split("-")[0] for p in (EXTENSION.parents[1] / "kiv_api_client_common.libs")
            .iterdir()}
    assert {"libcurl", "libcrypto", "libssl"} <= libs, libs
    assert not any(name.startswith("libtomlplusplus") for name in libs), "toml++ is compiled in"


# The system's copies of what the wheel carries (the real files, once each).
HIDDEN = ("libcurl.so*", "libcurl-*.so*", "libtomlplusplus.so*", "libcrypto.so*", "libssl.so*")
LIBRARY_DIRS = ("/lib", "/lib64", "/usr/lib", "/usr/lib64", "/usr/local/lib",
                "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu")


def system_copies():
    found = set()
    for directory in LIBRARY_DIRS:
        for pattern in HIDDEN:
            found.update(os.path.realpath(p) for p in pathlib.Path(directory).glob(pattern)
                         if p.is_file())
    return sorted(found)


# Runs in a mount namespace of its own where each system copy reads as an empty file.
CHILD = r"""
import ctypes, json, os, sys
hidden = {}
for name in ("libcurl.so.4", "libtomlplusplus.so.3", "libcrypto.so.3", "libssl.so.3"):
    try:
        ctypes.CDLL(name)
        hidden[name] = None
    except OSError as e:
        hidden[name] = str(e)
from kiv_api_client_common import configuration as C
config = C.ClientConfiguration.load_default()
token = config.get_bearer_access_token().secret
with open("/proc/self/maps") as f:
    mapped = sorted({line.split()[-1] for line in f if ".so" in line})
print(json.dumps({"hidden": hidden, "token": token, "mapped": mapped}))
"""

MOUNT = 'empty=$1; shift; for f in "$@"; do mount --bind "$empty" "$f"; done; exec "$PYTHON" -c "$CHILD"'


def namespaces_available():
    unshare = shutil.which("unshare")
    if unshare is None:
        return "no unshare(1) on this machine"
    probe = subprocess.run([unshare, "--user", "--map-root-user", "--mount", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return f"no private mount namespace for this user: {probe.stderr.strip()}"
    return None


def test_runs_with_the_system_libraries_hidden(authz, tmp_path, monkeypatch):
    require_wheel()
    unavailable = namespaces_available()
    if unavailable:
        pytest.skip(unavailable)
    import authz_server

    settings, secrets = authz_server.write_config(
        tmp_path, authz.url,
        '[credentials.default.client_credentials]\nclient_id = "robot"\nclient_secret = "s"\n')
    for name in ("KIV_PROFILE_NAME", "KIV_SECRETS_READ_ONLY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("KIV_SETTINGS_FILE_PATH", settings)
    monkeypatch.setenv("KIV_SECRETS_FILE_PATH", secrets)
    authz.token = lambda form: (200, {"access_token": "from-the-wheel", "token_type": "Bearer"})
    empty = tmp_path / "empty"
    empty.touch()
    copies = system_copies()
    assert any("libcurl.so" in c for c in copies), "no system libcurl to hide: nothing is proven"
    out = subprocess.run(
        ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", MOUNT, "mount",
         str(empty), *copies],
        capture_output=True, text=True, timeout=60,
        env=dict(os.environ, PYTHON=sys.executable, CHILD=CHILD, PYTHONDONTWRITEBYTECODE="1"))
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    # The hiding works: none of the system's copies loads in the child.
    assert all(seen["hidden"].values()), seen["hidden"]
    assert seen["token"] == "from-the-wheel"
    assert authz.paths() == ["/.well-known/openid-configuration", "/token"]
    libs = (EXTENSION.parents[1] / "kiv_api_client_common.libs").resolve()
    loaded = [p for p in seen["mapped"]
              if any(n in os.path.basename(p) for n in ("libcurl", "libcrypto", "libssl", "toml"))]
    assert loaded and all(pathlib.Path(p).parent == libs for p in loaded), loaded
