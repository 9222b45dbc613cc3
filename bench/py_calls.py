"""Token calls from Python against their pure-Python floors, side by side in one interleaved run.

The floor of a call is the crossing between the caller and the runtime done in Python: the
caller makes the future (on the worker loop for a blocking call, on its running loop for an
awaited one), attaches a done callback and starts the task, handing it to a thread that stands
for the runtime's workers; that thread hands the outcome to one that stands for the blocking
pool, which schedules the completion with call_soon_threadsafe in the caller's context; a
blocking caller compiles and executes the helper module and waits in its get_result. The
library's calls do the same plus their own work (the token check of a valid token). Each round
times both sides back to back, in an order drawn anew for every row; the ratios over the rounds
are reported.

    python bench/py_calls.py [--rounds N] [--json]
"""

import argparse
import asyncio
import base64
import contextvars
import json
import queue
import random
import statistics
import sys
import threading
import time
import types

import kiv_api_client_common._kiv_api_client_common as ext

C = ext.configuration


def _part(obj):
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).decode().rstrip("=")


VALID = f"{_part({'alg': 'HS256'})}.{_part({'exp': int(time.time()) + 86400})}.c2ln"

HELPER_SOURCE = """import asyncio


def get_result(loop, awaitable):
    async def wait():
        return await awaitable

    return asyncio.run_coroutine_threadsafe(wait(), loop).result()
"""


class Floor:
    """The crossing in Python: one thread for the runtime's workers, one for the blocking pool."""

    def __init__(self, worker_loop):
        self.worker_loop = worker_loop
        self.jobs = queue.SimpleQueue()
        self.outcomes = queue.SimpleQueue()
        threading.Thread(target=self._run_tasks, daemon=True).start()
        threading.Thread(target=self._complete, daemon=True).start()

    def _run_tasks(self):
        while True:
            self.outcomes.put(self.jobs.get())

    def _complete(self):
        while True:
            loop, future, context, value = self.outcomes.get()
            loop.call_soon_threadsafe(_completor, future, False, value, context=context)

    def blocking(self):
        context = contextvars.copy_context()
        future = self.worker_loop.create_future()
        future.add_done_callback(_on_done)
        self.jobs.put((self.worker_loop, future, context, None))
        helper = types.ModuleType("floor_helper")
        exec(compile(HELPER_SOURCE, "floor_helper", "exec"), helper.__dict__)
        sys.modules["floor_helper"] = helper
        helper.get_result(self.worker_loop, future)
        return VALID

    def awaitable(self):
        loop = asyncio.get_running_loop()
        context = contextvars.copy_context()
        future = loop.create_future()
        future.add_done_callback(_on_done)
        self.jobs.put((loop, future, context, VALID))
        return future


def _completor(future, is_error, value):
    if not future.cancelled():
        (future.set_exception if is_error else future.set_result)(value)


def _on_done(future):
    future.cancelled()


class Crowd:
    """`size` threads that each make one call per round, released together."""

    def __init__(self, size):
        self.size = size
        self.start = threading.Barrier(size + 1)
        self.end = threading.Barrier(size + 1)
        self.call = None
        for _ in range(size):
            threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            self.start.wait()
            self.call()
            self.end.wait()

    def round(self, call):
        self.call = call
        self.start.wait()
        self.end.wait()


def timed(run, repeat):
    start = time.perf_counter()
    for _ in range(repeat):
        run()
    return (time.perf_counter() - start) / repeat


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()

    config = C.ClientConfiguration(oauth_session=C.OAuthSession(
        C.RefreshToken("unused"), C.AuthServer("c", "https://127.0.0.1:9/i"), VALID))
    assert config.get_bearer_access_token().secret == VALID  # makes the worker loop
    floor = Floor(sys.modules["py_worker_event_loop"].loop)
    assert floor.blocking() == VALID
    crowd = Crowd(64)
    loop = asyncio.new_event_loop()

    async def one_awaited():
        return await config.get_bearer_access_token_async()

    async def one_floor():
        return await floor.awaitable()

    async def many(call, n):
        await asyncio.gather(*[call() for _ in range(n)])

    cases = {
        "blocking call, valid token": (
            lambda: timed(config.get_bearer_access_token, 200),
            lambda: timed(floor.blocking, 200)),
        "awaited call, valid token": (
            lambda: timed(lambda: loop.run_until_complete(one_awaited()), 200),
            lambda: timed(lambda: loop.run_until_complete(one_floor()), 200)),
        "1,000 awaited callers": (
            lambda: timed(lambda: loop.run_until_complete(
                many(config.get_bearer_access_token_async, 1000)), 3),
            lambda: timed(lambda: loop.run_until_complete(many(floor.awaitable, 1000)), 3)),
        "64 blocking callers": (
            lambda: timed(lambda: crowd.round(config.get_bearer_access_token), 5),
            lambda: timed(lambda: crowd.round(floor.blocking), 5)),
    }
    for ours, theirs in cases.values():  # warm up
        ours(), theirs()
    samples = {name: [] for name in cases}
    for _ in range(args.rounds):
        for name, (ours, theirs) in cases.items():
            # Neither side always runs first (after the other's allocations, caches, wake-ups).
            if random.random() < 0.5:
                a = ours()
                b = theirs()
            else:
                b = theirs()
                a = ours()
            samples[name].append((a, b))
    for name, pairs in samples.items():
        ratios = [a / b for a, b in pairs]
        ours = statistics.median(a for a, _ in pairs)
        theirs = statistics.median(b for _, b in pairs)
        if args.json:
            print(json.dumps({"name": f"py_calls: {name}", "ratio_median": statistics.median(ratios),
                              "ratio_min": min(ratios), "ratio_max": max(ratios)}))
        else:
            print(f"{name:30} {ours * 1e6:10.1f} us  floor {theirs * 1e6:10.1f} us  "
                  f"ratio {statistics.median(ratios):.2f} ({min(ratios):.2f}..{max(ratios):.2f})")


if __name__ == "__main__":
    main()
