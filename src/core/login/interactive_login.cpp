// The interactive login and the choice of flow.
#include "login/interactive_login.hpp"

#include "login/until_cancelled.hpp"
#include "oauth/discovery.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;

// Takes the response by value so its access and refresh tokens can be moved out rather than
// copied; a refresh token is wrapped only when the server sent one.
AuthTokens tokens_of(OAuthTokenResponse response) {
    std::optional<RefreshToken> refresh;
    if (response.refresh_token) refresh.emplace(RefreshToken{std::move(*response.refresh_token)});
    return AuthTokens{std::move(response.access_token), std::move(refresh)};
}

// Ends the Auto flow without the browser login: a Ctrl-C, or the user refused the request.
bool ends_auto_flow(const DeviceLoginError& e) {
    // Any cancellation of the device flow ends Auto, so a Ctrl-C during the device wait never goes
    // on to the browser login.
    if (e.get_if<DeviceLoginError::Cancelled>() != nullptr) return true;
    const auto* exchange = e.get_if<DeviceLoginError::TokenExchange>();
    if (exchange == nullptr) return false;
    // Only a failed token exchange whose server error code is exactly "access_denied" counts as a
    // refusal; no code or any other code returns false, and Auto then falls back to PKCE.
    const std::string* code = exchange->error.server_error_code();
    return code != nullptr && *code == "access_denied";
}

// A login cancelled before its flow began ends as that flow would (Auto tries the device first).
LoginError cancelled_login(LoginFlow flow) {
    // Only an explicit Pkce choice reports a cancelled PKCE error; Device and Auto both report a
    // cancelled device error.
    if (flow == LoginFlow::Pkce) return LoginError(LoginError::Pkce{pkce_login_cancelled()});
    return LoginError(LoginError::Device{DeviceLoginError(DeviceLoginError::Cancelled{})});
}

// Runs the PKCE browser login and lifts its failure into LoginError::Pkce, so both flows yield the
// same result type.
asio::awaitable<Result<AuthTokens, LoginError>> run_pkce(Discovery discovery,
                                                         rt::CancellationToken token,
                                                         AuthServer auth_server, std::uint16_t port,
                                                         LoginIo io) {
    auto login = pkce_browser_login(std::move(discovery), std::move(token), std::move(auth_server),
                                    port, std::move(io));
    auto result = co_await std::move(login);
    if (!result) co_return err(LoginError(LoginError::Pkce{std::move(result).error()}));
    co_return std::move(*result);
}

}  // namespace

OptionalCause LoginError::cause() const {
    // Every variant struct holds its error in a member named `error`, so one generic lambda
    // forwards to whichever is active.
    return std::visit([](const auto& e) { return e.error.cause(); }, variant());
}

std::string LoginError::message() const {
    return visit_text(Overload{
        [](const Pkce& e) { return e.error.message(); },
        [](const Device& e) { return e.error.message(); },
        [](const Discovery& e) { return e.error.message(); },
        [](const Http& e) { return e.error.message(); },
    });
}

// Worked case: "  DEVICE\n" trims to "DEVICE" and matches "device" → Device; "p" followed by the
// Kelvin sign and "ce" becomes "pkce" → Pkce; any other non-ASCII code point → Auto at once.
LoginFlow login_flow_from_text(std::string_view value) {
    const std::string_view text = trim_white_space(value);
    std::string ascii;
    for (std::size_t i = 0; i < text.size();) {
        // next_code_point advances `i` past the code point it decodes; the loop has no increment
        // of its own.
        char32_t c = next_code_point(text, i);
        // Of the full lower-case mapping only ASCII letters and the Kelvin sign (which lowers to
        // "k") can produce one of the three words; anything else makes the value unknown.
        if (c == 0x212A) c = 'k';
        if (c >= 0x80) return LoginFlow::Auto;
        ascii.push_back(static_cast<char>(c));
    }
    if (equals_ignoring_ascii_case(ascii, "device")) return LoginFlow::Device;
    if (equals_ignoring_ascii_case(ascii, "pkce")) return LoginFlow::Pkce;
    return LoginFlow::Auto;
}

LoginFlow login_flow_from_env() {
    const EnvValue value = read_env(kLoginFlowVar);
    // A set but empty value still goes through the text parsing, where "" matches neither word and
    // also gives Auto.
    if (!value.is_set()) return LoginFlow::Auto;
    return login_flow_from_text(value.value);
}

asio::awaitable<Result<AuthTokens, LoginError>> interactive_login(AuthServer auth_server,
                                                                  std::uint16_t port,
                                                                  LoginFlow flow,
                                                                  rt::CancellationToken token,
                                                                  InteractiveLoginIo io) {
    auto transport = transport_or_client(io.io.http);
    // Without an HTTP transport no flow can run, so this fails before anything is fetched.
    if (!transport) co_return err(LoginError(LoginError::Http{std::move(transport).error()}));
    auto fetch = fetch_discovery_document(*transport, auth_server.issuer);
    auto raced = until_cancelled(std::move(fetch), token);
    auto fetched = co_await std::move(raced);
    // An empty outcome means the token won the race; cancelled_login shapes the error like the
    // chosen flow's.
    if (!fetched) co_return err(cancelled_login(flow));
    auto& discovery = *fetched;
    if (!discovery) co_return err(LoginError(LoginError::Discovery{std::move(discovery).error()}));

    // Copied out because *discovery is moved into whichever flow runs next.
    const std::optional<Url> device_endpoint = discovery->device_authorization_endpoint;
    // Pkce always runs the browser login; Auto does so only when the document offers no device
    // endpoint.
    if (flow == LoginFlow::Pkce || (flow == LoginFlow::Auto && !device_endpoint)) {
        auto pkce = run_pkce(std::move(*discovery), token, auth_server, port, io.io);
        co_return co_await std::move(pkce);
    }
    // Reached only with Device chosen explicitly: a missing endpoint is an error, with no PKCE
    // fallback.
    if (!device_endpoint) {
        co_return err(LoginError(
            LoginError::Device{DeviceLoginError(DeviceLoginError::DeviceGrantUnsupported{})}));
    }
    // A second handle of the same token: one Ctrl-C reaches whichever flow runs.
    rt::CancellationToken device_token = token;
    // A copy, so `io` stays usable for the fallback's console message and run_pkce.
    DeviceLoginIo device_io = io;
    auto device = device_authorization_login(*device_endpoint, device_token, auth_server,
                                             *discovery, std::move(device_io));
    auto outcome = co_await std::move(device);
    if (outcome) co_return tokens_of(std::move(*outcome));
    // An explicit Device choice never falls back; Auto stops on a cancellation or an
    // "access_denied" refusal.
    if (flow == LoginFlow::Device || ends_auto_flow(outcome.error())) {
        co_return err(LoginError(LoginError::Device{std::move(outcome).error()}));
    }
    io.io.console.err_line(
        "Device authorization login failed, falling back to a PKCE browser login: " +
        outcome.error().message());
    // `token` itself was never moved (the device flow got device_token), so the fallback still
    // sees the same cancellation.
    auto pkce = run_pkce(std::move(*discovery), token, auth_server, port, io.io);
    co_return co_await std::move(pkce);
}

}  // namespace kiv
