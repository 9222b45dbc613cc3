import ctypes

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
    return lib
