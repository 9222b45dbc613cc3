// Reading the answers of an authorization server to the logins' requests: tokens (RFC 6749,
// section 5.1), device authorizations (RFC 8628, section 3.2) and error responses (RFC 6749,
// section 5.2), and the requests' one error type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "net/http_client.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"
#include "util/variant_error.hpp"
#include "util/wipe.hpp"

namespace kiv {

// The variants of OAuthRequestError.
struct OAuthRequestErrorVariants {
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
};

// The logins' request error. Messages:
//   "Server returned error response: <code>[: <description>][ (see <uri>)]"
//   "Request failed"
//   "Failed to parse server response"
//   "Other error: <text>"
class OAuthRequestError : public VariantError<OAuthRequestErrorVariants> {
  public:
    using VariantError::VariantError;
    // The server's error code when this is a server error response.
    const std::string* server_error_code() const;
    std::string message() const;
    // The transport's account of a request that got no answer.
    OptionalCause cause() const;
};

// RFC 6749, section 5.1; other members (expires_in, scope, ...) are ignored.
struct OAuthTokenResponse {
    SecretAccessToken access_token;
    std::string token_type;
    std::optional<SecretRefreshToken> refresh_token;
};

// RFC 8628, section 3.2.
struct DeviceAuthorizationResponse {
    WipedString device_code;
    std::string user_code;
    std::string verification_uri;  // as received ("verification_url" accepted too)
    std::optional<std::string> verification_uri_complete;
    std::uint64_t expires_in = 0;  // seconds
    std::uint64_t interval = 5;    // seconds
};

// Reading an answer: a 200 with a JSON (or no) Content-Type and a non-empty body that parses;
// any other status as an OAuth error response.
Result<OAuthTokenResponse, OAuthRequestError> read_token_response(const HttpResponse& response);
Result<DeviceAuthorizationResponse, OAuthRequestError> read_device_authorization_response(
    const HttpResponse& response);
// A standard error response (RFC 6749, section 5.2), whatever the status.
OAuthRequestError read_error_response(const HttpResponse& response);

}  // namespace kiv
