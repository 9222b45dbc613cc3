// The redirect listener: accept every connection until the login's redirect has arrived and
// serve HTTP/1.1 on each in a task of its own, all on the listener's strand, sharing one state;
// the whole raced against the cancellation token.
#include "login/redirect_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <list>
#include <memory>
#include <tuple>

#include "login/until_cancelled.hpp"
#include "net/form.hpp"
#include "net/http_error.hpp"
#include "oauth/pkce.hpp"
#include "rt/task.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;
// The request's bytes and header carry the authorization code: their storage is wiped when freed.
using WipedBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;
using RequestParser = http::request_parser<http::string_body, WipingAllocator<char>>;
using ListenerResult = Result<AuthorizationRedirect, RedirectError>;

std::error_code to_std(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) {
        return std::error_code(ec.value(), std::system_category());
    }
    return ec;
}

ListenerResult io_failure(std::error_code error) {
    RedirectRequestError io(RedirectRequestError::Io{error});
    return err(RedirectError(RedirectError::Handle{std::move(io)}));
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

Response login_redirect_html_response(unsigned status, std::string_view message) {
    Response res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/html");
    res.body() = login_redirect_html(static_cast<int>(status), message);
    res.prepare_payload();
    return res;
}

// One accepted connection.
struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    // Closed by the listener: whatever its pending wait ends with is no error of the connection.
    bool closed = false;
};

void close_connection(Connection& c) {
    c.closed = true;
    c.stream.close();
}

// Shared by the listener and its connections. Touched only on the listener's strand, which
// runs them all; so a check and the wait that follows it cannot miss a change.
struct ListenerState {
    ListenerState(tcp::acceptor a, std::string expected, Console c, RedirectListenerLimits l,
                  const asio::any_io_executor& ex)
        : acceptor(std::move(a)),
          expected_state(std::move(expected)),
          console(std::move(c)),
          limits(l),
          changed(ex) {}

    tcp::acceptor acceptor;
    const std::string expected_state;
    const Console console;
    const RedirectListenerLimits limits;
    std::list<std::shared_ptr<Connection>> connections;
    std::optional<AuthorizationRedirect> redirect;
    const Connection* answering = nullptr;  // whose request carried the redirect
    // Its wait ends when a connection ends or the redirect arrives.
    asio::steady_timer changed;
};

// Stops accepting and closes every connection still open, as the listener ends.
struct CloseAll {
    ListenerState& state;
    ~CloseAll() {
        boost::system::error_code ignored;
        state.acceptor.close(ignored);
        for (const auto& c : state.connections) close_connection(*c);
    }
};

// A connection's end: its descriptor closed at once, the listener told.
struct LeaveListener {
    ListenerState& state;
    std::shared_ptr<Connection> connection;
    ~LeaveListener() {
        connection->stream.close();
        state.connections.remove(connection);
        state.changed.cancel();
    }
};

// The answer to one request; takes the redirect when the request carries it.
Response handle_redirect_request(std::string_view target, ListenerState& state,
                                 const Connection& connection) {
    std::optional<WipedString> query;
    if (auto q = target.find('?'); q != std::string::npos) query.emplace(target.substr(q + 1));
    std::optional<AuthorizationRedirect> redirect;
    if (query) redirect = redirect_from_query(*query);
    if (!redirect) {
        std::optional<std::string> shown;
        if (query) shown = *query;
        const RedirectRequestError missing(RedirectRequestError::MissingParameters{shown});
        return login_redirect_html_response(400, missing.message());
    }
    // Not this login's: a stale redirect, or one that another page or process made up.
    if (!csrf_state_matches(state.expected_state, redirect->state)) {
        return login_redirect_html_response(400, kRedirectStateMismatchMessage);
    }
    // Once the login has its redirect this connection has nothing more to serve. Kept open, a
    // browser would reuse it for the redirect of the next login on this port, which would then
    // reach this finished listener instead of the new one and be lost.
    Response res;
    if (state.redirect) {
        state.console.err_line(kRedirectListenerDoneMessage);
        res = login_redirect_html_response(400, kRedirectListenerDoneMessage);
    } else {
        state.redirect = std::move(*redirect);
        state.answering = &connection;
        boost::system::error_code ignored;
        state.acceptor.cancel(ignored);
        state.changed.cancel();
        res = login_redirect_html_response(200, kRedirectCompleteMessage);
    }
    res.keep_alive(false);
    return res;
}

// One request at a time on one buffer, each within the deadline; end_of_stream (the client
// closed between requests) is the clean end, and so is a deadline that passes before any byte
// of a request (a connection opened ahead, as browsers do, and never used).
asio::awaitable<void> serve_redirect_connection(std::shared_ptr<ListenerState> state,
                                                std::shared_ptr<Connection> connection) {
    const LeaveListener leave{*state, connection};
    beast::tcp_stream& stream = connection->stream;
    WipedBuffer buffer;
    auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        RequestParser parser;
        parser.header_limit(state->limits.header_limit);
        parser.body_limit(state->limits.body_limit);
        stream.expires_after(state->limits.deadline);
        auto [read_error, read] = co_await http::async_read(stream, buffer, parser, token);
        if (connection->closed) co_return;
        if (read_error == http::error::end_of_stream) co_return;
        const bool idle = buffer.size() == 0 && !parser.got_some();
        if (read_error == beast::error::timeout && idle) co_return;
        if (read_error) {
            state->console.err_line("Error serving connection: " + read_error.message());
            co_return;
        }
        const auto& request = parser.get();
        const std::string_view target(request.target());
        Response response = handle_redirect_request(target, *state, *connection);
        const bool keep_alive = request.keep_alive() && response.keep_alive();
        response.keep_alive(keep_alive);
        stream.expires_after(state->limits.deadline);
        auto [write_error, written] = co_await http::async_write(stream, response, token);
        if (connection->closed) co_return;
        if (write_error) {
            state->console.err_line("Error serving connection: " + write_error.message());
            co_return;
        }
        if (!keep_alive) {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

// Accepts a connection as a close-on-exec socket (accept4): none when accepting would block.
Result<std::optional<tcp::socket>, std::error_code> accept_close_on_exec(
    tcp::acceptor& listener, const asio::any_io_executor& ex) {
    using R = Result<std::optional<tcp::socket>, std::error_code>;
    const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) {
            return R(std::optional<tcp::socket>());
        }
        return R(err(std::error_code(e, std::system_category())));
    }
    boost::system::error_code ec;
    tcp::socket socket(ex);
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return R(err(to_std(ec)));
    }
    // The page goes out in one write; waiting for the browser's delayed ACK gains nothing.
    socket.set_option(tcp::no_delay(true), ec);
    return R(std::optional<tcp::socket>(std::move(socket)));
}

// Waits for the next change of the state (a connection ended, the redirect arrived).
asio::awaitable<void> wait_for_change(ListenerState& state) {
    state.changed.expires_at(asio::steady_timer::time_point::max());
    auto token = asio::as_tuple(asio::use_awaitable);
    auto waited = co_await state.changed.async_wait(token);
    (void)waited;  // cancelled is how it ends; a drop is told apart below
    co_await rt::throw_if_dropped();
}

asio::awaitable<ListenerResult> serve_redirects(std::shared_ptr<ListenerState> state) {
    const CloseAll close_all{*state};
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto token = asio::as_tuple(asio::use_awaitable);
    boost::system::error_code ec;
    state->acceptor.non_blocking(true, ec);
    if (ec) co_return io_failure(to_std(ec));
    while (!state->redirect) {
        if (state->connections.size() >= state->limits.max_connections) {
            auto waiting = wait_for_change(*state);
            co_await std::move(waiting);
            continue;
        }
        auto accepted = accept_close_on_exec(state->acceptor, ex);
        if (!accepted) co_return io_failure(accepted.error());
        if (*accepted) {
            auto connection = std::make_shared<Connection>(std::move(**accepted));
            state->connections.push_back(connection);
            auto serving = serve_redirect_connection(state, std::move(connection));
            asio::co_spawn(ex, std::move(serving), asio::detached);
            continue;
        }
        // Ended early (operation_aborted) when the redirect arrives meanwhile.
        auto [wait_error] = co_await state->acceptor.async_wait(tcp::acceptor::wait_read, token);
        co_await rt::throw_if_dropped();
        if (wait_error && wait_error != asio::error::operation_aborted) {
            co_return io_failure(to_std(wait_error));
        }
    }
    // The port refuses connections from here on. The other connections close now; the
    // redirect's own once its page has gone out (within the deadline).
    state->acceptor.close(ec);
    for (const auto& c : state->connections) {
        if (c.get() != state->answering) close_connection(*c);
    }
    auto answering = [&] {
        return std::any_of(state->connections.begin(), state->connections.end(),
                           [&](const auto& c) { return c.get() == state->answering; });
    };
    while (answering()) {
        auto waiting = wait_for_change(*state);
        co_await std::move(waiting);
    }
    co_return std::move(*state->redirect);
}

}  // namespace

std::string RedirectRequestError::message() const {
    return visit_text(Overload{
        [](const Io& e) { return os_error_text(e.error); },
        [](const MissingParameters& e) {
            return std::string("Expected 'code' and 'state' query string parameters, but got: ") +
                   (e.query ? "Some(" + debug_quote(*e.query) + ")" : std::string("None"));
        },
    });
}

std::string RedirectError::message() const {
    return visit_text(Overload{
        [](const Cancelled&) -> std::string { return "The PKCE redirect listener was cancelled"; },
        [](const Handle& e) { return "Failed to handle redirect request: " + e.error.message(); },
    });
}

std::string login_redirect_html(int status, std::string_view message) {
    return std::string(
               "<html><body style=\"width: 100%; height: 100%; display: flex; "
               "flex-direction: column; justify-content: center; align-items: center; "
               "font-family: sans-serif;\"><h1>") +
           http_reason_phrase(status) + "</h1><p>" + html_escape(message) + "</p></body></html>";
}

std::optional<AuthorizationRedirect> redirect_from_query(std::string_view raw_query) {
    std::optional<WipedString> code;
    std::optional<WipedString> state;
    FormFields fields = form_decode(raw_query);
    const WipeFormOnExit wipe_fields(fields);
    for (auto& [name, value] : fields) {
        if (name == "code") code = std::move(value);
        if (name == "state") state = std::move(value);
        if (code && state) return AuthorizationRedirect{std::move(*code), std::move(*state)};
    }
    return std::nullopt;
}

asio::awaitable<ListenerResult> run_pkce_redirect_listener(tcp::acceptor listener,
                                                           std::string expected_state,
                                                           rt::CancellationToken token,
                                                           Console console,
                                                           RedirectListenerLimits limits) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<ListenerState>(std::move(listener), std::move(expected_state),
                                                 std::move(console), limits, ex);
    auto serving = serve_redirects(std::move(state));
    auto raced = until_cancelled(std::move(serving), std::move(token));
    auto outcome = co_await std::move(raced);
    if (!outcome) co_return err(RedirectError(RedirectError::Cancelled{}));
    co_return std::move(*outcome);
}

}  // namespace kiv
