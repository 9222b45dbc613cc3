import ctypes
import os
import sys

import pytest

import kiv_api_client_common._kiv_api_client_common as ext


@pytest.fixture(scope="session")
def cfg():
    return ext.configuration


@pytest.fixture(scope="session")
def testing():
    """The extension's test entry points, called with the interpreter lock held."""
    lib = ctypes.PyDLL(ext.__file__)
    lib.kiv_testing_raise.argtypes = [ctypes.c_int, ctypes.c_char_p]
    lib.kiv_testing_raise.restype = ctypes.py_object
    lib.kiv_testing_with_borrow.argtypes = [ctypes.py_object, ctypes.c_int, ctypes.py_object]
    lib.kiv_testing_with_borrow.restype = ctypes.py_object
    lib.kiv_testing_call_refresh_function.argtypes = [
        ctypes.py_object, ctypes.py_object, ctypes.c_int, ctypes.c_int]
    lib.kiv_testing_call_refresh_function.restype = ctypes.py_object
    lib.kiv_testing_auth_tokens.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.kiv_testing_auth_tokens.restype = ctypes.py_object
    lib.kiv_testing_unconvertible_awaitable.argtypes = []
    lib.kiv_testing_unconvertible_awaitable.restype = ctypes.py_object
    lib.kiv_testing_parked_ctrl_c_watchers.argtypes = []
    lib.kiv_testing_parked_ctrl_c_watchers.restype = ctypes.py_object
    return lib


sys.path.insert(0, os.path.dirname(__file__))


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    """(ca, cert, key) of a throwaway CA and a server certificate for 127.0.0.1."""
    import authz_server

    return authz_server.make_certificates(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def authz(certificates, monkeypatch):
    """A loopback HTTPS authorization server trusted through SSL_CERT_FILE; logins in this
    process open no real browser."""
    import authz_server

    monkeypatch.setenv("SSL_CERT_FILE", certificates[0])
    monkeypatch.setenv("BROWSER", "true")
    server = authz_server.AuthorizationServer(certificates[1], certificates[2])
    yield server
    server.close()
