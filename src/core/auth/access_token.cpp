/*
 * Decodes an access token's header and claims as a JWT and compares its `exp` with a clock.
 * read_access_token_exp splits the token at its last two dots, decodes the header and claims
 * through decode_segment, checks the header, and returns the expiry. check_expiry then applies the
 * leeway. The free functions run both steps on every call. SessionAccessToken runs the first step
 * once, when it is built, and keeps either the expiry or the error, so check_at only compares
 * times.
 */
#include "auth/access_token.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "net/json.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/wipe.hpp"

namespace kiv {
namespace {

using Kind = JwtError::Kind;

JwtError invalid(Kind kind, std::string detail = {}) { return JwtError(kind, std::move(detail)); }

TokenError invalid_token(JwtError error) {
    return TokenError::InvalidAccessToken{std::move(error)};
}

// The decoders' details name the kind of fault and where it is, never a piece of the token:
// the base64 decoder's offending byte is left out (the JSON reader quotes nothing itself).
std::string base64_detail(const std::string& detail, const char* what) {
    std::string out = detail;
    const auto offset = detail.find(" at offset ");
    // Example: "invalid byte X at offset 7" becomes "invalid byte at offset 7 in the header". A
    // detail without " at offset " is passed through unchanged, with only the segment name
    // appended.
    for (std::string_view kind : {"invalid byte ", "invalid last symbol "}) {
        if (offset != std::string::npos && detail.rfind(kind, 0) == 0) {
            out = std::string(kind.substr(0, kind.size() - 1)) + detail.substr(offset);
        }
    }
    return out + " in the " + what;
}

std::string json_detail(const std::string& detail, const char* what) {
    return detail + " in the " + what;
}

// base64url, then UTF-8, then strict JSON.
Result<Json, JwtError> decode_segment(std::string_view segment, const char* what) {
    auto bytes = base64url_decode_nopad(segment);
    if (!bytes) return err(invalid(Kind::Base64, base64_detail(bytes.error().message(), what)));
    // The decoded bytes are held by WipeOnExit from here on, so every return below, failing or
    // not, passes through it.
    const WipeOnExit wipe_bytes(*bytes);
    if (!is_valid_utf8(*bytes)) {
        return err(invalid(Kind::Utf8, std::string("invalid UTF-8 in the ") + what));
    }
    // Parsing only starts once the bytes are known to be UTF-8, so a bad encoding is reported as
    // Utf8 and not as a JSON fault.
    auto json = parse_json_strict(*bytes);
    if (!json) return err(invalid(Kind::JsonDecode, json_detail(json.error().message(), what)));
    return std::move(*json);
}

// Builds the list in table order, e.g. "`HS256`, `HS384`, …", for the unknown-`alg` message.
std::string known_algorithms() {
    std::string out;
    for (const char* alg : kJwtAlgorithms) {
        if (!out.empty()) out += ", ";
        out += '`';
        out += alg;
        out += '`';
    }
    return out;
}

// Every header fault is reported as JsonDecode. `alg` must equal one of kJwtAlgorithms exactly,
// with case mattering, so "hs256" is rejected.
Status<JwtError> check_header(const Json& header) {
    if (auto ok = json_expect_object(header, "struct Header"); !ok) {
        return err(invalid(Kind::JsonDecode, ok.error().message()));
    }
    // The standard text-valued header parameters must be texts when present.
    for (const char* key : {"typ", "cty", "kid", "x5u", "x5t", "x5t#S256"}) {
        if (auto field = json_optional_string(header, key); !field) {
            return err(invalid(Kind::JsonDecode, field.error().message()));
        }
    }
    auto alg = json_required_string(header, "alg");
    if (!alg) return err(invalid(Kind::JsonDecode, alg.error().message()));
    for (const char* known : kJwtAlgorithms) {
        if (*alg == known) return Unit{};
    }
    return err(invalid(Kind::JsonDecode,
                       "unknown variant for `alg`, expected one of " + known_algorithms()));
}

// `exp` in whole seconds; a negative, non-numeric or out-of-range value counts as missing.
std::optional<std::uint64_t> read_exp(const Json& claims) {
    auto it = claims.find("exp");
    if (it == claims.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) return std::nullopt;  // signed means negative here
    if (it->is_number_float()) {
        double value = it->get<double>();
        // Written as a negated comparison so that NaN is rejected along with negatives.
        if (!(value >= 0.0)) return std::nullopt;
        // std::round sends halves away from zero: 1.5 becomes 2 and 0.4 becomes 0.
        double rounded = std::round(value);
        // 2^64 is the first double past the uint64 range, so anything at or above it is refused
        // before the cast.
        if (rounded >= 18446744073709551616.0) return std::nullopt;
        return static_cast<std::uint64_t>(rounded);
    }
    return std::nullopt;
}

std::uint64_t now_unix_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before the epoch yields 0 rather than wrapping around.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Every check but the expiry, in order: segments, header, claims, presence of `exp`.
Result<std::uint64_t, JwtError> read_access_token_exp(std::string_view token) {
    // Splitting from the right means "h.c.s" gives header "h" and claims "c", while "a.b.c.d"
    // gives header "a.b". The signature segment is never decoded, and a token with fewer than two
    // dots is InvalidToken.
    auto signature_dot = token.rfind('.');
    if (signature_dot == std::string_view::npos) return err(invalid(Kind::InvalidToken));
    std::string_view message = token.substr(0, signature_dot);
    auto claims_dot = message.rfind('.');
    if (claims_dot == std::string_view::npos) return err(invalid(Kind::InvalidToken));
    std::string_view header_text = message.substr(0, claims_dot);
    std::string_view claims_text = message.substr(claims_dot + 1);

    auto header = decode_segment(header_text, "header");
    if (!header) return err(std::move(header).error());
    // The header is fully checked before the claims are decoded, so a token that is bad in both
    // reports the header fault.
    if (auto ok = check_header(*header); !ok) return err(std::move(ok).error());

    auto claims = decode_segment(claims_text, "claims");
    if (!claims) return err(std::move(claims).error());
    if (auto ok = json_expect_object(*claims, "a map of claims"); !ok) {
        return err(invalid(Kind::JsonDecode, ok.error().message()));
    }

    auto exp = read_exp(*claims);
    // Absent, negative, non-numeric and out-of-range `exp` all end here with the detail "exp".
    if (!exp) return err(invalid(Kind::MissingRequiredClaim, "exp"));
    return *exp;
}

Status<TokenError> check_expiry(std::uint64_t exp, std::uint64_t now) {
    // exp + leeway < now, written so that a huge exp cannot overflow.
    if (now > exp && now - exp > kAccessTokenLeewaySeconds) {
        return err(invalid_token(invalid(Kind::ExpiredSignature)));
    }
    return Unit{};
}

}  // namespace

Status<TokenError> decode_access_token_jwt_at(std::string_view token, std::uint64_t now) {
    auto exp = read_access_token_exp(token);
    // Decode faults are wrapped here into InvalidAccessToken. check_expiry already wraps its own
    // failure.
    if (!exp) return err(invalid_token(std::move(exp).error()));
    return check_expiry(*exp, now);
}

Status<TokenError> decode_access_token_jwt(std::string_view token) {
    return decode_access_token_jwt_at(token, now_unix_seconds());
}

SessionAccessToken::SessionAccessToken(SecretAccessToken token) : token_(std::move(token)) {
    // The token is kept even when it cannot be read; the error is stored for check_at to report,
    // and exp_ is then left unset.
    auto exp = read_access_token_exp(token_->expose());
    if (exp) {
        exp_ = *exp;
    } else {
        error_.emplace(std::move(exp).error());
    }
}

SessionAccessToken::SessionAccessToken(std::optional<SecretAccessToken> token)
    : SessionAccessToken() {
    // An empty optional leaves the default, token-less state, which check_at reports as
    // NoAccessToken.
    if (token) *this = SessionAccessToken(std::move(*token));
}

SessionAccessToken::SessionAccessToken(SessionAccessToken&& other) noexcept
    : token_(std::move(other.token_)), error_(std::move(other.error_)), exp_(other.exp_) {
    // The source is reset so that it no longer holds the token or its error.
    other.reset();
}

SessionAccessToken& SessionAccessToken::operator=(SessionAccessToken&& other) noexcept {
    // The self-move guard matters because other.reset() would otherwise clear this object's own
    // state.
    if (this != &other) {
        token_ = std::move(other.token_);
        error_ = std::move(other.error_);
        exp_ = other.exp_;
        other.reset();
    }
    return *this;
}

void SessionAccessToken::reset() noexcept {
    token_.reset();
    error_.reset();
    exp_ = 0;
}

// Callable only on an rvalue; it hands out the token and leaves the object empty.
std::optional<SecretAccessToken> SessionAccessToken::take() && noexcept {
    std::optional<SecretAccessToken> out = std::move(token_);
    reset();
    return out;
}

Status<TokenError> SessionAccessToken::check_at(std::uint64_t now) const {
    // Absence is checked first, then the stored decode error (copied on each call), then the
    // expiry.
    if (!token_) return err(TokenError(TokenError::NoAccessToken{}));
    if (error_) return err(invalid_token(*error_));
    return check_expiry(exp_, now);
}

Result<SecretAccessToken, TokenError> validate_access_token_at(const OAuthSession& session,
                                                               std::uint64_t now) {
    if (auto ok = session.access_token.check_at(now); !ok) return err(std::move(ok).error());
    return *session.access_token;
}

Result<SecretAccessToken, TokenError> validate_access_token(const OAuthSession& session) {
    // Nothing is decoded here: the session's token was read when it was set.
    if (!session.access_token) return err(TokenError(TokenError::NoAccessToken{}));
    return validate_access_token_at(session, now_unix_seconds());
}

}  // namespace kiv
