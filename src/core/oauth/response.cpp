// Reading an authorization server's answers.
#include "oauth/response.hpp"

#include "net/url.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

using R = OAuthRequestError;

// What the logins' readers expect; the grants' name their records.
constexpr std::string_view kAnObject = "a JSON object";

Result<std::optional<std::uint64_t>, JsonError> optional_seconds(const Json& object,
                                                                 const char* key) {
    auto it = object.find(key);
    // Absent and JSON null both mean no value. A negative, fractional or string value is a type
    // error that names the key.
    if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>{};
    if (!it->is_number_unsigned()) {
        return err(JsonError{std::string("invalid type: ") + json_type_name(*it) +
                             ", expected an unsigned integer for `" + key + "`"});
    }
    return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

// access_token, then (unless absent or null) refresh_token, as the server sent them.
Result<RefreshTokenResponse, JsonError> read_tokens(const Json& json) {
    auto access = json_required_string(json, "access_token");
    if (!access) return err(std::move(access).error());
    auto refresh = json_optional_string(json, "refresh_token");
    if (!refresh) return err(std::move(refresh).error());
    RefreshTokenResponse out{SecretAccessToken(std::move(*access)), std::nullopt};
    if (*refresh) out.refresh_token.emplace(std::move(**refresh));
    return out;
}

// The tokens and a token_type.
Result<OAuthTokenResponse, JsonError> read_token(const Json& json) {
    auto tokens = read_tokens(json);
    if (!tokens) return err(std::move(tokens).error());
    // token_type is checked only after both tokens have been read, so a body missing access_token
    // reports that field first.
    auto type = json_required_string(json, "token_type");
    if (!type) return err(std::move(type).error());
    return OAuthTokenResponse{std::move(tokens->access_token), std::move(*type),
                              std::move(tokens->refresh_token)};
}

Result<ClientCredentialsResponse, JsonError> read_client_credentials(const Json& json) {
    auto access = json_required_string(json, "access_token");
    if (!access) return err(std::move(access).error());
    return ClientCredentialsResponse{SecretAccessToken(std::move(*access))};
}

Result<DeviceAuthorizationResponse, JsonError> read_device(const Json& json) {
    DeviceAuthorizationResponse out;
    auto device_code = json_required_string(json, "device_code");
    if (!device_code) return err(std::move(device_code).error());
    out.device_code = std::move(*device_code);  // wiped by `out` on every way out
    auto user_code = json_required_string(json, "user_code");
    if (!user_code) return err(std::move(user_code).error());
    // When both keys are present, verification_uri wins. verification_url is used only when the
    // standard key is absent.
    const char* uri_key =
        json.contains("verification_uri") ? "verification_uri" : "verification_url";
    auto uri = json_required_string(json, uri_key);
    // Whether the chosen key is missing or has the wrong type, the error names verification_uri.
    if (!uri) return err(JsonError{"missing field `verification_uri`"});
    // The URI is parsed only to reject malformed text. The string stored is the one received, not
    // the parsed form.
    if (auto parsed = Url::parse(*uri); !parsed) {
        return err(JsonError{"invalid `verification_uri`: " + parsed.error().message()});
    }
    auto complete = json_optional_string(json, "verification_uri_complete");
    if (!complete) return err(std::move(complete).error());
    auto expires = optional_seconds(json, "expires_in");
    if (!expires) return err(std::move(expires).error());
    // expires_in uses the optional reader for its type check, but it is required: absent or null
    // fails here.
    if (!*expires) return err(JsonError{"missing field `expires_in`"});
    auto interval = optional_seconds(json, "interval");
    if (!interval) return err(std::move(interval).error());
    // The remaining fields are moved in only after every check has passed. An absent or null
    // interval keeps the default of 5 seconds.
    out.user_code = std::move(*user_code);
    out.verification_uri = std::move(*uri);
    out.verification_uri_complete = std::move(*complete);
    out.expires_in = **expires;
    if (*interval) out.interval = **interval;
    return out;
}

Result<R::ServerResponse, JsonError> read_error_fields(const Json& json) {
    auto code = json_required_string(json, "error");
    if (!code) return err(std::move(code).error());
    auto description = json_optional_string(json, "error_description");
    if (!description) return err(std::move(description).error());
    auto uri = json_optional_string(json, "error_uri");
    if (!uri) return err(std::move(uri).error());
    return R::ServerResponse{std::move(*code), std::move(*description), std::move(*uri)};
}

// What a token endpoint's error answer says: its `error` and `error_description`, each cleaned
// and cut as any server text; what kind of answer it was when it is no such answer.
std::string error_answer_text(const HttpResponse& response) {
    // This reuses the logins' error reader. A missing body, an empty body or a body that is not an
    // error object is described with that reader's message instead.
    const OAuthRequestError answer = read_error_response(response);
    if (const auto* s = answer.get_if<OAuthRequestError::ServerResponse>()) {
        std::string text = "the server answered " + server_text(s->error);
        // With a description the text reads "the server answered ", the cleaned code, ": " and the
        // cleaned description. Without one it ends at the code.
        if (s->error_description) text += ": " + server_text(*s->error_description);
        return text;
    }
    return "the server's answer is no OAuth error response (" + answer.message() + ")";
}

}  // namespace

const ObjectReading<OAuthTokenResponse> kOAuthTokenObject{kAnObject, read_token};
const ObjectReading<DeviceAuthorizationResponse> kDeviceAuthorizationObject{kAnObject, read_device};
// Refresh answers are read by read_tokens alone, so unlike kOAuthTokenObject no token_type is
// required.
const ObjectReading<RefreshTokenResponse> kRefreshTokenObject{"struct RefreshTokenResponse",
                                                              read_tokens};
const ObjectReading<ClientCredentialsResponse> kClientCredentialsObject{
    "struct ClientCredentialsResponse", read_client_credentials};

const std::string* OAuthRequestError::server_error_code() const {
    const auto* s = get_if<ServerResponse>();
    // The pointer refers into this error and stays valid only while the error lives. Any other
    // variant gives nullptr.
    return s != nullptr ? &s->error : nullptr;
}

OptionalCause OAuthRequestError::cause() const {
    // Only a request that failed in transport carries a cause. A server error response, a parse
    // failure and Other give none.
    if (const auto* request = get_if<Request>()) return request->error.cause();
    return std::nullopt;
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

OAuthRequestError read_error_response(const HttpResponse& response) {
    static constexpr ObjectReading<R::ServerResponse> kErrorObject{kAnObject, read_error_fields};
    // The checks run in order. A body that failed to arrive is a Request error, then an empty body
    // is Other, then anything that is not one object with a string `error` is Parse.
    if (response.body_error) return R(R::Request{*response.body_error});
    if (response.body.empty()) return R(R::Other{"server returned empty error response"});
    auto answer = read_json_object(response.body, kErrorObject);
    if (!answer) return R(R::Parse{answer.error().message()});
    return R(std::move(*answer));
}

// The grants' rule passes the transport error through unchanged. The tag argument only selects
// this overload.
HttpError no_answer(HttpError error, HttpStatusAnswers) { return error; }

OAuthRequestError no_answer(HttpError error, OAuthAnswers) {
    return R(R::Request{std::move(error)});
}

Status<HttpError> check_answer(const HttpResponse& response, HttpStatusAnswers) {
    if (auto status = response.status_error()) {
        // The status error keeps its kind. The server's body, read as an OAuth error response, is
        // attached as its ServerAnswer cause.
        status->set_cause(ErrorCause::Kind::ServerAnswer, error_answer_text(response));
        return err(std::move(*status));
    }
    // A status that is not an error still fails if the body could not be received.
    if (response.body_error) return err(*response.body_error);
    return Unit{};
}

Status<OAuthRequestError> check_answer(const HttpResponse& response, OAuthAnswers) {
    // Any status other than exactly 200 is read as an error response, even other 2xx codes such as
    // 201 or 204.
    if (response.status != 200) return err(read_error_response(response));
    if (response.body_error) return err(R(R::Request{*response.body_error}));
    // A missing Content-Type is accepted. A present one must start with application/json in any
    // ASCII case, so "application/json; charset=utf-8" passes and "text/html" fails.
    if (auto type = response.header("Content-Type")) {
        if (!starts_with_ignoring_ascii_case(*type, "application/json")) {
            return err(R(R::Other{"unexpected response Content-Type: `" + server_text(*type) +
                                  "`, should be `application/json`"}));
        }
    }
    // This check comes last, so an empty 200 with the right Content-Type is Other rather than a
    // Parse failure from the JSON reader.
    if (response.body.empty()) return err(R(R::Other{"server returned empty response body"}));
    return Unit{};
}

HttpError unreadable(const HttpResponse& response, const JsonError& error, HttpStatusAnswers) {
    // A body that is not the expected object becomes a Decode error tied to the URL that answered,
    // carrying the JSON reader's message.
    return HttpError(HttpError::Kind::Decode, response.url, error.message());
}

OAuthRequestError unreadable(const HttpResponse&, const JsonError& error, OAuthAnswers) {
    return R(R::Parse{error.message()});
}

}  // namespace kiv
