// A small OAuth 2.0 client toolkit for the interactive logins: PKCE (RFC 7636, S256) and CSRF
// state, the authorization URL, the authorization-code exchange, the device authorization
// request and the polling of RFC 8628. Building and reading are pure functions; the two
// requests and the polling take the HTTP client (redirects off, no time-out of its own).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "auth/secret.hpp"
#include "config/settings.hpp"
#include "net/form.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "util/result.hpp"

namespace kiv {

// The toolkit's request error. Messages:
//   "Server returned error response: <code>[: <description>][ (see <uri>)]"
//   "Request failed"
//   "Failed to parse server response"
//   "Other error: <text>"
class OAuthRequestError {
  public:
    struct ServerResponse {
        std::string error;  // the standard code as received, such as "invalid_grant"
        std::optional<std::string> error_description;
        std::optional<std::string> error_uri;
    };
    struct Request {
        HttpError error;  // no response at all: connection, TLS, ...
    };
    struct Parse {
        std::string detail;  // why; not part of the message
    };
    struct Other {
        std::string text;
    };
    using Variant = std::variant<ServerResponse, Request, Parse, Other>;

    template <class V>
    OAuthRequestError(V v) : v_(std::move(v)) {}

    const Variant& variant() const { return v_; }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&v_);
    }
    // The server's error code when this is a server error response.
    const std::string* server_error_code() const;
    std::string message() const;

  private:
    Variant v_;
};

// RFC 6749, section 5.1; other members (expires_in, scope, ...) are ignored.
struct OAuthTokenResponse {
    SecretAccessToken access_token;
    std::string token_type;
    std::optional<SecretRefreshToken> refresh_token;
};

// RFC 8628, section 3.2.
struct DeviceAuthorizationResponse {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;  // as received ("verification_url" accepted too)
    std::optional<std::string> verification_uri_complete;
    std::uint64_t expires_in = 0;  // seconds
    std::uint64_t interval = 5;    // seconds
};

struct PkceChallenge {
    std::string verifier;   // 43 characters of base64url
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

// The form bodies, fields in order.
FormFields authorization_code_form(const std::string& code, const std::string& verifier,
                                   const std::string& client_id, const std::string& redirect_uri);
FormFields device_authorization_form(const ScopeSet& scopes, const std::string& client_id);
FormFields device_token_form(const std::string& device_code, const std::string& client_id);

// A client as the toolkit needs it: redirects not followed, no time-out of its own.
Result<HttpClient, HttpError> build_toolkit_http_client();

// Reading an answer: a 200 with a JSON (or no) Content-Type and a non-empty body that parses;
// any other status as an OAuth error response.
Result<OAuthTokenResponse, OAuthRequestError> read_token_response(const HttpResponse& response);
Result<DeviceAuthorizationResponse, OAuthRequestError> read_device_authorization_response(
    const HttpResponse& response);

// POSTs the form with "Accept: application/json" and the form Content-Type.
boost::asio::awaitable<Result<HttpResponse, OAuthRequestError>> post_oauth_form(HttpClient client,
                                                                                std::string url,
                                                                                FormFields form);

boost::asio::awaitable<Result<OAuthTokenResponse, OAuthRequestError>> exchange_authorization_code(
    HttpClient client, std::string token_url, FormFields form);

boost::asio::awaitable<Result<DeviceAuthorizationResponse, OAuthRequestError>>
request_device_authorization(HttpClient client, std::string device_authorization_url,
                             FormFields form);

// The clock of the polling; tests replace it to see the waits without waiting.
struct PollClock {
    // Waits the duration (cancellable); empty: a steady timer on the task's executor.
    std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
    // The wall-clock time; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
};

// Polls the token endpoint for the device code by the rules of RFC 8628 until a token arrives,
// the server answers with an error other than authorization_pending and slow_down, a response
// cannot be read, or expires_in has passed ("expired_token").
boost::asio::awaitable<Result<OAuthTokenResponse, OAuthRequestError>> poll_device_token(
    HttpClient client, std::string token_url, std::string client_id,
    DeviceAuthorizationResponse device, PollClock clock = {});

}  // namespace kiv
