#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "login/redirect_listener.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/loopback_http.hpp"
#include "support/variant_coverage.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using ListenerResult = Result<AuthorizationRedirect, RedirectError>;

constexpr const char* kStyle =
    "width: 100%; height: 100%; display: flex; flex-direction: column; justify-content: center; "
    "align-items: center; font-family: sans-serif;";

std::string missing_message(std::optional<std::string> query) {
    return RedirectRequestError(RedirectRequestError::MissingParameters{std::move(query)})
        .message();
}

// A listener task on an ephemeral loopback port, waiting for the state `expected`.
struct Listener {
    explicit Listener(std::string expected = "s", RedirectListenerLimits limits = {}) {
        tcp::acceptor acceptor(rt::io(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        port = acceptor.local_endpoint().port();
        auto promise = std::make_shared<std::promise<rt::TaskResult<ListenerResult>>>();
        done = promise->get_future();
        handle.emplace(rt::spawn(
            run_pkce_redirect_listener(std::move(acceptor), std::move(expected), token, console,
                                       limits),
            [promise](rt::TaskResult<ListenerResult> r) { promise->set_value(std::move(r)); }));
    }
    ~Listener() { handle->drop(); }

    bool ended_within(std::chrono::milliseconds t) {
        return done.wait_for(t) == std::future_status::ready;
    }
    ListenerResult result() {
        EXPECT_TRUE(ended_within(5s));
        return done.get().get();
    }
    // The accepted connections still open (the listening socket aside).
    std::size_t open_connections() const {
        std::size_t n = 0;
        for (const auto& s : test::sockets_bound_to(port)) n += s.listening ? 0 : 1;
        return n;
    }

    std::uint16_t port = 0;
    rt::CancellationToken token;
    Console console = Console::capture();
    std::future<rt::TaskResult<ListenerResult>> done;
    std::optional<rt::TaskHandle> handle;
};

// Waits until `listener` serves `n` connections: a peer's connect() returns before the accept.
bool serving(const Listener& listener, std::size_t n) {
    for (int i = 0; i < 500; ++i) {
        if (listener.open_connections() == n) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(RedirectListenerTest, PageHasTheFixedShape) {
    EXPECT_EQ(std::string(kStyle).size(), 136u);
    EXPECT_EQ(login_redirect_html(200, kRedirectCompleteMessage),
              std::string("<html><body style=\"") + kStyle +
                  "\"><h1>OK</h1><p>Authorization complete. You may close this window.</p>"
                  "</body></html>");
    EXPECT_EQ(login_redirect_html(400, "x"), std::string("<html><body style=\"") + kStyle +
                                                 "\"><h1>Bad Request</h1><p>x</p></body></html>");
    EXPECT_EQ(login_redirect_html(299, ""),
              std::string("<html><body style=\"") + kStyle + "\"><h1></h1><p></p></body></html>");
    // The message may echo a request's query: markup in it stays text.
    EXPECT_EQ(login_redirect_html(400, "a<b>&\"'"),
              std::string("<html><body style=\"") + kStyle +
                  "\"><h1>Bad Request</h1><p>a&lt;b&gt;&amp;&quot;&#39;</p></body></html>");
}

TEST(RedirectListenerTest, RequestErrorMessages) {
    using E = RedirectRequestError;
    const std::string expected = "Expected 'code' and 'state' query string parameters, but got: ";
    struct Case {
        E error;
        std::string want;
    } cases[] = {
        {E::Io{std::make_error_code(std::errc::too_many_files_open)},
         "Too many open files (os error 24)"},
        {E::MissingParameters{std::nullopt}, expected + "None"},
        {E::MissingParameters{""}, expected + "Some(\"\")"},
        {E::MissingParameters{"error=access_denied&state=s"},
         expected + "Some(\"error=access_denied&state=s\")"},
        {E::MissingParameters{"a=\"b\\"}, expected + R"(Some("a=\"b\\"))"},
    };
    test::expect_error_texts(cases);
}

TEST(RedirectListenerTest, ListenerErrorMessages) {
    using E = RedirectError;
    using Request = RedirectRequestError;
    // Named, not temporaries: GCC 12 at -O1 with sanitizers sees the moved-from nested variant
    // as maybe uninitialized.
    const Request missing(Request::MissingParameters{std::nullopt});
    const Request io(Request::Io{std::make_error_code(std::errc::too_many_files_open)});
    struct Case {
        E error;
        std::string want;
    } cases[] = {
        {E::Cancelled{}, "The PKCE redirect listener was cancelled"},
        {E::Handle{missing},
         "Failed to handle redirect request: Expected 'code' and 'state' query string parameters, "
         "but got: None"},
        {E::Handle{io}, "Failed to handle redirect request: Too many open files (os error 24)"},
    };
    test::expect_error_texts(cases);
}

TEST(RedirectListenerTest, FirstRequestWithCodeAndStateEndsTheListener) {
    struct Row {
        std::string method;
        std::string target;
        std::string code;
        std::string state;
    };
    const std::vector<Row> rows = {
        {"GET", "/?code=abc&state=xyz", "abc", "xyz"},
        {"POST", "/any/path?state=xyz&code=abc", "abc", "xyz"},
        {"GET", "/?code=a&code=b&state=s", "b", "s"},
        {"GET", "/?code=a&state=s&code=b", "a", "s"},
        {"GET", "/?code=&state=", "", ""},
        {"GET", "/?code&state", "", ""},
        {"GET", "/?co%64e=a+b%21&&state=s", "a b!", "s"},
        {"GET", "/?x=1&code=%FF&state=%E2%82%AC", "\xEF\xBF\xBD", "\xE2\x82\xAC"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        Listener listener(row.state);
        test::LoopbackHttp browser(listener.port);
        auto page = browser.request(row.method, row.target);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(page->content_type, "text/html");
        EXPECT_EQ(page->body, login_redirect_html(200, kRedirectCompleteMessage));
        auto result = listener.result();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, row.code);
        EXPECT_EQ(result->state, row.state);
        EXPECT_EQ(listener.console.err_text(), "");
    }
}

TEST(RedirectListenerTest, RequestsWithoutBothParametersOrWithAnotherStateGetAPageAndItWaits) {
    Listener listener("s");
    test::LoopbackHttp browser(listener.port);
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/favicon.ico", missing_message(std::nullopt)},
        {"/?error=access_denied&state=s", missing_message("error=access_denied&state=s")},
        {"/?code=c", missing_message("code=c")},
        {"/?", missing_message("")},
        {"/?q=a\"b", missing_message("q=a\"b")},
        // Another login's redirect, or one made up by a page or a process on the machine.
        {"/?code=c&state=t", kRedirectStateMismatchMessage},
        {"/?code=c&state=ss", kRedirectStateMismatchMessage},
        {"/?code=c&state=", kRedirectStateMismatchMessage},
        {"/?state=S&code=c", kRedirectStateMismatchMessage},
    };
    for (const auto& [target, message] : rows) {
        SCOPED_TRACE(target);
        auto page = browser.get(target);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 400);
        EXPECT_EQ(page->body, login_redirect_html(400, message));
        EXPECT_FALSE(listener.ended_within(0ms));
    }
    auto page = browser.get("/?code=c&state=s");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto result = listener.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, "c");
    EXPECT_EQ(listener.console.err_text(), "");
}

// Whatever another process, or a page in the browser, does with the port before the redirect
// arrives touches only its own connection: the redirect, on a connection of its own, still ends
// the listener, and every other connection is closed as it ends.
TEST(RedirectListenerTest, WhatArrivesBeforeTheRedirectLeavesTheListenerWaiting) {
    const std::string big(64 * 1024, 'a');  // past the header and the body limit
    enum class Then { Closes, StaysOpen, IsAnswered, IsRefused };
    struct Row {
        std::string name;
        std::string sent;  // on a connection of its own
        Then then;         // the peer closes; or its connection is kept, answered or refused
        std::string err;   // the listener's standard error
    };
    const std::vector<Row> rows = {
        {"connect and close", "", Then::Closes, ""},
        {"idle connection", "", Then::StaysOpen, ""},
        {"half a request", "GET /?code=x&st", Then::StaysOpen, ""},
        {"another state", "GET /?code=x&state=t HTTP/1.1\r\n\r\n", Then::IsAnswered, ""},
        {"refused at the server", "GET /?error=access_denied&state=s HTTP/1.1\r\n\r\n",
         Then::IsAnswered, ""},
        {"oversized header", "GET / HTTP/1.1\r\nX: " + big + "\r\n\r\n", Then::IsRefused,
         "Error serving connection: header limit exceeded\n"},
        {"oversized body",
         "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
         Then::IsRefused, "Error serving connection: body limit exceeded\n"},
        {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
         Then::IsRefused, "Error serving connection: bad method\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Listener listener("s");
        std::optional<test::RawPeer> peer(std::in_place, listener.port);
        if (!row.sent.empty()) {
            ASSERT_TRUE(peer->send(row.sent));
        }
        std::optional<std::string> refused;
        switch (row.then) {
            case Then::Closes:
                peer.reset();
                break;
            case Then::StaysOpen:
                ASSERT_TRUE(serving(listener, 1));
                break;
            case Then::IsAnswered:
                ASSERT_TRUE(peer->readable_within(5s));
                break;
            case Then::IsRefused:
                refused = peer->read_until_closed();  // without an answer
                ASSERT_TRUE(refused);
                EXPECT_EQ(*refused, "");
                break;
        }
        EXPECT_FALSE(listener.ended_within(0ms));

        test::LoopbackHttp browser(listener.port);
        auto page = browser.get("/?code=c&state=s");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        auto result = listener.result();
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->code, "c");
        EXPECT_TRUE(test::sockets_bound_to(listener.port).empty());
        if (row.then == Then::StaysOpen || row.then == Then::IsAnswered) {
            auto received = peer->read_until_closed();  // closed by the listener as it ended
            ASSERT_TRUE(received);
            EXPECT_EQ(received->substr(0, 12), row.then == Then::IsAnswered ? "HTTP/1.1 400" : "");
        }
        EXPECT_EQ(listener.console.err_text(), row.err);
    }
}

// A connection opened ahead and never used, or a request that never ends, is closed at the
// deadline; the first without a word, as servers close idle connections.
TEST(RedirectListenerTest, AConnectionIsClosedAtItsDeadline) {
    struct Row {
        std::string sent;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"", ""},
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", ""},  // answered, then idle
        {"GET /?code=x&st", "Error serving connection: The socket was closed due to a timeout\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sent);
        Listener listener("s", RedirectListenerLimits{.deadline = 200ms});
        test::RawPeer peer(listener.port);
        if (!row.sent.empty()) {
            ASSERT_TRUE(peer.send(row.sent));
        }
        auto received = peer.read_until_closed();
        ASSERT_TRUE(received);
        EXPECT_EQ(received->empty(), row.sent.find("HTTP/1.1") == std::string::npos);
        EXPECT_TRUE(serving(listener, 0));
        // The deadline closes the socket first; the line follows.
        for (int i = 0; i < 500 && listener.console.err_text() != row.err; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(listener.console.err_text(), row.err);
        EXPECT_FALSE(listener.ended_within(0ms));  // and still waits for the redirect
        test::LoopbackHttp browser(listener.port);
        ASSERT_TRUE(browser.get("/?code=c&state=s"));
        EXPECT_TRUE(listener.result());
    }
}

// Connections past the limit wait in the backlog, so a flood of them costs the process a bounded
// number of descriptors; one that ends makes room.
TEST(RedirectListenerTest, ConnectionsPastTheLimitWaitUntilOneEnds) {
    Listener listener("s", RedirectListenerLimits{.max_connections = 2});
    std::optional<test::RawPeer> first(std::in_place, listener.port);
    test::RawPeer second(listener.port);
    ASSERT_TRUE(serving(listener, 2));
    test::RawPeer third(listener.port);
    ASSERT_TRUE(third.send("GET /?code=c&state=s HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(third.readable_within(300ms));
    EXPECT_EQ(listener.open_connections(), 2u);
    first.reset();
    auto received = third.read_until_closed();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->substr(0, 15), "HTTP/1.1 200 OK");
    auto result = listener.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, "c");
    EXPECT_TRUE(second.read_until_closed());
}

// A browser keeps an idle connection for the next request to the same port: the redirect of a
// later login in the same process must not land on this finished listener's connection.
TEST(RedirectListenerTest, TheConnectionClosesAfterTheRedirectIsTaken) {
    Listener listener;
    test::LoopbackHttp browser(listener.port);
    auto first = browser.get("/?code=1&state=s");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    auto result = listener.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, "1");
    EXPECT_FALSE(browser.get("/?code=2&state=s"));  // closed by the server
    EXPECT_EQ(listener.console.err_text(), "");
    // The listening socket is closed: no new connection is accepted.
    EXPECT_TRUE(test::connection_refused(listener.port));
}

// A cancelled login may be retried at once on the same port, and a login cancelled while peers
// hold connections leaves no descriptor behind: by the time the listener's result is out, its
// listening socket and every connection it accepted are closed.
TEST(RedirectListenerTest, CancellationClosesThePortAndEveryConnectionBeforeTheListenerEnds) {
    using Peer = std::function<void(test::RawPeer&)>;
    const Peer idle = [](test::RawPeer&) {};
    const Peer answered = [](test::RawPeer& p) {  // a 400 page; the connection stays open
        ASSERT_TRUE(p.send("GET /favicon.ico HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(p.readable_within(5s));
    };
    const Peer partial = [](test::RawPeer& p) { ASSERT_TRUE(p.send("GET /?code=c&sta")); };
    const std::vector<std::pair<std::string, std::vector<Peer>>> rows = {
        {"none", {}},
        {"idle", {idle}},
        {"answered", {answered}},
        {"partial", {partial}},
        {"all three", {idle, answered, partial}},
    };
    for (const auto& [name, peers] : rows) {
        SCOPED_TRACE(name);
        Listener listener;
        std::vector<std::unique_ptr<test::RawPeer>> connections;
        for (const auto& act : peers) {
            connections.push_back(std::make_unique<test::RawPeer>(listener.port));
            act(*connections.back());
        }
        ASSERT_TRUE(serving(listener, peers.size()));
        EXPECT_FALSE(listener.ended_within(50ms));
        listener.token.cancel();
        auto result = listener.result();
        EXPECT_TRUE(test::sockets_bound_to(listener.port).empty());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "The PKCE redirect listener was cancelled");
        EXPECT_TRUE(test::connection_refused(listener.port));
        for (auto& c : connections) EXPECT_TRUE(c->read_until_closed());
        EXPECT_EQ(listener.console.err_text(), "");  // a wait ended by the cancellation is no error
    }
}

TEST(RedirectListenerTest, AlreadyCancelledTokenAcceptsNothing) {
    rt::CancellationToken token;
    token.cancel();
    tcp::acceptor acceptor(rt::io(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    auto result = rt::block_on(
        run_pkce_redirect_listener(std::move(acceptor), "s", token, Console::capture()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "The PKCE redirect listener was cancelled");
    EXPECT_TRUE(test::connection_refused(port));
}

}  // namespace
}  // namespace kiv
