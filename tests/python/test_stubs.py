import subprocess
import sys


def test_stubs_match_the_runtime_module(tmp_path):
    # stubtest imports the module and compares every name, signature and base with the stubs.
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "kiv_api_client_common._kiv_api_client_common"],
        capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
