"""Runs every benchmark of the project and prints one table: a row per ratio, each measured side
by side with its floor or peer in one interleaved run (median and range over the rounds).

    make bench            (builds the benchmarks and the extension, then runs this)
    .venv/bin/python bench/run.py [build/bench]

Row producers print JSON lines {"name", "ratio_median", "ratio_min", "ratio_max"} when given
--json; bench/py_calls.py joins in when it exists.
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def producers(build):
    py = sys.executable
    out = [
        [py, os.path.join(HERE, "import_time.py"), "--json", "31"],
        [py, os.path.join(HERE, "py_rows.py"), "--json"],
    ]
    calls = os.path.join(HERE, "py_calls.py")
    if os.path.exists(calls):
        out.append([py, calls, "--json"])
    out += [
        [os.path.join(build, "dispatcher_bench"), "--json"],
        [os.path.join(build, "token_request_bench"), "--json", "60", py,
         os.path.join(HERE, "urllib_peer.py")],
        [os.path.join(build, "write_back_stress"), "--json"],
        [os.path.join(build, "write_back_size_bench"), "--json"],
        [os.path.join(build, "load_bench"), "--json"],
    ]
    return out


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench")
    load = os.getloadavg()
    print(f"machine load (1, 5, 15 min): {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; "
          f"{os.cpu_count()} CPUs", flush=True)
    rows, failed = [], []
    for command in producers(build):
        done = subprocess.run(command, stdout=subprocess.PIPE, text=True, cwd=ROOT)
        if done.returncode != 0:
            failed.append(os.path.basename(command[1] if command[0] == sys.executable
                                           else command[0]))
        for line in done.stdout.splitlines():
            line = line.strip()
            if line.startswith("{"):
                rows.append(json.loads(line))
    width = max(len(r["name"]) for r in rows) if rows else 10
    print(f"{'ratio (this / floor or peer)':<{width}}  {'median':>8}  {'min':>8}  {'max':>8}")
    print("-" * (width + 32))
    for r in rows:
        print(f"{r['name']:<{width}}  {r['ratio_median']:8.2f}  {r['ratio_min']:8.2f}  "
              f"{r['ratio_max']:8.2f}")
    load = os.getloadavg()
    print(f"machine load after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    if failed:
        print("failed: " + ", ".join(failed), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
