/*
 * Checks OpenID discovery end to end. The tests build the well-known URL from an issuer, apply the
 * issuer URL checks in their order, and parse the discovery document. They also fetch that
 * document over HTTPS from a loopback HttpsServer whose certificate comes from a TestCa. The fetch
 * tests script a response per path on the server, then inspect its recorded requests and its
 * handshake and connection counts. Error texts are compared in full throughout.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/run_awaitable.hpp"
#include "oauth/discovery.hpp"
#include "support/https_server.hpp"
#include "support/test_ca.hpp"
#include "support/test_util.hpp"
#include "support/variant_coverage.hpp"

namespace kiv {
namespace {

using test::RecordedRequest;
using test::ScriptedResponse;

// The well-known suffix, which is also the request target for an issuer whose path is empty or
// "/".
constexpr const char* kWellKnown = "/.well-known/openid-configuration";

TEST(Discovery, ErrorMessages) {
    using E = DiscoveryError;
    const std::string doc = "https://auth.example/.well-known/openid-configuration";
    // The scope list prints sorted by byte, quoted and with inner quotes escaped. Thus profile,
    // OpenID, a"b prints as {"OpenID", "a\"b", "profile"}, since 'O' sorts before 'a' and 'a'
    // before 'p', and an empty list prints {}.
    const std::string minimum =
        "discovery document `supported_scopes` does not include the required minimum scope "
        "\"openid\", received: ";
    struct Case {
        E error;
        std::string want;
    } cases[] = {
        {E::InvalidIssuerUrl{"relative URL without a base"},
         "invalid issuer URL: relative URL without a base"},
        {E::InvalidIssuerUrl{"empty host"}, "invalid issuer URL: empty host"},
        {E::Fetch{HttpError::status_error(404, doc)},
         "error fetching discovery document: HTTP status client error (404 Not Found) for url (" +
             doc + ")"},
        {E::Fetch{HttpError(HttpError::Kind::Request, doc)},
         "error fetching discovery document: error sending request for url (" + doc + ")"},
        {E::InvalidIssuer{"http://auth.example/", "the issuer scheme is not https"},
         "issuer URL (http://auth.example/) is invalid: the issuer scheme is not https"},
        {E::IssuerMismatch{"https://other.example/", "https://auth.example/realm"},
         "discovery document issuer (https://other.example/) does not match the queried issuer "
         "(https://auth.example/realm)"},
        {E::MissingRequiredScope{{}}, minimum + "{}"},
        {E::MissingRequiredScope{{"profile", "OpenID", "a\"b"}},
         minimum + "{\"OpenID\", \"a\\\"b\", \"profile\"}"},
    };
    test::expect_error_texts(cases);
}

TEST(Discovery, UrlIsBuiltAfterTheIssuersOwnPath) {
    struct Case {
        const char* issuer;
        const char* url_or_error;
    } cases[] = {
        {"https://auth.example", "https://auth.example/.well-known/openid-configuration"},
        {"https://auth.example/", "https://auth.example/.well-known/openid-configuration"},
        {"https://auth.example/a/b", "https://auth.example/a/b/.well-known/openid-configuration"},
        {"https://auth.example/realms/x/",
         "https://auth.example/realms/x//.well-known/openid-configuration"},
        {"HTTPS://Auth.Example:443/Realm",
         "https://auth.example/Realm/.well-known/openid-configuration"},
        {"https://auth.example:8443", "https://auth.example:8443/.well-known/openid-configuration"},
        {"http://auth.example",
         "issuer URL (http://auth.example/) is invalid: the issuer scheme is not https"},
        {"https://auth.example/?",
         "issuer URL (https://auth.example/?) is invalid: the issuer contains a query"},
        {"https://auth.example/#",
         "issuer URL (https://auth.example/#) is invalid: the issuer contains a fragment"},
        {"https://auth.example/?a#b",
         "issuer URL (https://auth.example/?a#b) is invalid: the issuer contains a query"},
        {"mailto:x@auth.example",
         "issuer URL (mailto:x@auth.example) is invalid: the issuer scheme is not https"},
        {"auth.example/realm", "invalid issuer URL: relative URL without a base"},
        {"", "invalid issuer URL: relative URL without a base"},
        {"https://", "invalid issuer URL: empty host"},
        {"https://auth.example.com:443x/realm", "invalid issuer URL: invalid port number"},
        {"http://auth.example.com:b/realm", "invalid issuer URL: invalid port number"},
    };
    // The issuer is normalised first, so host case and ":443" disappear while path case stays. The
    // suffix goes after the issuer's own path as a new segment, so a trailing slash gives a double
    // slash instead of merging. A parse failure is reported as an invalid issuer URL; a failed
    // check names the normalised issuer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.issuer);
        auto url = discovery_url(c.issuer);
        EXPECT_EQ(url ? url->text() : url.error().message(), c.url_or_error);
    }
}

TEST(Discovery, IssuerChecksRunInOrderAndOnlyWhenSwitchedOn) {
    // A default IssuerChecks has every check on, and none turns all four off. The cases show that
    // the first field governs the https check, the third the query check and the fourth the
    // fragment check.
    const IssuerChecks all{};
    const IssuerChecks none{false, false, false, false};
    struct Case {
        const char* url;
        IssuerChecks checks;
        const char* reason;  // empty: passes
    } cases[] = {
        {"https://h/", all, ""},
        {"http://h/?q#f", all, "the issuer scheme is not https"},
        {"http://h/?q#f", {false, true, true, true}, "the issuer contains a query"},
        {"http://h/?q#f", {false, true, false, true}, "the issuer contains a fragment"},
        {"http://h/?q#f", none, ""},
        {"foo:///path", {false, true, true, true}, "the issuer has no host"},
        {"mailto:x", {false, true, true, true}, "the issuer has no host"},
        {"https://h/?", {true, true, true, false}, "the issuer contains a query"},
        {"https://h/#", {true, true, false, true}, "the issuer contains a fragment"},
        {"https://h/#", {true, true, true, false}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url);
        auto checked = validate_issuer_url(*url, c.checks);
        // An empty reason means the URL must pass.
        if (*c.reason) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message(),
                      "issuer URL (" + url->text() + ") is invalid: " + c.reason);
        } else {
            EXPECT_TRUE(checked);
        }
    }
}

// Builds a document with the issuer and the authorization, token and jwks_uri endpoints. extra is
// spliced in before the closing brace, so it must start with a comma.
std::string document(const std::string& issuer, const std::string& extra = "") {
    return R"({"issuer":")" + issuer +
           R"(","authorization_endpoint":"https://a.example/authorize",)"
           R"("token_endpoint":"https://a.example/token","jwks_uri":"https://a.example/jwks")" +
           extra + "}";
}

TEST(Discovery, DocumentFields) {
    auto d = parse_discovery_document(document(
        "HTTPS://A.example:443",
        R"(,"device_authorization_endpoint":"https://a.example/device",)"
        R"("scopes_supported":["profile","openid","email","openid"],)"
        R"("grant_types_supported":["refresh_token","authorization_code"],"other":{"x":[1,2]})"));
    ASSERT_TRUE(d) << d.error().message();
    // The issuer goes through the same normalisation as any Url: scheme and host lower-cased,
    // ":443" dropped and "/" added.
    EXPECT_EQ(d->issuer.text(), "https://a.example/");
    EXPECT_EQ(d->authorization_endpoint.text(), "https://a.example/authorize");
    EXPECT_EQ(d->token_endpoint.text(), "https://a.example/token");
    ASSERT_TRUE(d->device_authorization_endpoint);
    EXPECT_EQ(d->device_authorization_endpoint->text(), "https://a.example/device");
    EXPECT_EQ(d->jwks_uri.text(), "https://a.example/jwks");
    // scopes_supported becomes a sorted ScopeSet with the repeated openid kept once, while
    // grant_types_supported keeps its order as a vector. The unknown member "other" is ignored.
    EXPECT_EQ(d->scopes_supported, (ScopeSet{"email", "openid", "profile"}));
    EXPECT_EQ(d->grant_types_supported,
              (std::vector<std::string>{"refresh_token", "authorization_code"}));

    auto minimal = parse_discovery_document(document("https://a.example",
                                                     R"(,"device_authorization_endpoint":null,)"
                                                     R"("scopes_supported":null)"));
    ASSERT_TRUE(minimal) << minimal.error().message();
    // An explicit null and an absent member both leave the optional fields empty.
    EXPECT_FALSE(minimal->device_authorization_endpoint);
    EXPECT_FALSE(minimal->scopes_supported);
    EXPECT_FALSE(minimal->grant_types_supported);
}

TEST(Discovery, UnreadableDocuments) {
    const std::string good = document("https://a.example");
    const char* cases[] = {
        R"({"issuer":"https://a.example","authorization_endpoint":"https://a.example/authorize",)"
        R"("token_endpoint":"https://a.example/token"})",  // no jwks_uri
        R"({"issuer":"https://a.example","authorization_endpoint":"https://a.example/authorize",)"
        R"("token_endpoint":"https://a.example/token","jwks_uri":null})",
        R"({"issuer":"https://a.example","issuer":"https://a.example",)"
        R"("authorization_endpoint":"https://a.example/authorize",)"
        R"("token_endpoint":"https://a.example/token","jwks_uri":"https://a.example/jwks"})",
        R"({"issuer":"https://a.example","authorization_endpoint":"https://a.example/authorize",)"
        R"("token_endpoint":"https://a.example/token","jwks_uri":"https://a.example/jwks",)"
        R"("other":1,"other":2})",
        R"({"issuer":"/relative","authorization_endpoint":"https://a.example/authorize",)"
        R"("token_endpoint":"https://a.example/token","jwks_uri":"https://a.example/jwks"})",
        R"({"issuer":42,"authorization_endpoint":"https://a.example/authorize",)"
        R"("token_endpoint":"https://a.example/token","jwks_uri":"https://a.example/jwks"})",
        R"({"issuer":"https://a.example","authorization_endpoint":"https://a.example/authorize",)"
        R"("token_endpoint":"https://a.example/token","jwks_uri":"https://a.example/jwks",)"
        R"("scopes_supported":["openid",1]})",
        "[]",
        "",
        // Every endpoint must be https (the issuer has checks of its own, below).
        R"({"issuer":"https://a.example","authorization_endpoint":"http://a.example/authorize",)"
        R"("token_endpoint":"https://a.example/token","jwks_uri":"https://a.example/jwks"})",
        R"({"issuer":"https://a.example","authorization_endpoint":"https://a.example/authorize",)"
        R"("token_endpoint":"http://a.example/token","jwks_uri":"https://a.example/jwks"})",
        R"({"issuer":"https://a.example","authorization_endpoint":"https://a.example/authorize",)"
        R"("token_endpoint":"HTTP://a.example/token","jwks_uri":"https://a.example/jwks"})",
        R"({"issuer":"https://a.example","authorization_endpoint":"https://a.example/authorize",)"
        R"("token_endpoint":"https://a.example/token","jwks_uri":"http://a.example/jwks"})",
        R"({"issuer":"https://a.example","authorization_endpoint":"https://a.example/authorize",)"
        R"("token_endpoint":"https://a.example/token","jwks_uri":"https://a.example/jwks",)"
        R"("device_authorization_endpoint":"http://a.example/device"})",
        R"({"issuer":"https://a.example","authorization_endpoint":"https://a.example/authorize",)"
        R"("token_endpoint":"ftp://a.example/token","jwks_uri":"https://a.example/jwks"})",
    };
    // Trailing whitespace is accepted, but trailing text or a second document is not.
    ASSERT_TRUE(parse_discovery_document(good));
    ASSERT_TRUE(parse_discovery_document(good + " \n\t"));
    EXPECT_FALSE(parse_discovery_document(good + " x"));
    EXPECT_FALSE(parse_discovery_document(good + good));
    // Each body must fail. The causes include a duplicate key even in an ignored member, a null
    // where a URL is required, a non-string scope, and any endpoint whose scheme is not https in
    // any letter case, the device endpoint included.
    for (const char* body : cases) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(parse_discovery_document(body));
    }
}

// Fetching against the loopback server: the document at the well-known path of a path prefix.
class DiscoveryFetchTest : public ::testing::Test {
  protected:
    // A fresh HttpClient is built on every call, and the discovery coroutine is run to completion.
    // EXPECT_TRUE is used because gtest's ASSERT macros cannot be used in a function that returns
    // a value.
    Result<Discovery, DiscoveryError> fetch(const std::string& issuer) {
        auto client = HttpClient::build();
        EXPECT_TRUE(client);
        return test::run_awaitable(fetch_discovery_document(http_transport(*client), issuer));
    }
    // Reduces a fetch to "ok" or the error text, so each case compares a single string.
    std::string message(const std::string& issuer) {
        auto d = fetch(issuer);
        return d ? "ok" : d.error().message();
    }

    // Members are constructed in declaration order, so ca_ exists before trust_ and server_ are
    // built from it.
    test::TestCa ca_;
    test::TrustTestCa trust_{ca_};
    test::HttpsServer server_{ca_};
};

TEST_F(DiscoveryFetchTest, SendsOneGetWithAcceptJson) {
    server_.respond(kWellKnown, {.body = document(server_.url())});
    auto d = fetch(server_.url());
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->issuer.text(), server_.url("/"));
    EXPECT_EQ(d->token_endpoint.text(), "https://a.example/token");
    const auto requests = server_.requests();
    // Exactly one plain GET goes out, with only the Host and Accept headers and an empty body.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, kWellKnown);
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    std::set<std::string> names;
    for (const auto& [name, value] : requests[0].headers) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept"}));
    EXPECT_EQ(requests[0].body, "");

    // Nothing is cached: a second call fetches again, on a new connection.
    ASSERT_TRUE(fetch(server_.url()));
    EXPECT_EQ(server_.requests().size(), 2u);
    // Two handshakes for two fetches show that no connection carried over between calls.
    EXPECT_EQ(server_.handshakes(), 2u);
}

TEST_F(DiscoveryFetchTest, IssuerMatching) {
    const std::string base = server_.url();
    struct Case {
        std::string configured;
        std::string served_path;  // where the document must be fetched
        std::string document_issuer;
        std::string outcome;
    } cases[] = {
        {base, kWellKnown, base, "ok"},
        {base, kWellKnown, base + "/", "ok"},
        {base + "/", kWellKnown, base, "ok"},
        {"HTTPS://127.0.0.1:" + std::to_string(server_.port()) + "/Realm",
         std::string("/Realm") + kWellKnown, base + "/Realm", "ok"},
        {base + "/Realm", std::string("/Realm") + kWellKnown, base + "/realm",
         "discovery document issuer (" + base + "/realm) does not match the queried issuer (" +
             base + "/Realm)"},
        {base + "/realms/x/", std::string("/realms/x/") + kWellKnown, base + "/realms/x/", "ok"},
        {base + "/realms/x/", std::string("/realms/x/") + kWellKnown, base + "/realms/x",
         "discovery document issuer (" + base + "/realms/x) does not match the queried issuer (" +
             base + "/realms/x/)"},
        {base + "/realms/x", std::string("/realms/x") + kWellKnown, base + "/realms/x/",
         "discovery document issuer (" + base + "/realms/x/) does not match the queried issuer (" +
             base + "/realms/x)"},
        {base, kWellKnown, "https://other.example/",
         "discovery document issuer (https://other.example/) does not match the queried "
         "issuer (" +
             base + "/)"},
        {base, kWellKnown, "http://127.0.0.1:" + std::to_string(server_.port()),
         "issuer URL (http://127.0.0.1:" + std::to_string(server_.port()) +
             "/) is invalid: the issuer scheme is not https"},
        {base, kWellKnown, base + "/?",
         "issuer URL (" + base + "/?) is invalid: the issuer contains a query"},
        {base, kWellKnown, base + "#",
         "issuer URL (" + base + "/#) is invalid: the issuer contains a fragment"},
    };
    // Both issuers are compared after normalisation. A bare origin therefore matches with or
    // without a trailing slash, and a case difference in the scheme or host does no harm. Path
    // case and a trailing slash after a path segment must match exactly. A document issuer that
    // fails a check reports that check's error instead of a mismatch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured + " / " + c.document_issuer);
        server_.respond(c.served_path, {.body = document(c.document_issuer)});
        EXPECT_EQ(message(c.configured), c.outcome);
        // Even when the outcome is an error, the document must have been requested under the
        // configured issuer's path.
        EXPECT_EQ(server_.requests().back().target, c.served_path);
    }
}

TEST_F(DiscoveryFetchTest, RefusedIssuersSendNothing) {
    for (const char* issuer :
         {"http://127.0.0.1:1/", "https://127.0.0.1:1/?", "https://h/#", "not a url"}) {
        SCOPED_TRACE(issuer);
        EXPECT_FALSE(fetch(issuer));
    }
    // No connection is ever made, so parse errors and failed checks stop the fetch before any
    // network use.
    EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(DiscoveryFetchTest, ScopeCheck) {
    struct Case {
        const char* scopes;  // the scopes_supported member, or empty for none
        const char* outcome;
    } cases[] = {
        {"", "ok"},
        {R"(,"scopes_supported":null)", "ok"},
        {R"(,"scopes_supported":["openid"])", "ok"},
        {R"(,"scopes_supported":["profile","openid"])", "ok"},
        {R"(,"scopes_supported":[])",
         "discovery document `supported_scopes` does not include the required minimum scope "
         "\"openid\", received: {}"},
        {R"(,"scopes_supported":["OpenID"])",
         "discovery document `supported_scopes` does not include the required minimum scope "
         "\"openid\", received: {\"OpenID\"}"},
        {R"(,"scopes_supported":["profile","email","a\"b","email"])",
         "discovery document `supported_scopes` does not include the required minimum scope "
         "\"openid\", received: {\"a\\\"b\", \"email\", \"profile\"}"},
    };
    // An absent or null scopes_supported skips the check. Any list that is present must contain
    // "openid" with exactly that case, and the error prints the set sorted, without duplicates and
    // with quotes escaped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scopes);
        server_.respond(kWellKnown, {.body = document(server_.url(), c.scopes)});
        EXPECT_EQ(message(server_.url()), c.outcome);
    }
}

TEST_F(DiscoveryFetchTest, FetchFailures) {
    const std::string url = server_.url(kWellKnown);
    // Every body that cannot be read maps to this one decode error naming the URL, whatever the
    // cause.
    const std::string decode =
        "error fetching discovery document: error decoding response body for url (" + url + ")";
    struct Case {
        const char* name;
        ScriptedResponse response;
        std::string outcome;
    } cases[] = {
        {"404",
         {.status = 404, .body = document(server_.url())},
         "error fetching discovery document: HTTP status client error (404 Not Found) for url (" +
             url + ")"},
        {"503",
         {.status = 503},
         "error fetching discovery document: HTTP status server error (503 Service "
         "Unavailable) for url (" +
             url + ")"},
        {"below 400", {.status = 203, .body = document(server_.url())}, "ok"},
        {"no jwks_uri",
         {.body =
              R"({"issuer":")" + server_.url() +
              R"(","authorization_endpoint":"https://a/authorize","token_endpoint":"https://a/t"})"},
         decode},
        {"key twice",
         {.body = document(server_.url(), R"(,"token_endpoint":"https://a/t2")")},
         decode},
        {"trailing content", {.body = document(server_.url()) + "{}"}, decode},
        {"extra keys", {.body = document(server_.url(), R"(,"x-vendor":{"a":[]})")}, "ok"},
        {"not JSON", {.body = "<html>"}, decode},
        {"plain-http token endpoint",
         {.body = R"({"issuer":")" + server_.url() +
                  R"(","authorization_endpoint":"https://a/authorize",)"
                  R"("token_endpoint":"http://a/t","jwks_uri":"https://a/jwks"})"},
         decode},
        {"redirect to plain http",
         {.status = 301, .headers = {{"Location", "http://127.0.0.1:1/doc"}}},
         "error fetching discovery document: error following redirect for url "
         "(http://127.0.0.1:1/doc)"},
    };
    // A status of 400 or more fails with its status text whatever the body, while 203 with a valid
    // body passes. A redirect to plain http fails naming the redirect target, not the well-known
    // URL.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.respond(kWellKnown, c.response);
        EXPECT_EQ(message(server_.url()), c.outcome);
    }
}

TEST_F(DiscoveryFetchTest, FollowsRedirectsAndNamesTheFinalUrl) {
    // A relative Location resolves against the server, and the error names the final URL reached
    // after the redirect.
    server_.respond(kWellKnown, {.status = 302, .headers = {{"Location", "/moved"}}});
    server_.respond("/moved", {.status = 404});
    EXPECT_EQ(message(server_.url()),
              "error fetching discovery document: HTTP status client error (404 Not Found) for "
              "url (" +
                  server_.url("/moved") + ")");
    // Scripting "/moved" again replaces its earlier response, so the same redirect now ends in a
    // readable document.
    server_.respond("/moved", {.body = document(server_.url())});
    EXPECT_EQ(message(server_.url()), "ok");
}

TEST(DiscoveryFetch, UnreachableServerIsAFetchError) {
    test::TestCa ca;
    test::TrustTestCa trust(ca);
    std::string url;
    {
        test::HttpsServer gone(ca);
        // The server is destroyed when the inner block ends, so the URL points at a server that no
        // longer exists.
        url = gone.url();
    }
    auto client = HttpClient::build();
    ASSERT_TRUE(client);
    auto d = test::run_awaitable(fetch_discovery_document(http_transport(*client), url));
    ASSERT_FALSE(d);
    // The error names the full well-known URL that was tried, not the bare issuer.
    EXPECT_EQ(d.error().message(),
              "error fetching discovery document: error sending request for url (" + url +
                  kWellKnown + ")");
}

}  // namespace
}  // namespace kiv
