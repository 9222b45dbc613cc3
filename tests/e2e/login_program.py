"""A user's command-line tool that logs in, for the end-to-end tests and the login benchmark.

    login_program.py load [PROFILE]        ClientConfiguration.load_default_with_login(), or
                                           load_profile_with_login(PROFILE)
    login_program.py tokens CLIENT [N]     AuthTokens(AuthServer(CLIENT, $KIV_E2E_ISSUER)),
                                           N times in a row (default 1)

With KIV_E2E_SIGINT=handled the program first installs a SIGINT handler of its own that does
not raise, as a tool that handles Ctrl-C itself would.

Prints "calling" before the call, then one JSON line per call: what came back (hashes of the
tokens, never the tokens), or the LoadError's message, or that KeyboardInterrupt arrived, with
the monotonic time of the return. Then waits until port 8484 is free again (at most 2 s) and
reports how long that took.
"""
import hashlib
import json
import os
import signal
import socket
import sys
import time

from kiv_api_client_common._kiv_api_client_common import configuration as kiv


def digest(secret):
    return hashlib.sha256(secret.encode()).hexdigest()


def claims(token):
    import base64
    part = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


def describe_tokens(tokens):
    refresh = tokens.refresh_token
    return {"access": digest(tokens.access_token.secret),
            "sub": claims(tokens.access_token.secret).get("sub"),
            "refresh": None if refresh is None else digest(refresh.refresh_token.secret)}


def describe_configuration(config):
    session = config.get_oauth_session()
    payload = session.payload
    out = {"grant": type(payload).__name__}
    if isinstance(payload, kiv.AuthTokens):
        out.update(describe_tokens(payload))
    elif isinstance(payload, kiv.RefreshToken):
        out.update(access=digest(session.access_token.secret),
                   sub=claims(session.access_token.secret).get("sub"),
                   refresh=digest(payload.refresh_token.secret))
    return out


def port_free(port=8484):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def call(make, describe):
    print("calling", flush=True)
    try:
        result = describe(make())
    except kiv.LoadError as error:
        result = {"load_error": str(error)}
    except KeyboardInterrupt:
        result = {"keyboard_interrupt": True}
    result["returned_at"] = time.monotonic()
    print(json.dumps(result), flush=True)


def main(argv):
    if os.environ.get("KIV_E2E_SIGINT") == "handled":
        signal.signal(signal.SIGINT, lambda signum, frame: print("SIGINT handled", flush=True))
    if argv[0] == "load":
        if len(argv) > 1:
            make = lambda: kiv.ClientConfiguration.load_profile_with_login(argv[1])  # noqa: E731
        else:
            make = kiv.ClientConfiguration.load_default_with_login
        call(make, describe_configuration)
    elif argv[0] == "tokens":
        server = kiv.AuthServer(argv[1], os.environ["KIV_E2E_ISSUER"])
        for _ in range(int(argv[2]) if len(argv) > 2 else 1):
            call(lambda: kiv.AuthTokens(server), describe_tokens)
    start = time.monotonic()
    while not port_free() and time.monotonic() - start < 2.0:
        time.sleep(0.01)
    print(json.dumps({"port_free": port_free(), "port_free_after": time.monotonic() - start}),
          flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
