"""The extension's test hooks: C entry points (src/python/test_hooks) that drive states no Python
call reaches, called through ctypes with the interpreter lock held. Only an extension built with
-DKIV_TEST_HOOKS=ON has them (`make install-py` does; `pip install .` does not).

Tests take them through the `hooks` fixture of conftest.py; a script run in a fresh interpreter
calls load() itself, after its test has taken the fixture."""

import ctypes

import kiv_api_client_common._kiv_api_client_common as ext

MISSING = ("the extension was built without its test hooks "
           "(build it with -DKIV_TEST_HOOKS=ON, as `make install-py` does)")

_OBJECT = ctypes.py_object
_TEXT = ctypes.c_char_p

# name (less the kiv_testing_ prefix) -> argument types; every hook returns a new reference or
# NULL with the Python error set.
SIGNATURES = {
    "raise_profile_not_found": [_TEXT],
    "raise_builder_validation_error": [_TEXT],
    "raise_externally_managed_token_error": [_TEXT],
    "violate_invariant": [_TEXT],
    "call_while_read_borrowed": [_OBJECT, _OBJECT],
    "call_while_write_borrowed": [_OBJECT, _OBJECT],
    "new_auth_tokens": [_TEXT, _TEXT],
    "unconvertible_awaitable": [],
    "parked_ctrl_c_watchers": [],
    "install_chaining_sigint_handler": [],
    "chaining_sigint_handler_calls": [],
    "call_refresh_function_from_tasks": [_OBJECT, _OBJECT, ctypes.c_int, ctypes.c_int],
}


class HooksMissing(RuntimeError):
    pass


class Hooks:
    """One attribute per hook, e.g. hooks.new_auth_tokens(b"access", None)."""

    def __init__(self, lib):
        missing = [name for name in SIGNATURES if not hasattr(lib, "kiv_testing_" + name)]
        if len(missing) == len(SIGNATURES):
            raise HooksMissing(MISSING)
        if missing:
            raise HooksMissing("the extension's test hooks are out of date (rebuild it with "
                               f"`make install-py`): it has no kiv_testing_{missing[0]}")
        for name, argtypes in SIGNATURES.items():
            function = getattr(lib, "kiv_testing_" + name)
            function.argtypes = argtypes
            function.restype = _OBJECT
            setattr(self, name, function)


def load():
    """The hooks of the imported extension; HooksMissing when it was built without them."""
    return Hooks(ctypes.PyDLL(ext.__file__))
