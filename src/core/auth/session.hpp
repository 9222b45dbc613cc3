// OAuthSession: how a configuration obtains tokens (its grant), the current access token and the
// authorization server; the grant records, their copies and their debug forms.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <variant>

#include "auth/refresh_function.hpp"
#include "auth/session_access_token.hpp"
#include "auth/token_error.hpp"
#include "config/secrets.hpp"
#include "config/settings.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace kiv {

// The refresh token of a refresh-token grant; may be empty (refused when used).
struct RefreshToken {
    SecretRefreshToken refresh_token;

    friend bool operator==(const RefreshToken&, const RefreshToken&) = default;
};

// ClientCredentials (config/secrets.hpp) is used unchanged as a grant.

struct ExternallyManaged {
    RefreshFunction refresh_function;  // shared by every copy
};

// The tokens of an interactive login.
struct AuthTokens {
    SecretAccessToken access_token;
    std::optional<RefreshToken> refresh_token;

    friend bool operator==(const AuthTokens&, const AuthTokens&) = default;
};

// Variants in order: RefreshToken, ClientCredentials, ExternallyManaged, InteractiveLogin (whose
// payload is AuthTokens).
using OAuthGrant = std::variant<RefreshToken, ClientCredentials, ExternallyManaged, AuthTokens>;

// Index of each grant variant, in the order above.
enum class OAuthGrantKind { RefreshToken, ClientCredentials, ExternallyManaged, InteractiveLogin };

struct OAuthSession {
    OAuthGrant payload;
    SessionAccessToken access_token;  // the token with its `exp` read when it was set
    AuthServer auth_server;

    // Obtains a new access token by the grant and stores it (and a new refresh token, if any) in
    // this session; on failure the session is unchanged. Defined with the token requests.
    boost::asio::awaitable<Result<SecretAccessToken, TokenError>> refresh_access_token();
};

inline OAuthGrantKind oauth_grant_kind(const OAuthGrant& grant) {
    return static_cast<OAuthGrantKind>(grant.index());
}

// The session of a stored credential, the auth server taken over; none without a credential.
// token_payload: a RefreshToken grant (empty when no refresh token is stored) with the stored
// access token; client_credentials: that grant; externally_managed: the external command.
std::optional<OAuthSession> oauth_session_from_credential(std::optional<Credential> credential,
                                                          AuthServer auth_server);

// Copies: independent records, except the shared refresh function of ExternallyManaged.
OAuthGrant oauth_grant_clone(const OAuthGrant& grant);
OAuthSession oauth_session_clone(const OAuthSession& session);

// "RefreshToken", "ClientCredentials", "ExternallyManaged" or "InteractiveLogin".
const char* oauth_grant_variant_name(const OAuthGrant& grant);

// The text shown for the callable inside the ExternallyManaged debug form.
inline constexpr const char* kRefreshFunctionDescription =
    "shared callable (AuthServer) -> awaitable<Result<access token text, TokenError>>";

// One-line debug forms; secrets show only their length in bytes.
std::string refresh_token_debug(const RefreshToken& record);
std::string client_credentials_debug(const ClientCredentials& record);
std::string externally_managed_debug(const ExternallyManaged& record);
std::string auth_tokens_debug(const AuthTokens& record);
std::string oauth_session_debug(const OAuthSession& session);

}  // namespace kiv
