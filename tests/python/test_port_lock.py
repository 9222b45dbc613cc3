"""The machine-wide lock on the redirect port that tests hold while they use it
(tests/support/port_lock.py): its file, and that a holder keeps out every other process."""
import subprocess
import sys

import pytest

import port_lock

HOLDER = """
import sys
sys.path.insert(0, {support!r})
import port_lock
with port_lock.held():
    print("held", flush=True)
    sys.stdin.readline()
"""


def test_the_file_is_in_tmpdir_else_in_tmp(monkeypatch, tmp_path):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    assert port_lock.path() == str(tmp_path / "kiv-port-8484.lock")
    monkeypatch.setenv("TMPDIR", "")
    assert port_lock.path() == "/tmp/kiv-port-8484.lock"
    monkeypatch.delenv("TMPDIR")
    assert port_lock.path(8484) == "/tmp/kiv-port-8484.lock"


def test_another_process_holding_it_keeps_this_one_waiting(monkeypatch, tmp_path):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    support = port_lock.__file__.rsplit("/", 1)[0]
    holder = subprocess.Popen([sys.executable, "-c", HOLDER.format(support=support)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(TimeoutError, match="another process held"):
            with port_lock.held(patience=0):
                pass
        holder.stdin.write("done\n")
        holder.stdin.flush()
        with port_lock.held(patience=60):
            assert holder.wait(timeout=60) == 0
    finally:
        holder.kill()
