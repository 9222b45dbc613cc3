import pytest

import kiv_api_client_common._kiv_api_client_common as ext

TOP = "kiv_api_client_common._kiv_api_client_common"
SUB = TOP + ".configuration"

# name, module, base name, documentation
EXCEPTION_TYPES = [
    ("KivApiClientError", TOP, "Exception",
     "Base exception type for errors raised by this package."),
    ("ConfigurationError", SUB, "KivApiClientError",
     "Base exception type for configuration errors."),
    ("LoadError", SUB, "ConfigurationError",
     "Errors that can occur when loading a configuration."),
    ("TokenError", SUB, "ConfigurationError",
     "Errors that can occur when managing authorization tokens."),
    ("ClientConfigurationBuilderError", SUB, "ConfigurationError",
     "Unable to build a configuration due to missing or improper values."),
]


def exception(name):
    return getattr(ext, name, None) or getattr(ext.configuration, name)


@pytest.mark.parametrize("name,module,base,doc", EXCEPTION_TYPES)
def test_exception_type(name, module, base, doc):
    exc = exception(name)
    assert exc.__module__ == module
    assert exc.__name__ == exc.__qualname__ == name
    assert exc.__bases__ == (Exception if base == "Exception" else exception(base),)
    assert exc.__doc__ == doc
    assert issubclass(exc, Exception)


def test_exception_types_live_in_their_modules():
    assert not hasattr(ext, "ConfigurationError")
    assert not hasattr(ext.configuration, "KivApiClientError")


# test hook that raises, its payload, exception name, expected message
CONVERSIONS = [
    ("raise_profile_not_found", "staging", "LoadError",
     "Expected profile staging in settings.profiles but it does not exist"),
    ("raise_builder_validation_error", "`api_url` must not be empty",
     "ClientConfigurationBuilderError", "`api_url` must not be empty"),
    ("raise_externally_managed_token_error", "ValueError: boom", "TokenError",
     "Failed to request an externally managed access token: ValueError: boom"),
    ("raise_profile_not_found", "caf\u00e9 \"x\"", "LoadError",
     "Expected profile caf\u00e9 \"x\" in settings.profiles but it does not exist"),
]


@pytest.mark.parametrize("hook,payload,name,message", CONVERSIONS)
def test_error_conversion(hooks, hook, payload, name, message):
    with pytest.raises(ext.KivApiClientError) as info:
        getattr(hooks, hook)(payload.encode())
    exc = info.value
    assert type(exc) is exception(name)
    assert isinstance(exc, ext.configuration.ConfigurationError)
    assert exc.args == (message,)
    assert str(exc) == message
    assert exc.__cause__ is None and exc.__context__ is None
    assert not hasattr(exc, "__notes__")


def test_conversion_uses_one_type_object(hooks):
    caught = []
    for profile in (b"a", b"b"):
        try:
            hooks.raise_profile_not_found(profile)
        except ext.configuration.LoadError as exc:
            caught.append(exc)
    assert len(caught) == 2
    assert type(caught[0]) is type(caught[1]) is ext.configuration.LoadError


def test_invariant_violation_is_outside_the_hierarchy(hooks, capfd):
    with pytest.raises(Exception) as info:
        hooks.violate_invariant(b"a task result must exist")
    assert not isinstance(info.value, ext.KivApiClientError)
    assert str(info.value) == "a task result must exist"
    assert "a task result must exist" in capfd.readouterr().err
