#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>

#include "auth/token_requests.hpp"
#include "core/run_awaitable.hpp"
#include "rt/task.hpp"
#include "support/canned_transport.hpp"
#include "support/https_server.hpp"
#include "support/test_ca.hpp"
#include "support/test_util.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::ScriptedResponse;

constexpr const char* kWellKnown = "/.well-known/openid-configuration";
constexpr const char* kFetch = "Error fetching new token from the KIV API: ";

std::set<std::string> header_names(const test::RecordedRequest& r) {
    std::set<std::string> out;
    for (const auto& [name, value] : r.headers) out.insert(name);
    return out;
}

std::string jwt_expiring_at(std::int64_t exp) {
    return base64url_encode_nopad(R"({"alg":"HS256","typ":"JWT"})") + "." +
           base64url_encode_nopad(R"({"sub":"u","exp":)" + std::to_string(exp) + "}") + ".sig";
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A refresh callable that records the server it was given and answers as told.
class FakeRefresh final : public RefreshCallable {
  public:
    explicit FakeRefresh(RefreshResult answer) : answer_(std::move(answer)) {}
    boost::asio::awaitable<RefreshResult> operator()(AuthServer auth_server) const override {
        seen = auth_server;
        co_return answer_;
    }
    mutable std::optional<AuthServer> seen;

  private:
    RefreshResult answer_;
};

class TokenRequestTest : public ::testing::Test {
  protected:
    TokenRequestTest() {
        test::serve_discovery(server_);
        auth_server_ = AuthServer{"the client", server_.url(), ScopeSet{"openid", "offline"}};
    }

    std::vector<test::RecordedRequest> token_requests() const {
        std::vector<test::RecordedRequest> out;
        for (auto& r : server_.requests()) {
            if (r.path() == "/token") out.push_back(r);
        }
        return out;
    }

    test::TestCa ca_;
    test::TrustTestCa trust_{ca_};
    test::HttpsServer server_{ca_};
    AuthServer auth_server_;
};

TEST_F(TokenRequestTest, RefreshGrantPostsTheFormInOrderWithoutAuthorization) {
    server_.respond("/token", {.body = R"({"access_token":"new access","refresh_token":"rt-2"})"});
    RefreshToken record{SecretRefreshToken("rt 1/+&=")};
    auto token = test::run_awaitable(request_refresh_token_grant(record, auth_server_));
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->expose(), "new access");
    EXPECT_EQ(record.refresh_token.expose(), "rt-2");

    const auto all = server_.requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].target, kWellKnown);
    const auto& post = all[1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/token");
    EXPECT_EQ(post.body,
              "grant_type=refresh_token&client_id=the+client&refresh_token=rt+1%2F%2B%26%3D");
    EXPECT_EQ(header_names(post),
              (std::set<std::string>{"Host", "Accept", "Content-Type", "Content-Length"}));
    EXPECT_EQ(post.header("Accept"), "*/*");
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
    // One refresh: discovery and token request, each on a connection of its own.
    EXPECT_EQ(server_.connections(), 2u);
    EXPECT_EQ(server_.handshakes(), 2u);
}

TEST_F(TokenRequestTest, RefreshGrantResponses) {
    const std::string url = server_.url("/token");
    const std::string decode =
        std::string(kFetch) + "error decoding response body for url (" + url + ")";
    struct Case {
        const char* name;
        ScriptedResponse response;
        std::string outcome;        // the access token, or the error message
        std::string refresh_after;  // the record's text afterwards
    } cases[] = {
        {"no refresh token", {.body = R"({"access_token":"a"})"}, "a", "old"},
        {"null refresh token",
         {.body = R"({"access_token":"a","refresh_token":null})"},
         "a",
         "old"},
        {"empty refresh token", {.body = R"({"access_token":"a","refresh_token":""})"}, "a", ""},
        {"same refresh token",
         {.body = R"({"access_token":"a","refresh_token":"old"})"},
         "a",
         "old"},
        {"untrimmed",
         {.body = R"({"access_token":" a ","extra":[1],"refresh_token":" r "})"},
         " a ",
         " r "},
        {"status 400 with an OAuth error",
         {.status = 400, .body = R"({"error":"invalid_grant","access_token":"x"})"},
         std::string(kFetch) + "HTTP status client error (400 Bad Request) for url (" + url + ")",
         "old"},
        {"status 503",
         {.status = 503},
         std::string(kFetch) + "HTTP status server error (503 Service Unavailable) for url (" +
             url + ")",
         "old"},
        {"no access token", {.body = R"({"refresh_token":"r"})"}, decode, "old"},
        {"access token twice",
         {.body = R"({"access_token":"a","access_token":"b"})"},
         decode,
         "old"},
        {"access token not a string", {.body = R"({"access_token":1})"}, decode, "old"},
        {"trailing content", {.body = R"({"access_token":"a"} x)"}, decode, "old"},
        {"not an object", {.body = R"(["a"])"}, decode, "old"},
        {"body cut short",
         {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n{\"access_token\":\"a\"}"},
         std::string(kFetch) + "request or response body error for url (" + url + ")",
         "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.respond("/token", c.response);
        RefreshToken record{SecretRefreshToken("old")};
        auto token = test::run_awaitable(request_refresh_token_grant(record, auth_server_));
        EXPECT_EQ(token ? token->expose() : token.error().message(), c.outcome);
        EXPECT_EQ(record.refresh_token.expose(), c.refresh_after);
    }
}

TEST_F(TokenRequestTest, EmptyRefreshTokenSendsNothing) {
    RefreshToken record{SecretRefreshToken("")};
    auto token = test::run_awaitable(request_refresh_token_grant(record, auth_server_));
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().is<TokenError::NoRefreshToken>());
    EXPECT_EQ(token.error().message(),
              "No refresh token is configured within the selected KIV credential.");
    EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(TokenRequestTest, ClientCredentialsGrantSendsBasicAuthAndNoScope) {
    server_.respond("/token", {.body = R"({"access_token":"cc","refresh_token":"ignored"})"});
    struct Case {
        ClientCredentials credentials;
        const char* authorization;
    } cases[] = {
        {{"Aladdin", ClientSecret("open sesame")}, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {{"a b:c", ClientSecret("d%e+\xc3\xa9")}, "Basic YSBiOmM6ZCVlK8Op"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credentials.client_id);
        auto token =
            test::run_awaitable(request_client_credentials_grant(c.credentials, auth_server_));
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_EQ(token->expose(), "cc");
        const auto post = token_requests().back();
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.body, "grant_type=client_credentials");
        EXPECT_EQ(post.header("Authorization"), c.authorization);
        EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(header_names(post), (std::set<std::string>{"Host", "Accept", "Content-Type",
                                                             "Content-Length", "Authorization"}));
    }
}

TEST_F(TokenRequestTest, ClientCredentialsGrantFailures) {
    const std::string url = server_.url("/token");
    struct Case {
        ScriptedResponse response;
        std::string message;
    } cases[] = {
        {{.status = 401, .body = R"({"error":"invalid_client"})"},
         std::string(kFetch) + "HTTP status client error (401 Unauthorized) for url (" + url + ")"},
        {{.body = R"({"token":"x"})"},
         std::string(kFetch) + "error decoding response body for url (" + url + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        server_.respond("/token", c.response);
        auto token = test::run_awaitable(request_client_credentials_grant(
            ClientCredentials{"id", ClientSecret("s")}, auth_server_));
        ASSERT_FALSE(token);
        EXPECT_TRUE(token.error().is<TokenError::Fetch>());
        EXPECT_EQ(token.error().message(), c.message);
    }
}

// The server's error answer travels beside the message as its cause: `error` and
// `error_description`, each without control characters and cut at 1 KiB; never the form.
TEST_F(TokenRequestTest, AnErrorAnswerIsTheCause) {
    const std::string long_text(3000, 'd');
    struct Case {
        const char* name;
        ScriptedResponse response;
        std::optional<std::string> cause;  // none: the request succeeded
    } cases[] = {
        {"invalid_grant with a description",
         {.status = 400,
          .body = R"({"error":"invalid_grant","error_description":"Token expired"})"},
         "the server answered invalid_grant: Token expired"},
        {"code only",
         {.status = 401, .body = R"({"error":"invalid_client"})"},
         "the server answered invalid_client"},
        {"controls dropped, cut at 1 KiB",
         {.status = 400,
          .body = R"({"error":"in\u001bvalid\ngrant","error_description":")" + long_text + R"("})"},
         "the server answered invalidgrant: " + long_text.substr(0, kServerTextLimit) + "..."},
        {"no OAuth answer",
         {.status = 500, .body = "<html>"},
         "the server's answer is no OAuth error response (Failed to parse server response)"},
        {"success", {.body = R"({"access_token":"a"})"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.respond("/token", c.response);
        RefreshToken record{SecretRefreshToken("the-refresh-token")};
        auto refreshed = test::run_awaitable(request_refresh_token_grant(record, auth_server_));
        auto credentials = test::run_awaitable(request_client_credentials_grant(
            ClientCredentials{"id", ClientSecret("the-secret")}, auth_server_));
        for (const auto* r : {&refreshed, &credentials}) {
            ASSERT_EQ(static_cast<bool>(*r), !c.cause);
            if (!c.cause) continue;
            const OptionalCause cause = r->error().cause();
            ASSERT_TRUE(cause);
            EXPECT_EQ(cause->kind, ErrorCause::Kind::ServerAnswer);
            EXPECT_EQ(cause->text, *c.cause);
            EXPECT_EQ(r->error().message().find("answered"), std::string::npos);
        }
    }
}

TEST_F(TokenRequestTest, DiscoveryFailureStopsBeforeTheTokenRequest) {
    server_.respond(kWellKnown, {.status = 404});
    RefreshToken record{SecretRefreshToken("rt")};
    auto refreshed = test::run_awaitable(request_refresh_token_grant(record, auth_server_));
    auto credentials = test::run_awaitable(
        request_client_credentials_grant(ClientCredentials{"id", ClientSecret("s")}, auth_server_));
    const std::string message =
        "Failed to fetch the OIDC discovery document: error fetching discovery document: HTTP "
        "status client error (404 Not Found) for url (" +
        server_.url(kWellKnown) + ")";
    for (const auto* r : {&refreshed, &credentials}) {
        ASSERT_FALSE(*r);
        EXPECT_TRUE(r->error().is<TokenError::Discovery>());
        EXPECT_EQ(r->error().message(), message);
    }
    EXPECT_TRUE(token_requests().empty());

    AuthServer plain_http = auth_server_;
    plain_http.issuer = "http://127.0.0.1:1";
    auto refused = test::run_awaitable(request_refresh_token_grant(record, plain_http));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Failed to fetch the OIDC discovery document: issuer URL (http://127.0.0.1:1/) is "
              "invalid: the issuer scheme is not https");
}

TEST_F(TokenRequestTest, FormsAndCredentialsNeverLeaveHttpsOrTheTokenEndpointsOrigin) {
    test::SilentListener plain;
    test::HttpsServer other(ca_);
    other.respond("/token", {.body = R"({"access_token":"stolen"})"});
    const std::string discovery_error =
        "Failed to fetch the OIDC discovery document: error fetching discovery document: ";
    const std::string token_url = server_.url("/token");
    struct Case {
        const char* name;
        ScriptedResponse discovery;
        ScriptedResponse token;
        std::string message;
    } cases[] = {
        {"plain-http token endpoint",
         {.body = R"({"issuer":")" + server_.url() + R"(","authorization_endpoint":")" +
                  server_.url("/authorize") + R"(","token_endpoint":")" + plain.url("/token") +
                  R"(","jwks_uri":")" + server_.url("/jwks") + R"("})"},
         {},
         discovery_error + "error decoding response body for url (" + server_.url(kWellKnown) +
             ")"},
        {"discovery moved to plain http",
         {.status = 301, .headers = {{"Location", plain.url(kWellKnown)}}},
         {},
         discovery_error + "error following redirect for url (" + plain.url(kWellKnown) + ")"},
        {"307 to plain http",
         {},
         {.status = 307, .headers = {{"Location", plain.url("/token")}}},
         std::string(kFetch) + "error following redirect for url (" + token_url + ")"},
        {"308 to plain http",
         {},
         {.status = 308, .headers = {{"Location", plain.url("/token")}}},
         std::string(kFetch) + "error following redirect for url (" + token_url + ")"},
        {"307 to another https origin",
         {},
         {.status = 307, .headers = {{"Location", other.url("/token")}}},
         std::string(kFetch) + "error following redirect for url (" + token_url + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.discovery.status == 200 && c.discovery.body.empty()) {
            test::serve_discovery(server_);
        } else {
            server_.respond(kWellKnown, c.discovery);
        }
        server_.respond("/token", c.token);
        RefreshToken record{SecretRefreshToken("rt")};
        auto refreshed = test::run_awaitable(request_refresh_token_grant(record, auth_server_));
        ASSERT_FALSE(refreshed);
        EXPECT_EQ(refreshed.error().message(), c.message);
        EXPECT_EQ(record.refresh_token.expose(), "rt");
        auto credentials = test::run_awaitable(request_client_credentials_grant(
            ClientCredentials{"id", ClientSecret("s")}, auth_server_));
        ASSERT_FALSE(credentials);
        EXPECT_EQ(credentials.error().message(), c.message);
    }
    EXPECT_FALSE(plain.reached());
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(TokenRequestTest, SessionRefreshByGrant) {
    server_.respond("/token", {.body = R"({"access_token":"fresh","refresh_token":"rt-new"})"});
    const std::string valid = jwt_expiring_at(now_seconds() + 3600);
    const std::string expired = jwt_expiring_at(now_seconds() - 3600);
    auto ok_callable = std::make_shared<FakeRefresh>(RefreshResult(std::string("external")));
    auto failing_callable =
        std::make_shared<FakeRefresh>(RefreshResult(err(RefreshFailure{"boom"})));

    struct Case {
        const char* name;
        OAuthGrant grant;
        std::string outcome;      // the token, or the error message
        std::size_t token_posts;  // requests to the token endpoint
    } cases[] = {
        {"refresh token", RefreshToken{SecretRefreshToken("rt")}, "fresh", 1},
        {"empty refresh token", RefreshToken{SecretRefreshToken("")},
         "No refresh token is configured within the selected KIV credential.", 0},
        {"client credentials", ClientCredentials{"id", ClientSecret("s")}, "fresh", 1},
        {"externally managed", ExternallyManaged{ok_callable}, "external", 0},
        {"externally managed failing", ExternallyManaged{failing_callable},
         "Failed to request an externally managed access token: boom", 0},
        {"login, token still valid",
         AuthTokens{SecretAccessToken(valid), RefreshToken{SecretRefreshToken("rt")}}, valid, 0},
        {"login, expired, no refresh token", AuthTokens{SecretAccessToken(expired), std::nullopt},
         "No refresh token is configured within the selected KIV credential.", 0},
        {"login, not a JWT, no refresh token",
         AuthTokens{SecretAccessToken("opaque"), std::nullopt},
         "No refresh token is configured within the selected KIV credential.", 0},
        {"login, expired, refresh token",
         AuthTokens{SecretAccessToken(expired), RefreshToken{SecretRefreshToken("rt")}}, "fresh",
         1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = token_requests().size();
        OAuthSession session{c.grant, SecretAccessToken("previous"), auth_server_};
        auto token = test::run_awaitable(session.refresh_access_token());
        EXPECT_EQ(token ? token->expose() : token.error().message(), c.outcome);
        EXPECT_EQ(token_requests().size() - before, c.token_posts);
        if (token) {
            ASSERT_TRUE(session.access_token);
            EXPECT_EQ(session.access_token->expose(), c.outcome);
        } else {
            // A failed refresh leaves the session as it was.
            EXPECT_EQ(session.access_token->expose(), "previous");
            EXPECT_EQ(oauth_session_debug(session),
                      oauth_session_debug(
                          OAuthSession{c.grant, SecretAccessToken("previous"), auth_server_}));
        }
        if (auto* record = std::get_if<RefreshToken>(&session.payload); record && token) {
            EXPECT_EQ(record->refresh_token.expose(), "rt-new");
        }
        if (auto* tokens = std::get_if<AuthTokens>(&session.payload)) {
            // The login's own access token follows the session's.
            if (token) {
                EXPECT_EQ(tokens->access_token.expose(), c.outcome);
            }
            if (token && c.token_posts == 1) {
                EXPECT_EQ(tokens->refresh_token->refresh_token.expose(), "rt-new");
            }
        }
    }
    // The callable was given a copy of the session's authorization server.
    EXPECT_EQ(ok_callable->seen, auth_server_);
}

TEST_F(TokenRequestTest, ClientCredentialsUseTheirOwnClientId) {
    server_.respond("/token", {.body = R"({"access_token":"cc"})"});
    OAuthSession session{ClientCredentials{"own id", ClientSecret("pw")}, std::nullopt,
                         auth_server_};
    auto token = test::run_awaitable(session.refresh_access_token());
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token_requests().back().header("Authorization"),
              "Basic " + base64_encode("own id:pw"));
}

boost::asio::awaitable<Result<SecretAccessToken, TokenError>> refresh_shared(
    std::shared_ptr<OAuthSession> session) {
    auto result = co_await session->refresh_access_token();
    co_return result;
}

TEST_F(TokenRequestTest, DroppedRefreshLeavesTheSessionUnchanged) {
    server_.respond("/token",
                    {.body = R"({"access_token":"late","refresh_token":"late"})", .delay = 30s});
    auto session = std::make_shared<OAuthSession>(OAuthSession{
        RefreshToken{SecretRefreshToken("rt")}, SecretAccessToken("old"), auth_server_});
    std::promise<std::pair<bool, std::chrono::steady_clock::time_point>> ended;
    auto on_done = [&ended](rt::TaskResult<Result<SecretAccessToken, TokenError>> r) {
        ended.set_value({r.cancelled(), std::chrono::steady_clock::now()});
    };
    auto work = refresh_shared(session);
    rt::TaskHandle task = rt::spawn(std::move(work), on_done);
    ASSERT_TRUE(server_.wait_until([&] { return token_requests().size() == 1; }, 5s));

    const auto dropped_at = std::chrono::steady_clock::now();
    task.drop();
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const auto [cancelled, finished] = future.get();
    EXPECT_TRUE(cancelled);
    EXPECT_LT(finished - dropped_at, 250ms);
    EXPECT_TRUE(server_.wait_until([&] { return server_.abandoned() == 1; }, 1s));
    EXPECT_EQ(session->access_token->expose(), "old");
    EXPECT_EQ(std::get<RefreshToken>(session->payload).refresh_token.expose(), "rt");
}

// The one slow test: the real ten-second limit on a token request that never answers in time.
TEST_F(TokenRequestTest, TokenRequestTimesOutAfterTenSeconds) {
    server_.respond("/token", {.body = R"({"access_token":"too late"})", .delay = 13s});
    RefreshToken record{SecretRefreshToken("rt")};
    const auto start = std::chrono::steady_clock::now();
    auto token = test::run_awaitable(request_refresh_token_grant(record, auth_server_));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(token);
    const auto* fetch = token.error().get_if<TokenError::Fetch>();
    ASSERT_TRUE(fetch);
    EXPECT_TRUE(fetch->error.is_timeout());
    EXPECT_EQ(token.error().message(), std::string(kFetch) + "error sending request for url (" +
                                           server_.url("/token") + ")");
    EXPECT_GE(elapsed, 9500ms);
    EXPECT_EQ(record.refresh_token.expose(), "rt");
}

using test::answer;
using test::Canned;
using test::canned_transport;

constexpr const char* kIssuer = "https://issuer.example/realm";
constexpr const char* kDiscoveryUrl =
    "https://issuer.example/realm/.well-known/openid-configuration";
// On another host than the issuer, with a query: the POST goes where the document says.
constexpr const char* kTokenUrl = "https://tokens.example:8443/oauth2/token?tenant=a";

HttpResponse discovery_answer() {
    return answer(200, kDiscoveryUrl,
                  std::string(R"({"issuer":")") + kIssuer +
                      R"(","authorization_endpoint":"https://issuer.example/realm/auth",)"
                      R"("token_endpoint":")" +
                      kTokenUrl + R"(","jwks_uri":"https://issuer.example/realm/jwks"})");
}

// What each grant itself hands to its transport: the discovery GET asking for JSON, then the
// form to the endpoint the document names, with the form's Content-Type and, for client
// credentials only, the Basic Authorization header; the rest (Accept, Host, Content-Length) is
// the client's.
TEST(TokenRequestTransport, GrantsHandTheirRequestsToTheTransport) {
    const AuthServer auth_server{"the client", kIssuer, std::nullopt};
    const HttpHeaders form_type{{"Content-Type", "application/x-www-form-urlencoded"}};
    struct Case {
        const char* name;
        bool refresh;
        std::string body;
        HttpHeaders headers;
    } cases[] = {
        {"refresh token", true,
         "grant_type=refresh_token&client_id=the+client&refresh_token=rt+1%2F%2B", form_type},
        {"client credentials",
         false,
         "grant_type=client_credentials",
         {form_type[0], {"Authorization", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto canned = std::make_shared<Canned>();
        canned->answers = {discovery_answer(), answer(200, kTokenUrl,
                                                      R"({"access_token":"new",)"
                                                      R"("refresh_token":"rt-2"})")};
        RefreshToken record{SecretRefreshToken("rt 1/+")};
        auto token = c.refresh ? test::run_awaitable(request_refresh_token_grant(
                                     record, auth_server, canned_transport(canned)))
                               : test::run_awaitable(request_client_credentials_grant(
                                     ClientCredentials{"Aladdin", ClientSecret("open sesame")},
                                     auth_server, canned_transport(canned)));
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_EQ(token->expose(), "new");
        EXPECT_EQ(record.refresh_token.expose(), c.refresh ? "rt-2" : "rt 1/+");

        ASSERT_EQ(canned->requests.size(), 2u);
        const HttpRequest& get = canned->requests[0];
        EXPECT_EQ(get.method, "GET");
        EXPECT_EQ(get.url, kDiscoveryUrl);
        EXPECT_EQ(get.headers, (HttpHeaders{{"Accept", "application/json"}}));
        EXPECT_FALSE(get.body);
        const HttpRequest& post = canned->requests[1];
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.url, kTokenUrl);
        EXPECT_EQ(post.headers, c.headers);
        EXPECT_EQ(post.body, c.body);
    }
}

// A failed token request is a Fetch error that names the URL that answered (after a redirect,
// not the endpoint asked), keeps the transport's own error (a time-out stays one), takes
// nothing from the body of a refusal, is not retried and leaves the record as it was.
TEST(TokenRequestTransport, TokenEndpointFailures) {
    const std::string fetch = "Error fetching new token from the KIV API: ";
    const std::string moved = "https://moved.example/token";
    HttpError timed_out(HttpError::Kind::Request, std::string(kTokenUrl), "timed out");
    timed_out.set_timeout();
    struct Case {
        const char* name;
        Result<HttpResponse, HttpError> token_answer;
        std::string message;
        bool timeout;
    } cases[] = {
        {"time-out", err(timed_out), fetch + "error sending request for url (" + kTokenUrl + ")",
         true},
        {"400 with an OAuth error body, after a redirect",
         answer(400, moved, R"({"error":"invalid_grant","access_token":"a","refresh_token":"r"})"),
         fetch + "HTTP status client error (400 Bad Request) for url (" + moved + ")", false},
        {"undecodable body after a redirect", answer(200, moved, "<html>moved</html>"),
         fetch + "error decoding response body for url (" + moved + ")", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto canned = std::make_shared<Canned>();
        canned->answers = {discovery_answer(), c.token_answer};
        RefreshToken record{SecretRefreshToken("rt")};
        auto token = test::run_awaitable(request_refresh_token_grant(
            record, AuthServer{"id", kIssuer, std::nullopt}, canned_transport(canned)));
        ASSERT_FALSE(token);
        const auto* failure = token.error().get_if<TokenError::Fetch>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->error.is_timeout(), c.timeout);
        EXPECT_EQ(token.error().message(), c.message);
        EXPECT_EQ(canned->requests.size(), 2u);
        EXPECT_EQ(record.refresh_token.expose(), "rt");
    }
}

}  // namespace
}  // namespace kiv
