// The OAuth 2.0 toolkit of the interactive logins.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

#include "auth/oauth_toolkit.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <limits>

#include "net/json.hpp"
#include "net/json_wipe.hpp"
#include "util/base64.hpp"
#include "util/invariant.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;
using R = OAuthRequestError;

// slow_down adds kSlowDownStep to the polling interval each time the server sends it. After a send
// that fails with a Request-kind error, the interval is doubled and then cut to kMaxBackOff: 2s
// becomes 4s, and 8s becomes 10s.
constexpr std::chrono::seconds kSlowDownStep{5};
constexpr std::chrono::seconds kMaxBackOff{10};
// expires_in beyond this is read as this (about 100 years), so the deadline cannot overflow.
constexpr std::uint64_t kMaxExpiresIn = 3'153'600'000;

// Compares ASCII letters without case, so "Application/JSON; charset=utf-8" matches
// "application/json". The casts to unsigned char keep tolower defined for bytes above 127.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// A missing key and an explicit null both give an empty optional. Any value that is not an
// unsigned integer (a negative number, a fraction, a string) is an error that names the key.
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
    // Checks run in this order: body transport error, Content-Type, empty body, strict parse,
    // object shape. A response with no Content-Type header passes the type check.
    if (response.body_error) return err(R(R::Request{*response.body_error}));
    if (auto type = response.header("Content-Type")) {
        if (!starts_with_ignoring_case(*type, "application/json")) {
            return err(R(R::Other{"unexpected response Content-Type: `" + *type +
                                  "`, should be `application/json`"}));
        }
    }
    if (response.body.empty()) return err(R(R::Other{"server returned empty response body"}));
    auto json = parse_json_strict(response.body);
    if (!json) return err(R(R::Parse{json.error().message()}));
    // The guard is declared once parsing has succeeded, so the tree is wiped on every return
    // below, field errors included. `read` must move or copy out what it keeps.
    const WipeJsonOnExit wipe_tree(*json);  // tokens, device codes
    if (auto ok = json_expect_object(*json, "a JSON object"); !ok) {
        return err(R(R::Parse{ok.error().message()}));
    }
    auto value = read(*json);
    if (!value) return err(R(R::Parse{value.error().message()}));
    return std::move(*value);
}

// Reads a standard error response (RFC 6749, section 5.2).
R read_error_response(const HttpResponse& response) {
    // Unlike the success path, this checks no Content-Type. Any body that cannot be read turns
    // into Request, Other or Parse rather than ServerResponse, so server_error_code() is set only
    // when a string "error" field was present.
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

// access_token and token_type are required strings, and refresh_token is optional. No other field
// is read. The access token is wrapped in SecretAccessToken.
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
    auto user_code = json_required_string(json, "user_code");
    if (!user_code) return err(std::move(user_code).error());
    // "verification_url" is read only when "verification_uri" is absent. A missing value reports
    // the `verification_uri` name whichever key was looked up.
    const char* uri_key =
        json.contains("verification_uri") ? "verification_uri" : "verification_url";
    auto uri = json_required_string(json, uri_key);
    if (!uri) return err(JsonError{"missing field `verification_uri`"});
    // The URI must parse as a URL, but the original text is what gets stored.
    if (auto parsed = Url::parse(*uri); !parsed) {
        return err(JsonError{"invalid `verification_uri`: " + parsed.error().message()});
    }
    auto complete = json_optional_string(json, "verification_uri_complete");
    if (!complete) return err(std::move(complete).error());
    auto expires = optional_seconds(json, "expires_in");
    if (!expires) return err(std::move(expires).error());
    // expires_in is required. An absent interval leaves out.interval at the struct's default.
    if (!*expires) return err(JsonError{"missing field `expires_in`"});
    auto interval = optional_seconds(json, "interval");
    if (!interval) return err(std::move(interval).error());
    out.device_code = std::move(*device_code);
    out.user_code = std::move(*user_code);
    out.verification_uri = std::move(*uri);
    out.verification_uri_complete = std::move(*complete);
    out.expires_in = **expires;
    if (*interval) out.interval = **interval;
    return out;
}

// The sleep that poll_device_token uses when the PollClock supplies none.
asio::awaitable<void> timer_sleep(std::chrono::seconds duration) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Points into this error, so the pointer is valid only while the error lives. Null for every kind
// except ServerResponse.
const std::string* OAuthRequestError::server_error_code() const {
    const auto* s = std::get_if<ServerResponse>(&v_);
    return s != nullptr ? &s->error : nullptr;
}

// Request and Parse give fixed text without their details. A ServerResponse reads like "Server
// returned error response: invalid_grant: <description> (see <uri>)", with each optional part left
// out when absent.
std::string OAuthRequestError::message() const {
    if (const auto* s = std::get_if<ServerResponse>(&v_)) {
        std::string text = "Server returned error response: " + s->error;
        if (s->error_description) text += ": " + *s->error_description;
        if (s->error_uri) text += " (see " + *s->error_uri + ")";
        return text;
    }
    if (std::holds_alternative<Request>(v_)) return "Request failed";
    if (std::holds_alternative<Parse>(v_)) return "Failed to parse server response";
    return "Other error: " + std::get<Other>(v_).text;
}

// The bytes are raw, not text. A generator failure is treated as an invariant violation and is
// never returned to the caller.
std::string secure_random_bytes(std::size_t bytes) {
    std::string out(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(bytes)) != 1) {
        invariant_violated("the secure random generator failed");
    }
    return out;
}

// Hashes the verifier's bytes with SHA-256 and encodes the 32-byte digest as unpadded base64url,
// which always gives 43 characters.
std::string pkce_s256_challenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url_encode_nopad(
        std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// 32 random bytes encode to a 43-character verifier. The challenge is derived from that encoded
// text, not from the raw bytes.
PkceChallenge make_pkce_challenge() {
    std::string verifier = base64url_encode_nopad(secure_random_bytes(32));
    std::string challenge = pkce_s256_challenge(verifier);
    return PkceChallenge{std::move(verifier), std::move(challenge)};
}

// 16 random bytes encode to a 22-character unpadded base64url state.
std::string make_csrf_state() { return base64url_encode_nopad(secure_random_bytes(16)); }

// A length mismatch returns at once. Equal lengths are compared with CRYPTO_memcmp, whose time
// does not depend on where the bytes differ.
bool csrf_state_matches(const std::string& expected, const std::string& received) {
    return expected.size() == received.size() &&
           CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

// The returned text is the Url's own form of the address, not the concatenated string. A decimal
// port always parses, so a failure here is an invariant violation.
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
    if (!r.scopes.empty()) {
        std::string joined;
        for (const auto& s : r.scopes) joined += (joined.empty() ? "" : " ") + s;
        fields.emplace_back("scope", std::move(joined));
    }
    std::string text = authorization_endpoint.text();
    std::string fragment;
    if (const auto& f = authorization_endpoint.fragment()) {
        fragment = "#" + *f;
        text.resize(text.size() - fragment.size());
    }
    const auto& query = authorization_endpoint.query();
    if (!query) {
        text += '?';
    } else if (!query->empty()) {
        text += '&';
    }
    return text + form_encode(fields) + fragment;
}

FormFields authorization_code_form(const std::string& code, const std::string& verifier,
                                   const std::string& client_id, const std::string& redirect_uri) {
    return {{"grant_type", "authorization_code"},
            {"code", code},
            {"code_verifier", verifier},
            {"client_id", client_id},
            {"redirect_uri", redirect_uri}};
}

// The scope field is always sent, even as an empty string when the set is empty.
FormFields device_authorization_form(const ScopeSet& scopes, const std::string& client_id) {
    std::string joined;
    for (const auto& s : scopes) joined += (joined.empty() ? "" : " ") + s;
    return {{"scope", joined}, {"client_id", client_id}};
}

FormFields device_token_form(const std::string& device_code, const std::string& client_id) {
    return {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
            {"device_code", device_code},
            {"client_id", client_id}};
}

// Redirects are not followed, so a redirect answer reaches the status checks below as a non-200
// response.
Result<HttpClient, HttpError> build_toolkit_http_client() {
    return HttpClient::build(
        HttpClientOptions{.timeout = std::chrono::milliseconds{0}, .follow_redirects = false});
}

// Only status 200 is read as a success. Any other status, including other 2xx codes, is parsed as
// an error response.
Result<OAuthTokenResponse, OAuthRequestError> read_token_response(const HttpResponse& response) {
    if (response.status != 200) return err(read_error_response(response));
    return read_success<OAuthTokenResponse>(response, parse_token);
}

Result<DeviceAuthorizationResponse, OAuthRequestError> read_device_authorization_response(
    const HttpResponse& response) {
    if (response.status != 200) return err(read_error_response(response));
    return read_success<DeviceAuthorizationResponse>(response, parse_device);
}

// Only a failed send becomes an error here. Every HTTP status comes back as a response for the
// caller to judge.
asio::awaitable<Result<HttpResponse, OAuthRequestError>> post_oauth_form(HttpClient client,
                                                                         std::string url,
                                                                         FormFields form) {
    HttpRequest request{.method = "POST",
                        .url = std::move(url),
                        .headers = {{"Accept", "application/json"},
                                    {"Content-Type", "application/x-www-form-urlencoded"}},
                        .body = form_encode(form)};
    auto sent = co_await client.send(std::move(request));
    if (!sent) co_return err(R(R::Request{std::move(sent).error()}));
    co_return std::move(*sent);
}

asio::awaitable<Result<OAuthTokenResponse, OAuthRequestError>> exchange_authorization_code(
    HttpClient client, std::string token_url, FormFields form) {
    auto response = co_await post_oauth_form(client, std::move(token_url), std::move(form));
    if (!response) co_return err(std::move(response).error());
    co_return read_token_response(*response);
}

asio::awaitable<Result<DeviceAuthorizationResponse, OAuthRequestError>>
request_device_authorization(HttpClient client, std::string device_authorization_url,
                             FormFields form) {
    auto response =
        co_await post_oauth_form(client, std::move(device_authorization_url), std::move(form));
    if (!response) co_return err(std::move(response).error());
    co_return read_device_authorization_response(*response);
}

// Missing clock functions fall back to the real timer and the system clock. Both expires_in and
// interval are capped at kMaxExpiresIn before becoming seconds, so the deadline and the interval
// arithmetic stay in range.
asio::awaitable<Result<OAuthTokenResponse, OAuthRequestError>> poll_device_token(
    HttpClient client, std::string token_url, std::string client_id,
    DeviceAuthorizationResponse device, PollClock clock) {
    if (!clock.sleep) clock.sleep = timer_sleep;
    if (!clock.now) clock.now = [] { return std::chrono::system_clock::now(); };
    const auto deadline =
        clock.now() + std::chrono::seconds(std::min(device.expires_in, kMaxExpiresIn));
    auto interval = std::chrono::seconds(std::min(device.interval, kMaxExpiresIn));
    const FormFields form = device_token_form(device.device_code, client_id);
    for (;;) {
        // The deadline is checked before each request, so the first request is always sent. Once
        // it has passed, an expired_token error shaped like a server answer is returned.
        if (clock.now() > deadline) {
            co_return err(R(
                R::ServerResponse{"expired_token", "This device code has expired.", std::nullopt}));
        }
        HttpRequest request{.method = "POST",
                            .url = token_url,
                            .headers = {{"Accept", "application/json"},
                                        {"Content-Type", "application/x-www-form-urlencoded"}},
                            .body = form_encode(form)};
        auto sent = co_await client.send(std::move(request));
        if (!sent) {
            // Send failures of any other HttpError kind end polling at once. Only Request-kind
            // failures back off and retry.
            if (sent.error().kind() != HttpError::Kind::Request) {
                co_return err(R(R::Request{std::move(sent).error()}));
            }
            // No answer at all: back off, but never beyond the cap.
            interval = std::min(interval * 2, std::chrono::seconds(kMaxBackOff));
        } else if (sent->status == 200) {
            // A 200 ends polling even if its body fails to parse; that failure is returned rather
            // than retried.
            co_return read_token_response(*sent);
        } else {
            // A non-200 answer without a readable "error" code ends polling. slow_down lengthens
            // the interval, for example 5s to 10s. authorization_pending keeps it, and every other
            // code is returned to the caller.
            R error = read_error_response(*sent);
            const std::string* code = error.server_error_code();
            if (code == nullptr) co_return err(std::move(error));
            if (*code == "slow_down") {
                interval += kSlowDownStep;
            } else if (*code != "authorization_pending") {
                co_return err(std::move(error));
            }
        }
        // The sleep comes only after a round that did not end polling, so there is no wait before
        // the first request.
        auto wait = clock.sleep(interval);
        co_await std::move(wait);
    }
}

}  // namespace kiv
