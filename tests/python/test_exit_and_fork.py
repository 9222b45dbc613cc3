"""Short-lived processes, as command-line tools use the library: a token call, then exit at once.

Each kind runs in many fresh interpreters at the same time, beside as many busy processes as the
machine has cores, because the faults it guards against (a runtime thread entering the interpreter
while it finalizes, a transfer still in a TLS handshake while OpenSSL cleans up at exit, a fork
child without the runtime's threads) show in a fraction of runs only, and more often on a loaded
machine. KIV_EXIT_RUNS sets the runs per kind.
"""

import base64
import collections
import concurrent.futures
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import authz_server

RUNS = int(os.environ.get("KIV_EXIT_RUNS", "40"))


def _part(obj):
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).decode().rstrip("=")


VALID = f"{_part({'alg': 'HS256'})}.{_part({'exp': int(time.time()) + 86400})}.c2ln"

SETTINGS = """
default_profile_name = "expired"
[profiles.expired]
credentials_name = "expired"
auth_server_name = "s"
[profiles.valid]
credentials_name = "valid"
auth_server_name = "s"
[profiles.served]
credentials_name = "served"
auth_server_name = "tls"
[profiles.refused]
credentials_name = "refused"
auth_server_name = "tls"
[auth_servers.s]
client_id = "cid"
issuer = "https://127.0.0.1:9/issuer"
[auth_servers.tls]
client_id = "cid"
issuer = "{issuer}"
"""

SECRETS = f"""
[credentials.expired.token_payload]
access_token = "expired"
refresh_token = "refused-by-the-server"
[credentials.valid.token_payload]
access_token = "{VALID}"
refresh_token = "unused"
[credentials.served.token_payload]
access_token = "expired"
refresh_token = "accepted"
[credentials.refused.token_payload]
access_token = "expired"
refresh_token = "refused"
"""

# Shared by every kind: a loaded configuration whose refresh fails at once (nothing listens on
# the issuer's port), one with a valid stored token, and a session with a Python callable.
PRELUDE = """
import asyncio, atexit, os, signal, sys, threading, time
import kiv_api_client_common._kiv_api_client_common as ext
C = ext.configuration
expired = C.ClientConfiguration.load_default()
valid = C.ClientConfiguration.load_profile("valid")
def refresh(auth):
    time.sleep(float(os.environ.get("KIV_TEST_DELAY", "0")))
    return "from-callable"
external = C.OAuthSession(C.ExternallyManaged(refresh), C.AuthServer("c", "i"))
def failing_call():
    try:
        expired.get_bearer_access_token()
    except C.TokenError:
        return "TokenError"
def until_closed(loop):
    # A call started after the module's exit hook has run fails at once; one whose callable was
    # due after it fails with a TokenError that says so.
    try:
        loop()
    except (RuntimeError, C.TokenError) as error:
        assert "shutting down" in str(error), error
"""

# The TLS server's configurations: each refresh is a discovery and a token request over a fresh
# TLS connection; "served" gets an opaque token (so every call refreshes again), "refused" an
# invalid_grant answer.
TLS_PRELUDE = """
served = C.ClientConfiguration.load_profile("served")
refused = C.ClientConfiguration.load_profile("refused")
def refused_call():
    try:
        refused.get_bearer_access_token()
    except C.TokenError:
        return "TokenError"
def token_or_error(call):
    try:
        return call().secret
    except C.TokenError as error:
        assert "shutting down" in str(error) or "invalid_grant" in str(error) or \
            "400" in str(error), error
        return "error"
"""

KINDS = {
    "blocking": ("""
        print(failing_call(), len(valid.get_bearer_access_token().secret) > 0)
    """, 0, "TokenError True"),
    "awaited": ("""
        async def main():
            tokens = await asyncio.gather(*[valid.get_bearer_access_token_async()
                                            for _ in range(200)])
            try:
                await expired.get_bearer_access_token_async()
            except C.TokenError:
                return len({token.secret for token in tokens})
        print(asyncio.run(main()))
    """, 0, "1"),
    "callable": ("""
        print(external.request_access_token().secret)
    """, 0, "from-callable"),
    # The process exits while a daemon thread's calls are in flight, at a random point.
    "daemon_in_flight": ("""
        import random
        os.environ["KIV_TEST_DELAY"] = "0.02"
        def calls():
            while True:
                external.request_access_token()
                failing_call()
        async def awaited():
            while True:
                await asyncio.gather(external.request_access_token_async(),
                                     valid.get_bearer_access_token_async())
        threading.Thread(target=until_closed, args=(calls,), daemon=True).start()
        threading.Thread(target=until_closed, args=(lambda: asyncio.run(awaited()),),
                         daemon=True).start()
        time.sleep(random.random() * 0.08)
        print("leaving")
    """, 0, "leaving"),
    # The same against a TLS server that answers: the process exits with transfers in flight
    # (handshakes, reading answers) and refreshes that succeed, fail and call back into Python.
    "daemon_tls": ("""
        import random
        # A call that waited for another one's refresh takes the token that refresh left: the
        # previous one when it failed.
        def calls():
            while True:
                assert token_or_error(served.get_bearer_access_token) in ("opaque-token", "error")
                assert token_or_error(refused.get_bearer_access_token) in ("expired", "error")
                external.request_access_token()
        async def awaited():
            while True:
                results = await asyncio.gather(served.get_bearer_access_token_async(),
                                               refused.get_bearer_access_token_async(),
                                               external.request_access_token_async(),
                                               return_exceptions=True)
                for result in results:
                    assert isinstance(result, (C.SecretAccessToken, C.TokenError)), result
        for target in (calls, calls, lambda: asyncio.run(awaited())):
            threading.Thread(target=until_closed, args=(target,), daemon=True).start()
        served.get_bearer_access_token()
        time.sleep(random.random() * 0.1)
        print("leaving")
    """, 0, "leaving"),
    # Awaited calls still pending when their loop ends: asyncio.run cancels them, and the
    # process exits while their requests run on.
    "awaited_tls": ("""
        async def main():
            pending = [config.get_bearer_access_token_async()
                       for config in (served, refused, served)]
            for future in pending:  # an outcome that does arrive is taken
                future.add_done_callback(lambda f: f.cancelled() or f.exception())
            await asyncio.sleep(0.01)
            return len(pending)
        print(refused_call(), asyncio.run(main()))
    """, 0, "TokenError 3"),
    # Exit does not wait for refresh callables that never return: one waiting without the lock,
    # one busy in Python (CPython ends its thread when it next takes the lock, inside the call).
    "stuck_callables": ("""
        started = threading.Semaphore(0)
        def waits(auth):
            started.release()
            threading.Event().wait()
        def spins(auth):
            started.release()
            while True:
                pass
        for function in (waits, spins):
            session = C.OAuthSession(C.ExternallyManaged(function), C.AuthServer("c", "i"))
            threading.Thread(target=until_closed, args=(session.request_access_token,),
                             daemon=True).start()
        assert started.acquire(timeout=20) and started.acquire(timeout=20)
        print("leaving")
    """, 0, "leaving"),
    # Handlers registered after the import run before the module's own hook: their calls work.
    "atexit_call": ("""
        def at_exit():
            print(failing_call(), external.request_access_token().secret)
            async def main():
                return (await valid.get_bearer_access_token_async()).secret == \\
                    valid.get_bearer_access_token().secret
            print(asyncio.run(main()))
        atexit.register(at_exit)
        valid.get_bearer_access_token()
    """, 0, "TokenError from-callable\nTrue"),
    # A handler registered before the import runs after the gate has closed: it fails at once.
    "atexit_after_close": ("""
        def late():
            for call in (external.request_access_token, external.request_access_token_async):
                try:
                    call()
                except RuntimeError as error:
                    print(type(error).__name__, error)
    """, 0, "RuntimeError cannot start a token call: the interpreter is shutting down\n" * 2),
    # Children forked after the parent's first call make calls of every kind of their own.
    "fork_children": ("""
        import multiprocessing
        def child(n):
            async def awaited():
                return (await external.request_access_token_async()).secret
            return [failing_call(), valid.get_bearer_access_token().secret == VALID,
                    external.request_access_token().secret, asyncio.run(awaited())]
        VALID = valid.get_bearer_access_token().secret
        external.request_access_token()
        with multiprocessing.get_context("fork").Pool(2) as pool:
            results = pool.map(child, range(2))
        print(results == [["TokenError", True, "from-callable", "from-callable"]] * 2,
              failing_call())
    """, 0, "True TokenError"),
    # Ctrl-C during a blocking call, left unhandled: the interpreter ends by SIGINT. The call
    # would take half a minute (a loaded machine may deliver the signal late); exit does not
    # wait for it.
    "interrupted": ("""
        os.environ["KIV_TEST_DELAY"] = "30"
        valid.get_bearer_access_token()
        threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
        external.request_access_token()
    """, -signal.SIGINT, ""),
}


TLS_KINDS = {"daemon_tls", "awaited_tls"}


def _script(kind):
    body = textwrap.dedent(KINDS[kind][0])
    if kind in TLS_KINDS:
        body = textwrap.dedent(TLS_PRELUDE) + body
    if kind == "atexit_after_close":
        # Registered before the module is imported, so it runs after the module's hook.
        head, _, tail = body.partition("\n")
        return "import atexit\n" + body + "atexit.register(late)\n" + textwrap.dedent(PRELUDE)
    return textwrap.dedent(PRELUDE) + body


@pytest.fixture(scope="module")
def server(certificates):
    """The TLS authorization server of the *_tls kinds."""
    served = authz_server.AuthorizationServer(certificates[1], certificates[2], device=False)

    def token(form):
        if form.get("refresh_token") == "accepted":
            return 200, {"access_token": "opaque-token", "token_type": "Bearer"}
        return 400, {"error": "invalid_grant", "error_description": "refused"}

    served.token = token
    yield served
    served.close()


@pytest.fixture(scope="module")
def env(tmp_path_factory, certificates, server):
    home = tmp_path_factory.mktemp("exit")
    (home / "settings.toml").write_text(SETTINGS.format(issuer=server.url))
    (home / "secrets.toml").write_text(SECRETS)
    environ = dict(os.environ)
    environ.update(KIV_SETTINGS_FILE_PATH=str(home / "settings.toml"),
                   KIV_SECRETS_FILE_PATH=str(home / "secrets.toml"),
                   KIV_SECRETS_READ_ONLY="1", PYTHONFAULTHANDLER="1",
                   SSL_CERT_FILE=certificates[0])
    environ.pop("SSL_CERT_DIR", None)
    return environ


def _run(kind, env):
    try:
        out = subprocess.run([sys.executable, "-c", _script(kind)], env=env,
                             capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return kind, "timeout", "", ""
    return kind, out.returncode, out.stdout, out.stderr




@pytest.fixture
def oversubscribed():
    """As many busy processes as the machine has cores, for the length of the test."""
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(os.cpu_count() or 2)]
    yield
    for process in busy:
        process.kill()
        process.wait()


def test_short_lived_processes_exit_cleanly(env, oversubscribed):
    only = os.environ.get("KIV_EXIT_KINDS")
    kinds = [kind for kind in KINDS if not only or kind in only.split(",")]
    jobs = [kind for _ in range(RUNS) for kind in kinds]
    workers = 4 * (os.cpu_count() or 2)
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(lambda kind: _run(kind, env), jobs))
    failures = []
    for kind, status, stdout, stderr in results:
        _, expected_status, expected_out = KINDS[kind]
        ok = status == expected_status and stdout.strip() == expected_out.strip()
        if kind == "interrupted":
            ok = ok and stderr.rstrip().endswith("KeyboardInterrupt")
        elif ok and stderr:
            ok = False  # nothing is printed on standard error
        if not ok:
            failures.append((kind, status, stdout[-300:], stderr[-1500:]))
    by_kind = collections.Counter(failure[0] for failure in failures)
    print(f"{len(results)} processes under {sys.version.split()[0]}, {len(failures)} failed:",
          dict(by_kind))
    assert not failures, f"{len(failures)} of {len(results)} processes failed; first: {failures[:3]}"


# fork() inside a running loop while a refresh waits at a slow token endpoint (the parent's server
# answers it only after the child has asked for a token of its own). In the child the calls left
# pending fail at once, one cancelled there ends cancelled, and the next calls refresh anew; in
# the parent every call gets the refresh in flight at the fork.
FORK_IN_FLIGHT = """
import asyncio, base64, json, os, signal, sys, threading, warnings
# Python 3.12 warns about any fork of a process with threads: that is what is tested here.
warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
sys.path.insert(0, sys.argv[1])
import authz_server
import kiv_api_client_common._kiv_api_client_common as ext
C = ext.configuration

def jwt(sub):
    part = lambda obj: base64.urlsafe_b64encode(json.dumps(obj).encode()).decode().rstrip("=")
    return f"{part({'alg': 'HS256'})}.{part({'sub': sub, 'exp': 4102444800})}.c2ln"

at_server = threading.Event()
child_asked = threading.Event()
def token(form):
    if not at_server.is_set():
        at_server.set()
        child_asked.wait(30)
        return 200, {"access_token": jwt("parent"), "token_type": "Bearer"}
    child_asked.set()
    return 200, {"access_token": jwt("child"), "token_type": "Bearer"}

server = authz_server.AuthorizationServer(sys.argv[2], sys.argv[3])
server.token = token
session = C.OAuthSession(C.RefreshToken("stored"), C.AuthServer("the-client", server.url))
config = C.ClientConfiguration(api_url="https://api.example", oauth_session=session)
blocking = []
blocking_caller = threading.Thread(
    target=lambda: blocking.append(config.get_bearer_access_token()))
blocking_caller.start()

async def outcome(awaitable):
    try:
        return ["value", repr(await awaitable)]
    except BaseException as error:
        return [type(error).__name__, str(error)]

async def main():
    loop = asyncio.get_running_loop()
    pending = {"token": config.get_bearer_access_token_async(),
               "session": config.get_oauth_session_async(),
               "cancelled in the child": config.get_bearer_access_token_async()}
    await loop.run_in_executor(None, at_server.wait, 30)
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)  # a hang ends the child by SIGALRM
        pending["cancelled in the child"].cancel()
        seen = {name: await outcome(awaitable) for name, awaitable in pending.items()}
        seen["token after"] = config.get_bearer_access_token().secret == jwt("child")
        seen["session after"] = config.get_oauth_session().access_token.secret == jwt("child")
        async def awaited():
            return (await config.get_bearer_access_token_async()).secret == jwt("child")
        in_thread = []
        thread = threading.Thread(target=lambda: in_thread.append(asyncio.run(awaited())))
        thread.start()
        thread.join()
        seen["awaited after"] = in_thread == [True]
        print(json.dumps(seen), flush=True)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    results = {name: await awaitable for name, awaitable in pending.items()}
    results["session"] = results["session"].access_token
    blocking_caller.join()
    results["blocking"] = blocking[0]
    print(json.dumps({"child status": status,
                      "parent": {k: v.secret == jwt("parent") for k, v in results.items()}}))

asyncio.run(main())
server.close()
"""

IN_FLIGHT = "the call was in flight in the parent process when it forked"


def test_fork_while_a_refresh_is_in_flight(certificates):
    ca, cert, key = certificates
    env = dict(os.environ, SSL_CERT_FILE=ca, PYTHONFAULTHANDLER="1")
    here = os.path.dirname(os.path.abspath(__file__))
    command = [sys.executable, "-c", FORK_IN_FLIGHT, here, cert, key]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runs = list(pool.map(
            lambda _: subprocess.run(command, env=env, capture_output=True, text=True,
                                     timeout=60),
            range(max(1, RUNS // 8))))
    for out in runs:
        assert (out.returncode, out.stderr) == (0, "")
        *child, parent = [json.loads(line) for line in out.stdout.splitlines()]
        assert parent == {"child status": 0,
                          "parent": {"token": True, "session": True,
                                     "cancelled in the child": True, "blocking": True}}
        assert child == [{"token": ["RuntimeError", IN_FLIGHT],
                          "session": ["RuntimeError", IN_FLIGHT],
                          "cancelled in the child": ["CancelledError", ""],
                          "token after": True, "session after": True, "awaited after": True}]

