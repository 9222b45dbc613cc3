/*
 * Runs a loopback HTTPS server on one io_context driven by its own thread. The constructor listens
 * synchronously and spawns accept_loop, which starts a detached serve coroutine for each
 * connection. Each session completes the TLS handshake, then reads requests in a keep-alive loop,
 * hands each one to State::answer to record it and pick a reply, and writes that reply. State is
 * shared between the server thread and the test thread: routes, recorded requests and counters sit
 * behind its mutex, and every change signals the condition variable that wait_until sleeps on.
 * Destruction stops and joins the thread, then frees the acceptor before the io_context.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/freed_memory_probe.hpp"
#include "support/test_ca.hpp"
#include "util/text.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace kiv::test {
namespace {

// Completion token that returns the error code inside a tuple instead of throwing, so each
// co_await checks it, and a failed handshake, read or write ends only that one session.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Linear scan in arrival order, so with duplicate names the first one is returned; case is ignored
// only for the name.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (equals_ignoring_ascii_case(n, name)) return v;
    }
    return std::nullopt;
}

// Heap-allocated and owned through unique_ptr, so its address stays fixed for the server thread
// and for every session that holds a State pointer.
struct HttpsServer::State {
    // Torn down by ~HttpsServer in this order: acceptor, then io (which destroys the sessions).
    std::optional<asio::io_context> io{std::in_place, 1};
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    // Built on *io, so io must be declared before it; both are optional so that the destructor can
    // reset them in its own order.
    std::optional<tcp::acceptor> acceptor{std::in_place, *io};
    // Written once in the constructor before the thread starts and only read afterwards, so port()
    // and url() read it without the lock.
    std::uint16_t port = 0;
    std::thread thread;

    // Mutable so that the const accessors can lock it; it guards routes, requests and the three
    // counters.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, RequestHandler> routes;
    std::vector<RecordedRequest> requests;
    std::size_t connections = 0;
    std::size_t handshakes = 0;
    std::size_t abandoned = 0;

    // The notification goes out after the lock is released, so woken waiters do not block right
    // away on the mutex.
    template <class F>
    void update(F f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }

    // The request is recorded and the handler copied under the lock, but the handler runs outside
    // it, so it can call respond, handle or requests() without deadlocking on this non-recursive
    // mutex. The copy stays valid even if the route is replaced meanwhile. Lookup uses path(), so
    // "/token?x=1" finds the route for "/token".
    ScriptedResponse answer(const RecordedRequest& request) {
        RequestHandler handler;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            auto it = routes.find(request.path());
            if (it != routes.end()) handler = it->second;
        }
        changed.notify_all();
        // An unrouted path still gets the default Content-Type later; the body is empty because no
        // body is set.
        if (!handler) return ScriptedResponse{.status = 404};
        return handler(request);
    }
};

namespace {

using Stream = asio::ssl::stream<tcp::socket>;

// True when the client closed (or wrote to) the connection before the delay ran out.
asio::awaitable<bool> wait_watching(Stream& stream, std::chrono::milliseconds delay) {
    // The timer and the socket's read readiness race through operator||, and the one that loses is
    // cancelled. Readiness means the client either sent bytes or closed, and the caller treats
    // both alike; index 0 is the timer.
    asio::steady_timer timer(stream.get_executor(), delay);
    auto timer_wait = timer.async_wait(kTuple);
    auto readable = stream.next_layer().async_wait(tcp::socket::wait_read, kTuple);
    auto first = co_await (std::move(timer_wait) || std::move(readable));
    co_return first.index() == 1;
}

// The socket is moved in, so the session owns the stream for its whole lifetime. The State pointer
// remains valid because ~HttpsServer destroys the io_context, and with it every pending session,
// before State.
asio::awaitable<void> serve(tcp::socket socket, HttpsServer::State* state) {
    state->update([&] { ++state->connections; });
    // TLS 1.3 session tickets go out before the response: with Nagle's algorithm the response
    // would wait for the client's delayed ACK (some 40 ms).
    boost::system::error_code nodelay_ec;
    // A failure here is ignored, because it only costs latency.
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    Stream stream(std::move(socket), state->ssl);
    // A failed handshake, for example from a client that does not trust the CA, is counted in
    // connections but not in handshakes.
    auto [hs_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hs_ec) co_return;
    state->update([&] { ++state->handshakes; });
    // Declared outside the loop, so bytes read beyond one request are kept for the next read on
    // the connection.
    beast::flat_buffer buffer;
    while (true) {
        http::request<http::string_body> req;
        auto [read_ec, read_n] = co_await http::async_read(stream, buffer, req, kTuple);
        if (read_ec) break;
        RecordedRequest record;
        record.method = std::string(req.method_string());
        record.target = std::string(req.target());
        for (const auto& field : req) {
            record.headers.emplace_back(std::string(field.name_string()),
                                        std::string(field.value()));
        }
        record.body = req.body();
        // The handler runs on the io_context's only thread, so a slow handler stalls every other
        // connection too.
        ScriptedResponse scripted = state->answer(record);
        if (scripted.delay.count() > 0) {
            const bool closed = co_await wait_watching(stream, scripted.delay);
            if (closed) {
                state->update([&] { ++state->abandoned; });
                break;
            }
        }
        // The result of the write is ignored because the loop ends and the socket is closed either
        // way.
        if (scripted.raw) {
            auto written = co_await asio::async_write(stream, asio::buffer(*scripted.raw), kTuple);
            (void)written;  // the connection closes either way
            break;
        }
        http::response<http::string_body> res;
        // The request's version is echoed, so an HTTP/1.0 client gets an HTTP/1.0 reply.
        res.version(req.version());
        res.result(static_cast<unsigned>(scripted.status));
        bool has_type = false;
        // insert rather than set, so a script can send the same header name twice.
        for (const auto& [name, value] : scripted.headers) {
            has_type = has_type || equals_ignoring_ascii_case(name, "Content-Type");
            res.insert(name, value);
        }
        if (!has_type) res.set(http::field::content_type, "application/json");
        // 1xx, 204 and 304 replies never carry a body, so a scripted body is dropped for them.
        const bool bodiless =
            scripted.status < 200 || scripted.status == 204 || scripted.status == 304;
        if (!bodiless) res.body() = scripted.body;
        // Mirrors the client: an HTTP/1.1 request keeps the connection open unless it says
        // "close".
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [write_ec, write_n] = co_await http::async_write(stream, res, kTuple);
        if (write_ec || !res.keep_alive()) break;
    }
    // Only TCP is shut down, with no TLS close_notify. Errors are ignored because the peer may
    // already be gone.
    boost::system::error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream.next_layer().close(ignored);
}

// Each session is spawned detached on the same io_context, so sessions interleave on one thread.
// An accept error, such as the acceptor being closed, ends the loop and no more connections are
// taken.
asio::awaitable<void> accept_loop(HttpsServer::State* state) {
    while (true) {
        auto [ec, socket] = co_await state->acceptor->async_accept(kTuple);
        if (ec) co_return;
        auto session = serve(std::move(socket), state);
        asio::co_spawn(*state->io, std::move(session), asio::detached);
    }
}

}  // namespace

// Port 0 lets the kernel choose a free port, which is read back after listen. Because listen
// completes before the constructor returns, clients can connect at once, and their connections
// wait in the backlog until io runs.
HttpsServer::HttpsServer(const TestCa& ca) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.ssl.use_certificate_chain(asio::buffer(ca.server_cert_pem()));
    s.ssl.use_private_key(asio::buffer(ca.server_key_pem()), asio::ssl::context::pem);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.acceptor->open(endpoint.protocol());
    s.acceptor->bind(endpoint);
    s.acceptor->listen();
    s.port = s.acceptor->local_endpoint().port();
    auto loop = accept_loop(&s);
    asio::co_spawn(*s.io, std::move(loop), asio::detached);
    // Captures State by reference; this is valid because the destructor joins the thread before
    // State is freed.
    s.thread = std::thread([&s] {
        FreedMemoryProbe::ignore_this_thread();  // the server keeps copies of what it received
        s.io->run();
    });
}

// stop() makes run() return, and join() ensures nothing runs concurrently afterwards. The acceptor
// goes first because it belongs to io; resetting io then destroys the suspended coroutines,
// together with their sockets, while State is still alive.
HttpsServer::~HttpsServer() {
    state_->io->stop();
    state_->thread.join();
    state_->acceptor.reset();
    state_->io.reset();
}

std::uint16_t HttpsServer::port() const { return state_->port; }

std::string HttpsServer::url(std::string_view path_and_query) const {
    return "https://127.0.0.1:" + std::to_string(state_->port) + std::string(path_and_query);
}

// Each request gets its own copy of the same stored response.
void HttpsServer::respond(const std::string& path, ScriptedResponse response) {
    handle(path, [response](const RecordedRequest&) { return response; });
}

// Takes effect for requests looked up afterwards and replaces any earlier route for the path; it
// does not notify waiters.
void HttpsServer::handle(const std::string& path, RequestHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->routes[path] = std::move(handler);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t HttpsServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

std::size_t HttpsServer::handshakes() const {
    std::lock_guard lock(state_->mutex);
    return state_->handshakes;
}

std::size_t HttpsServer::abandoned() const {
    std::lock_guard lock(state_->mutex);
    return state_->abandoned;
}

// The lock lives only inside the loop body, so pred(), which usually calls an accessor that takes
// the same mutex, always runs unlocked. With a 25 ms timeout the slices are at most 10, 10 and 5
// ms, and a final pred() check decides the result.
bool HttpsServer::wait_until(const std::function<bool()>& pred,
                             std::chrono::milliseconds timeout) const {
    // pred() takes the lock itself, so an event may slip in between: wait in short slices.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                           deadline - now, std::chrono::milliseconds(10)));
    }
    return true;
}

// Non-blocking, so reached() returns at once. The zeroed address means port 0, and getsockname
// reads back the port the kernel chose. The kernel completes handshakes into the backlog of 16, so
// clients connect successfully but nothing is ever read.
SilentListener::SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("SilentListener: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

std::string SilentListener::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// With nothing pending, accept4 on the non-blocking socket fails and this returns false. An
// accepted connection is closed immediately, so each true result consumes one client.
bool SilentListener::reached() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
}

// The JSON is built by concatenation with no escaping. It relies on the server URLs containing no
// quotes, and extra_members must itself be valid JSON members.
void serve_discovery(HttpsServer& server, const std::string& extra_members) {
    server.respond(
        "/.well-known/openid-configuration",
        {.body = R"({"issuer":")" + server.url() + R"(","authorization_endpoint":")" +
                 server.url("/authorize") + R"(","token_endpoint":")" + server.url("/token") +
                 R"(","jwks_uri":")" + server.url("/jwks") + "\"" + extra_members + "}"});
}

}  // namespace kiv::test
