import os
import subprocess
import sys
import textwrap

import pytest

PYRIGHT = os.path.join(os.path.dirname(__file__), "node", "node_modules", ".bin", "pyright")


@pytest.mark.parametrize("module", ["kiv_api_client_common._kiv_api_client_common",
                                    "kiv_api_client_common.configuration"])
def test_stubs_match_the_runtime_module(tmp_path, module):
    # stubtest imports the module and compares every name, signature and base with the stubs.
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", module],
                         capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr


def test_the_dotted_import_gives_the_extensions_submodule(tmp_path):
    # A fresh interpreter, so that nothing imported the package before.
    script = textwrap.dedent("""
        import kiv_api_client_common.configuration as dotted
        from kiv_api_client_common.configuration import ClientConfiguration, TokenError
        import kiv_api_client_common
        from kiv_api_client_common._kiv_api_client_common import configuration
        assert dotted is configuration is kiv_api_client_common.configuration, dotted
        assert ClientConfiguration is configuration.ClientConfiguration
        assert TokenError is configuration.TokenError
        print(sorted(dotted.__all__) == sorted(configuration.__all__), len(dotted.__all__))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         cwd=tmp_path, timeout=60)
    assert (out.returncode, out.stdout) == (0, "True 36\n"), out.stderr


CLIENT = """\
import kiv_api_client_common.configuration
from kiv_api_client_common.configuration import ClientConfiguration, SecretAccessToken


def token(configuration: ClientConfiguration) -> SecretAccessToken:
    return configuration.get_bearer_access_token()


def load() -> ClientConfiguration:
    return kiv_api_client_common.configuration.ClientConfiguration.load_default()
"""

# A mistake in each import form: a checker that found no types (Any) would pass them.
MISTAKES = [
    CLIENT + "\n\nwrong: int = kiv_api_client_common.configuration.DEFAULT_API_URL\n",
    CLIENT + "\n\nwrong: str = ClientConfiguration.load_default()\n",
]


def mypy(path):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(path)],
        capture_output=True, text=True, cwd=path.parent, timeout=300)


def pyright(path):
    if not os.path.exists(PYRIGHT):
        pytest.fail(f"{PYRIGHT} is missing: run scripts/bootstrap", pytrace=False)
    return subprocess.run(
        [PYRIGHT, "--pythonpath", sys.executable, str(path)],
        capture_output=True, text=True, cwd=path.parent, timeout=300)


@pytest.mark.parametrize("checker", [mypy, pyright], ids=["mypy", "pyright"])
@pytest.mark.parametrize("source, errors", [(CLIENT, 0)] + [(m, 1) for m in MISTAKES],
                         ids=["clean", "wrong constant type", "wrong return type"])
def test_the_dotted_import_under_strict_type_checkers(tmp_path, checker, source, errors):
    path = tmp_path / "client.py"
    path.write_text("# pyright: strict\n" + source)
    out = checker(path)
    report = out.stdout + out.stderr
    assert (out.returncode != 0) == (errors > 0), report
    if errors:
        assert "error" in report and ":14:" in report, report
