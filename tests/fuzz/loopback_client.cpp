/*
 * Runs one exchange with a server on the loopback interface over a non-blocking socket. A single
 * poll loop both sends the input and reads answers, so a server that answers before reading
 * everything cannot stall the client, and every call ends by the deadline.
 */
#include "loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support.hpp"

namespace kiv::fuzz {

Exchange exchange(std::uint16_t port, std::string_view data, std::chrono::milliseconds deadline) {
    Exchange out;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    check(fd >= 0, "socket() failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect usually returns EINPROGRESS; a refusal found later shows up as
    // POLLERR, and the recv below then records it as a reset.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        fail("connect() to the loopback listener failed");
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::size_t sent = 0;
    bool shut = false;
    char buf[16384];
    while (!out.closed_by_peer) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        // A timeout or an interrupted poll just loops back to the deadline check above.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        if (!shut && (p.revents & POLLOUT)) {
            if (sent < data.size()) {
                const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<std::size_t>(n);
                if (n < 0 && errno != EAGAIN) shut = true;  // the peer has gone
            }
            // Half-closing after the last byte tells the server the request is complete; with
            // empty data this happens on the first writable event.
            if (sent == data.size() && !shut) {
                ::shutdown(fd, SHUT_WR);
                shut = true;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                out.received.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                out.closed_by_peer = true;
                out.reset = n < 0;
            }
        }
    }
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return out;
}

}  // namespace kiv::fuzz
