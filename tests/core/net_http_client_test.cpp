/*
 * Exercises the HTTP client against a local HTTPS test server whose certificate comes from a test
 * CA. The tests check the exact requests the client sends and how status lines, bodies, redirects,
 * proxies, timeouts and trust stores become responses or errors. They also check the client's
 * sockets, file reads and released memory. Most tests build a fresh client through the fixture's
 * send(), wait for its result, then compare it with the requests the server recorded. Shutdown and
 * the choice of libcurl library are process-wide, so those tests run in a child process through
 * EXPECT_EXIT. Linux-only helpers count file opens with inotify and read socket options of the
 * process's own descriptors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "core/run_awaitable.hpp"
#include "net/curl_api.hpp"
#include "net/http_client.hpp"
#include "rt/task.hpp"
#include "support/freed_memory_probe.hpp"
#include "support/https_server.hpp"
#include "support/test_ca.hpp"
#include "support/test_util.hpp"
#include "util/descriptors.hpp"

namespace asio = boost::asio;

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;
using test::RecordedRequest;
using test::ScriptedResponse;

// Keeps only the names, so a test can check exactly which headers were sent, whatever their order
// or values; a repeated name appears once.
std::set<std::string> header_names(const RecordedRequest& r) {
    std::set<std::string> out;
    for (const auto& [name, value] : r.headers) out.insert(name);
    return out;
}

// Unsets every proxy variable the tests use before each test, so a proxy set in the host
// environment cannot take requests elsewhere.
class HttpClientTest : public ::testing::Test {
  protected:
    HttpClientTest() {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            env_.unset(name);
        }
    }

    // Builds a new client on every call, so nothing a client keeps carries from one send to the
    // next; a failed build is recorded as a test failure, and the result of the send is waited for
    // and returned.
    Result<HttpResponse, HttpError> send(HttpRequest request, HttpClientOptions options = {}) {
        auto client = HttpClient::build(options);
        EXPECT_TRUE(client);
        return test::run_awaitable(client->send(std::move(request)));
    }

    test::ScopedEnv env_;
    // Declared before trust_ and server_, which both take it when they are constructed; members
    // are built in declaration order, so this one must stay above them.
    test::TestCa ca_;
    test::TrustTestCa trust_{ca_};
    HttpsServer server_{ca_};
};

TEST_F(HttpClientTest, GetSendsOnlyHostAndAcceptAndReturnsTheResponse) {
    server_.respond("/a", {.status = 200, .body = "hello", .headers = {{"X-Test", "1"}}});
    auto response = send({.url = server_.url("/a?x=1")});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->url, server_.url("/a?x=1"));
    // Header lookup ignores case: the server sent the header as X-Test.
    EXPECT_EQ(response->header("x-test"), "1");
    EXPECT_EQ(response->header("content-type"), "application/json");
    EXPECT_FALSE(response->status_error());
    EXPECT_EQ(std::move(*response).take_body().value(), "hello");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/a?x=1");
    EXPECT_EQ(header_names(requests[0]), (std::set<std::string>{"Host", "Accept"}));
    EXPECT_EQ(requests[0].header("Accept"), "*/*");
    // Host carries the port because the server listens on an ephemeral port, not on 443.
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(HttpClientTest, PostSendsTheGivenHeadersAndBodyAsGiven) {
    server_.respond("/p", {.status = 200, .body = "{}"});
    const std::string body(3000, 'x');  // large enough for libcurl to want "Expect: 100-continue"
    auto response = send({.method = "POST",
                          .url = server_.url("/p"),
                          .headers = {{"Accept", "application/json"},
                                      {"Content-Type", "application/x-www-form-urlencoded"}},
                          .body = body});
    ASSERT_TRUE(response) << response.error().message();
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, body);
    // No Expect header appears despite the 3000-byte body; Content-Length is the only header added
    // to the caller's two.
    EXPECT_EQ(header_names(requests[0]),
              (std::set<std::string>{"Host", "Accept", "Content-Type", "Content-Length"}));
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");

    // Without a Content-Type of the caller's, none is sent.
    auto plain = send({.method = "POST", .url = server_.url("/p"), .body = "b"});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(server_.requests().at(1).header("Content-Type"));
}

TEST_F(HttpClientTest, StatusErrorsNameTheStatusAndUrl) {
    // Takes the status from the digits after the first '=' in the target, so one handler serves
    // every case: /status?code=404 is answered with 404.
    server_.handle("/status", [](const RecordedRequest& r) {
        return ScriptedResponse{.status = std::stoi(r.target.substr(r.target.find('=') + 1)),
                                .body = "{\"error\":\"invalid_grant\"}"};
    });
    // The table fixes the ranges: 400 to 499 are client errors and 500 to 599 server errors, while
    // 2xx, 3xx and 600 are not errors. Codes with no standard reason phrase, such as 499 and 599,
    // show only the number in parentheses.
    struct Case {
        int status;
        const char* error;  // empty: no status error
    } cases[] = {
        {200, ""},
        {204, ""},
        {304, ""},
        {399, ""},
        {400, "HTTP status client error (400 Bad Request)"},
        {404, "HTTP status client error (404 Not Found)"},
        {499, "HTTP status client error (499)"},
        {500, "HTTP status server error (500 Internal Server Error)"},
        {503, "HTTP status server error (503 Service Unavailable)"},
        {599, "HTTP status server error (599)"},
        {600, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string url = server_.url("/status?code=" + std::to_string(c.status));
        auto response = send({.url = url});
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(response->status, c.status);
        const auto error = response->status_error();
        if (*c.error) {
            ASSERT_TRUE(error);
            // Every status error message is the text from the table, then " for url (", the
            // requested URL and ")".
            EXPECT_EQ(error->message(), std::string(c.error) + " for url (" + url + ")");
        } else {
            EXPECT_FALSE(error);
        }
    }
}

TEST_F(HttpClientTest, ABodyCutShortIsABodyErrorAfterTheStatus) {
    // Content-Length promises 100 bytes but only 5 follow, so the response still arrives with its
    // status and the shortfall shows only when the body is taken.
    server_.respond("/short", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"});
    server_.respond("/short404",
                    {.raw = "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nshort"});
    server_.respond("/nothing", {.raw = ""});

    auto cut = send({.url = server_.url("/short")});
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_EQ(cut->status, 200);
    EXPECT_FALSE(cut->status_error());
    auto body = std::move(*cut).take_body();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(),
              "request or response body error for url (" + server_.url("/short") + ")");

    // The status is looked at first.
    auto cut404 = send({.url = server_.url("/short404")});
    ASSERT_TRUE(cut404);
    ASSERT_TRUE(cut404->status_error());
    EXPECT_EQ(
        cut404->status_error()->message(),
        "HTTP status client error (404 Not Found) for url (" + server_.url("/short404") + ")");

    // The empty raw reply gives no status line at all, so send itself fails and no response is
    // returned.
    auto nothing = send({.url = server_.url("/nothing")});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(),
              "error sending request for url (" + server_.url("/nothing") + ")");
}

TEST_F(HttpClientTest, TheStatusComesOnlyFromTheStatusLine) {
    // A header line that looks like a status line is a header like any other; a status of more
    // than three digits is no status.
    struct Case {
        const char* name;
        const char* raw;
        int status;  // 0: no response at all
        test::HeaderList headers;
    } cases[] = {
        {"status-like header",
         "HTTP/1.1 503 Service Unavailable\r\nX-Before: 1\r\nHTTP/1.1 200: ok\r\n"
         "X-After: 2\r\nContent-Length: 0\r\n\r\n",
         503,
         {{"X-Before", "1"}, {"HTTP/1.1 200", "ok"}, {"X-After", "2"}, {"Content-Length", "0"}}},
        {"status-like header without a space",
         "HTTP/1.1 404 Not Found\r\nHTTP/1.1:200\r\nContent-Length: 0\r\n\r\n",
         404,
         {{"HTTP/1.1", "200"}, {"Content-Length", "0"}}},
        {"long status", "HTTP/. 2222222200\r\nContent-Length: 0\r\n\r\n", 0, {}},
        {"long status after 1.1", "HTTP/1.1 2222222200 OK\r\nContent-Length: 0\r\n\r\n", 0, {}},
    };
    // The same path is scripted again on each iteration; a status of 0 means send must fail with a
    // Request error instead of returning a response.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.respond("/s", {.raw = c.raw});
        auto response = send({.url = server_.url("/s")});
        if (c.status == 0) {
            ASSERT_FALSE(response) << response->status;
            EXPECT_EQ(response.error().kind(), HttpError::Kind::Request);
            continue;
        }
        ASSERT_TRUE(response) << response.error().detail();
        EXPECT_EQ(response->status, c.status);
        // Headers come back in wire order with their names as sent, so a line like "HTTP/1.1 200:
        // ok" becomes a header named "HTTP/1.1 200".
        EXPECT_EQ(response->headers, c.headers);
    }
}

TEST_F(HttpClientTest, ABodyOverOneMebibyteEndsTheTransferWithABodyError) {
    // 1 << 20 is 1,048,576 bytes. A body of exactly that size is accepted, and one byte more is a
    // body error.
    constexpr std::size_t kMiB = 1 << 20;
    server_.respond("/full", {.body = std::string(kMiB, 'a')});
    server_.respond("/over", {.body = std::string(kMiB + 1, 'a')});
    server_.respond("/over404", {.status = 404, .body = std::string(kMiB + 1, 'a')});
    // Announces a gibibyte and would send it: the client stops reading at the limit.
    server_.respond("/huge", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" +
                                     std::string(4 * kMiB, 'a')});

    auto full = send({.url = server_.url("/full")});
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(std::move(*full).take_body().value().size(), kMiB);

    for (const char* path : {"/over", "/huge"}) {
        SCOPED_TRACE(path);
        auto over = send({.url = server_.url(path)});
        ASSERT_TRUE(over) << over.error().message();
        EXPECT_EQ(over->status, 200);
        // Whatever was read before the limit stays in body, never more than kMiB bytes, while
        // take_body reports the error.
        EXPECT_LE(over->body.size(), kMiB);
        auto body = std::move(*over).take_body();
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().kind(), HttpError::Kind::Body);
        EXPECT_EQ(body.error().message(),
                  "request or response body error for url (" + server_.url(path) + ")");
        EXPECT_EQ(body.error().detail(), "response body larger than 1 MiB");
    }
    // The status still decides first.
    auto over404 = send({.url = server_.url("/over404")});
    ASSERT_TRUE(over404);
    EXPECT_EQ(over404->status_error()->status(), 404);
}

TEST_F(HttpClientTest, FollowsAtMostTenRedirects) {
    // Each path /r/n from 12 down to 1 redirects to /r/(n-1), so starting at /r/n costs n
    // redirects. From /r/10 that is ten 302s and the final 200, which makes 11 requests; from
    // /r/11 the eleventh redirect is refused.
    for (int n = 1; n <= 12; ++n) {
        server_.respond("/r/" + std::to_string(n),
                        {.status = 302, .headers = {{"Location", "/r/" + std::to_string(n - 1)}}});
    }
    server_.respond("/r/0", {.status = 200, .body = "arrived"});

    auto ten = send({.url = server_.url("/r/10")});
    ASSERT_TRUE(ten) << ten.error().message();
    EXPECT_EQ(ten->status, 200);
    EXPECT_EQ(ten->url, server_.url("/r/0"));
    EXPECT_EQ(std::move(*ten).take_body().value(), "arrived");
    EXPECT_EQ(server_.requests().size(), 11u);

    auto eleven = send({.url = server_.url("/r/11")});
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind(), HttpError::Kind::Redirect);
    EXPECT_TRUE(eleven.error().message().starts_with("error following redirect for url (" +
                                                     server_.url("/r/")))
        << eleven.error().message();
}

TEST_F(HttpClientTest, RedirectsChangeMethodLikeAStandardClient) {
    server_.respond("/303", {.status = 303, .headers = {{"Location", "/end"}}});
    server_.respond("/307", {.status = 307, .headers = {{"Location", "/end"}}});
    server_.respond("/ftp", {.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x"}}});
    server_.respond("/end", {.status = 200});

    ASSERT_TRUE(send({.method = "POST", .url = server_.url("/303"), .body = "a=1"}));
    ASSERT_TRUE(send({.method = "POST", .url = server_.url("/307"), .body = "a=1"}));
    // Requests 0 and 2 are the POSTs to /303 and /307, and 1 and 3 are the /end requests that
    // follow them: after 303 the POST becomes a GET without a body, while after 307 the method and
    // body are kept.
    const auto r = server_.requests();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].method, "GET");
    EXPECT_EQ(r[1].body, "");
    EXPECT_EQ(r[3].method, "POST");
    EXPECT_EQ(r[3].body, "a=1");

    // A redirect to a scheme other than https fails as a Redirect error instead of being followed.
    auto ftp = send({.url = server_.url("/ftp")});
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().kind(), HttpError::Kind::Redirect);
}

TEST_F(HttpClientTest, RedirectsStayOnHttpsAndNeverCarryTheBodyToAnotherOrigin) {
    HttpsServer other(ca_);
    // A plain TCP listener; checking reached() at the end shows that no redirect ever connected to
    // it.
    test::SilentListener plain;
    const std::string other_port = std::to_string(other.port());
    server_.respond("/end", {.status = 200, .body = "here"});
    other.respond("/end", {.status = 200, .body = "there"});
    server_.respond("/hop", {.status = 307, .headers = {{"Location", other.url("/end")}}});
    // The cases fix these rules: any redirect to plain http fails, and a GET may follow to another
    // origin. A POST may follow to another origin only through a 303, which turns it into a GET
    // without a body; a PUT answered with 303 fails. A POST answered with 300, 304, 307 or 308
    // toward another origin fails. So does a scheme-relative location, and so does a same-origin
    // hop that then leaves. A 307 within the same origin is followed.
    struct Case {
        const char* name;
        const char* method;
        int status;
        std::string location;
        std::string outcome;  // the body that arrived, or "redirect" for a redirect error
        bool reached_other;   // whether the other server saw a request
    } cases[] = {
        {"GET to plain http", "GET", 301, plain.url("/x"), "redirect", false},
        {"POST to plain http", "POST", 307, plain.url("/x"), "redirect", false},
        {"GET to another origin", "GET", 302, other.url("/end"), "there", true},
        {"POST 307 to another origin", "POST", 307, other.url("/end"), "redirect", false},
        {"POST 308 to another origin", "POST", 308, other.url("/end"), "redirect", false},
        {"POST 300 to another origin", "POST", 300, other.url("/end"), "redirect", false},
        {"POST 304 to another origin", "POST", 304, other.url("/end"), "redirect", false},
        {"POST 307 scheme-relative", "POST", 307, "//127.0.0.1:" + other_port + "/end", "redirect",
         false},
        {"POST 307 by way of the same origin", "POST", 307, "/hop", "redirect", false},
        {"PUT 303 to another origin", "PUT", 303, other.url("/end"), "redirect", false},
        {"POST 307 to the same origin", "POST", 307, "/end?again", "here", false},
        {"POST 303 to another origin", "POST", 303, other.url("/end"), "there", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = other.requests().size();
        server_.respond("/start", {.status = c.status, .headers = {{"Location", c.location}}});
        // Each request carries an Authorization header, and every method but GET carries a body,
        // so the test can check that neither leaks to the other server.
        auto response = send({.method = c.method,
                              .url = server_.url("/start"),
                              .headers = {{"Authorization", "Basic c2VjcmV0"}},
                              .body = c.method == std::string("GET")
                                          ? std::nullopt
                                          : std::optional<std::string>("refresh_token=secret")});
        if (c.outcome == "redirect") {
            ASSERT_FALSE(response) << response->status;
            EXPECT_EQ(response.error().kind(), HttpError::Kind::Redirect);
            EXPECT_EQ(response.error().message().rfind("error following redirect for url (", 0),
                      0u);
        } else {
            ASSERT_TRUE(response) << response.error().message();
            EXPECT_EQ(std::move(*response).take_body().value(), c.outcome);
        }
        const auto seen = other.requests();
        // Subtracting the count taken before this case keeps earlier cases' requests to the other
        // server out of the check.
        ASSERT_EQ(seen.size() - before, c.reached_other ? 1u : 0u);
        if (c.reached_other) {
            // Neither the form nor the credentials went there.
            EXPECT_EQ(seen.back().method, "GET");
            EXPECT_EQ(seen.back().body, "");
            EXPECT_FALSE(seen.back().header("Authorization"));
        }
    }
    EXPECT_FALSE(plain.reached());
}

TEST_F(HttpClientTest, RequestErrors) {
    // A port that nothing listens on.
    std::uint16_t closed_port = 0;
    {
        // Binds an ephemeral port and closes the acceptor when the block ends, leaving a port
        // number that nothing listens on right afterwards.
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    const std::string refused = "https://127.0.0.1:" + std::to_string(closed_port) + "/";
    struct Case {
        std::string url;
        std::string message;
    } cases[] = {
        {refused, "error sending request for url (" + refused + ")"},
        {"ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x)"},
        {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
        {"not a url", "builder error"},
        {"https://", "builder error"},
    };
    // A URL that does not parse gives a bare "builder error"; a URL that parses but has a scheme
    // other than https also names the URL.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto response = send({.url = c.url});
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().message(), c.message);
    }
    // None of these reached the test server: the refused URL uses another port, and the rest fail
    // before any connection is made.
    EXPECT_EQ(server_.connections(), 0u);
}

// Each way a request can fail to get an answer says why, beside the fixed message: what kind
// of failure, then libcurl's own account (or, for the trust store, the file and the reason).
TEST_F(HttpClientTest, TransportFailuresSayWhy) {
    server_.respond("/", {.status = 200});
    server_.respond("/slow", {.status = 200, .body = "late", .delay = 3s});
    std::uint16_t closed_port = 0;
    {
        // The same trick as in RequestErrors: a port just released by a closed acceptor.
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    const std::string closed = "127.0.0.1:" + std::to_string(closed_port);
    test::TestCa other;
    using Kind = ErrorCause::Kind;
    struct Case {
        const char* name;
        std::string url;
        std::vector<std::pair<const char*, std::string>> env;  // "" unsets
        std::chrono::milliseconds timeout;
        std::optional<Kind> kind;  // none: the request succeeds
        // starts must be a prefix of the cause text, and contains may appear anywhere in it; an
        // empty contains always matches, since find("") returns 0.
        std::string starts;
        std::string contains;
    } cases[] = {
        {"closed port",
         "https://" + closed + "/",
         {},
         10s,
         Kind::Refused,
         "connection refused: Failed to connect to 127.0.0.1 port " + std::to_string(closed_port),
         "Couldn't connect to server"},
        // A label too long for a DNS query: the resolver fails without sending one.
        {"unknown host",
         "https://" + std::string(64, 'a') + ".invalid/",
         {},
         10s,
         Kind::Network,
         "name not resolved: Could not resolve host: aaaa",
         ".invalid"},
        {"another CA",
         server_.url("/"),
         {{"SSL_CERT_FILE", other.ca_file().string()}},
         10s,
         Kind::Network,
         "server certificate not trusted (unable to get local issuer certificate): ",
         "SSL certificate problem"},
        {"missing bundle",
         server_.url("/"),
         {{"SSL_CERT_FILE", "/nonexistent/ca.pem"}},
         10s,
         Kind::Network,
         "trusted certificates not readable: /nonexistent/ca.pem: No such file",
         ""},
        {"dead proxy",
         server_.url("/"),
         {{"https_proxy", "http://" + closed}},
         10s,
         Kind::Refused,
         "proxy refused the connection: Failed to connect to 127.0.0.1 port " +
             std::to_string(closed_port),
         ""},
        {"dead proxy, host in no_proxy",
         server_.url("/"),
         {{"https_proxy", "http://" + closed}, {"no_proxy", "localhost, 127.0.0.1"}},
         10s,
         std::nullopt,
         "",
         ""},
        {"dead proxy in upper case",
         server_.url("/"),
         {{"HTTPS_PROXY", "http://" + closed}},
         10s,
         Kind::Refused,
         "proxy refused the connection: ",
         ""},
        {"timeout",
         server_.url("/slow"),
         {},
         300ms,
         Kind::Timeout,
         "timed out after 300 ms: ",
         "timed out after"},
        {"timeout in whole seconds",
         server_.url("/slow"),
         {},
         1s,
         Kind::Timeout,
         "timed out after 1 s: ",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv env;
        for (const auto& [name, value] : c.env) env.set(name, value);
        // The case's variables are set on top of the fixture's cleared proxies and go away with
        // env at the end of the iteration. The timeout is printed in milliseconds, so 300ms gives
        // "300 ms", unless it is a whole number of seconds, so 1s gives "1 s".
        auto response = send({.url = c.url}, {.timeout = c.timeout});
        // A case without a kind must succeed; on failure the error's detail is printed to explain
        // it.
        ASSERT_EQ(static_cast<bool>(response), !c.kind)
            << (response ? "" : response.error().detail());
        if (!c.kind) continue;
        // The message is the same for every kind of transport failure; what differs is in cause():
        // a kind and a text.
        EXPECT_EQ(response.error().message(), "error sending request for url (" + c.url + ")");
        const OptionalCause& cause = response.error().cause();
        ASSERT_TRUE(cause);
        EXPECT_EQ(cause->kind, *c.kind);
        EXPECT_TRUE(cause->text.starts_with(c.starts)) << cause->text;
        EXPECT_NE(cause->text.find(c.contains), std::string::npos) << cause->text;
    }
}

// SSL_CERT_FILE and SSL_CERT_DIR are set or unset in every case. The test CA is trusted when it is
// in either place. A file that does not exist fails even when the directory holds the CA, and with
// both unset the request fails.
TEST_F(HttpClientTest, TrustsOnlyTheConfiguredCertificateStore) {
    server_.respond("/", {.status = 200});
    test::TestCa other;
    struct Case {
        const char* name;
        std::optional<std::string> file, dir;
        bool ok;
    } cases[] = {
        {"test CA as SSL_CERT_FILE", ca_.ca_file().string(), std::nullopt, true},
        {"test CA in SSL_CERT_DIR", other.ca_file().string(), ca_.ca_dir().string(), true},
        {"another CA", other.ca_file().string(), other.ca_dir().string(), false},
        {"system store only", std::nullopt, std::nullopt, false},
        {"no such bundle, test CA in SSL_CERT_DIR", "/nonexistent/ca.pem", ca_.ca_dir().string(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv env;
        if (c.file) {
            env.set("SSL_CERT_FILE", *c.file);
        } else {
            env.unset("SSL_CERT_FILE");
        }
        if (c.dir) {
            env.set("SSL_CERT_DIR", *c.dir);
        } else {
            env.unset("SSL_CERT_DIR");
        }
        auto response = send({.url = server_.url("/")});
        EXPECT_EQ(static_cast<bool>(response), c.ok) << (response ? "" : response.error().detail());
        // The message is compared only when a failure was expected and did happen.
        if (!c.ok && !response) {
            EXPECT_EQ(response.error().message(),
                      "error sending request for url (" + server_.url("/") + ")");
        }
    }
}

#if defined(__linux__)
constexpr bool kCanCountOpens = true;
// How often a file is opened while it is watched.
class OpenCounter {
  public:
    // Opens a nonblocking inotify descriptor and watches one file, so only opens after
    // construction are counted.
    explicit OpenCounter(const std::filesystem::path& file)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Closes are watched too: identical events in a row would be merged into one.
        EXPECT_GE(::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE), 0);
    }
    ~OpenCounter() { ::close(fd_); }
    // Drains every queued event without blocking and adds the opens to a running total, so each
    // call returns all opens since construction, not only those since the last call.
    std::size_t count() {
        // Aligned for inotify_event, so the records cast out of the buffer below are read at a
        // proper alignment.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t i = 0; i < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + i);
                if (event->mask & IN_OPEN) ++opens_;
                // Each record is a fixed inotify_event followed by len bytes of name, which is why
                // the step is the struct size plus len.
                i += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens_;
    }

  private:
    int fd_;
    std::size_t opens_ = 0;
};
#else
// Opens are counted with inotify, which only Linux has: the tests that count them skip.
constexpr bool kCanCountOpens = false;
// Never counts anything; every test that would use it skips first, because kCanCountOpens is
// false.
class OpenCounter {
  public:
    explicit OpenCounter(const std::filesystem::path&) {}
    std::size_t count() { return 0; }
};
#endif

TEST_F(HttpClientTest, TheTrustStoreIsReadOnceAndAgainWhenItsFileChanges) {
    if (!kCanCountOpens) GTEST_SKIP() << "counts opens with inotify, which only Linux has";
    server_.respond("/", {.status = 200});
    test::TestCa other;
    // Watches the test CA's bundle for the whole test, so every count below is cumulative.
    OpenCounter opens(ca_.ca_file());
    // libcurl's built-in bundle is not read on top of the configured one at each handshake.
    const std::filesystem::path builtin = "/etc/ssl/certs/ca-certificates.crt";
    std::optional<OpenCounter> builtin_opens;
    if (std::filesystem::exists(builtin)) builtin_opens.emplace(builtin);
    // Each request still has a client, a connection and a handshake of its own; a CA directory
    // does not make every handshake read the bundle again.
    for (const bool with_dir : {false, true}) {
        SCOPED_TRACE(with_dir ? "SSL_CERT_DIR set" : "SSL_CERT_DIR unset");
        test::ScopedEnv env;
        if (with_dir) env.set("SSL_CERT_DIR", other.ca_dir().string());
        for (int i = 0; i < 3; ++i) {
            auto client = HttpClient::build();
            ASSERT_TRUE(client);
            auto response = test::run_awaitable(client->send({.url = server_.url("/")}));
            ASSERT_TRUE(response) << response.error().detail();
        }
        // Three requests in a pass open the bundle once in all: the count is 1 after the first
        // pass and 2 after the second, when SSL_CERT_DIR is set.
        EXPECT_EQ(opens.count(), with_dir ? 2u : 1u);
    }
    // Six handshakes, one for each request in the two passes, show that the few reads do not come
    // from a reused connection.
    EXPECT_EQ(server_.handshakes(), 6u);
    if (builtin_opens) {
        EXPECT_LE(builtin_opens->count(), 1u);
    }

    // Another file is read at once; coming back reads the first file again.
    test::ScopedEnv env;
    env.set("SSL_CERT_FILE", other.ca_file().string());
    EXPECT_FALSE(send({.url = server_.url("/")}));
    env.set("SSL_CERT_FILE", ca_.ca_file().string());
    EXPECT_TRUE(send({.url = server_.url("/")}));
    // The other file fails; going back to the test CA's file opens it once more, so the total is 2
    // + 1 = 3.
    EXPECT_EQ(opens.count(), 3u);

    // A bundle edited in place under the same name is read again at the next request.
    test::TempDir dir;
    const std::string untrusted = other.ca_cert_pem();
    std::string trusted = ca_.ca_cert_pem();
    // Makes the two PEMs differ in length, so each rewrite changes the file's size as well as its
    // contents.
    if (trusted.size() == untrusted.size()) trusted += "\n";
    const std::filesystem::path bundle = dir.write("bundle.pem", untrusted);
    env.set("SSL_CERT_FILE", bundle.string());
    OpenCounter bundle_opens(bundle);
    EXPECT_FALSE(send({.url = server_.url("/")}));
    dir.write("bundle.pem", trusted);
    EXPECT_TRUE(send({.url = server_.url("/")}));
    // The bundle has not changed since the previous send, so this one does not open it.
    EXPECT_TRUE(send({.url = server_.url("/")}));
    dir.write("bundle.pem", untrusted);
    EXPECT_FALSE(send({.url = server_.url("/")}));
    // Three reads by the client, two writes by the test.
    EXPECT_EQ(bundle_opens.count(), 5u);
}

TEST_F(HttpClientTest, TheCertificateDirectoryIsLookedUpByHashOnDemand) {
    if (!kCanCountOpens) GTEST_SKIP() << "counts opens with inotify, which only Linux has";
    server_.respond("/", {.status = 200});
    test::TestCa other;
    test::TempDir dir;
    // The test CA under its hash name, next to a certificate the server's chain never names.
    auto hash_name = [](const test::TestCa& ca) {
        // Takes the filename of the first entry in the CA's directory as its hash name, so the
        // copy here can be found by the same lookup.
        return std::filesystem::directory_iterator(ca.ca_dir())->path().filename().string();
    };
    const std::filesystem::path wanted = dir.write("certs/" + hash_name(ca_), ca_.ca_cert_pem());
    const std::filesystem::path unrelated =
        dir.write("certs/" + hash_name(other), other.ca_cert_pem());
    ASSERT_NE(wanted, unrelated);
    OpenCounter wanted_opens(wanted), unrelated_opens(unrelated);
    test::ScopedEnv env;
    // The file names the other CA, so trust in the server can come only from the directory.
    env.set("SSL_CERT_FILE", other.ca_file().string());
    env.set("SSL_CERT_DIR", wanted.parent_path().string());
    for (int i = 0; i < 3; ++i) {
        auto response = send({.url = server_.url("/")});
        ASSERT_TRUE(response) << response.error().detail();
    }
    // Read once, when first needed, then kept; what no chain names is never read.
    EXPECT_EQ(wanted_opens.count(), 1u);
    EXPECT_EQ(unrelated_opens.count(), 0u);

    // A certificate taken out of the directory is no longer trusted.
    std::filesystem::remove(wanted);
    auto response = send({.url = server_.url("/")});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              "error sending request for url (" + server_.url("/") + ")");
}

TEST_F(HttpClientTest, UsesTheProxyFromTheEnvironment) {
    // The test server plays an HTTPS proxy: a plain-http request reaches it in absolute form.
    server_.respond("http://kiv.invalid/p", {.status = 200, .body = "via proxy"});
    test::ScopedEnv env;
    env.set("http_proxy", server_.url());
    auto response = send({.url = "http://kiv.invalid/p"});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(std::move(*response).take_body().value(), "via proxy");
    ASSERT_EQ(server_.requests().size(), 1u);
    // Through a proxy, the request line carries the full URL instead of a path.
    EXPECT_EQ(server_.requests()[0].target, "http://kiv.invalid/p");

    // With the host in no_proxy the client goes direct to kiv.invalid, which does not resolve, so
    // the request fails and the server sees nothing new.
    env.set("no_proxy", "kiv.invalid");
    auto direct = send({.url = "http://kiv.invalid/p"});
    ASSERT_FALSE(direct);
    EXPECT_EQ(server_.requests().size(), 1u);
}

// The 300 ms limit covers the whole exchange, including waiting for the body the server delays by
// 3 s. The failure must come within 2 s, and the server must see the connection given up on.
TEST_F(HttpClientTest, TimeoutCoversTheWholeExchange) {
    server_.respond("/slow", {.status = 200, .body = "late", .delay = 3s});
    const auto start = std::chrono::steady_clock::now();
    auto response = send({.url = server_.url("/slow")}, {.timeout = 300ms});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().is_timeout());
    EXPECT_EQ(response.error().message(),
              "error sending request for url (" + server_.url("/slow") + ")");
    EXPECT_LT(elapsed, 2s);
    EXPECT_TRUE(server_.wait_until([&] { return server_.abandoned() == 1; }, 2s));
}

// Dropping the handle cancels the task, but its completion handler still runs: it reports
// cancelled within 250 ms, and the server sees the connection abandoned instead of waiting out its
// 30 s delay.
TEST_F(HttpClientTest, DroppingTheTaskAbandonsTheTransfer) {
    server_.respond("/hang", {.status = 200, .delay = 30s});
    auto client = HttpClient::build();
    ASSERT_TRUE(client);
    std::promise<std::pair<bool, std::chrono::steady_clock::time_point>> ended;
    auto on_done = [&ended](rt::TaskResult<Result<HttpResponse, HttpError>> r) {
        ended.set_value({r.cancelled(), std::chrono::steady_clock::now()});
    };
    auto work = client->send({.url = server_.url("/hang")});
    rt::TaskHandle task = rt::spawn(std::move(work), on_done);
    // Waits until the request has reached the server, so that the drop hits a transfer in flight.
    ASSERT_TRUE(server_.wait_until([&] { return server_.requests().size() == 1; }, 5s));

    const auto dropped_at = std::chrono::steady_clock::now();
    task.drop();
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const auto [cancelled, finished] = future.get();
    EXPECT_TRUE(cancelled);
    EXPECT_LT(finished - dropped_at, 250ms);
    // The connection is closed at once, not left to run out.
    EXPECT_TRUE(server_.wait_until([&] { return server_.abandoned() == 1; }, 1s));
}

// The process's open descriptors that are sockets, with their domain and peer port.
struct OpenSocket {
    int fd;
    int domain;
    int peer_port;   // 0 when not connected over IP
    int local_port;  // 0 when not bound over IP
    // Whether FD_CLOEXEC is set on the descriptor.
    bool cloexec;
    // Whether TCP_NODELAY is set; always false for sockets that are not AF_INET.
    bool nodelay;
};

// ThreadSanitizer takes a look at a descriptor that another thread opened, without a lock
// between them, for a data race.
#if defined(__SANITIZE_THREAD__)
constexpr bool kDescriptorsRace = true;
#else
constexpr bool kDescriptorsRace = false;
#endif

// Reads each socket's domain, then, for AF_INET only, its peer and local ports and TCP_NODELAY;
// other domains get 0 for both ports and false for nodelay. Only IPv4 addresses are read, through
// sockaddr_in.
std::vector<OpenSocket> open_sockets() {
    std::vector<OpenSocket> out;
    for (const int fd : open_socket_descriptors()) {
        int domain = 0;
        socklen_t len = sizeof domain;
        ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
        sockaddr_in peer{}, local{};
        len = sizeof peer;
        const int port =
            domain == AF_INET && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0
                ? ntohs(peer.sin_port)
                : 0;
        len = sizeof local;
        const int local_port =
            domain == AF_INET && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0
                ? ntohs(local.sin_port)
                : 0;
        int nodelay = 0;
        len = sizeof nodelay;
        if (domain == AF_INET) ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
        out.push_back(
            {fd, domain, port, local_port, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, nodelay != 0});
    }
    return out;
}

TEST_F(HttpClientTest, ItsDescriptorsAreClosedOnExec) {
    if (kDescriptorsRace) GTEST_SKIP() << "inspects the transfer thread's descriptors";
    // A peer that accepts the TCP connection in the kernel and never answers the handshake keeps
    // the client's socket open for as long as the test looks at it.
    test::SilentListener silent;
    const std::string url = "https" + silent.url("/").substr(4);
    // The text after the last ':' is "40000/" in that example, and stoi stops at the '/', which
    // gives 40000.
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    auto client = HttpClient::build({.timeout = 5s});
    ASSERT_TRUE(client);
    auto work = client->send({.url = url});
    rt::TaskHandle task = rt::spawn(std::move(work), [](auto) {});
    std::optional<OpenSocket> connection;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Polls every 5 ms, for up to 3 s, for a socket whose peer is the listener, because the client
    // connects on another thread.
    while (!connection && std::chrono::steady_clock::now() < deadline) {
        for (const auto& s : open_sockets()) {
            if (s.peer_port == port) connection = s;
        }
        if (!connection) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->cloexec);
    // The transfer thread's wake-up pair (and any other local socket of the process).
    for (const auto& s : open_sockets()) {
        if (s.domain == AF_UNIX) {
            EXPECT_TRUE(s.cloexec) << "descriptor " << s.fd;
        }
    }
    task.drop();
}

// Tells whether a request ended in an error from inside the task (GCC 12 at -O1 misreads a task
// result read in the completion handler as uninitialized).
asio::awaitable<void> send_and_tell(HttpClient client, std::string url,
                                    std::promise<bool>* failed) {
    HttpRequest request{.url = std::move(url)};
    auto sending = client.send(std::move(request));
    auto result = co_await std::move(sending);
    // failed is true when the request ended in an error.
    failed->set_value(!result);
}

// Exit's shutdown is final for the process: it runs in a process of its own, started afresh (a
// forked copy of this one could inherit an allocator lock held by the test server's thread),
// which reports the first check that failed as its exit status.
TEST_F(HttpClientTest, ShuttingDownEndsTheTransfersInFlightAndRefusesNewOnes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the child: exit 1 if no client can be built, and 2 if shutting down with a 10 s allowance
    // takes over 5 s. Exit 3 if the in-flight request does not end in an error within 5 s, and 4
    // if a client can still be built after shutdown. The listener never answers, so only the
    // shutdown can end the 30 s transfer early.
    EXPECT_EXIT(
        {
            test::SilentListener silent;  // accepts in the kernel, never answers the handshake
            const std::string url = "https" + silent.url("/").substr(4);
            auto client = HttpClient::build({.timeout = 30s});
            if (!client) std::_Exit(1);
            std::promise<bool> failed;
            auto work = send_and_tell(*client, url, &failed);
            rt::TaskHandle task = rt::spawn(std::move(work), [](auto) {});
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (!silent.reached() && std::chrono::steady_clock::now() < deadline) {
                // Waits until the listener has accepted the connection, so a transfer is in flight
                // when shutdown starts.
                std::this_thread::sleep_for(5ms);
            }
            const auto start = std::chrono::steady_clock::now();
            shut_down_http_transfers(10s);
            if (std::chrono::steady_clock::now() - start > 5s) std::_Exit(2);
            auto outcome = failed.get_future();
            if (outcome.wait_for(5s) != std::future_status::ready || !outcome.get()) std::_Exit(3);
            if (HttpClient::build()) std::_Exit(4);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Why libcurl cannot be loaded comes in the loader's own words: the file and the reason.
TEST(CurlLibrary, WhyItCannotBeLoadedIsKept) {
    const test::TempDir dir;
    // Longer than an ELF header, so that the loader reads one and finds it wrong.
    const std::string text = dir.write("libcurl.so.4", std::string(256, 'x')).string();
    const struct {
        std::string library;
        std::string expected;
    } cases[] = {
        {(dir.path() / "absent.so").string(),
         (dir.path() / "absent.so").string() + ": cannot open shared object file"},
        {text, text + ": invalid ELF header"},
        // Loads, but is not libcurl: the first entry point missing.
        {"libc.so.6", "libcurl lacks curl_global_init"},
    };
    for (const auto& c : cases) {
        std::string error;
        // A failed load returns false and writes the loader's reason into error.
        EXPECT_FALSE(net::load_curl_api(c.library, error)) << c.library;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
    std::string error;
    // The real library, found by its soname, loads.
    EXPECT_TRUE(net::load_curl_api("libcurl.so.4", error)) << error;
}

// Which library the process loads is decided once, by its first request: a process of its own,
// started afresh, that reports the client's error on stderr.
TEST(CurlLibrary, AClientWithoutLibcurlSaysWhyInItsError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            net::set_curl_library("/nonexistent/libcurl.so.4");
            for (int attempt = 0; attempt < 2; ++attempt) {
                // Building twice checks that the second failure gives the same reason; the
                // pattern's {2} requires the bracketed line twice.
                auto client = HttpClient::build();
                if (client) std::_Exit(1);
                if (client.error().kind() != HttpError::Kind::Builder) std::_Exit(2);
                std::fprintf(stderr, "[%s]\n", client.error().detail().c_str());
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "(\\[libcurl could not be loaded: /nonexistent/libcurl.so.4: cannot open shared object "
        "file: No such file or directory\\]\n){2}");
}

TEST_F(HttpClientTest, BothEndsSendSmallSegmentsAtOnce) {
    if (kDescriptorsRace) GTEST_SKIP() << "inspects the transfer thread's descriptors";
    // Nagle's algorithm on the test server made responses wait for delayed ACKs; libcurl sets
    // TCP_NODELAY on its side.
    server_.respond("/slow", {.status = 200, .delay = 500ms});
    auto client = HttpClient::build();
    ASSERT_TRUE(client);
    auto work = client->send({.url = server_.url("/slow")});
    rt::TaskHandle task = rt::spawn(std::move(work), [](auto) {});
    // The server delays its answer by 500 ms, so both ends of the connection are still open while
    // the sockets are read.
    ASSERT_TRUE(server_.wait_until([&] { return server_.requests().size() == 1; }, 5s));
    std::size_t seen = 0;
    for (const auto& s : open_sockets()) {
        // The server's end is bound to the server's port and has a peer, and the client's end has
        // the server's port as its peer; exactly one of each must be found.
        const bool accepted = s.local_port == server_.port() && s.peer_port != 0;
        if (accepted || s.peer_port == server_.port()) {
            ++seen;
            EXPECT_TRUE(s.nodelay) << (accepted ? "server side" : "client side");
        }
    }
    EXPECT_EQ(seen, 2u);
    task.drop();
}

TEST_F(HttpClientTest, RequestAndResponseBodiesAndHeadersAreWipedBeforeRelease) {
    // Made at run time, so that no constant holds it, and large enough to live on the heap.
    std::string marker = "wipe-marker-" + std::to_string(::getpid()) + "-0123456789";
    server_.handle("/p", [marker](const RecordedRequest&) {
        // Large enough for the body to be received in several pieces.
        std::string body = "{\"access_token\":\"";
        for (int i = 0; i < 2000; ++i) body += marker;
        return ScriptedResponse{.body = body + "\"}"};
    });
    const std::vector<std::string> markers{marker};  // copies made before the probe is armed
    {
        // The client, the request and the response are all created and destroyed inside the
        // probe's scope, before report() is called.
        test::FreedMemoryProbe probe(markers);
        {
            auto client = HttpClient::build();
            ASSERT_TRUE(client);
            // Built without copies of its own (an initializer list would leave one).
            HttpRequest request{.method = "POST", .url = server_.url("/p")};
            request.headers.emplace_back("Authorization", std::string("Basic ") + marker);
            request.body = std::string("refresh_token=") + marker;
            auto response = test::run_awaitable(client->send(std::move(request)));
            ASSERT_TRUE(response) << response.error().message();
            EXPECT_EQ(response->status, 200);
            // The body holds 2000 copies of the marker, so it arrives in several pieces.
            EXPECT_GT(response->body.size(), 2000 * marker.size());
        }
        EXPECT_EQ(probe.report(), "");
    }
    ::explicit_bzero(marker.data(), marker.size());
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The marker did reach the server, so the clean report above is not because it was never sent.
    EXPECT_TRUE(seen[0].body.starts_with("refresh_token=wipe-marker-"));
}

TEST_F(HttpClientTest, ConcurrentRequestsOnSeveralThreads) {
    // Echoes the request body after 20 ms, so the 16 requests overlap and each reply can be
    // matched to its index.
    server_.handle("/echo", [](const RecordedRequest& r) {
        return ScriptedResponse{.status = 200, .body = r.body, .delay = 20ms};
    });
    auto client = HttpClient::build();
    ASSERT_TRUE(client);
    asio::io_context io;
    std::vector<std::string> bodies(16);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        auto task = test::optional_result(client->send(
            {.method = "POST", .url = server_.url("/echo"), .body = std::to_string(i)}));
        // On failure the body stays empty, which the check below then reports.
        auto done = [&bodies, i](std::exception_ptr,
                                 std::optional<Result<HttpResponse, HttpError>> r) {
            if (r && *r) bodies[i] = std::move(**r).take_body().value();
        };
        asio::co_spawn(io, std::move(task), done);
    }
    // One io_context is run by two threads at once, so completions may arrive on either thread.
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], std::to_string(i));
    // One connection and one handshake per request: nothing is reused.
    EXPECT_EQ(server_.connections(), 16u);
    EXPECT_EQ(server_.handshakes(), 16u);
}

}  // namespace
}  // namespace kiv
