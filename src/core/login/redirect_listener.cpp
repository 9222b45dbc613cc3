// The redirect listener: accept one connection, serve HTTP/1.1 on it and, beside that, wait for
// the first redirect on a channel of capacity 1; the whole raced against the cancellation token.
#include "login/redirect_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <tuple>

#include "login/until_cancelled.hpp"
#include "net/form.hpp"
#include "net/http_error.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Sender = rt::Sender<AuthorizationRedirect>;
using Response = http::response<http::string_body>;
// The request's bytes and header carry the authorization code: their storage is wiped when freed.
using WipedBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;
using Request = http::request<http::string_body, http::basic_fields<WipingAllocator<char>>>;
using ListenerResult = Result<AuthorizationRedirect, RedirectError>;

std::error_code to_std(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) {
        return std::error_code(ec.value(), std::system_category());
    }
    return ec;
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

asio::awaitable<Response> handle_redirect_request(WipedString target, Sender tx, Console console) {
    std::optional<WipedString> query;
    if (auto q = target.find('?'); q != std::string::npos)
        query.emplace(std::string_view(target).substr(q + 1));
    std::optional<AuthorizationRedirect> redirect;
    if (query) redirect = redirect_from_query(*query);
    if (!redirect) {
        std::optional<std::string> shown;
        if (query) shown = *query;
        const RedirectRequestError missing(RedirectRequestError::MissingParameters{shown});
        co_return login_redirect_html_response(400, missing.message());
    }
    AuthorizationRedirect item = std::move(*redirect);
    const bool delivered = co_await tx.send(std::move(item));
    // Once the login has its redirect this connection has nothing more to serve. Kept open, a
    // browser would reuse it for the redirect of the next login on this port, which would then
    // reach this finished listener instead of the new one and be lost.
    Response res = delivered ? login_redirect_html_response(200, kRedirectCompleteMessage)
                             : login_redirect_html_response(400, kRedirectListenerDoneMessage);
    if (!delivered) console.err_line(kRedirectListenerDoneMessage);
    res.keep_alive(false);
    co_return res;
}

// One request at a time on one buffer; end_of_stream (the client closed between requests) is
// the clean end.
asio::awaitable<void> serve_connection(tcp::socket socket, Sender tx, Console console) {
    WipedBuffer buffer;
    auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        Request request;
        auto [read_error, read] = co_await http::async_read(socket, buffer, request, token);
        co_await rt::throw_if_dropped();  // cancelled: no error to tell
        if (read_error == http::error::end_of_stream) break;
        if (read_error) {
            console.err_line("Error serving connection: " + read_error.message());
            break;
        }
        WipedString target(std::string_view(request.target()));
        Sender copy = tx;  // each request holds a sending handle of its own
        auto handling = handle_redirect_request(std::move(target), std::move(copy), console);
        Response response = co_await std::move(handling);
        const bool keep_alive = request.keep_alive() && response.keep_alive();
        response.keep_alive(keep_alive);
        auto [write_error, written] = co_await http::async_write(socket, response, token);
        co_await rt::throw_if_dropped();
        if (write_error) {
            console.err_line("Error serving connection: " + write_error.message());
            break;
        }
        if (!keep_alive) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            break;
        }
    }
}

// Accepts one connection as a close-on-exec socket (accept4), retrying an accept that would
// block when the listener is ready again.
asio::awaitable<Result<tcp::socket, std::error_code>> accept_close_on_exec(
    tcp::acceptor* listener) {
    using R = Result<tcp::socket, std::error_code>;
    boost::system::error_code ec;
    listener->non_blocking(true, ec);
    if (ec) co_return R(err(to_std(ec)));
    auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        const int fd = ::accept4(listener->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            tcp::socket socket(listener->get_executor());
            socket.assign(tcp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
                co_return R(err(to_std(ec)));
            }
            co_return R(std::move(socket));
        }
        const int e = errno;
        if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ECONNABORTED) {
            co_return R(err(std::error_code(e, std::system_category())));
        }
        auto [wait_error] = co_await listener->async_wait(tcp::acceptor::wait_read, token);
        if (wait_error) co_return R(err(to_std(wait_error)));
    }
}

// The first redirect, or the end of the connection without one.
asio::awaitable<ListenerResult> receive_redirect(rt::Receiver<AuthorizationRedirect> rx) {
    std::optional<AuthorizationRedirect> got = co_await rx.receive();
    if (!got) {
        RedirectRequestError missing(RedirectRequestError::MissingParameters{std::nullopt});
        co_return err(RedirectError(RedirectError::Handle{std::move(missing)}));
    }
    co_return std::move(*got);
}

// The connection is served in this task, not beside it, so that a cancelled listener has closed
// it too before it ends. Once the redirect is taken the page goes out and the connection closes.
asio::awaitable<ListenerResult> serve_one_connection(tcp::acceptor listener, Console console) {
    auto accepting = accept_close_on_exec(&listener);
    auto accepted = co_await std::move(accepting);
    if (!accepted) {
        RedirectRequestError io(RedirectRequestError::Io{accepted.error()});
        co_return err(RedirectError(RedirectError::Handle{std::move(io)}));
    }
    tcp::socket socket = std::move(*accepted);
    // The page goes out in one write; waiting for the browser's delayed ACK gains nothing.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto channel = rt::make_channel<AuthorizationRedirect>(1);
    auto serving = serve_connection(std::move(socket), std::move(channel.first), console);
    auto receiving = receive_redirect(std::move(channel.second));
    auto both = std::move(serving) && std::move(receiving);
    ListenerResult result = co_await std::move(both);
    co_return result;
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
                                                           rt::CancellationToken token,
                                                           Console console) {
    auto serving = serve_one_connection(std::move(listener), std::move(console));
    auto raced = until_cancelled(std::move(serving), std::move(token));
    auto outcome = co_await std::move(raced);
    if (!outcome) co_return err(RedirectError(RedirectError::Cancelled{}));
    co_return std::move(*outcome);
}

}  // namespace kiv
