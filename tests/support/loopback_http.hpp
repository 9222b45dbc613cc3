// A blocking plain-HTTP/1.1 client for tests of the redirect listener: one keep-alive
// connection to 127.0.0.1:<port>, requests one after another.
//
//   LoopbackHttp browser(port);                   // connects (throws when refused)
//   PlainResponse r = browser.get("/?code=a&state=s");
//   browser.close();                              // the client's clean close
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::test {

struct PlainResponse {
    int status = 0;
    std::string content_type;
    std::string body;
};

class LoopbackHttp {
  public:
    explicit LoopbackHttp(std::uint16_t port);
    ~LoopbackHttp();
    // Sends a request with the given method and target and reads the answer; none when the
    // connection failed or closed first, or no answer came within `timeout`.
    std::optional<PlainResponse> request(
        const std::string& method, const std::string& target,
        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::optional<PlainResponse> get(const std::string& target) { return request("GET", target); }
    void close();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// True when a TCP connection to 127.0.0.1:<port> is refused.
bool connection_refused(std::uint16_t port);

// A descriptor of this process bound to 127.0.0.1:<port>: the listening socket, or a connection
// it accepted.
struct BoundSocket {
    bool close_on_exec;
    bool listening;
    bool no_delay;
};
std::vector<BoundSocket> sockets_bound_to(std::uint16_t port);

}  // namespace kiv::test
