"""The blocking bridge (worker event loop) and the awaitable bridge of the token operations."""

import asyncio
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kiv_api_client_common._kiv_api_client_common as ext

C = ext.configuration


def server(issuer="https://127.0.0.1:9/issuer"):
    return C.AuthServer("client", issuer)


def external(refresh):
    return C.OAuthSession(C.ExternallyManaged(refresh), server())


def run_fresh(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout)


def test_blocking_call_releases_the_interpreter_lock():
    # The refresh callable runs on a runtime thread and needs the lock; it waits for a Python
    # thread that also needs it. Both can only run while the caller waits without the lock.
    ready = threading.Event()
    counted = []

    def other():
        for i in range(1000):
            counted.append(i)
        ready.set()

    def refresh(auth):
        assert ready.wait(10)
        return "token"

    thread = threading.Thread(target=other)
    session = external(refresh)
    thread.start()
    assert session.request_access_token() == C.SecretAccessToken("token")
    thread.join()
    assert len(counted) == 1000


def test_blocking_calls_from_many_threads():
    def refresh(auth):
        time.sleep(0.01)
        return threading.current_thread().name

    session = external(refresh)
    results = []

    def call():
        results.append(session.request_access_token().secret)

    threads = [threading.Thread(target=call) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 16
    # The callable runs on the runtime's threads, never on a caller's.
    assert not any(name.startswith("Thread-") for name in results)


def test_worker_loop_is_one_daemon_thread():
    external(lambda a: "t").request_access_token()
    helper = sys.modules["py_worker_event_loop_helper"]
    external(lambda a: "t").request_access_token()
    workers = [t for t in threading.enumerate() if t.name == "kiv-worker-event-loop"]
    assert len(workers) == 1 and workers[0].daemon
    loop = sys.modules["py_worker_event_loop"].loop
    assert loop.is_running() and not loop.is_closed()
    # The helper module is made anew by every blocking call: nothing of it is reused.
    again = sys.modules["py_worker_event_loop_helper"]
    assert again is not helper and again.get_result is not helper.get_result
    assert again.__file__ == "py_worker_event_loop_helper"
    assert again.get_result.__code__.co_filename == "py_worker_event_loop_helper"


def test_first_blocking_calls_from_two_threads_share_one_loop():
    out = run_fresh("""
        import threading
        import kiv_api_client_common._kiv_api_client_common as ext
        C = ext.configuration
        session = C.OAuthSession(C.ExternallyManaged(lambda a: "tok"), C.AuthServer("c", "i"))
        barrier = threading.Barrier(2)
        results = []
        def call():
            barrier.wait()
            results.append(session.request_access_token().secret)
        threads = [threading.Thread(target=call) for _ in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        names = [t.name for t in threading.enumerate()]
        print(results, names.count("kiv-worker-event-loop"))
    """)
    assert out.stdout.strip() == "['tok', 'tok'] 1", out.stderr


def test_worker_loop_that_does_not_start_fails_every_call():
    out = run_fresh("""
        import asyncio, time
        import kiv_api_client_common._kiv_api_client_common as ext
        C = ext.configuration
        slow = asyncio.new_event_loop
        def late():
            time.sleep(1.5)
            return slow()
        asyncio.new_event_loop = late
        calls = []
        session = C.OAuthSession(C.ExternallyManaged(lambda a: calls.append(1) or "t"),
                                 C.AuthServer("c", "i"))
        for _ in range(2):
            try:
                session.request_access_token()
            except Exception as exc:
                print(isinstance(exc, ext.KivApiClientError), isinstance(exc, RuntimeError))
                print(str(exc).split(":")[0])
                print("TimeoutError" in str(exc))
        asyncio.new_event_loop = slow
        print(calls)
    """)
    assert out.stdout.split("\n") == [
        "False True", "failed to create worker event loop module", "True",
        "False True", "failed to create worker event loop module", "True", "[]", ""], out.stderr
    assert "failed to create worker event loop module" in out.stderr


def test_interrupt_reaches_the_waiting_caller_while_the_operation_runs_on():
    out = run_fresh("""
        import signal, threading, time
        import kiv_api_client_common._kiv_api_client_common as ext
        C = ext.configuration
        finished = threading.Event()
        def refresh(auth):
            time.sleep(1.0)
            finished.set()
            return "token"
        session = C.OAuthSession(C.ExternallyManaged(refresh), C.AuthServer("c", "i"))
        session.request_access_token()  # the worker loop exists before the timed call
        finished.clear()
        main = threading.main_thread().ident
        threading.Timer(0.2, signal.pthread_kill, (main, signal.SIGINT)).start()
        start = time.monotonic()
        try:
            session.request_access_token()
            print("returned")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start < 0.9, finished.is_set())
        print("finished", finished.wait(5))
        print(session.request_access_token().secret)
    """)
    assert out.stdout.split("\n") == ["interrupted True False", "finished True", "token", ""], \
        out.stderr


def test_blocking_call_inside_a_coroutine_returns():
    session = external(lambda a: "inside")

    async def main():
        return session.request_access_token()

    assert asyncio.run(main()) == C.SecretAccessToken("inside")


@pytest.mark.parametrize("call", [
    lambda s: s.request_access_token_async(),
    lambda s: C.request_access_token_async(s),
])
def test_awaitable_outside_a_running_loop_starts_nothing(call):
    calls = []
    session = external(lambda a: calls.append(a) or "t")
    with pytest.raises(RuntimeError, match="no running event loop"):
        call(session)
    time.sleep(0.05)
    assert calls == []


def test_awaitables_resolve_on_the_callers_loop():
    calls = []

    def refresh(auth):
        calls.append(1)
        return f"token-{len(calls)}"

    session = external(refresh)

    async def main():
        first = session.request_access_token_async()
        assert isinstance(first, asyncio.Future)
        assert first.get_loop() is asyncio.get_running_loop()
        rest = [C.request_access_token_async(session) for _ in range(49)]
        return await asyncio.gather(first, *rest)

    tokens = asyncio.run(main())
    assert all(type(t) is C.SecretAccessToken for t in tokens)
    assert sorted(t.secret for t in tokens) == sorted(f"token-{i}" for i in range(1, 51))
    assert session.access_token is None


def test_awaitable_failures():
    def refresh(auth):
        raise KeyError("gone")

    async def main():
        return await external(refresh).request_access_token_async()

    with pytest.raises(C.TokenError) as info:
        asyncio.run(main())
    assert info.value.args == (
        "Failed to request an externally managed access token: KeyError: 'gone'",)


@pytest.mark.parametrize("blocking", [True, False])
def test_violated_invariant_is_outside_the_hierarchy(capfd, blocking):
    session = external(lambda a: 42)

    async def main():
        return await session.request_access_token_async()

    with pytest.raises(RuntimeError) as info:
        session.request_access_token() if blocking else asyncio.run(main())
    assert not isinstance(info.value, ext.KivApiClientError)
    assert "ExternallyManaged refresh function returned an unexpected type" in str(info.value)
    assert "ExternallyManaged refresh function returned an unexpected type" in capfd.readouterr().err
    # The runtime and the worker loop go on.
    assert external(lambda a: "next").request_access_token() == C.SecretAccessToken("next")


def silent_tcp_server():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    return listener


def test_cancelled_awaitable_drops_the_request():
    # A peer that accepts and never answers: the request waits in its TLS handshake until it is
    # dropped, which closes the connection.
    listener = silent_tcp_server()
    port = listener.getsockname()[1]
    session = C.OAuthSession(C.ClientCredentials("id", "secret"),
                             server(f"https://127.0.0.1:{port}/issuer"))

    async def main():
        task = asyncio.ensure_future(session.request_access_token_async())
        loop = asyncio.get_running_loop()
        listener.setblocking(False)
        connection, _ = await asyncio.wait_for(loop.sock_accept(listener), 5)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        start = time.monotonic()
        try:
            while await asyncio.wait_for(loop.sock_recv(connection, 4096), 5):
                pass
        finally:
            connection.close()
        return time.monotonic() - start

    try:
        closed_after = asyncio.run(main())
    finally:
        listener.close()
    assert closed_after < 4  # well before the client's own 10-second timeout


def test_cancelled_awaitable_gets_no_value_later():
    release = threading.Event()
    done = threading.Event()

    def refresh(auth):
        release.wait(5)
        done.set()
        return "late"

    session = external(refresh)

    async def main():
        future = session.request_access_token_async()
        await asyncio.sleep(0.05)
        future.cancel()
        release.set()
        assert done.wait(5)
        await asyncio.sleep(0.1)  # room for a completion that must not come
        return future

    future = asyncio.run(main())
    assert future.cancelled()


def test_outcome_for_a_closed_loop_is_dropped_silently(capfd):
    # The loop closes with the call still pending (not cancelled): its outcome, ready later, has
    # nowhere to go and nobody to tell.
    release = threading.Event()
    delivered = threading.Event()

    def refresh(auth):
        release.wait(5)
        return "late"

    session = external(refresh)
    loop = asyncio.new_event_loop()

    async def start():
        return session.request_access_token_async()

    future = loop.run_until_complete(start())
    loop.call_soon_threadsafe = lambda *args, **kwargs: (delivered.set(), loop.__class__
                                                          .call_soon_threadsafe(loop, *args,
                                                                                **kwargs))[1]
    loop.close()
    release.set()
    assert delivered.wait(5)  # the hand-over was tried, and refused by the closed loop
    time.sleep(0.1)
    assert not future.done()
    assert capfd.readouterr().err == ""


def test_slow_refresh_callables_leave_the_runtime_free():
    # Four callables that block until released hold no runtime worker thread: a token call of
    # another configuration (and another callable) completes while they wait.
    out = run_fresh("""
        import asyncio, base64, json, threading, time
        import kiv_api_client_common._kiv_api_client_common as ext
        C = ext.configuration
        part = lambda o: base64.urlsafe_b64encode(json.dumps(o).encode()).decode().rstrip("=")
        valid = part({"alg": "HS256"}) + "." + part({"exp": int(time.time()) + 600}) + ".c2ln"
        release = threading.Event()
        def slow(auth):
            release.wait(30)
            return "slow"
        fast_config = C.ClientConfiguration(oauth_session=C.OAuthSession(
            C.RefreshToken("r"), C.AuthServer("c", "https://127.0.0.1:9/i"), valid))
        quick = C.OAuthSession(C.ExternallyManaged(lambda a: "quick"), C.AuthServer("c", "i"))
        async def main():
            slow_calls = [asyncio.ensure_future(C.OAuthSession(
                C.ExternallyManaged(slow), C.AuthServer("c", "i")).request_access_token_async())
                for _ in range(4)]
            await asyncio.sleep(0.2)
            fast = await asyncio.wait_for(fast_config.get_bearer_access_token_async(), 10)
            other = await asyncio.wait_for(quick.request_access_token_async(), 10)
            waiting = sum(not call.done() for call in slow_calls)
            release.set()
            slow_tokens = {(await call).secret for call in slow_calls}
            print(fast.secret == valid, other.secret, waiting, slow_tokens)
        asyncio.run(main())
    """)
    assert out.stdout.strip() == "True quick 4 {'slow'}", out.stderr


def test_outcome_that_cannot_be_converted_still_completes_the_future(hooks):
    async def main():
        with pytest.raises(RuntimeError) as info:
            await asyncio.wait_for(hooks.unconvertible_awaitable(), 10)
        return info.value

    error = asyncio.run(main())
    assert not isinstance(error, ext.KivApiClientError)
    assert str(error) == "task abandoned: the outcome of the task could not be converted"


def test_runtime_threads_keep_their_python_thread_state():
    # Thread-local data lives in the thread state: a runtime thread that kept its own finds what
    # an earlier call on it left there.
    local = threading.local()
    seen = []

    def refresh(auth):
        seen.append((threading.get_ident(), getattr(local, "mark", False)))
        local.mark = True
        return "t"

    session = external(refresh)
    for _ in range(40):
        session.request_access_token()
    first = {}
    for ident, marked in seen:
        assert marked == (ident in first)
        first.setdefault(ident, True)
