// PKCE, CSRF state and the authorization URL.
#include "oauth/pkce.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "net/form.hpp"
#include "util/base64.hpp"
#include "util/invariant.hpp"

namespace kiv {

std::string secure_random_bytes(std::size_t bytes) {
    std::string out(bytes, '\0');
    // RAND_bytes returns 1 only on success. Any other result aborts through invariant_violated
    // rather than handing back the zero-filled buffer.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(bytes)) != 1) {
        invariant_violated("the secure random generator failed");
    }
    return out;
}

std::string pkce_s256_challenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url_encode_nopad(
        std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

PkceChallenge make_pkce_challenge() {
    // The verifier is the base64url text of 32 random bytes, which is 43 characters and inside
    // PKCE's 43-to-128 range. The challenge hashes that text, not the raw bytes.
    std::string verifier = base64url_encode_nopad(secure_random_bytes(32));
    std::string challenge = pkce_s256_challenge(verifier);
    return PkceChallenge{std::move(verifier), std::move(challenge)};
}

std::string make_csrf_state() { return base64url_encode_nopad(secure_random_bytes(16)); }

bool csrf_state_matches(const std::string& expected, const std::string& received) {
    // Lengths are compared first, so CRYPTO_memcmp only ever runs over buffers of equal size. A
    // length mismatch returns false at once.
    return expected.size() == received.size() &&
           CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

std::string loopback_redirect_uri(std::uint16_t port) {
    auto url = Url::parse("http://127.0.0.1:" + std::to_string(port));
    if (!url) invariant_violated("well-formed URL should parse");
    return url->text();
}

std::string authorization_url(const Url& authorization_endpoint, const AuthorizationRequest& r) {
    FormFields fields{{"response_type", "code"},
                      {"client_id", r.client_id},
                      {"state", r.state},
                      {"code_challenge", r.code_challenge},
                      {"code_challenge_method", "S256"},
                      {"redirect_uri", r.redirect_uri}};
    if (!r.scopes.empty()) fields.emplace_back("scope", join_scopes(r.scopes));
    std::string text = authorization_endpoint.text();
    std::string fragment;
    // The fragment has to end the URL, so it is cut off the endpoint's text and added back after
    // the new parameters. Example: "…?a=1#f" becomes "…?a=1&", then the fields, then "#f".
    if (const auto& f = authorization_endpoint.fragment()) {
        fragment = "#" + *f;
        text.resize(text.size() - fragment.size());
    }
    const auto& query = authorization_endpoint.query();
    // With no query a '?' is added. A query that is present but empty (the text already ends in
    // '?') gets nothing. A non-empty query gets '&'.
    if (!query) {
        text += '?';
    } else if (!query->empty()) {
        text += '&';
    }
    return text + form_encode(fields) + fragment;
}

}  // namespace kiv
