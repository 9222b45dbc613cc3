import subprocess
import sys

import pytest

import kiv_api_client_common._kiv_api_client_common as ext

CLASSES = [
    "ClientConfiguration",
    "ClientConfigurationBuilder",
    "AuthServer",
    "OAuthSession",
    "RefreshToken",
    "ClientCredentials",
    "ClientSecret",
    "ExternallyManaged",
    "AuthTokens",
    "SecretAccessToken",
    "SecretRefreshToken",
    "TokenDispatcher",
]
CONSTANTS = {
    "API_URL_VAR": "KIV_SETTINGS_APPLICATIONS_API_URL",
    "DEFAULT_API_URL": None,  # a deployment value
    "DEFAULT_GRPC_API_URL": None,
    "DEFAULT_PROFILE_NAME": "default",
    "DEFAULT_TARSKC_URL": "tcp://127.0.0.1:5555",
    "DEFAULT_JYX_URL": "http://127.0.0.1:5000",
    "DEFAULT_SECRETS_PATH": "~/.kiv/secrets.toml",
    "DEFAULT_SETTINGS_PATH": "~/.kiv/settings.toml",
    "GRPC_API_URL_VAR": "KIV_SETTINGS_APPLICATIONS_GRPC_URL",
    "PROFILE_NAME_VAR": "KIV_PROFILE_NAME",
    "TARSKC_URL_VAR": "KIV_SETTINGS_APPLICATIONS_TARSKC_URL",
    "JYX_URL_VAR": "KIV_SETTINGS_APPLICATIONS_JYX_URL",
    "SECRETS_PATH_VAR": "KIV_SECRETS_FILE_PATH",
    "SETTINGS_PATH_VAR": "KIV_SETTINGS_FILE_PATH",
}
EXCEPTIONS = ["ClientConfigurationBuilderError", "ConfigurationError", "LoadError", "TokenError"]
FUNCTIONS = [
    "get_oauth_session",
    "get_oauth_session_async",
    "get_bearer_access_token",
    "get_bearer_access_token_async",
    "request_access_token",
    "request_access_token_async",
]
SUBMODULE_ORDER = CLASSES + list(CONSTANTS) + EXCEPTIONS + FUNCTIONS

DOC = (
    "A suite of common functionalities for KIV client applications.\n"
    "\n"
    "This package offers reusable middleware implementations\n"
    "that can be integrated into various client libraries.\n"
    "This allows for consistent behavior across different projects\n"
    "and facilitates easier maintenance and scalability of client-side logic.\n"
    "\n"
    "\u26a0\ufe0f This package is still in early development\n"
    "and breaking changes should be expected between minor versions.\n"
)


def test_top_module_names_and_doc():
    assert ext.__name__ == "kiv_api_client_common._kiv_api_client_common"
    assert ext.__all__ == ["KivApiClientError", "configuration"]
    assert ext.__doc__ == DOC
    assert len(ext.__doc__.splitlines()) == 9


def test_submodule_names_in_order(cfg):
    assert cfg.__all__ == SUBMODULE_ORDER
    public = {n for n in vars(cfg) if not n.startswith("__")}
    assert public == set(SUBMODULE_ORDER)


def test_submodule_registration(cfg):
    key = "kiv_api_client_common._kiv_api_client_common.configuration"
    assert sys.modules[key] is cfg is ext.configuration
    assert cfg.__name__ == "configuration"
    from kiv_api_client_common._kiv_api_client_common.configuration import LoadError

    assert LoadError is cfg.LoadError


@pytest.mark.parametrize("name", list(CONSTANTS))
def test_constants(cfg, name):
    value = getattr(cfg, name)
    assert type(value) is str
    if CONSTANTS[name] is not None:
        assert value == CONSTANTS[name]
    else:
        assert value.startswith("https://")


@pytest.mark.parametrize("name", CLASSES)
def test_class_names(cfg, name):
    cls = getattr(cfg, name)
    assert cls.__module__ == "kiv_api_client_common._kiv_api_client_common.configuration"
    assert cls.__name__ == cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def run_fresh(code):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def test_import_starts_no_thread():
    code = (
        "import threading, kiv_api_client_common._kiv_api_client_common;"
        "print(threading.active_count(), len(__import__('os').listdir('/proc/self/task')))"
    )
    assert run_fresh(code) == "1 1"


def test_type_objects_shared_by_module_objects():
    # A second module object from the same definition gets the same process-wide types.
    code = """
import importlib.util, sys
import kiv_api_client_common._kiv_api_client_common as first
spec = importlib.util.find_spec("kiv_api_client_common._kiv_api_client_common")
second = importlib.util.module_from_spec(spec)
spec.loader.exec_module(second)
c1, c2 = first.configuration, second.configuration
print(second is not first, c1 is not c2, c1.AuthServer is c2.AuthServer,
      c1.LoadError is c2.LoadError, first.KivApiClientError is second.KivApiClientError)
"""
    assert run_fresh(code) == "True True True True True"


def fresh_module_object(prepare):
    import importlib.util

    key = "kiv_api_client_common._kiv_api_client_common.configuration"
    registered = sys.modules[key]
    spec = importlib.util.find_spec("kiv_api_client_common._kiv_api_client_common")
    module = importlib.util.module_from_spec(spec)
    prepare(module)
    try:
        spec.loader.exec_module(module)
    finally:
        sys.modules[key] = registered
    return module


def test_existing_all_is_extended():
    module = fresh_module_object(lambda m: setattr(m, "__all__", ["earlier"]))
    assert module.__all__ == ["earlier", "KivApiClientError", "configuration"]


@pytest.mark.parametrize("bad_all", ["text", ("a",), None])
def test_all_that_is_not_a_list_fails_the_execution(bad_all):
    with pytest.raises(TypeError, match="not an instance of 'list'"):
        fresh_module_object(lambda m: setattr(m, "__all__", bad_all))


@pytest.mark.parametrize("name", CLASSES + EXCEPTIONS)
def test_classes_are_immutable(cfg, name):
    # One class object serves the whole process: nobody may change it for the others.
    cls = getattr(cfg, name)
    with pytest.raises(TypeError, match="immutable type"):
        cls.foo = 1
    with pytest.raises(TypeError, match="immutable type"):
        del cls.__doc__
    assert not hasattr(cls, "foo")


def test_subinterpreters_cannot_import_the_module():
    code = """
import _xxsubinterpreters as interpreters
interp = interpreters.create()
try:
    interpreters.run_string(interp, "import kiv_api_client_common")
except interpreters.RunFailedError as failed:
    print(failed)
else:
    print("imported")
import kiv_api_client_common
print(kiv_api_client_common.configuration.AuthServer.__name__)
"""
    lines = run_fresh(code).splitlines()
    assert "ImportError" in lines[0] and "subinterpreters" in lines[0], lines
    assert lines[1] == "AuthServer"
