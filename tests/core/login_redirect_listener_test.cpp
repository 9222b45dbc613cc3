#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>

#include "login/redirect_listener.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/loopback_http.hpp"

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

// A listener task on an ephemeral loopback port.
struct Listener {
    Listener() {
        tcp::acceptor acceptor(rt::io(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        port = acceptor.local_endpoint().port();
        auto promise = std::make_shared<std::promise<rt::TaskResult<ListenerResult>>>();
        done = promise->get_future();
        handle.emplace(rt::spawn(
            run_pkce_redirect_listener(std::move(acceptor), token, console),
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

    std::uint16_t port = 0;
    rt::CancellationToken token;
    Console console = Console::capture();
    std::future<rt::TaskResult<ListenerResult>> done;
    std::optional<rt::TaskHandle> handle;
};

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

TEST(RedirectListenerTest, ErrorMessages) {
    EXPECT_EQ(missing_message(std::nullopt),
              "Expected 'code' and 'state' query string parameters, but got: None");
    EXPECT_EQ(missing_message("error=access_denied&state=s"),
              "Expected 'code' and 'state' query string parameters, but got: "
              "Some(\"error=access_denied&state=s\")");
    EXPECT_EQ(missing_message("a=\"b\\"),
              R"(Expected 'code' and 'state' query string parameters, but got: Some("a=\"b\\"))");
    EXPECT_EQ(RedirectError(RedirectError::Cancelled{}).message(),
              "The PKCE redirect listener was cancelled");
    const RedirectRequestError io(
        RedirectRequestError::Io{std::make_error_code(std::errc::too_many_files_open)});
    EXPECT_EQ(io.message(), "Too many open files (os error 24)");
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
        Listener listener;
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

TEST(RedirectListenerTest, RequestsWithoutBothParametersGetTheErrorPageAndTheListenerWaits) {
    Listener listener;
    test::LoopbackHttp browser(listener.port);
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"/favicon.ico", std::nullopt},
        {"/?error=access_denied&state=s", "error=access_denied&state=s"},
        {"/?code=c", "code=c"},
        {"/?", ""},
        {"/?q=a\"b", "q=a\"b"},
    };
    for (const auto& [target, query] : rows) {
        SCOPED_TRACE(target);
        auto page = browser.get(target);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 400);
        EXPECT_EQ(page->body, login_redirect_html(400, missing_message(query)));
        EXPECT_FALSE(listener.ended_within(0ms));
    }
    auto page = browser.get("/?code=c&state=s");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto result = listener.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, "c");
}

TEST(RedirectListenerTest, ConnectionClosedWithoutRedirectEndsWithMissingParameters) {
    Listener listener;
    {
        test::LoopbackHttp browser(listener.port);
        auto page = browser.get("/?error=access_denied&state=s");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 400);
    }
    auto result = listener.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Failed to handle redirect request: Expected 'code' and 'state' query string "
              "parameters, but got: None");
    EXPECT_EQ(listener.console.err_text(), "");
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

TEST(RedirectListenerTest, OnlyOneConnectionIsServed) {
    Listener listener;
    test::LoopbackHttp first(listener.port);
    ASSERT_TRUE(first.get("/favicon.ico"));
    test::LoopbackHttp second(listener.port);  // waits in the backlog
    EXPECT_FALSE(second.request("GET", "/?code=x&state=y", 300ms));
    EXPECT_FALSE(listener.ended_within(0ms));
    auto page = first.get("/?code=c&state=s");
    ASSERT_TRUE(page);
    auto result = listener.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, "c");
    EXPECT_TRUE(test::connection_refused(listener.port));
}

// A cancelled login may be retried at once on the same port: by the time the listener's result is
// out, its listening socket and the connection it was serving are closed.
TEST(RedirectListenerTest, CancellationClosesThePortAndTheConnectionBeforeTheListenerEnds) {
    for (bool with_connection : {false, true}) {
        SCOPED_TRACE(with_connection);
        Listener listener;
        std::optional<test::LoopbackHttp> browser;
        if (with_connection) {
            browser.emplace(listener.port);
            ASSERT_TRUE(browser->get("/favicon.ico"));  // answered; the connection stays open
        }
        EXPECT_FALSE(listener.ended_within(50ms));
        EXPECT_EQ(test::sockets_bound_to(listener.port).size(), with_connection ? 2u : 1u);
        listener.token.cancel();
        auto result = listener.result();
        EXPECT_TRUE(test::sockets_bound_to(listener.port).empty());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "The PKCE redirect listener was cancelled");
        EXPECT_TRUE(test::connection_refused(listener.port));
        if (browser) {
            EXPECT_FALSE(browser->get("/?code=c&state=s"));
        }
        EXPECT_EQ(listener.console.err_text(), "");  // a read ended by the cancellation is no error
    }
}

TEST(RedirectListenerTest, AlreadyCancelledTokenAcceptsNothing) {
    rt::CancellationToken token;
    token.cancel();
    tcp::acceptor acceptor(rt::io(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    auto result =
        rt::block_on(run_pkce_redirect_listener(std::move(acceptor), token, Console::capture()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "The PKCE redirect listener was cancelled");
    EXPECT_TRUE(test::connection_refused(port));
}

}  // namespace
}  // namespace kiv
