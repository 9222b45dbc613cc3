// PKCE (RFC 7636, S256), CSRF state and the authorization URL of the browser login.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/url.hpp"
#include "util/scopes.hpp"
#include "util/wipe.hpp"

namespace kiv {

struct PkceChallenge {
    WipedString verifier;   // 43 characters of base64url
    std::string challenge;  // base64url of SHA-256(verifier)
};

// `bytes` cryptographically secure random bytes (OpenSSL's generator); a failure of the
// generator is an invariant violation.
std::string secure_random_bytes(std::size_t bytes);
// A new random verifier (32 bytes) and its S256 challenge.
PkceChallenge make_pkce_challenge();
// The S256 challenge of a verifier.
std::string pkce_s256_challenge(const std::string& verifier);
// A new random CSRF state (16 bytes, base64url: 22 characters).
std::string make_csrf_state();
// Equal length and bytes, compared in constant time.
bool csrf_state_matches(const std::string& expected, const std::string& received);

// The redirect URI of a loopback listener: "http://127.0.0.1:<port>/".
std::string loopback_redirect_uri(std::uint16_t port);

struct AuthorizationRequest {
    std::string client_id;
    std::string state;
    std::string code_challenge;
    std::string redirect_uri;
    ScopeSet scopes;
};
// The endpoint with response_type, client_id, state, code_challenge, code_challenge_method,
// redirect_uri and (unless empty) scope appended to its query, form-encoded.
std::string authorization_url(const Url& authorization_endpoint, const AuthorizationRequest& r);

}  // namespace kiv
