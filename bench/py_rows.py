"""Rows of `make bench` measured from Python, each next to its peer in one interleaved run:

- ClientConfiguration.load_profile with 10 profiles vs tomllib.loads of the same two files, and
  vs botocore reading equivalent INI files (a config file with 10 profiles and a credentials
  file with 10 entries);
- an external-command token (the command runs for every request) vs subprocess.run of the
  same command plus one bare crossing into the extension (a valid-token call).

    .venv/bin/python bench/py_rows.py [--json] [rounds]

Prints JSON lines {"name", "ratio_median", "ratio_min", "ratio_max"} with --json, else a text
summary. botocore comes from bench/requirements.txt.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import tomllib

from kiv_api_client_common import configuration


def settings_and_secrets(token_len=900):
    settings = ['default_profile_name = "p3"\n']
    secrets = []
    for i in range(10):
        settings.append(
            f"# profile {i}\n[profiles.p{i}]\napi_url = \"https://api{i}.example.com/\"\n"
            f"auth_server_name = \"s{i}\"\ncredentials_name = \"c{i}\"\n"
            f"[profiles.p{i}.applications.pytarsk]\njyx_url = \"http://127.0.0.1:5000\"\n"
            f"[auth_servers.s{i}]\nclient_id = \"client{i}\"\n"
            f"issuer = \"https://issuer{i}.example.com/oauth2/x\"\n"
            f"scopes = [\"openid\", \"email\", \"offline_access\"]\n")
        secrets.append(
            f"[credentials.c{i}.token_payload]\naccess_token = \"{'a' * token_len}\"\n"
            f"refresh_token = \"{'r' * 60}\"\nupdated_at = \"2026-01-01T00:00:00.123Z\"\n")
    return "".join(settings), "".join(secrets)


def ini_files(token_len=900):
    config = []
    credentials = []
    for i in range(10):
        config.append(
            f"# profile {i}\n[profile p{i}]\nregion = eu-west-{i}\n"
            f"endpoint_url = https://api{i}.example.com/\nsso_session = s{i}\n"
            f"jyx_url = http://127.0.0.1:5000\n[sso-session s{i}]\n"
            f"sso_start_url = https://issuer{i}.example.com/oauth2/x\n"
            f"sso_region = eu-west-1\nsso_registration_scopes = openid,email,offline_access\n")
        credentials.append(
            f"[p{i}]\naws_access_key_id = {'a' * 20}\n"
            f"aws_secret_access_key = {'r' * 60}\naws_session_token = {'a' * token_len}\n")
    return "".join(config), "".join(credentials)


def timed(f, n):
    start = time.perf_counter()
    for _ in range(n):
        f()
    return (time.perf_counter() - start) / n


def row(name, ratios):
    return {"name": name, "ratio_median": statistics.median(ratios),
            "ratio_min": min(ratios), "ratio_max": max(ratios)}


def make_jwt(offset):
    import base64
    enc = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    exp = int(time.time()) + offset
    return (enc(b'{"alg":"RS256","typ":"JWT"}') + "." +
            enc(f'{{"sub":"bench","aud":"api","exp":{exp}}}'.encode()) + "." + "s" * 342)


def main():
    args = [a for a in sys.argv[1:] if a != "--json"]
    as_json = len(args) < len(sys.argv) - 1
    rounds = int(args[0]) if args else 15
    from botocore import configloader

    rows = []
    with tempfile.TemporaryDirectory() as d:
        settings, secrets = settings_and_secrets()
        settings_path = os.path.join(d, "settings.toml")
        secrets_path = os.path.join(d, "secrets.toml")
        with open(settings_path, "w") as f:
            f.write(settings)
        with open(secrets_path, "w") as f:
            f.write(secrets)
        config, credentials = ini_files()
        config_path = os.path.join(d, "config")
        credentials_path = os.path.join(d, "credentials")
        with open(config_path, "w") as f:
            f.write(config)
        with open(credentials_path, "w") as f:
            f.write(credentials)
        os.environ["KIV_SETTINGS_FILE_PATH"] = settings_path
        os.environ["KIV_SECRETS_FILE_PATH"] = secrets_path

        def load():
            configuration.ClientConfiguration.load_profile("p3")

        def toml_loads():
            with open(settings_path, "rb") as f:
                tomllib.loads(f.read().decode())
            with open(secrets_path, "rb") as f:
                tomllib.loads(f.read().decode())

        def boto_load():
            configloader.load_config(config_path)
            configloader.raw_config_parse(credentials_path)

        load(), toml_loads(), boto_load()
        vs_toml, vs_boto, load_us = [], [], []
        for _ in range(rounds):
            a = timed(load, 200)
            b = timed(toml_loads, 200)
            c = timed(boto_load, 200)
            load_us.append(a * 1e6)
            vs_toml.append(a / b)
            vs_boto.append(a / c)
        rows.append(row("load_profile, 10 profiles / tomllib.loads of the two files", vs_toml))
        rows.append(row("load_profile, 10 profiles / botocore reading equivalent INI files",
                        vs_boto))

        # An external command that prints a token, run for every request.
        with open(secrets_path, "w") as f:
            f.write('[credentials.ext.externally_managed]\ncommand = "echo"\n'
                    'args = ["bench-token"]\n'
                    f'[credentials.valid.token_payload]\naccess_token = "{make_jwt(3600)}"\n'
                    f'refresh_token = "{"r" * 60}"\n')
        with open(settings_path, "w") as f:
            f.write('[profiles.ext]\ncredentials_name = "ext"\n'
                    '[profiles.valid]\ncredentials_name = "valid"\n')
        external = configuration.ClientConfiguration.load_profile("ext").get_oauth_session()
        valid = configuration.ClientConfiguration.load_profile("valid")

        def command_token():
            external.request_access_token()

        def floor():
            subprocess.run(["echo", "bench-token"], capture_output=True, check=True)
            valid.get_bearer_access_token()

        command_token(), floor()
        vs_run = []
        for _ in range(rounds):
            a = timed(command_token, 40)
            b = timed(floor, 40)
            vs_run.append(a / b)
        rows.append(row("external-command token / subprocess.run + one bare crossing", vs_run))

    if as_json:
        for r in rows:
            print(json.dumps(r))
    else:
        print(f"load_profile median {statistics.median(load_us):.1f} us")
        for r in rows:
            print(f"{r['name']}: {r['ratio_median']:.2f} ({r['ratio_min']:.2f}..{r['ratio_max']:.2f})")


if __name__ == "__main__":
    main()
