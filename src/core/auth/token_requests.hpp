// The token requests: the refresh-token and client-credentials grants over HTTPS (each after a
// fresh discovery, by default on a client of its own), and OAuthSession::refresh_access_token,
// which picks the way by the session's grant. Declared here: the grants;
// OAuthSession::refresh_access_token is declared with the session. Their forms and answers are
// the OAuth toolkit's (oauth/form_post.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "auth/session.hpp"
#include "auth/token_error.hpp"
#include "config/secrets.hpp"
#include "config/settings.hpp"
#include "net/http_transport.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace kiv {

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
