// The PKCE browser login.
#include "login/browser_login.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cerrno>

#include "login/scopes.hpp"
#include "login/until_cancelled.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "util/os_error.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using ListenerResult = Result<AuthorizationRedirect, RedirectError>;

std::error_code to_std(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) {
        return std::error_code(ec.value(), std::system_category());
    }
    return ec;
}

#if !defined(__linux__)
// Whether another socket is bound to 0.0.0.0:<port>. With SO_REUSEADDR, Linux refuses to bind
// 127.0.0.1:<port> beside a socket that listens there, but BSD allows it (and the more specific
// address would get the browser's connection): binding the wildcard address as well, an exact
// duplicate there, makes the outcome Linux's.
std::error_code wildcard_taken(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return std::error_code(errno, std::system_category());
    const int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    std::error_code taken;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        taken = std::error_code(errno, std::system_category());
    }
    ::close(fd);
    return taken;
}
#endif

// A listening socket on 127.0.0.1:<port>, close-on-exec, with SO_REUSEADDR as usual for servers
// (a port in TIME_WAIT can be reused; one that is listened on still cannot).
Result<tcp::acceptor, std::error_code> bind_listener(std::uint16_t port) {
#if !defined(__linux__)
    if (const std::error_code taken = wildcard_taken(port)) return err(taken);
#endif
    tcp::acceptor acceptor(rt::io());
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    // Close-on-exec from its creation: a browser started meanwhile must not hold the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return err(std::error_code(errno, std::system_category()));
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) ::close(fd);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return err(to_std(ec));
    return acceptor;
}

// The launcher blocks (and may run a user's code): on the blocking pool, not a worker thread.
asio::awaitable<void> open_browser(LoginIo io, std::string url) {
    BrowserLauncher launcher = io.open_browser;
    auto launch = [launcher, url] { return launcher(url); };
    rt::BlockingResult<Status<BrowserError>> opened = co_await rt::run_blocking(std::move(launch));
    if (!opened || !*opened) {
        const std::string why = opened ? opened->error().message() : opened.error().what;
        io.console.err_line("Failed to open URL in the default browser, please open it manually: " +
                            why);
    }
}

}  // namespace

OptionalCause PkceLoginError::cause() const {
    if (const auto* http = get_if<Http>()) return http->error.cause();
    if (const auto* exchange = get_if<Exchange>()) return exchange->error.cause();
    return std::nullopt;
}

std::string PkceLoginError::message() const {
    return visit_text(Overload{
        [](const SpawnListener& e) {
            return "Failed to spawn redirect listener: " + os_error_text(e.error);
        },
        [](const Redirect& e) { return e.error.message(); },
        [](const Http& e) { return e.error.message(); },
        [](const JoinListener& e) { return "Error joining redirect listener task: " + e.text; },
        [](const StateMismatch&) { return std::string(kRedirectStateMismatchMessage); },
        [](const Exchange& e) {
            return "Failed to exchange authorization code for token: " + e.error.message();
        },
    });
}

// One text for every cancelled browser login, the redirect in hand or not.
PkceLoginError pkce_login_cancelled() {
    return PkceLoginError(PkceLoginError::Redirect{RedirectError(RedirectError::Cancelled{})});
}

asio::awaitable<Result<AuthTokens, PkceLoginError>> pkce_browser_login(Discovery discovery,
                                                                       rt::CancellationToken token,
                                                                       AuthServer auth_server,
                                                                       std::uint16_t port,
                                                                       LoginIo io) {
    using E = PkceLoginError;
    const std::string client_id = auth_server.client_id;
    std::optional<ScopeSet> scopes = auth_server.scopes;

    auto bound = bind_listener(port);
    if (!bound) co_return err(E(E::SpawnListener{bound.error()}));
    boost::system::error_code ec;
    const tcp::endpoint local = bound->local_endpoint(ec);
    if (ec) co_return err(E(E::SpawnListener{to_std(ec)}));
    const std::string redirect_uri = loopback_redirect_uri(local.port());

    std::optional<ScopeSet> supported = discovery.scopes_supported;
    const ScopeSet resolved = resolve_scopes(std::move(scopes), std::move(supported));
    const PkceChallenge pkce = make_pkce_challenge();
    const std::string state = make_csrf_state();
    const std::string url = authorization_url(
        discovery.authorization_endpoint,
        AuthorizationRequest{client_id, state, pkce.challenge, redirect_uri, resolved});

    io.console.out_line("Login to KIV by going to: " + url);
    // The listener runs in this task, beside the browser's launch, so that a cancelled or dropped
    // login has closed the port and any connection before its own end.
    auto listening = run_pkce_redirect_listener(std::move(*bound), state, token, io.console);
    auto launching = open_browser(io, url);
    auto both = std::move(listening) && std::move(launching);
    ListenerResult outcome = co_await std::move(both);
    if (!outcome) co_return err(E(E::Redirect{std::move(outcome).error()}));
    const AuthorizationRedirect redirect = std::move(*outcome);
    // The listener hands over only a redirect with this state; checked again where it is used.
    if (!csrf_state_matches(state, redirect.state)) co_return err(E(E::StateMismatch{}));

    auto transport = transport_or_client(io.http, kLoginClientOptions);
    if (!transport) co_return err(E(E::Http{std::move(transport).error()}));
    FormFields form =
        authorization_code_form(redirect.code, pkce.verifier, client_id, redirect_uri);
    const WipeFormOnExit wipe_form(form);  // the code, the verifier
    HttpRequest request = oauth_form_request(discovery.token_endpoint.text(), form);
    auto exchange = post_form(*transport, std::move(request), OAuthAnswers{}, kOAuthTokenObject);
    auto raced = until_cancelled(std::move(exchange), token);
    auto exchanged = co_await std::move(raced);
    if (!exchanged) co_return err(pkce_login_cancelled());
    auto& response = *exchanged;
    if (!response) co_return err(E(E::Exchange{std::move(response).error()}));
    std::optional<RefreshToken> refresh;
    if (response->refresh_token) refresh.emplace(RefreshToken{std::move(*response->refresh_token)});
    co_return AuthTokens{std::move(response->access_token), std::move(refresh)};
}

}  // namespace kiv
