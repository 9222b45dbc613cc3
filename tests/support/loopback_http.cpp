#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kiv::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct LoopbackHttp::State {
    asio::io_context io;
    tcp::socket socket{io};
    boost::beast::flat_buffer buffer;
};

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
    boost::system::error_code result = asio::error::timed_out;
    bool done = false;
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
    state_->io.restart();
    state_->io.run_for(timeout);
    if (!done) {
        boost::system::error_code ignored;
        state_->socket.cancel(ignored);
        state_->io.restart();
        state_->io.run();
        return std::nullopt;
    }
    if (result) return std::nullopt;
    return PlainResponse{static_cast<int>(res.result_int()),
                         std::string(res[http::field::content_type]), res.body()};
}

void LoopbackHttp::close() {
    boost::system::error_code ec;
    if (state_->socket.is_open()) {
        state_->socket.shutdown(tcp::socket::shutdown_both, ec);
        state_->socket.close(ec);
    }
}

RawPeer::RawPeer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        const int e = errno;
        ::close(fd_);
        throw std::system_error(e, std::system_category(), "connect");
    }
}

RawPeer::~RawPeer() { ::close(fd_); }

bool RawPeer::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawPeer::readable_within(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

std::optional<std::string> RawPeer::read_until_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string received;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable_within(left)) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return received;  // closed (a reset after an unread request counts too)
        received.append(chunk, static_cast<std::size_t>(n));
    }
}

bool connection_refused(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return ec == asio::error::connection_refused;
}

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
        out.push_back({(::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, listening != 0, no_delay != 0});
    }
    return out;
}

}  // namespace kiv::test
