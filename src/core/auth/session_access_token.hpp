// SessionAccessToken: a session's access token together with the outcome of the part of its
// check that does not depend on the time.
#pragma once

#include <cstdint>
#include <optional>

#include "auth/jwt_error.hpp"
#include "auth/token_error.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace kiv {

// The token is read as a JWT once, whenever it is set, so that a check only compares the kept
// `exp` with the clock. Token and outcome are set only together (there is no mutable access to
// the token), so the outcome always belongs to the token held. Reading is safe from many
// threads; setting needs the same exclusion as any other write to the session.
class SessionAccessToken {
  public:
    SessionAccessToken() noexcept = default;
    SessionAccessToken(std::nullopt_t) noexcept {}
    SessionAccessToken(SecretAccessToken token);
    SessionAccessToken(std::optional<SecretAccessToken> token);
    SessionAccessToken(const SessionAccessToken&) = default;
    SessionAccessToken& operator=(const SessionAccessToken&) = default;
    // The holder moved from has no token.
    SessionAccessToken(SessionAccessToken&& other) noexcept;
    SessionAccessToken& operator=(SessionAccessToken&& other) noexcept;

    bool has_value() const noexcept { return token_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    const SecretAccessToken& operator*() const { return token_.value(); }
    const SecretAccessToken* operator->() const { return &token_.value(); }
    const std::optional<SecretAccessToken>& get() const noexcept { return token_; }
    // Hands the token over; this holder keeps none.
    std::optional<SecretAccessToken> take() && noexcept;
    // Drops the token.
    void reset() noexcept;

    // NoAccessToken without a token; otherwise the outcome of
    // decode_access_token_jwt_at(token, now).
    Status<TokenError> check_at(std::uint64_t now) const;

  private:
    std::optional<SecretAccessToken> token_;
    // With a token: its failure on a check other than the expiry, or else its `exp`.
    std::optional<JwtError> error_;
    std::uint64_t exp_ = 0;
};

}  // namespace kiv
