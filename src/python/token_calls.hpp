// The token operations behind the module functions and methods, each in its blocking form and
// its awaitable form (bound to the calling thread's running loop). Every function needs the
// interpreter lock.
#pragma once

#include "ref.hpp"

#include <optional>

#include "auth/dispatcher.hpp"
#include "auth/session.hpp"
#include "client/configuration.hpp"

namespace kiv::py {

// A new access token requested by the session's grant, as a SecretAccessToken object; the session
// is a copy and is dropped afterwards, so nothing is stored or written back.
Ref request_access_token_blocking(OAuthSession session);
Ref request_access_token_awaitable(OAuthSession session);

// A snapshot of the dispatcher's current session as a new OAuthSession object; without a
// dispatcher, TokenError NoRefreshToken.
Ref get_oauth_session_blocking(std::optional<TokenDispatcher> dispatcher);
Ref get_oauth_session_awaitable(std::optional<TokenDispatcher> dispatcher);

// The configuration's valid bearer token (refreshed through its dispatcher when needed), as a
// SecretAccessToken object. Both keep only the dispatcher's handles and the write-back of the
// configuration.
Ref get_bearer_access_token_blocking(const ClientConfiguration& configuration);
Ref get_bearer_access_token_awaitable(const ClientConfiguration& configuration);

// The docstring of the module functions and the methods behind the two above.
#define KIV_BEARER_TOKEN_DOC                                            \
    "Gets the `Bearer` access token, refreshing it if it is expired.\n" \
    "\n"                                                                \
    "# Errors\n"                                                        \
    "\n"                                                                \
    "Raises a `TokenError` if there's a problem providing the token."

}  // namespace kiv::py
