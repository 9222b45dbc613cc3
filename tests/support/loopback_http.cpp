/*
 * Blocking HTTP client that drives asio's asynchronous operations on a private io_context.
 * request() queues a write, chains the read inside its handler, and runs the context for no more
 * than the timeout. State holds the single keep-alive socket and a read buffer that carries over
 * between requests. connection_refused and sockets_bound_to inspect local ports and this process's
 * own descriptors.
 */
#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <filesystem>
#include <stdexcept>

namespace kiv::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The buffer outlives each request, so bytes received beyond one response are kept for the next
// read.
struct LoopbackHttp::State {
    asio::io_context io;
    tcp::socket socket{io};
    boost::beast::flat_buffer buffer;
};

// Uses the throwing overloads, so a refused connection throws from the constructor.
LoopbackHttp::LoopbackHttp(std::uint16_t port) : state_(std::make_unique<State>()) {
    state_->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // Small requests go out at once, as a browser's do.
    state_->socket.set_option(tcp::no_delay(true));
}

LoopbackHttp::~LoopbackHttp() { close(); }

std::optional<PlainResponse> LoopbackHttp::request(const std::string& method,
                                                   const std::string& target,
                                                   std::chrono::milliseconds timeout) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(true);
    http::response<http::string_body> res;
    // Preset to timed_out; each completion handler overwrites it with its own result.
    boost::system::error_code result = asio::error::timed_out;
    bool done = false;
    // The read starts only after the whole request has gone out. Both lambdas capture locals by
    // reference, so the context must finish with them before this function returns.
    http::async_write(state_->socket, req, [&](boost::system::error_code ec, std::size_t) {
        if (ec) {
            result = ec;
            done = true;
            return;
        }
        http::async_read(state_->socket, state_->buffer, res,
                         [&](boost::system::error_code rec, std::size_t) {
                             result = rec;
                             done = true;
                         });
    });
    // A previous run() that ran out of work leaves the context stopped; restart is needed before
    // it can run again.
    state_->io.restart();
    state_->io.run_for(timeout);
    // On timeout the pending operation is cancelled and the context drained, so its handler runs
    // while req, res and the flags still exist.
    if (!done) {
        boost::system::error_code ignored;
        state_->socket.cancel(ignored);
        state_->io.restart();
        state_->io.run();
        return std::nullopt;
    }
    // Any error, including the server closing the connection before a full response, yields
    // nullopt.
    if (result) return std::nullopt;
    // content_type is empty when the response had no Content-Type header.
    return PlainResponse{static_cast<int>(res.result_int()),
                         std::string(res[http::field::content_type]), res.body()};
}

// is_open makes a second call, for example from the destructor after an explicit close(), do
// nothing.
void LoopbackHttp::close() {
    boost::system::error_code ec;
    if (state_->socket.is_open()) {
        state_->socket.shutdown(tcp::socket::shutdown_both, ec);
        state_->socket.close(ec);
    }
}

// Only a refusal counts: a successful connect or any other error returns false, and a successful
// socket is closed on return.
bool connection_refused(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return ec == asio::error::connection_refused;
}

// Scans this process's own descriptors. getsockname fails on non-sockets, so files are skipped,
// and only IPv4 is checked. A listener on 8484 with one accepted connection gives two entries,
// listening true and false; a client connected to 8484 has an ephemeral local port and is not
// listed.
std::vector<BoundSocket> sockets_bound_to(std::uint16_t port) {
    std::vector<BoundSocket> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
        int listening = 0;
        int no_delay = 0;
        socklen_t int_size = sizeof(int);
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &int_size);
        int_size = sizeof(int);
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &int_size);
        // close_on_exec comes from the descriptor flags (FD_CLOEXEC), not from the socket options.
        out.push_back({(::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, listening != 0, no_delay != 0});
    }
    return out;
}

}  // namespace kiv::test
