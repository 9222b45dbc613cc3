"""An externally managed command in an application that reaps children itself.

SIGCHLD set to SIG_IGN (the kernel then discards every exit status) or a thread blocked in
os.waitpid(-1) must not lose the command's exit status: a command that failed or was killed
after printing something never has that output taken for the token, and no process of the
library is left behind, running or a zombie. Each way of reaping runs in a fresh interpreter, as
it changes the whole process.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

COMMANDS = {
    "ok": ("echo the-token", 30),
    "expired": ("echo 'error: session expired, run kiv login'; echo 'session expired' >&2; exit 1",
                30),
    "killed": ("printf partial-tok; kill -KILL $$", 30),
    "slow": ("echo early-tok; exec sleep 30", 1),
}

PREFIX = "Failed to request an externally managed access token: "

CHILD = textwrap.dedent("""
    import json, os, signal, subprocess, sys, threading, time
    import kiv_api_client_common._kiv_api_client_common as ext

    C = ext.configuration
    reaping, pid_dir = sys.argv[1], sys.argv[2]
    names = sys.argv[3:]
    if reaping == "sigchld_ignored":
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    elif reaping == "thread_in_waitpid":
        # Blocked in waitpid(-1) on a child of its own, collecting whatever else ends meanwhile.
        sleeper = os.posix_spawn("/bin/sleep", ["sleep", "1000"], os.environ)
        def reap():
            while True:
                try:
                    if os.waitpid(-1, 0)[0] == sleeper:
                        return
                except ChildProcessError:
                    time.sleep(0.001)
        reaper = threading.Thread(target=reap)
        reaper.start()

    outcomes = {}
    for name in names:
        config = C.ClientConfiguration.load_profile(name)
        try:
            outcomes[name] = ["token", config.get_bearer_access_token().secret]
        except C.TokenError as e:
            outcomes[name] = ["TokenError", *e.args]

    def read(path):
        # A thread or process may end while we look: then it has nothing to show.
        try:
            with open(path) as f:
                return f.read()
        except (FileNotFoundError, ProcessLookupError):
            return ""

    def zombies():
        if not os.path.isdir("/proc/self/task"):  # no procfs (FreeBSD): ps tells the states
            listing = subprocess.run(["ps", "-ax", "-o", "ppid=,pid=,stat="], capture_output=True,
                                     text=True, check=True).stdout
            return [int(pid) for ppid, pid, stat in (line.split()[:3] for line in
                                                     listing.splitlines())
                    if int(ppid) == os.getpid() and stat.startswith("Z")]
        found = []
        for task in os.listdir("/proc/self/task"):
            for pid in read(f"/proc/self/task/{task}/children").split():
                stat = read(f"/proc/{pid}/stat")
                if stat and stat.rsplit(")", 1)[1].split()[0] == "Z":
                    found.append(int(pid))
        return found

    def left():
        # A command killed on its timeout is collected in the background: give it a moment.
        pids = [int(open(os.path.join(pid_dir, n + ".pid")).read()) for n in names]
        running = []
        for pid in pids:
            try:
                os.kill(pid, 0)
                running.append(pid)
            except ProcessLookupError:
                pass
        return running

    # The verdict is the check that ended the wait: a process the library collects in the
    # background may be a zombie for a moment after any later look.
    deadline = time.monotonic() + 10
    while True:
        outcomes["zombies"], outcomes["left"] = zombies(), left()
        if not (outcomes["zombies"] or outcomes["left"]) or time.monotonic() >= deadline:
            break
        time.sleep(0.01)
    if reaping == "thread_in_waitpid":
        os.kill(sleeper, signal.SIGKILL)
        reaper.join()
    print(json.dumps(outcomes))
""")


@pytest.mark.parametrize("reaping", ["none", "sigchld_ignored", "thread_in_waitpid"])
def test_command_status_survives_the_application_reaping_children(tmp_path, reaping):
    settings = ['[auth_servers.default]\nclient_id = "cid"\nissuer = "https://127.0.0.1:9/i"\n']
    secrets = ["[credentials]\n"]
    expected = {}
    for name, (body, timeout) in COMMANDS.items():
        command = tmp_path / f"{name}.sh"
        command.write_text(f"#!/bin/sh\necho $$ > '{tmp_path / name}.pid'\n{body}\n")
        command.chmod(0o700)
        settings.append(f'[profiles.{name}]\ncredentials_name = "{name}"\n')
        secrets.append(f'[credentials.{name}.externally_managed]\ncommand = "{command}"\n'
                       f"timeout_seconds = {timeout}\n")
        expected[name] = {
            "ok": ["token", "the-token"],
            "expired": ["TokenError", f'{PREFIX}"{command}" failed with exit status: 1: '
                                      "session expired"],
            "killed": ["TokenError", f'{PREFIX}"{command}" failed with signal: 9 (SIGKILL): '],
            "slow": ["TokenError", f'{PREFIX}"{command}" did not produce an access token '
                                   "within 1s"],
        }[name]
    (tmp_path / "settings.toml").write_text("".join(settings))
    (tmp_path / "secrets.toml").write_text("".join(secrets))
    env = dict(os.environ, KIV_SETTINGS_FILE_PATH=str(tmp_path / "settings.toml"),
               KIV_SECRETS_FILE_PATH=str(tmp_path / "secrets.toml"))

    out = subprocess.run([sys.executable, "-c", CHILD, reaping, str(tmp_path), *COMMANDS],
                         capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    outcomes = json.loads(out.stdout)
    assert outcomes == dict(expected, zombies=[], left=[])
