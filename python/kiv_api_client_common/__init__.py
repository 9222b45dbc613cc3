"""Configuration and OAuth 2.0 authentication for the Python clients of the KIV service."""

from kiv_api_client_common._kiv_api_client_common import KivApiClientError, configuration

__all__ = ["KivApiClientError", "configuration"]
