import json
import os
import subprocess
import sys
import textwrap

import pytest

SANITIZED = bool(os.environ.get("KIV_SANITIZED"))
HERE = os.path.dirname(os.path.abspath(__file__))

# Runs in a fresh interpreter: creates and drops instances of every exported class, through
# constructors, properties, reprs, comparisons and failing conversions, then checks that the type
# objects' reference counts and the process's memory stay flat between two long rounds.
SCRIPT = textwrap.dedent("""
    import gc, json, os, subprocess, sys, tracemalloc
    sys.path.insert(0, sys.argv[1])
    import hooks
    import kiv_api_client_common._kiv_api_client_common as ext

    C = ext.configuration
    make_tokens = hooks.load().new_auth_tokens
    exported = [getattr(C, n) for n in C.__all__ if isinstance(getattr(C, n), type)]
    exported.append(ext.KivApiClientError)

    def bad(call):
        try:
            call()
        except Exception as exc:
            str(exc)
            getattr(exc, "__notes__", None)
        else:
            raise AssertionError("no exception")

    def exercise():
        for cls in (C.ClientSecret, C.SecretAccessToken, C.SecretRefreshToken):
            s = cls("secret-text")
            s.secret, s.is_empty, repr(s), s == cls("x"), s != s
            bad(lambda: cls(None))
            bad(lambda: cls())
        c = C.ClientCredentials("id", "secret")
        c.client_id, c.client_secret, repr(c), c == C.ClientCredentials("id", "s")
        bad(lambda: C.ClientCredentials(1, "s"))
        a = C.AuthServer("id", "iss", {"openid", "profile"})
        a.client_id, a.issuer, a.scopes, repr(a), a == C.AuthServer.default()
        a.scopes = frozenset({"x"})
        a.issuer = "other"
        a.scopes = None
        bad(lambda: setattr(a, "scopes", ["x"]))
        bad(lambda: C.AuthServer("id", "iss", {"a", 1}))
        bad(lambda: C.AuthServer("id", "\\ud800"))
        bad(lambda: hash(a))
        r = C.RefreshToken("refresh")
        r.refresh_token, repr(r), r == C.RefreshToken(r)
        r.refresh_token = C.SecretRefreshToken("other")
        r.refresh_token = r
        bad(lambda: C.RefreshToken(None))
        m = C.ExternallyManaged(lambda server: "token")
        repr(m), m == m
        bad(lambda: C.ExternallyManaged(1))
        t = make_tokens(b"access", b"refresh")
        t.access_token, t.refresh_token, repr(t), t == make_tokens(b"access", None)
        bad(lambda: hash(t))
        bad(lambda: C.AuthTokens(1))
        for payload in (r, c, m, t):
            s = C.OAuthSession(payload, a, "not-a-jwt")
            s.payload, s.access_token, s.auth_server, repr(s), s == s
            bad(s.validate)
        C.OAuthSession(r, a, C.SecretAccessToken("x")).access_token
        bad(C.OAuthSession(r, a).validate)
        bad(lambda: C.OAuthSession("x", a))
        bad(lambda: C.OAuthSession(r, None))
        bad(lambda: C.OAuthSession(r, a, 1))
        bad(lambda: C.request_access_token(r))
        cfg = C.ClientConfiguration("https://a", None, "t", oauth_session=s)
        cfg.api_url, cfg.grpc_api_url, cfg.tarskc_url, cfg.jyx_url, repr(cfg)
        bad(lambda: C.ClientConfiguration(api_url=1))
        bad(lambda: C.ClientConfiguration(oauth_session=r))
        b = C.ClientConfiguration.builder()
        b.api_url, b.oauth_session = "https://b", s
        d = b.oauth_session
        b.jyx_url = None
        b.build().api_url, b.api_url, b.jyx_url, repr(b.build())
        bad(lambda: setattr(b, "oauth_session", d))
        bad(lambda: setattr(b, "tarskc_url", 1))
        bad(lambda: C.TokenDispatcher())
        bad(lambda: C.ClientConfiguration.load_profile(1))
        bad(lambda: C.get_oauth_session("x"))
        for exc in (C.LoadError, C.TokenError, C.ClientConfigurationBuilderError):
            bad(lambda: (_ for _ in ()).throw(exc("message")))

    def rss_kib():
        # From /proc where there is one, else (FreeBSD) from ps.
        if not os.path.exists("/proc/self/statm"):
            out = subprocess.run(["ps", "-o", "rss=", "-p", str(os.getpid())],
                                 capture_output=True, text=True, check=True)
            return int(out.stdout)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

    def round_(n):
        for _ in range(n):
            exercise()
        gc.collect()

    round_(2000)  # warm up caches and the allocator
    refs0 = [sys.getrefcount(t) for t in exported]
    rss0 = rss_kib()
    round_(20000)
    refs1 = [sys.getrefcount(t) for t in exported]
    rss1 = rss_kib()
    # Two equal windows: a leak grows both, a one-off allocation (a cache filling) only one.
    tracemalloc.start()
    round_(200)
    traced = [tracemalloc.get_traced_memory()[0]]
    for _ in range(2):
        round_(1500)
        traced.append(tracemalloc.get_traced_memory()[0])
    growth = min(traced[1] - traced[0], traced[2] - traced[1])
    print(json.dumps({"names": [t.__name__ for t in exported], "refs0": refs0, "refs1": refs1,
                      "traced": growth, "rss_kib": rss1 - rss0}))
""")


@pytest.mark.usefixtures("hooks")
def test_no_leaks_over_every_exported_class():
    out = subprocess.run([sys.executable, "-c", SCRIPT, HERE], capture_output=True, text=True,
                         check=True, timeout=300)
    result = json.loads(out.stdout)
    assert len(result["names"]) >= 10
    assert result["refs1"] == result["refs0"], result["names"]
    # A leak of one small object per round shows as about 48 KiB of Python memory in each window
    # of 1500 rounds, and as over 600 KiB of resident memory over 20000 rounds. Some runs show one
    # step of about 16 KiB in both windows (not growth per round): the bound sits above it.
    assert result["traced"] < 24 * 1024, result
    if not SANITIZED:  # the sanitizer's quarantine holds freed memory
        assert result["rss_kib"] < 512, result


REFRESH_SCRIPT = textwrap.dedent("""
    import asyncio, gc, json, os, subprocess, sys
    sys.path.insert(0, sys.argv[1])
    import hooks
    import kiv_api_client_common._kiv_api_client_common as ext

    C = ext.configuration
    hook = hooks.load().call_refresh_function_from_tasks
    server = C.AuthServer("id", "iss", {"openid"})

    def refresh(s):
        if s.client_id == "id" and len(s.scopes) == 1:
            return "token"
        raise ValueError("unexpected")

    def failing(s):
        raise KeyError("k")

    session = C.OAuthSession(C.ExternallyManaged(refresh), server)
    # "token" never passes the check: every call refreshes through the dispatcher.
    config = C.ClientConfiguration(oauth_session=session)
    empty = C.ClientConfiguration()
    failing_session = C.OAuthSession(C.ExternallyManaged(failing), server)

    loop = asyncio.new_event_loop()  # one loop: a loop per round would dominate the memory

    async def awaitables():
        tokens = await asyncio.gather(*[session.request_access_token_async() for _ in range(4)])
        assert [t.secret for t in tokens] == ["token"] * 4
        try:
            await C.request_access_token_async(failing_session)
        except C.TokenError:
            pass
        else:
            raise AssertionError("no TokenError")
        token = await C.get_bearer_access_token_async(config)
        assert token.secret == "token"
        assert (await config.get_oauth_session_async()).access_token == token
        try:
            await empty.get_bearer_access_token_async()
        except C.TokenError:
            pass
        else:
            raise AssertionError("no TokenError")
        cancelled = session.request_access_token_async()
        cancelled.cancel()

    def round_(n):
        for _ in range(n):
            assert hook(C.ExternallyManaged(refresh), server, 2, 20) == ["token"] * 40
            assert hook(failing, server, 2, 20)[0] == ("failure", "KeyError: 'k'")
            assert session.request_access_token().secret == "token"
            try:
                C.request_access_token(failing_session)
            except C.TokenError:
                pass
            assert config.get_bearer_access_token().secret == "token"
            try:
                empty.get_oauth_session()
            except C.TokenError:
                pass
            loop.run_until_complete(awaitables())
        C.ClientSecret("")  # releases what runtime threads left pending
        gc.collect()

    def rss_kib():
        # From /proc where there is one, else (FreeBSD) from ps.
        if not os.path.exists("/proc/self/statm"):
            out = subprocess.run(["ps", "-o", "rss=", "-p", str(os.getpid())],
                                 capture_output=True, text=True, check=True)
            return int(out.stdout)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

    round_(100)
    counts0 = [sys.getrefcount(o) for o in (refresh, failing, C.AuthServer, server)]
    rss0 = rss_kib()
    round_(1000)
    counts1 = [sys.getrefcount(o) for o in (refresh, failing, C.AuthServer, server)]
    print(json.dumps({"counts0": counts0, "counts1": counts1, "rss_kib": rss_kib() - rss0}))
""")


@pytest.mark.usefixtures("hooks")
def test_no_leaks_through_the_refresh_function():
    out = subprocess.run([sys.executable, "-c", REFRESH_SCRIPT, HERE], capture_output=True,
                         text=True, check=True, timeout=300)
    result = json.loads(out.stdout)
    assert result["counts1"] == result["counts0"]
    # 80000 calls, each making an AuthServer and a token or an exception, and 9000 bridged calls.
    if not SANITIZED:  # the sanitizer's quarantine holds freed memory
        assert result["rss_kib"] < 512, result


# A refresh callable that refers back to the object holding it forms a cycle through C++ state;
# every holder takes part in garbage collection, so the cycle is collected once it is unreachable,
# and not while a second holder (another object, a configuration copy) keeps the callable alive.
CYCLE_SCRIPT = textwrap.dedent("""
    import gc, json, weakref
    import kiv_api_client_common._kiv_api_client_common as ext

    C = ext.configuration
    server = C.AuthServer("c", "i")

    class Refresh:
        def __call__(self, auth):
            return "t"

    def cycle(kind):
        refresh = Refresh()
        probe = weakref.ref(refresh)
        if kind == "ExternallyManaged":
            refresh.back = C.ExternallyManaged(refresh)
        elif kind == "OAuthSession":
            refresh.back = C.OAuthSession(C.ExternallyManaged(refresh), server)
        elif kind == "ClientConfiguration":
            refresh.back = C.ClientConfiguration(
                oauth_session=C.OAuthSession(C.ExternallyManaged(refresh), server))
        elif kind == "ClientConfigurationBuilder":
            refresh.back = C.ClientConfigurationBuilder()
            refresh.back.oauth_session = C.OAuthSession(C.ExternallyManaged(refresh), server)
        elif kind == "TokenDispatcher":
            builder = C.ClientConfigurationBuilder()
            builder.oauth_session = C.OAuthSession(C.ExternallyManaged(refresh), server)
            refresh.back = builder.oauth_session
        return probe

    gc.collect()
    kinds = ["ExternallyManaged", "OAuthSession", "ClientConfiguration",
             "ClientConfigurationBuilder", "TokenDispatcher"]
    collected = {}
    for kind in kinds:
        probe = cycle(kind)
        gc.collect()
        collected[kind] = probe() is None

    # Still held from outside the cycle: a second configuration sharing the dispatcher.
    refresh = Refresh()
    probe = weakref.ref(refresh)
    refresh.back = C.ClientConfiguration(
        oauth_session=C.OAuthSession(C.ExternallyManaged(refresh), server))
    holder = C.ClientConfigurationBuilder()
    holder.oauth_session = C.OAuthSession(refresh.back.get_oauth_session().payload, server)
    del refresh
    gc.collect()
    kept = probe() is not None and holder.build().get_bearer_access_token().secret == "t"
    print(json.dumps({"collected": collected, "kept": kept}))
""")


def test_callable_cycles_are_collected():
    out = subprocess.run([sys.executable, "-c", CYCLE_SCRIPT], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["collected"] == dict.fromkeys(result["collected"], True)
    assert result["kept"]
