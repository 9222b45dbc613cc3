"""Median import time of the extension module in a fresh interpreter, next to `import json`.

Run with the project's interpreter after `make install-py`:

    .venv/bin/python bench/import_time.py [--json] [runs]

Each run starts a new interpreter and times the import statement alone (interpreter start-up
excluded); the two imports alternate so that both see the same machine load. It also reports the
threads alive after the import.
"""

import json
import statistics
import subprocess
import sys

PROBE = (
    "import os, time, threading\n"
    "t = time.perf_counter()\n"
    "import {module}\n"
    "elapsed = time.perf_counter() - t\n"
    "print(elapsed, threading.active_count(), len(os.listdir('/proc/self/task')))\n"
)
MODULES = {
    "kiv_api_client_common._kiv_api_client_common": "extension",
    "json": "json",
}


def measure(module):
    out = subprocess.run([sys.executable, "-c", PROBE.format(module=module)],
                         capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), int(out[1]), int(out[2])


def main():
    args = [a for a in sys.argv[1:] if a != "--json"]
    as_json = len(args) < len(sys.argv) - 1
    runs = int(args[0]) if args else 51
    times = {m: [] for m in MODULES}
    threads = set()
    for _ in range(runs):
        for module in MODULES:
            elapsed, py_threads, os_threads = measure(module)
            times[module].append(elapsed)
            if module != "json":
                threads.add((py_threads, os_threads))
    if as_json:
        ext = list(MODULES)[0]
        ratios = [e / j for e, j in zip(times[ext], times["json"])]
        print(json.dumps({"name": "import / import json", "ratio_median": statistics.median(ratios),
                          "ratio_min": min(ratios), "ratio_max": max(ratios)}))
        return
    medians = {m: statistics.median(t) for m, t in times.items()}
    for module, label in MODULES.items():
        print(f"{label:10s} median {medians[module] * 1e3:7.3f} ms  "
              f"min {min(times[module]) * 1e3:7.3f} ms  over {runs} fresh interpreters")
    ext, json_ = medians[list(MODULES)[0]], medians["json"]
    print(f"ratio extension / json: {ext / json_:.2f}")
    print(f"threads after importing the extension (Python, OS): {sorted(threads)}")


if __name__ == "__main__":
    main()
