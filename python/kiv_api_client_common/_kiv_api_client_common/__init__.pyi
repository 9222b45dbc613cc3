from . import configuration as configuration

__all__ = ["KivApiClientError", "configuration"]

class KivApiClientError(Exception):
    """Base exception type for errors raised by this package."""
