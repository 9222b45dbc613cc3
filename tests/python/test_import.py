import subprocess
import sys


def test_extension_imports():
    import kiv_api_client_common._kiv_api_client_common as ext

    assert ext.__name__ == "kiv_api_client_common._kiv_api_client_common"


def test_import_starts_no_thread():
    code = (
        "import threading, kiv_api_client_common._kiv_api_client_common;"
        "print(threading.active_count())"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "1"
