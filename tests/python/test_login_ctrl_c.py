"""Ctrl-C and the redirect port, the way users meet them: a short-lived process waiting in a
device or browser login receives a real SIGINT. Each child runs in a network namespace of its own
when the machine allows it, so its port 8484 is its own; its authorization server runs inside it."""

import errno
import functools
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import port_lock

HERE = os.path.dirname(os.path.abspath(__file__))

# A child's authorization server and configuration; the login runs in the script that follows.
SETUP = textwrap.dedent("""
    import os, signal, socket, subprocess, sys, time
    sys.path.insert(0, {here!r})
    import authz_server
    import hooks
    import kiv_api_client_common._kiv_api_client_common as ext
    C = ext.configuration

    flow, entry, handler, silent, tmp, ca, cert, key = sys.argv[1:9]
    print("PID", os.getpid(), flush=True)
    if handler == "ignore-in-python":
        signal.signal(signal.SIGINT, lambda *args: None)
    elif handler == "ignored":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    if handler == "interrupt-main":
        # KeyboardInterrupt without a signal: the login's own Ctrl-C watcher never fires, so only
        # the call's handling of the interrupt can end the login.
        import _thread, asyncio, threading
        loops = []
        new_event_loop = asyncio.new_event_loop
        asyncio.new_event_loop = lambda: loops.append(new_event_loop()) or loops[-1]

        def interrupt():
            while not os.path.exists(os.path.join(tmp, "opened")):
                time.sleep(0.01)
            time.sleep(0.3)  # the login waits for the redirect
            _thread.interrupt_main()
            loops[-1].call_soon_threadsafe(lambda: None)  # wakes the loop, which then sees it

        threading.Thread(target=interrupt, daemon=True).start()
    server = authz_server.AuthorizationServer(cert, key, device=flow == "device")
    if silent != "-":
        server.silent = (silent,)
        server.on_silent = lambda: print("SILENT reached", flush=True)
    authz_server.write_config(tmp, server.url, "[credentials.default.token_payload]\\n")
    opened = os.path.join(tmp, "opened.sh")
    with open(opened, "w") as f:
        f.write("#!/bin/sh\\necho \\"$1\\" >> " + os.path.join(tmp, "opened") + "\\n")
    os.chmod(opened, 0o755)
    os.environ.update(SSL_CERT_FILE=ca, KIV_LOGIN_FLOW=flow, BROWSER=opened + " %s",
                      KIV_SETTINGS_FILE_PATH=os.path.join(tmp, "settings.toml"),
                      KIV_SECRETS_FILE_PATH=os.path.join(tmp, "secrets.toml"))
""")

CHILD = SETUP + textwrap.dedent("""
    parked = hooks.load().parked_ctrl_c_watchers

    def port_free():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", 8484))
            return True
        except OSError:
            return False
        finally:
            s.close()

    taken = None
    if entry == "port-taken":
        taken = socket.create_server(("127.0.0.1", 8484))
    else:
        # Two earlier logins that fail at once each leave a watcher parked.
        for _ in range(2):
            try:
                C.AuthTokens(C.AuthServer("c", "https://127.0.0.1:1"))
            except C.LoadError:
                pass
        print("PARKED", parked(), flush=True)
        if handler == "native-chaining":
            # Keeps ours, which the first logins installed, and calls it.
            hooks.load().install_chaining_sigint_handler()
    try:
        if entry == "loader":
            C.ClientConfiguration.load_default_with_login()
        else:
            C.AuthTokens(C.AuthServer("the-client", server.url))
        result = "returned"
    except C.LoadError as e:
        result = "LoadError " + e.args[0]
    except KeyboardInterrupt:
        result = "KeyboardInterrupt"
    returned = time.monotonic()
    # At once, as a user trying again would: the login's port must be free already.
    port = "free" if port_free() else "busy"
    print("RESULT", result, flush=True)
    print("RETURNED", returned, flush=True)
    if taken is not None:
        taken.close()
    print("PORT", port, flush=True)
    deadline = time.monotonic() + 2
    while server.silent_closed < len(server.silent) and time.monotonic() < deadline:
        time.sleep(0.01)
    print("SILENT closed", server.silent_closed, flush=True)
    while parked() and time.monotonic() < deadline:
        time.sleep(0.01)
    print("PARKED", parked(), flush=True)
    if handler == "native-chaining":
        print("CHAINED", hooks.load().chaining_sigint_handler_calls(), flush=True)
""")

# A device login that the user approves once the file "approved" exists, then a child process
# that tells how it inherited SIGINT.
APPROVED_LATER = SETUP + textwrap.dedent("""
    approved = os.path.join(tmp, "approved")
    server.token = lambda form: (
        (200, {{"access_token": "the-access", "token_type": "Bearer"}}) if os.path.exists(approved)
        else (400, {{"error": "authorization_pending"}}))
    tokens = C.AuthTokens(C.AuthServer("the-client", server.url))
    print("RESULT", tokens.access_token == C.SecretAccessToken("the-access"), flush=True)
    probe = "import signal; print(signal.getsignal(signal.SIGINT))"
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True)
    print("CHILD", out.stdout.strip(), out.stderr, flush=True)
""")

# A browser login whose redirect port other clients reach first: a connect-and-close, an idle
# connection, a redirect with another state, a request with an oversized header. Then the
# browser's redirect arrives ("redirect"), or the user presses Ctrl-C ("ctrl-c").
CROWDED = SETUP + textwrap.dedent("""
    import http.client, threading
    from urllib.parse import parse_qs, urlsplit
    server.token = lambda form: (
        (200, {{"access_token": "the-access", "token_type": "Bearer"}})
        if form.get("code") == "the-code" else (400, {{"error": "invalid_grant"}}))

    def accepted():
        # Connections of this process on the listener's side of port 8484 (0x2124).
        listener_side = set()
        with open("/proc/self/net/tcp") as table:
            for row in table.read().splitlines()[1:]:
                fields = row.split()
                if fields[1].endswith(":2124") and fields[3] != "0A":  # 0A: listening
                    listener_side.add(fields[9])
        mine = set()
        for fd in os.listdir("/proc/self/fd"):
            try:
                mine.add(os.readlink("/proc/self/fd/" + fd))
            except OSError:
                pass
        return sum(1 for inode in listener_side if "socket:[" + inode + "]" in mine)

    held = []

    def peers():
        opened = os.path.join(tmp, "opened")
        while not os.path.exists(opened):
            time.sleep(0.01)
        query = parse_qs(urlsplit(open(opened).read().strip()).query)
        state = query["state"][0]
        port = int(query["redirect_uri"][0].rstrip("/").rsplit(":", 1)[1])
        connect = lambda: socket.create_connection(("127.0.0.1", port))
        connect().close()
        held.append(connect())  # idle
        wrong = connect()
        held.append(wrong)
        wrong.sendall(("GET /?code=stolen&state=" + state[:-1] + " HTTP/1.1\\r\\n"
                       "Host: 127.0.0.1\\r\\n\\r\\n").encode())
        print("WRONG", wrong.recv(65536).split(b"\\r\\n")[0].decode(), flush=True)
        big = connect()
        try:
            big.sendall(b"GET / HTTP/1.1\\r\\nCookie: " + b"c" * 65536 + b"\\r\\n\\r\\n")
            while big.recv(65536):
                pass
        except OSError:
            pass  # refused: closed with the request unread
        big.close()
        print("BIG closed", flush=True)
        for _ in range(500):
            if accepted() == 2:
                break
            time.sleep(0.01)
        print("SERVING", accepted(), flush=True)
        print("HELD", flush=True)
        if entry == "redirect":
            browser = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            browser.request("GET", "/?code=the-code&state=" + state)
            print("PAGE", browser.getresponse().status, flush=True)

    threading.Thread(target=peers, daemon=True).start()
    try:
        tokens = C.AuthTokens(C.AuthServer("the-client", server.url))
        result = "tokens " + str(tokens.access_token == C.SecretAccessToken("the-access"))
    except C.LoadError as e:
        result = "LoadError " + e.args[0]
    except KeyboardInterrupt:
        result = "KeyboardInterrupt"
    print("RESULT", result, flush=True)
    print("ACCEPTED", accepted(), flush=True)
""")


@functools.cache
def isolation():
    """The command prefix that gives a child its own loopback, when the machine allows it."""
    prefix = ["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$0" "$@"']
    try:
        ok = subprocess.run(prefix + ["true"], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        ok = False
    return prefix if ok else []


@pytest.fixture
def redirect_port():
    """Port 8484 for the test's children: in a namespace of their own it is theirs, else it is
    the machine's, held under its lock for the test (tests/support/port_lock.py)."""
    if isolation():
        yield
    else:
        with port_lock.held():
            yield


def start_child(tmp_path, certificates, flow, entry, handler="python-default", silent=None,
                script=CHILD):
    args = [sys.executable, "-c", script.format(here=HERE), flow, entry, handler, silent or "-",
            str(tmp_path), *certificates]
    env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_")}
    # SIGINT at its default disposition, whatever this run inherited (a background job ignores
    # it), so that the child's interpreter installs its handler.
    child = subprocess.Popen(["env", "--default-signal=INT"] + isolation() + args,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    # A login that Ctrl-C failed to end would wait for ever.
    watchdog = threading.Timer(30, child.kill)
    watchdog.daemon = True
    watchdog.start()
    return child


def read_until(child, prefix, lines):
    for line in child.stdout:
        lines.append(line)
        if line.startswith(prefix):
            return line
    raise AssertionError("".join(lines) + child.stderr.read())


CANCELLED = {
    "device": "Failed to complete login: The device authorization login was cancelled",
    "pkce": "Failed to complete login: The PKCE redirect listener was cancelled",
}


@pytest.mark.parametrize("flow, silent", [
    ("device", None),  # polling
    ("pkce", None),  # waiting for the redirect
    ("device", "/device"),  # a device authorization request that is never answered
    ("device", "/.well-known/openid-configuration"),  # a discovery that is never answered
], ids=["device", "pkce", "device-silent-device-endpoint", "device-silent-discovery"])
@pytest.mark.parametrize("entry, handler", [
    ("loader", "python-default"),
    ("auth-tokens", "python-default"),
    ("auth-tokens", "ignore-in-python"),
    # A native handler installed between two logins that keeps ours and calls it.
    ("auth-tokens", "native-chaining"),
])
@pytest.mark.usefixtures("hooks", "redirect_port")
def test_ctrl_c_ends_a_waiting_login(tmp_path, certificates, flow, silent, entry, handler):
    child = start_child(tmp_path, certificates, flow, entry, handler, silent)
    lines = []
    try:
        assert read_until(child, "PARKED", lines) == "PARKED 2\n"
        if silent:
            read_until(child, "SILENT reached", lines)
        else:
            read_until(child, "Login to KIV by going to", lines)
            time.sleep(0.3)  # the login waits for the user (polling, or the redirect)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        result = read_until(child, "RESULT", lines)
        returned = float(read_until(child, "RETURNED", lines).split()[1])
        rest = child.stdout.read()
        err = child.stderr.read()
        assert child.wait(timeout=10) == 0, err
    finally:
        child.kill()
    if handler == "ignore-in-python":
        assert result == f"RESULT LoadError {CANCELLED[flow]}\n"
    else:
        assert result in (f"RESULT LoadError {CANCELLED[flow]}\n", "RESULT KeyboardInterrupt\n")
    assert returned - sent < 1.0
    # The redirect port was free as the call returned; the silent server saw its connection
    # closed; the one signal ended every parked watcher.
    chained = "CHAINED 1\n" if handler == "native-chaining" else ""
    assert rest == f"PORT free\nSILENT closed {1 if silent else 0}\nPARKED 0\n{chained}", err
    assert "Traceback" not in err
    if silent:
        assert not (tmp_path / "opened").exists()
    else:
        opened = open(tmp_path / "opened").read()
        assert opened.startswith("https://127.0.0.1:")


@pytest.mark.parametrize("entry", ["loader", "auth-tokens"])
@pytest.mark.usefixtures("hooks", "redirect_port")
def test_redirect_port_is_free_when_the_interrupt_reaches_the_caller_first(tmp_path, certificates,
                                                                            entry):
    child = start_child(tmp_path, certificates, "pkce", entry, "interrupt-main")
    lines = []
    try:
        result = read_until(child, "RESULT", lines)
        port = read_until(child, "PORT", lines)
    finally:
        child.kill()
        child.wait()
    assert (result, port) == ("RESULT KeyboardInterrupt\n", "PORT free\n"), child.stderr.read()


@pytest.mark.usefixtures("hooks")
def test_redirect_port_taken_prints_and_opens_nothing(tmp_path, certificates):
    if not isolation():
        pytest.skip("needs a network namespace of its own for port 8484")
    child = start_child(tmp_path, certificates, "pkce", "port-taken")
    out, err = child.communicate(timeout=30)
    assert child.returncode == 0, err
    assert out.splitlines()[1] == (
        "RESULT LoadError Failed to complete login: Failed to spawn redirect listener: "
        f"Address already in use (os error {errno.EADDRINUSE})")
    assert "Login to KIV" not in out and err == ""
    assert not (tmp_path / "opened").exists()


# UndefinedBehaviorSanitizer checks an object's type through a pipe: without a free descriptor
# it reports every virtual call as one on an invalid object.
@pytest.mark.skipif(bool(os.environ.get("KIV_SANITIZED")),
                    reason="the sanitizer's own checks need a free descriptor")
def test_a_watcher_that_cannot_register_says_so_and_the_login_goes_on(tmp_path):
    # No descriptor left for the wake-up channel: the first registration fails.
    code = textwrap.dedent("""
        import os, resource, time
        from kiv_api_client_common._kiv_api_client_common import configuration as C
        server = C.AuthServer("c", "https://127.0.0.1:1")
        try:  # makes the runtime and the HTTP client's thread while descriptors are available
            C.request_access_token(C.OAuthSession(C.RefreshToken("r"), server))
        except C.TokenError:
            pass
        def is_open(fd):
            try:
                os.fstat(fd)
                return True
            except OSError:
                return False
        if os.path.isdir("/proc/self/fd"):
            used = len(os.listdir("/proc/self/fd")) - 1  # less the listing's own
        else:  # no procfs (FreeBSD)
            limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
            used = sum(map(is_open, range(min(limit, 65536))))
        # Room for the new event loop (its selector and self-pipe) and nothing more.
        resource.setrlimit(resource.RLIMIT_NOFILE, (used + 3, used + 3))
        try:
            C.AuthTokens(server)
        except C.LoadError as e:
            print("RESULT", e.args[0].split(":")[0])
        time.sleep(0.3)  # the watcher runs beside the login, which may fail first
    """)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_")}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "RESULT Failed to complete login\n"
    assert "Failed to register signal handler: Too many open files (os error 24)\n" in out.stderr


def test_ignored_sigint_stays_ignored_and_cancels_no_login(tmp_path, certificates):
    # As in a program started by `cmd &` in a script: SIGINT is ignored before the first login.
    child = start_child(tmp_path, certificates, "device", "auth-tokens", "ignored",
                        script=APPROVED_LATER)
    lines = []
    try:
        read_until(child, "Login to KIV by going to", lines)
        time.sleep(0.3)  # the login's watcher registers meanwhile
        child.send_signal(signal.SIGINT)
        time.sleep(0.5)  # a cancelled login would end now, before the approval
        (tmp_path / "approved").touch()
        result = read_until(child, "RESULT", lines)
        rest = child.stdout.read()
        err = child.stderr.read()
        assert child.wait(timeout=10) == 0, err
    finally:
        child.kill()
    assert result == "RESULT True\n", err
    assert rest == f"CHILD {signal.SIG_IGN} \n", err


@pytest.mark.parametrize("ending", ["redirect", "ctrl-c"])
@pytest.mark.usefixtures("hooks")
def test_other_clients_of_the_redirect_port_neither_end_nor_hold_the_login(tmp_path, certificates,
                                                                         ending):
    child = start_child(tmp_path, certificates, "pkce", ending, script=CROWDED)
    lines = []
    try:
        read_until(child, "HELD", lines)
        if ending == "ctrl-c":
            child.send_signal(signal.SIGINT)
        result = read_until(child, "RESULT", lines)
        rest = child.stdout.read()
        err = child.stderr.read()
        assert child.wait(timeout=10) == 0, err
    finally:
        child.kill()
    out = "".join(lines)
    assert "WRONG HTTP/1.1 400 Bad Request\n" in out
    assert "BIG closed\nSERVING 2\nHELD\n" in out
    if ending == "redirect":
        assert "PAGE 200\n" in out
        assert result == "RESULT tokens True\n", err
    else:
        assert result in (f"RESULT LoadError {CANCELLED['pkce']}\n", "RESULT KeyboardInterrupt\n")
    # Every connection the login accepted is closed by the time the call returns.
    assert rest == "ACCEPTED 0\n", err
    assert err == "Error serving connection: header limit exceeded\n"
