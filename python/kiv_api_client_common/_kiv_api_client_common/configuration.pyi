from typing import AbstractSet, Awaitable, Callable, ClassVar, final

from . import KivApiClientError

__all__ = [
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
    "API_URL_VAR",
    "DEFAULT_API_URL",
    "DEFAULT_GRPC_API_URL",
    "DEFAULT_PROFILE_NAME",
    "DEFAULT_TARSKC_URL",
    "DEFAULT_JYX_URL",
    "DEFAULT_SECRETS_PATH",
    "DEFAULT_SETTINGS_PATH",
    "GRPC_API_URL_VAR",
    "PROFILE_NAME_VAR",
    "TARSKC_URL_VAR",
    "JYX_URL_VAR",
    "SECRETS_PATH_VAR",
    "SETTINGS_PATH_VAR",
    "ClientConfigurationBuilderError",
    "ConfigurationError",
    "LoadError",
    "TokenError",
    "get_oauth_session",
    "get_oauth_session_async",
    "get_bearer_access_token",
    "get_bearer_access_token_async",
    "request_access_token",
    "request_access_token_async",
]

@final
class ClientConfiguration:
    """A configuration suitable for use as a KIV API Client."""

    def __new__(
        cls,
        api_url: str | None = None,
        grpc_api_url: str | None = None,
        tarskc_url: str | None = None,
        jyx_url: str | None = None,
        oauth_session: OAuthSession | None = None,
    ) -> ClientConfiguration: ...
    @staticmethod
    def load_default() -> ClientConfiguration: ...
    @staticmethod
    def load_profile(profile_name: str) -> ClientConfiguration: ...
    @staticmethod
    def builder() -> ClientConfigurationBuilder: ...
    @staticmethod
    def load_default_with_login() -> ClientConfiguration: ...
    @staticmethod
    def load_profile_with_login(profile_name: str) -> ClientConfiguration: ...
    def get_bearer_access_token(self) -> SecretAccessToken:
        """Gets the `Bearer` access token, refreshing it if it is expired."""
    def get_bearer_access_token_async(self) -> Awaitable[SecretAccessToken]: ...
    def get_oauth_session(self) -> OAuthSession:
        """Get the configured [`OAuthSession`]."""
    def get_oauth_session_async(self) -> Awaitable[OAuthSession]: ...
    @property
    def api_url(self) -> str:
        """The URL for the KIV REST API."""
    @property
    def grpc_api_url(self) -> str:
        """The URL for the KIV gRPC API."""
    @property
    def tarskc_url(self) -> str:
        """The URL of the tarskc server."""
    @property
    def jyx_url(self) -> str:
        """The URL of the JYX server."""

@final
class ClientConfigurationBuilder:
    """Builder for [`ClientConfiguration`](struct.ClientConfiguration.html)."""

    def __new__(cls) -> ClientConfigurationBuilder: ...
    def build(self) -> ClientConfiguration: ...
    @property
    def api_url(self) -> str | None:
        """The URL for the KIV REST API."""
    @api_url.setter
    def api_url(self, value: str | None) -> None: ...
    @property
    def grpc_api_url(self) -> str | None:
        """The URL for the KIV gRPC API."""
    @grpc_api_url.setter
    def grpc_api_url(self, value: str | None) -> None: ...
    @property
    def tarskc_url(self) -> str | None:
        """The URL of the tarskc server."""
    @tarskc_url.setter
    def tarskc_url(self, value: str | None) -> None: ...
    @property
    def jyx_url(self) -> str | None:
        """The URL of the JYX server."""
    @jyx_url.setter
    def jyx_url(self, value: str | None) -> None: ...
    @property
    def oauth_session(self) -> TokenDispatcher | None:
        """Provides a single, semi-shared access to user credential tokens."""
    @oauth_session.setter
    def oauth_session(self, value: OAuthSession | None) -> None: ...

@final
class AuthServer:
    """OAuth 2.0 authorization server."""

    def __new__(
        cls, client_id: str, issuer: str, scopes: AbstractSet[str] | None = None
    ) -> AuthServer: ...
    @property
    def client_id(self) -> str:
        """OAuth 2.0 client id."""
    @client_id.setter
    def client_id(self, value: str) -> None: ...
    @property
    def issuer(self) -> str:
        """OAuth 2.0 issuer URL."""
    @issuer.setter
    def issuer(self, value: str) -> None: ...
    @property
    def scopes(self) -> set[str] | None:
        """OAuth 2.0 scopes to request during authorization requests."""
    @scopes.setter
    def scopes(self, value: AbstractSet[str] | None) -> None: ...
    @staticmethod
    def default() -> AuthServer: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class OAuthSession:
    """Manages the `OAuth2` authorization process and token lifecycle for accessing the KIV API."""

    def __new__(
        cls,
        payload: RefreshToken | ClientCredentials | ExternallyManaged | AuthTokens,
        auth_server: AuthServer,
        access_token: str | SecretAccessToken | None = None,
    ) -> OAuthSession: ...
    @property
    def payload(self) -> RefreshToken | ClientCredentials | ExternallyManaged | AuthTokens:
        """The grant type to use to request an access token."""
    @property
    def access_token(self) -> SecretAccessToken | None:
        """The access token that is currently in use. None if no token has been requested yet."""
    @property
    def auth_server(self) -> AuthServer:
        """The [`AuthServer`] that issues the tokens."""
    def validate(self) -> SecretAccessToken: ...
    def request_access_token(self) -> SecretAccessToken: ...
    def request_access_token_async(self) -> Awaitable[SecretAccessToken]: ...

@final
class RefreshToken:
    """A single type containing an access token and an associated refresh token."""

    def __new__(cls, refresh_token: str | SecretRefreshToken | RefreshToken) -> RefreshToken: ...
    @property
    def refresh_token(self) -> SecretRefreshToken:
        """The token used to refresh the access token."""
    @refresh_token.setter
    def refresh_token(self, value: str | SecretRefreshToken | RefreshToken) -> None: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class ClientCredentials:
    """A pair of Client ID and Client Secret, used to request an OAuth Client Credentials Grant"""

    def __new__(cls, client_id: str, client_secret: str) -> ClientCredentials: ...
    @property
    def client_id(self) -> str:
        """The client ID"""
    @property
    def client_secret(self) -> ClientSecret:
        """The client secret."""
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class ExternallyManaged:
    """A struct that manages access tokens by utilizing a user-provided refresh function."""

    def __new__(cls, refresh_function: Callable[[AuthServer], str]) -> ExternallyManaged: ...

@final
class AuthTokens:
    """The access (Bearer) and refresh (if available) tokens issued by an auth server."""

    def __new__(cls, auth_server: AuthServer) -> AuthTokens: ...
    @property
    def access_token(self) -> SecretAccessToken:
        """The access token."""
    @property
    def refresh_token(self) -> RefreshToken | None:
        """The refresh token, if available."""
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class ClientSecret:
    """The client secret of an OAuth 2.0 client."""

    def __new__(cls, value: str) -> ClientSecret: ...
    @property
    def secret(self) -> str:
        """Get the inner secret contents, which removes the protection against accidentally
        exposing the value."""
    @property
    def is_empty(self) -> bool:
        """Check if the secret is an empty value"""
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class SecretAccessToken:
    """An OAuth 2.0 access token, used as a `Bearer` token for requests to the KIV API."""

    def __new__(cls, value: str) -> SecretAccessToken: ...
    @property
    def secret(self) -> str:
        """Get the inner secret contents, which removes the protection against accidentally
        exposing the value."""
    @property
    def is_empty(self) -> bool:
        """Check if the secret is an empty value"""
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class SecretRefreshToken:
    """An OAuth 2.0 refresh token, used to obtain a new `SecretAccessToken`."""

    def __new__(cls, value: str) -> SecretRefreshToken: ...
    @property
    def secret(self) -> str:
        """Get the inner secret contents, which removes the protection against accidentally
        exposing the value."""
    @property
    def is_empty(self) -> bool:
        """Check if the secret is an empty value"""
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class TokenDispatcher:
    """A wrapper for [`OAuthSession`] that provides thread-safe access to the inner tokens."""

API_URL_VAR: str
DEFAULT_API_URL: str
DEFAULT_GRPC_API_URL: str
DEFAULT_PROFILE_NAME: str
DEFAULT_TARSKC_URL: str
DEFAULT_JYX_URL: str
DEFAULT_SECRETS_PATH: str
DEFAULT_SETTINGS_PATH: str
GRPC_API_URL_VAR: str
PROFILE_NAME_VAR: str
TARSKC_URL_VAR: str
JYX_URL_VAR: str
SECRETS_PATH_VAR: str
SETTINGS_PATH_VAR: str

class ConfigurationError(KivApiClientError):
    """Base exception type for configuration errors."""

class ClientConfigurationBuilderError(ConfigurationError):
    """Unable to build a configuration due to missing or improper values."""

class LoadError(ConfigurationError):
    """Errors that can occur when loading a configuration."""

class TokenError(ConfigurationError):
    """Errors that can occur when managing authorization tokens."""

def get_oauth_session(tokens: TokenDispatcher | None) -> OAuthSession: ...
def get_oauth_session_async(tokens: TokenDispatcher | None) -> Awaitable[OAuthSession]: ...
def get_bearer_access_token(configuration: ClientConfiguration) -> SecretAccessToken:
    """Gets the `Bearer` access token, refreshing it if it is expired."""

def get_bearer_access_token_async(
    configuration: ClientConfiguration,
) -> Awaitable[SecretAccessToken]:
    """Gets the `Bearer` access token, refreshing it if it is expired."""

def request_access_token(session: OAuthSession) -> SecretAccessToken:
    """Request and return an updated access token using these credentials."""

def request_access_token_async(session: OAuthSession) -> Awaitable[SecretAccessToken]:
    """Request and return an updated access token using these credentials."""
