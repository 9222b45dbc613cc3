// The redirect listener's request handling, through a real connection on an ephemeral loopback
// port: the input is what a browser (or anything else on the machine) sends. Oracles: the
// listener closes the connection once the peer has closed; every answer is an HTTP/1.1
// response; a redirect it hands over is one that a request on the connection carried, with the
// login's state; without one it goes on waiting, and its cancellation leaves no socket open.
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <future>
#include <set>

#include "login/redirect_listener.hpp"
#include "loopback_client.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using kiv::fuzz::check;
using tcp = boost::asio::ip::tcp;
using ListenerResult = kiv::Result<kiv::AuthorizationRedirect, kiv::RedirectError>;

// Whether some request line "<method> <target> HTTP/1.x" of the input has a query that reads
// as this redirect.
bool carried_by_a_request_line(std::string_view text, const kiv::AuthorizationRedirect& r) {
    for (std::size_t at = text.find(" HTTP/1."); at != std::string_view::npos;
         at = text.find(" HTTP/1.", at + 1)) {
        const std::size_t nl = text.rfind('\n', at);
        const std::string_view line = text.substr(nl == std::string_view::npos ? 0 : nl + 1,
                                                  at - (nl == std::string_view::npos ? 0 : nl + 1));
        const std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos) continue;
        const std::string_view target = line.substr(sp + 1);
        const std::size_t q = target.find('?');
        if (q == std::string_view::npos) continue;
        auto got = kiv::redirect_from_query(target.substr(q + 1));
        if (got && got->code == r.code && got->state == r.state) return true;
    }
    return false;
}

// The sockets this process has open, by inode.
std::set<std::string> open_sockets() {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string link = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && link.starts_with("socket:")) out.insert(link);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string_view text = kiv::fuzz::as_text(data, size);
    const std::set<std::string> sockets = open_sockets();
    tcp::acceptor acceptor(kiv::rt::io(),
                           tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    auto promise = std::make_shared<std::promise<kiv::rt::TaskResult<ListenerResult>>>();
    auto done = promise->get_future();
    kiv::rt::CancellationToken token;
    kiv::rt::TaskHandle handle = kiv::rt::spawn(
        kiv::run_pkce_redirect_listener(std::move(acceptor), "b", token, kiv::Console::capture(),
                                        kiv::RedirectListenerLimits{.deadline = 2s}),
        [promise](kiv::rt::TaskResult<ListenerResult> r) { promise->set_value(std::move(r)); });

    const kiv::fuzz::Exchange ex = kiv::fuzz::exchange(port, text, 5s);
    check(ex.closed_by_peer, "the listener kept the connection open after the peer closed");
    check(ex.received.empty() || ex.received.starts_with("HTTP/1.1 "),
          "an answer that is not an HTTP/1.1 response", ex.received.substr(0, 64));
    // Without this login's redirect it waits on; with one it may still be ending.
    token.cancel();
    check(done.wait_for(5s) == std::future_status::ready, "the listener did not end");
    ListenerResult result = done.get().get();
    handle.drop();
    if (result) {
        check(result->state == "b", "a redirect handed over with another state", result->state);
        check(carried_by_a_request_line(text, *result), "a redirect that no request line carried",
              result->code + "\n" + result->state);
        check(ex.reset || ex.received.find(" 200 OK\r\n") != std::string::npos,
              "a redirect handed over without a success page");
    } else {
        (void)result.error().message();
    }
    check(open_sockets() == sockets, "a socket left open by the ended listener");
    return 0;
}
