"""Configuration and OAuth 2.0 authentication for the Python clients of the KIV service."""

import sys as _sys

from kiv_api_client_common._kiv_api_client_common import KivApiClientError, configuration

# `import kiv_api_client_common.configuration` finds the extension's submodule itself, so that
# both names give one module object (its stub is configuration.pyi beside this file).
_sys.modules.setdefault(__name__ + ".configuration", configuration)

__all__ = ["KivApiClientError", "configuration"]
