// Reading an authorization server's answers to the token requests and the logins' requests:
// tokens (RFC 6749, section 5.1), device authorizations (RFC 8628, section 3.2) and error
// responses (RFC 6749, section 5.2), and the logins' one request error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/http_client.hpp"
#include "net/json.hpp"
#include "net/json_wipe.hpp"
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
        HttpError error;  // no response at all (connection, TLS, ...) or a broken body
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

// The token grants' answers, each taken as it stands (token_type not required).
struct RefreshTokenResponse {
    SecretAccessToken access_token;
    std::optional<SecretRefreshToken> refresh_token;  // absent or null: none
};

struct ClientCredentialsResponse {
    SecretAccessToken access_token;
};

// One JSON object of an answer: what a reader expects (in the error when the body is no object)
// and how its members are read. Other members are ignored.
template <class T>
struct ObjectReading {
    std::string_view expected;
    Result<T, JsonError> (*read)(const Json& object);
};

extern const ObjectReading<OAuthTokenResponse> kOAuthTokenObject;
extern const ObjectReading<DeviceAuthorizationResponse> kDeviceAuthorizationObject;
extern const ObjectReading<RefreshTokenResponse> kRefreshTokenObject;
extern const ObjectReading<ClientCredentialsResponse> kClientCredentialsObject;

// A body that is one JSON object, read: a key given twice or trailing content refused. The
// parsed tree is wiped before its memory is released (tokens, device codes).
template <class T>
Result<T, JsonError> read_json_object(std::string_view body, const ObjectReading<T>& object) {
    auto json = parse_json_strict(body);
    if (!json) return err(std::move(json).error());
    const WipeJsonOnExit wipe_tree(*json);
    if (auto ok = json_expect_object(*json, object.expected); !ok) {
        return err(std::move(ok).error());
    }
    return object.read(*json);
}

// A standard error response (RFC 6749, section 5.2), whatever the status.
OAuthRequestError read_error_response(const HttpResponse& response);

// The two ways an answer is read; each says which answers carry the object and what every
// failure becomes.
//
// The token grants': a status from 400 to 599 fails as that HTTP status error, the server's
// error response its cause; any other answer's body is the object. Every failure is the
// HttpError, a body that cannot be read a decode error for the URL that answered.
struct HttpStatusAnswers {
    using Error = HttpError;
};
// The logins' (RFC 6749, sections 5.1 and 5.2): a 200 with a JSON (or no) Content-Type and a
// non-empty body carries the object; any other status an error response.
struct OAuthAnswers {
    using Error = OAuthRequestError;
};

// What a request that got no answer fails with.
HttpError no_answer(HttpError error, HttpStatusAnswers);
OAuthRequestError no_answer(HttpError error, OAuthAnswers);
// Whether the answer carries the object: its failure when it does not.
Status<HttpError> check_answer(const HttpResponse& response, HttpStatusAnswers);
Status<OAuthRequestError> check_answer(const HttpResponse& response, OAuthAnswers);
// The failure of an answer whose object cannot be read.
HttpError unreadable(const HttpResponse& response, const JsonError& error, HttpStatusAnswers);
OAuthRequestError unreadable(const HttpResponse& response, const JsonError& error, OAuthAnswers);

// Reads an answer by the rule.
template <class T, class Rule>
Result<T, typename Rule::Error> read_answer(const HttpResponse& response, Rule rule,
                                            const ObjectReading<T>& object) {
    if (auto ok = check_answer(response, rule); !ok) return err(std::move(ok).error());
    auto value = read_json_object(response.body, object);
    if (!value) return err(unreadable(response, value.error(), rule));
    return std::move(*value);
}

}  // namespace kiv
