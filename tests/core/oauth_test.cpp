/*
 * Tests the OAuth toolkit: PKCE and CSRF state generation, state comparison, authorization URL and
 * form encoding, the login client's options, error texts, and the parsing of token and
 * device-authorization answers, including how hostile server text is cleaned and cut. The
 * `response` helper builds canned answers for one fixed token URL, and the two readers pick which
 * object `read_answer` parses. DevicePollTest runs `poll_device_token` against a queue of canned
 * answers with an injected sleep and clock. The tests can then check every wait and every request
 * without any real time passing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "oauth/device_polling.hpp"
#include "oauth/form_post.hpp"
#include "oauth/pkce.hpp"
#include "rt/task.hpp"
#include "support/canned_transport.hpp"
#include "support/variant_coverage.hpp"
#include "util/base64.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using R = OAuthRequestError;
using Answer = Result<HttpResponse, HttpError>;

// The loopback token URL that every canned answer and canned failure carries.
constexpr const char* kTokenUrl = "https://127.0.0.1/token";

// With the default type the answer looks like JSON; passing std::nullopt gives an answer with no
// Content-Type header at all, which the token reader still accepts.
HttpResponse response(int status, std::string body,
                      std::optional<std::string> type = "application/json") {
    return test::answer(status, kTokenUrl, std::move(body), std::move(type));
}

Result<OAuthTokenResponse, R> read_token_response(const HttpResponse& r) {
    return read_answer(r, OAuthAnswers{}, kOAuthTokenObject);
}

Result<DeviceAuthorizationResponse, R> read_device_authorization_response(const HttpResponse& r) {
    return read_answer(r, OAuthAnswers{}, kDeviceAuthorizationObject);
}

// The appendix vector pins the S256 transform to a known verifier and challenge pair before the
// random ones are checked against it.
TEST(OAuthToolkitTest, PkceAndStateAreFreshBase64UrlOfTheRightLength) {
    // RFC 7636, appendix B.
    EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // Collects 20 verifiers and 20 states; 55 expects all 40 to be distinct, so any repeat from
    // the generators fails the test.
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const PkceChallenge p = make_pkce_challenge();
        // 43 unpadded base64url characters carry 32 bytes (43 × 6 = 258 bits), and 46 checks that
        // they decode.
        EXPECT_EQ(p.verifier.size(), 43u);
        EXPECT_EQ(p.challenge, pkce_s256_challenge(p.verifier));
        EXPECT_TRUE(base64url_decode_nopad(p.verifier));
        const std::string state = make_csrf_state();
        // 22 unpadded characters hold 16 bytes (128 bits need 22 six-bit characters), as 51
        // confirms after decoding.
        EXPECT_EQ(state.size(), 22u);
        auto raw = base64url_decode_nopad(state);
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->size(), 16u);
        seen.insert(p.verifier);
        seen.insert(state);
    }
    EXPECT_EQ(seen.size(), 40u);
}

// Two empty states match, but any difference in length fails, including when one state is a prefix
// of the other.
TEST(OAuthToolkitTest, StateComparisonNeedsEqualLengthAndBytes) {
    EXPECT_TRUE(csrf_state_matches("abc", "abc"));
    EXPECT_TRUE(csrf_state_matches("", ""));
    EXPECT_FALSE(csrf_state_matches("abc", "abd"));
    EXPECT_FALSE(csrf_state_matches("abc", "ab"));
    EXPECT_FALSE(csrf_state_matches("abc", "abcd"));
    EXPECT_FALSE(csrf_state_matches("abc", ""));
}

TEST(OAuthToolkitTest, AuthorizationUrlAppendsTheParametersInOrder) {
    const std::string redirect = loopback_redirect_uri(8484);
    EXPECT_EQ(redirect, "http://127.0.0.1:8484/");
    // The scopes are given out of order; the URL lists them sorted and joined by '+', and the
    // space in the client id also becomes '+'.
    const AuthorizationRequest request{"my client", "st", "ch", redirect,
                                       ScopeSet{"openid", "profile", "email", "offline_access"}};
    const std::string params =
        "response_type=code&client_id=my+client&state=st&code_challenge=ch&"
        "code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A8484%2F&"
        "scope=email+offline_access+openid+profile";
    struct Row {
        std::string endpoint;
        std::string expected;
    };
    // An existing query gets '&' before the parameters, a bare trailing '?' is not doubled, and a
    // fragment moves after the new query.
    const std::vector<Row> rows = {
        {"https://id.example/auth", "https://id.example/auth?" + params},
        {"https://id.example/auth?x=1", "https://id.example/auth?x=1&" + params},
        {"https://id.example/auth?", "https://id.example/auth?" + params},
        {"https://id.example/auth#f", "https://id.example/auth?" + params + "#f"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.endpoint);
        auto url = Url::parse(row.endpoint);
        ASSERT_TRUE(url);
        EXPECT_EQ(authorization_url(*url, request), row.expected);
    }
    // With an empty scope set the scope parameter is left out entirely, so the expected URL is the
    // shared string cut just before "&scope=".
    AuthorizationRequest no_scope = request;
    no_scope.scopes.clear();
    EXPECT_EQ(authorization_url(*Url::parse("https://id.example/a"), no_scope),
              "https://id.example/a?" + params.substr(0, params.find("&scope=")));
}

TEST(OAuthToolkitTest, FormsKeepTheirOrder) {
    // Each form keeps its fields in the order written; in the device grant-type URN, the colons
    // are percent-encoded.
    EXPECT_EQ(form_encode(authorization_code_form("c", "v", "id", "http://127.0.0.1:1/")),
              "grant_type=authorization_code&code=c&code_verifier=v&client_id=id&"
              "redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2F");
    EXPECT_EQ(form_encode(device_authorization_form(ScopeSet{"openid", "email"}, "id")),
              "scope=email+openid&client_id=id");
    EXPECT_EQ(form_encode(device_token_form("dc", "id")),
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&"
              "device_code=dc&client_id=id");
}

// A login's requests end like discovery and the grants do: a silent server cannot hold them.
TEST(OAuthToolkitTest, LoginClientHasTheTimeOutOfTheSystemsOwnRequests) {
    // Compares the login options with a default-built client: both time out after 10 s, and the
    // login client does not follow redirects.
    auto login = HttpClient::build(kLoginClientOptions);
    auto own = HttpClient::build();
    ASSERT_TRUE(login && own);
    EXPECT_EQ(own->options().timeout, 10s);
    EXPECT_EQ(login->options().timeout, own->options().timeout);
    EXPECT_FALSE(login->options().follow_redirects);
}

// A server error shows its code, then ": description" and " (see uri)" when present. Request and
// parse failures show a fixed text without their detail.
TEST(OAuthToolkitTest, ErrorMessages) {
    struct Case {
        R error;
        std::string want;
    } cases[] = {
        {R(R::ServerResponse{"invalid_grant", std::nullopt, std::nullopt}),
         "Server returned error response: invalid_grant"},
        {R(R::ServerResponse{"expired_token", "This device code has expired.", std::nullopt}),
         "Server returned error response: expired_token: This device code has expired."},
        {R(R::ServerResponse{"x", std::nullopt, "u"}), "Server returned error response: x (see u)"},
        {R(R::ServerResponse{"invalid_grant", "bad code", "https://e/x"}),
         "Server returned error response: invalid_grant: bad code (see https://e/x)"},
        {R(R::Request{HttpError(HttpError::Kind::Request, "u")}), "Request failed"},
        {R(R::Parse{"detail"}), "Failed to parse server response"},
        {R(R::Other{"server returned empty response body"}),
         "Other error: server returned empty response body"},
    };
    test::expect_error_texts(cases);
}

TEST(OAuthToolkitTest, ReadingTokenResponses) {
    // The mixed-case type with a charset parameter is still taken as JSON.
    auto ok = read_token_response(
        response(200, R"({"access_token":"a","token_type":"Bearer","refresh_token":"r",
                          "expires_in":3600,"scope":"openid"})",
                 "Application/JSON; charset=utf-8"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->access_token.expose(), "a");
    ASSERT_TRUE(ok->refresh_token);
    EXPECT_EQ(ok->refresh_token->expose(), "r");
    // A body without refresh_token parses, leaving that field empty.
    auto no_type_header = read_token_response(
        response(200, R"({"access_token":"a","token_type":"b"})", std::nullopt));
    ASSERT_TRUE(no_type_header);
    EXPECT_FALSE(no_type_header->refresh_token);

    struct Row {
        HttpResponse response;
        std::string message;
    };
    // The wrong type is reported before the body is read, and an empty body is an Other error.
    // Missing fields or a non-object fail to parse, a 4xx with an error field becomes a server
    // error, and a 201 with a valid body is still rejected.
    const std::vector<Row> rows = {
        {response(200, R"({"access_token":"a","token_type":"b"})", "text/html"),
         "Other error: unexpected response Content-Type: `text/html`, should be "
         "`application/json`"},
        {response(200, ""), "Other error: server returned empty response body"},
        {response(200, R"({"token_type":"b"})"), "Failed to parse server response"},
        {response(200, R"({"access_token":"a"})"), "Failed to parse server response"},
        {response(200, "[]"), "Failed to parse server response"},
        {response(400, R"({"error":"invalid_grant","error_description":"no"})"),
         "Server returned error response: invalid_grant: no"},
        {response(401, R"({"error":"custom_code"})"),
         "Server returned error response: custom_code"},
        {response(500, "<html>"), "Failed to parse server response"},
        {response(201, R"({"access_token":"a","token_type":"b"})"),
         "Failed to parse server response"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        auto r = read_token_response(row.response);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), row.message);
    }
}

// Builds n copies of the piece, to make the megabyte-sized inputs below.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// What a hostile server puts in its error fields and headers reaches the message without control
// characters and cut at 1 KiB per field.
TEST(OAuthToolkitTest, ServerTextInMessagesIsCleanedAndCut) {
    // 1 MB of escape sequences: ESC and BEL escaped in JSON, the C1 CSI as UTF-8 and escaped.
    const std::string description = repeat("\\u001b[2J\\u0007a\xc2\x9b\\u009bb", 65536);
    const std::string body = R"({"error":"bad\u001b]0;x\u0007_code","error_description":")" +
                             description + R"(","error_uri":"https://e/\u0085x"})";
    // Makes sure the input is large, so the 1 KiB cut is exercised on over a megabyte of text.
    ASSERT_GT(body.size(), 1000000u);
    // Left of each piece: "[2Jab", 5 bytes; 204 pieces and "[2Ja" fill the 1024 bytes.
    const std::string shown = repeat("[2Jab", 204) + "[2Ja...";
    struct Row {
        std::string name;
        HttpResponse response;
        std::string message;
    };
    // In the Content-Type row, ESC and the valid C1 CSI are dropped, and the invalid byte 0xff
    // becomes U+FFFD (3 bytes). "text/[31mhtml" is 13 bytes, 13 + 3 = 16, so 1024 − 16 = 1008 x's
    // fill the field before "...".
    const std::vector<Row> rows = {
        {"error response", response(400, body),
         "Server returned error response: bad]0;x_code: " + shown + " (see https://e/x)"},
        {"Content-Type", response(200, "{}", "text/\x1b[31mhtml\xc2\x9b\xff" + repeat("x", 900000)),
         "Other error: unexpected response Content-Type: `text/[31mhtml\xef\xbf\xbd" +
             repeat("x", 1024 - 16) + "...`, should be `application/json`"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = read_token_response(row.response);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), row.message);
    }
    // The code itself stays as received: the polling compares it.
    auto error = read_error_response(response(400, body));
    ASSERT_NE(error.server_error_code(), nullptr);
    EXPECT_EQ(*error.server_error_code(), "bad\x1b]0;x\x07_code");
}

TEST(OAuthToolkitTest, ReadingDeviceAuthorizationResponses) {
    auto full = read_device_authorization_response(
        response(200, R"({"device_code":"d","user_code":"U-1","verification_uri":"https://e/dev",
                 "verification_uri_complete":"https://e/dev?c=U-1","expires_in":600,"interval":2})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->device_code, "d");
    EXPECT_EQ(full->user_code, "U-1");
    EXPECT_EQ(full->verification_uri, "https://e/dev");
    EXPECT_EQ(full->verification_uri_complete, "https://e/dev?c=U-1");
    EXPECT_EQ(full->expires_in, 600u);
    EXPECT_EQ(full->interval, 2u);
    // Accepts "verification_url" in place of "verification_uri". With no interval given, the
    // result here is 5.
    auto minimal = read_device_authorization_response(response(
        200,
        R"({"device_code":"d","user_code":"u","verification_url":"https://e/x","expires_in":5})"));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->verification_uri, "https://e/x");
    EXPECT_FALSE(minimal->verification_uri_complete);
    EXPECT_EQ(minimal->interval, 5u);
    // Each body lacks a required field, has a negative expires_in, or has a verification uri that
    // is not a URL; all end as parse failures.
    for (
        const char* body : {
            R"({"user_code":"u","verification_uri":"https://e","expires_in":5})",
            R"({"device_code":"d","user_code":"u","expires_in":5})",
            R"({"device_code":"d","user_code":"u","verification_uri":"https://e"})",
            R"({"device_code":"d","user_code":"u","verification_uri":"https://e","expires_in":-1})",
            R"({"device_code":"d","user_code":"u","verification_uri":"not a url","expires_in":1})",
        }) {
        SCOPED_TRACE(body);
        auto r = read_device_authorization_response(response(200, body));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Failed to parse server response");
    }
}

// The polling against a canned token endpoint, with a clock that records the waits.
class DevicePollTest : public ::testing::Test {
  protected:
    // Each call gets a new Canned, so its requests count only this poll. The waits are cleared,
    // and block_on runs the polling to its end.
    Result<OAuthTokenResponse, OAuthRequestError> poll(std::vector<Answer> answers,
                                                       DeviceAuthorizationResponse device) {
        canned_ = std::make_shared<test::Canned>();
        canned_->answers = std::move(answers);
        PollClock clock;
        // The lambdas hold copies of the shared pointers, so the coroutine writes into the same
        // vector and time point that the test reads afterwards.
        auto waits = waits_;
        waits->clear();
        // Records each requested wait and returns at once instead of sleeping.
        clock.sleep = [waits](std::chrono::seconds s) -> boost::asio::awaitable<void> {
            waits->push_back(s);
            co_return;
        };
        auto fake_now = now_;
        // The advance is copied when poll is called, so a test must set advance_per_call_ before
        // polling.
        auto advance = advance_per_call_;
        // Each call of now() moves the fake time forward by the advance. With a zero advance the
        // time stands still and the device code never expires.
        clock.now = [fake_now, advance] {
            *fake_now += advance;
            return *fake_now;
        };
        return rt::block_on(poll_device_token(test::canned_transport(canned_), kTokenUrl,
                                              "the client", std::move(device), std::move(clock)));
    }

    // Builds a device answer with no complete uri; only the interval and the lifetime vary between
    // tests.
    static DeviceAuthorizationResponse device(std::uint64_t interval = 5,
                                              std::uint64_t expires_in = 600) {
        return DeviceAuthorizationResponse{"dev code",   "U",        "https://e",
                                           std::nullopt, expires_in, interval};
    }

    // A 400 whose JSON carries only the error code.
    static Answer oauth_error(const std::string& code) {
        return response(400, R"({"error":")" + code + "\"}");
    }

    std::shared_ptr<test::Canned> canned_;
    std::shared_ptr<std::vector<std::chrono::seconds>> waits_ =
        std::make_shared<std::vector<std::chrono::seconds>>();
    // The fake clock starts at the real current time.
    std::shared_ptr<std::chrono::system_clock::time_point> now_ =
        std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
    std::chrono::seconds advance_per_call_{0};
};

const Answer kToken = response(200, R"({"access_token":"tok","token_type":"Bearer"})");
// A Request-kind failure with no response at all; 359 shows that polling continues after it.
const Answer kNoAnswer = err(HttpError(HttpError::Kind::Request, kTokenUrl, "refused"));

// Each poll is the same form POST, asking for JSON.
TEST_F(DevicePollTest, PendingAndSlowDownSetTheWaits) {
    auto r = poll({oauth_error("authorization_pending"), oauth_error("slow_down"),
                   oauth_error("authorization_pending"), oauth_error("slow_down"), kToken},
                  device(3));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->access_token.expose(), "tok");
    // Traces the waits from an interval of 3: pending waits 3 s, slow_down adds 5 (8 s), pending
    // keeps 8 s, slow_down gives 13 s. The fifth answer is the token, so there are four waits for
    // five requests.
    EXPECT_EQ(*waits_, (std::vector<std::chrono::seconds>{3s, 8s, 8s, 13s}));
    ASSERT_EQ(canned_->requests.size(), 5u);
    for (const HttpRequest& request : canned_->requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.url, kTokenUrl);
        EXPECT_EQ(request.headers,
                  (HttpHeaders{{"Accept", "application/json"},
                               {"Content-Type", "application/x-www-form-urlencoded"}}));
        EXPECT_EQ(request.body,
                  "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&"
                  "device_code=dev+code&client_id=the+client");
    }
}

// Any other answer ends the polling at once, as does a failure other than no answer at all: a
// refused URL, a body that broke off.
TEST_F(DevicePollTest, OtherErrorsEndThePolling) {
    // A 200 whose body broke off carries a body error. It ends as a request failure, not as a
    // parse failure of the truncated JSON.
    HttpResponse broken = response(200, R"({"access_token":"tok")");
    broken.body_error = HttpError(HttpError::Kind::Body, kTokenUrl, "connection reset");
    struct Row {
        Answer answer;
        std::string message;
    };
    const std::vector<Row> rows = {
        {response(400, R"({"error":"access_denied","error_description":"no"})"),
         "Server returned error response: access_denied: no"},
        {oauth_error("expired_token"), "Server returned error response: expired_token"},
        {response(502, "bad gateway", "text/plain"), "Failed to parse server response"},
        {response(200, "{}"), "Failed to parse server response"},
        {broken, "Request failed"},
        {err(HttpError(HttpError::Kind::Builder, kTokenUrl, "not http(s)")), "Request failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        // Each row comes after one pending answer, so there is exactly one 1 s wait and two
        // requests. The queued token is never reached.
        auto r = poll({oauth_error("authorization_pending"), row.answer, kToken}, device(1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), row.message);
        EXPECT_EQ(*waits_, std::vector<std::chrono::seconds>{1s});
        EXPECT_EQ(canned_->requests.size(), 2u);
    }
}

TEST_F(DevicePollTest, NoResponseDoublesTheIntervalUpToTenSeconds) {
    // No request gets an answer; the clock runs out after a few polls.
    advance_per_call_ = 10s;
    auto r = poll({}, device(3, 45));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Server returned error response: expired_token: This device code has expired.");
    // Each request without an answer doubles the interval: 3 becomes 6, and 12 is capped to 10.
    EXPECT_EQ(*waits_, (std::vector<std::chrono::seconds>{6s, 10s, 10s, 10s}));
    EXPECT_EQ(canned_->requests.size(), 4u);

    advance_per_call_ = 0s;
    // The no-answer doubling gives 5 → 10. Each slow_down then adds 5 to the doubled interval: 15,
    // then 20.
    ASSERT_TRUE(poll({kNoAnswer, oauth_error("slow_down"), oauth_error("slow_down"), kToken},
                     device(5, 1000)));
    EXPECT_EQ(*waits_, (std::vector<std::chrono::seconds>{10s, 15s, 20s}));
}

TEST_F(DevicePollTest, ExpiryIsCheckedBeforeEachRequest) {
    advance_per_call_ = 1s;
    // The deadline is 3 s after the start; the checks see +1 s, +2 s, +3 s (not yet past) and
    // +4 s (past).
    auto r = poll(std::vector<Answer>(5, oauth_error("authorization_pending")), device(1, 3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Server returned error response: expired_token: This device code has expired.");
    EXPECT_EQ(canned_->requests.size(), 3u);
}

}  // namespace
}  // namespace kiv
