// The access-token check: the token read as a JWT, its `exp` compared with the clock with a
// leeway of 60 seconds. Nothing else is verified: the signature is not examined and no keys
// are held.
#pragma once

#include <cstdint>
#include <string_view>

#include "auth/session.hpp"
#include "auth/token_error.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace kiv {

inline constexpr std::uint64_t kAccessTokenLeewaySeconds = 60;

// The header algorithms a token may name; any of them is accepted.
inline constexpr const char* kJwtAlgorithms[] = {"HS256", "HS384", "HS512", "ES256",
                                                 "ES384", "RS256", "RS384", "RS512",
                                                 "PS256", "PS384", "PS512", "EdDSA"};

// Checks segments, header, claims, presence of `exp` and expiry, in that order, against the
// current system time; fails with TokenError::InvalidAccessToken.
Status<TokenError> decode_access_token_jwt(std::string_view token);

// The same check against a given time in whole seconds since the Unix epoch.
Status<TokenError> decode_access_token_jwt_at(std::string_view token, std::uint64_t now);

// A copy of the session's access token when present and passing the check; NoAccessToken when
// the session has none. Nothing is decoded: the session read its token when it was set, and
// only its `exp` is compared with the current system time.
Result<SecretAccessToken, TokenError> validate_access_token(const OAuthSession& session);

// The same check against a given time in whole seconds since the Unix epoch.
Result<SecretAccessToken, TokenError> validate_access_token_at(const OAuthSession& session,
                                                               std::uint64_t now);

}  // namespace kiv
