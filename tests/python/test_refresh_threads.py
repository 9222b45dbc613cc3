import json
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# In a fresh interpreter (a deadlock fails the test by its time limit instead of hanging the
# suite): two Python threads each call a refresh function from eight runtime tasks at once, while
# four other Python threads keep running Python code and using the extension.
SCRIPT = textwrap.dedent("""
    import json, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    import hooks
    import kiv_api_client_common._kiv_api_client_common as ext

    C = ext.configuration
    hook = hooks.load().call_refresh_function_from_tasks

    callers = set()
    progress = [0] * 4
    stop = threading.Event()

    def refresh(server):
        callers.add(threading.get_ident())
        n = int(server.client_id)
        if n % 7 == 0:
            raise ValueError(f"boom {n}")
        if n % 3 == 0:
            time.sleep(0.001)  # gives the interpreter lock away mid-call
        return f"token-{n}-{server.issuer}"

    def busy(i):
        while not stop.is_set():
            C.AuthServer("id", "iss", {"x"}) == C.AuthServer.default()
            sum(range(200))
            progress[i] += 1

    results = {}

    def caller(name, n):
        managed = C.ExternallyManaged(refresh)
        results[name] = hook(managed, C.AuthServer(str(n), "https://iss"), 8, 40)

    workers = [threading.Thread(target=busy, args=(i,)) for i in range(4)]
    for w in workers:
        w.start()
    before = list(progress)
    callers_threads = [threading.Thread(target=caller, args=(f"c{n}", n)) for n in (6, 14)]
    for t in callers_threads:
        t.start()
    for t in callers_threads:
        t.join()
    during = list(progress)
    stop.set()
    for w in workers:
        w.join()
    print(json.dumps({"results": results, "callers": len(callers),
                      "progressed": [b < d for b, d in zip(before, during)],
                      "threads_left": threading.active_count()}))
""")


@pytest.mark.usefixtures("hooks")
def test_refresh_from_runtime_threads_while_python_threads_run():
    out = subprocess.run([sys.executable, "-c", SCRIPT, HERE], capture_output=True, text=True,
                         check=True, timeout=120)
    result = json.loads(out.stdout)
    assert result["results"]["c6"] == ["token-6-https://iss"] * 320
    assert result["results"]["c14"] == [["failure", "ValueError: boom 14"]] * 320
    assert result["callers"] > 2  # calls came from several runtime threads
    assert all(result["progressed"])  # Python threads ran meanwhile
    assert result["threads_left"] == 1
