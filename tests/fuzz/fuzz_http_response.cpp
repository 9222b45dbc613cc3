// The HTTP client's reading of a response (status line and header lines, as libcurl hands them
// on), through a real connection: a loopback server answers each request with the input's bytes
// and closes. Oracles: the status is the first status line's when that one is final (no 1xx);
// every header name kept is one the input carries; sanitizers see the parsing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "net/http_client.hpp"
#include "rt/task.hpp"
#include "support.hpp"

namespace {

using kiv::fuzz::check;

std::mutex answer_mutex;
std::string answer;  // what the server sends to the next request
std::uint16_t server_port = 0;

// Reads a request head (or what arrives of it within a second), sends the answer, closes.
void serve(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        std::string reply;
        {
            std::lock_guard lock(answer_mutex);
            reply = answer;
        }
        std::size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        // Wait for the client's close so that the client, not this side, keeps no TIME_WAIT.
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 1000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
    }
}

// The status of the first line when it reads "HTTP/1.x ddd" followed by a space or the line end
// and is final; 0 otherwise.
int model_status(std::string_view text) {
    if (!(text.starts_with("HTTP/1.1 ") || text.starts_with("HTTP/1.0 "))) return 0;
    if (text.size() < 13) return 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
    }
    if (text[12] != ' ' && text[12] != '\r' && text[12] != '\n') return 0;
    const int status = (text[9] - '0') * 100 + (text[10] - '0') * 10 + (text[11] - '0');
    return status >= 200 ? status : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        unsetenv(v);
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        kiv::fuzz::fail("cannot listen on the loopback interface");
    }
    server_port = ntohs(addr.sin_port);
    std::thread(serve, listener).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string_view text = kiv::fuzz::as_text(data, size);
    {
        std::lock_guard lock(answer_mutex);
        answer.assign(text);
    }
    auto client = kiv::HttpClient::build(
        {.timeout = std::chrono::milliseconds(3000), .follow_redirects = false});
    check(client.has_value(), "the HTTP client cannot be built");
    kiv::HttpRequest request{.method = "GET",
                             .url = "http://127.0.0.1:" + std::to_string(server_port) + "/"};
    auto sent = kiv::rt::block_on(client->send(std::move(request)));
    if (!sent) {
        (void)sent.error().message();
        return 0;
    }
    if (const int want = model_status(text); want != 0 && kiv::fuzz::enabled("http-status")) {
        check(sent->status == want, "the status differs from the first status line's",
              std::to_string(sent->status) + " vs " + std::to_string(want));
    }
    for (const auto& [name, value] : sent->headers) {
        check(text.find(name) != std::string_view::npos, "a header name the input does not carry",
              name);
    }
    return 0;
}
