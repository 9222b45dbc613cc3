// Reading an authorization server's answers to the logins' requests.
#include "oauth/response.hpp"

#include "net/json.hpp"
#include "net/json_wipe.hpp"
#include "net/url.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

using R = OAuthRequestError;

Result<std::optional<std::uint64_t>, JsonError> optional_seconds(const Json& object,
                                                                 const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>{};
    if (!it->is_number_unsigned()) {
        return err(JsonError{std::string("invalid type: ") + json_type_name(*it) +
                             ", expected an unsigned integer for `" + key + "`"});
    }
    return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

// Parses the body of a successful answer with `read`, after the Content-Type and emptiness checks.
template <class T, class Read>
Result<T, R> read_success(const HttpResponse& response, Read read) {
    if (response.body_error) return err(R(R::Request{*response.body_error}));
    if (auto type = response.header("Content-Type")) {
        if (!starts_with_ignoring_ascii_case(*type, "application/json")) {
            return err(R(R::Other{"unexpected response Content-Type: `" + server_text(*type) +
                                  "`, should be `application/json`"}));
        }
    }
    if (response.body.empty()) return err(R(R::Other{"server returned empty response body"}));
    auto json = parse_json_strict(response.body);
    if (!json) return err(R(R::Parse{json.error().message()}));
    const WipeJsonOnExit wipe_tree(*json);  // tokens, device codes
    if (auto ok = json_expect_object(*json, "a JSON object"); !ok) {
        return err(R(R::Parse{ok.error().message()}));
    }
    auto value = read(*json);
    if (!value) return err(R(R::Parse{value.error().message()}));
    return std::move(*value);
}

Result<OAuthTokenResponse, JsonError> parse_token(const Json& json) {
    auto access = json_required_string(json, "access_token");
    if (!access) return err(std::move(access).error());
    auto type = json_required_string(json, "token_type");
    if (!type) return err(std::move(type).error());
    auto refresh = json_optional_string(json, "refresh_token");
    if (!refresh) return err(std::move(refresh).error());
    OAuthTokenResponse out{SecretAccessToken(std::move(*access)), std::move(*type), std::nullopt};
    if (*refresh) out.refresh_token.emplace(std::move(**refresh));
    return out;
}

Result<DeviceAuthorizationResponse, JsonError> parse_device(const Json& json) {
    DeviceAuthorizationResponse out;
    auto device_code = json_required_string(json, "device_code");
    if (!device_code) return err(std::move(device_code).error());
    out.device_code = std::move(*device_code);  // wiped by `out` on every way out
    auto user_code = json_required_string(json, "user_code");
    if (!user_code) return err(std::move(user_code).error());
    const char* uri_key =
        json.contains("verification_uri") ? "verification_uri" : "verification_url";
    auto uri = json_required_string(json, uri_key);
    if (!uri) return err(JsonError{"missing field `verification_uri`"});
    if (auto parsed = Url::parse(*uri); !parsed) {
        return err(JsonError{"invalid `verification_uri`: " + parsed.error().message()});
    }
    auto complete = json_optional_string(json, "verification_uri_complete");
    if (!complete) return err(std::move(complete).error());
    auto expires = optional_seconds(json, "expires_in");
    if (!expires) return err(std::move(expires).error());
    if (!*expires) return err(JsonError{"missing field `expires_in`"});
    auto interval = optional_seconds(json, "interval");
    if (!interval) return err(std::move(interval).error());
    out.user_code = std::move(*user_code);
    out.verification_uri = std::move(*uri);
    out.verification_uri_complete = std::move(*complete);
    out.expires_in = **expires;
    if (*interval) out.interval = **interval;
    return out;
}

}  // namespace

const std::string* OAuthRequestError::server_error_code() const {
    const auto* s = get_if<ServerResponse>();
    return s != nullptr ? &s->error : nullptr;
}

std::string OAuthRequestError::message() const {
    return visit_text(Overload{
        [](const ServerResponse& s) {
            // The fields as received stay in the error (the code steers the polling); the
            // message shows each cleaned and cut.
            std::string text = "Server returned error response: " + server_text(s.error);
            if (s.error_description) text += ": " + server_text(*s.error_description);
            if (s.error_uri) text += " (see " + server_text(*s.error_uri) + ")";
            return text;
        },
        [](const Request&) { return "Request failed"; },
        [](const Parse&) { return "Failed to parse server response"; },
        [](const Other& o) { return "Other error: " + o.text; },
    });
}

// Reads a standard error response (RFC 6749, section 5.2).
OAuthRequestError read_error_response(const HttpResponse& response) {
    using R = OAuthRequestError;
    if (response.body_error) return R(R::Request{*response.body_error});
    if (response.body.empty()) return R(R::Other{"server returned empty error response"});
    auto json = parse_json_strict(response.body);
    if (!json) return R(R::Parse{json.error().message()});
    if (auto ok = json_expect_object(*json, "a JSON object"); !ok) {
        return R(R::Parse{ok.error().message()});
    }
    auto code = json_required_string(*json, "error");
    if (!code) return R(R::Parse{code.error().message()});
    auto description = json_optional_string(*json, "error_description");
    if (!description) return R(R::Parse{description.error().message()});
    auto uri = json_optional_string(*json, "error_uri");
    if (!uri) return R(R::Parse{uri.error().message()});
    return R(R::ServerResponse{std::move(*code), std::move(*description), std::move(*uri)});
}

Result<OAuthTokenResponse, OAuthRequestError> read_token_response(const HttpResponse& response) {
    if (response.status != 200) return err(read_error_response(response));
    return read_success<OAuthTokenResponse>(response, parse_token);
}

Result<DeviceAuthorizationResponse, OAuthRequestError> read_device_authorization_response(
    const HttpResponse& response) {
    if (response.status != 200) return err(read_error_response(response));
    return read_success<DeviceAuthorizationResponse>(response, parse_device);
}

}  // namespace kiv
