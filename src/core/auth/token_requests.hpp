// The token requests: the refresh-token and client-credentials grants over HTTPS (each after a
// fresh discovery, by default on a client of its own), and OAuthSession::refresh_access_token,
// which picks the way by the session's grant. Declared here: the two token response records and
// the grants; OAuthSession::refresh_access_token is declared with the session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "auth/session.hpp"
#include "auth/token_error.hpp"
#include "config/secrets.hpp"
#include "config/settings.hpp"
#include "net/form.hpp"
#include "net/http_transport.hpp"
#include "net/json.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace kiv {

struct RefreshTokenResponse {
    SecretAccessToken access_token;
    std::optional<SecretRefreshToken> refresh_token;  // absent or null: none
};

struct ClientCredentialsResponse {
    SecretAccessToken access_token;
};

// One JSON object each; other keys ignored, a key twice or trailing content refused, token texts
// taken as they stand.
Result<RefreshTokenResponse, JsonError> parse_refresh_token_response(std::string_view body);
Result<ClientCredentialsResponse, JsonError> parse_client_credentials_response(
    std::string_view body);

// The form bodies, in order: grant_type, client_id, refresh_token; and grant_type alone.
FormFields refresh_token_form(const RefreshToken& refresh_token, const AuthServer& auth_server);
FormFields client_credentials_form();
// "Basic " and the standard base64 of client_id ":" client_secret, neither form-encoded.
std::string basic_authorization(const ClientCredentials& credentials);

// The grants send their two requests (discovery, then the token POST) through `transport`; an
// empty one stands for a client of the default options built for that one grant request, whose
// failure to build is a Fetch error.

// Refuses an empty refresh token before anything is built or sent (NoRefreshToken). Otherwise
// discovers the token endpoint, posts the form and returns the new access token; a refresh
// token in the response replaces the record's text. The record is changed only on success,
// after the last suspension, so a dropped request leaves it as it was.
boost::asio::awaitable<Result<SecretAccessToken, TokenError>> request_refresh_token_grant(
    RefreshToken& refresh_token, AuthServer auth_server, HttpTransport transport = {});

// Discovers the token endpoint and posts grant_type=client_credentials with the credentials in a
// Basic Authorization header. No scope is sent.
boost::asio::awaitable<Result<SecretAccessToken, TokenError>> request_client_credentials_grant(
    ClientCredentials credentials, AuthServer auth_server, HttpTransport transport = {});

}  // namespace kiv
