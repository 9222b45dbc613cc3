// The device authorization login.
#include "login/device_login.hpp"

#include "login/scopes.hpp"
#include "login/until_cancelled.hpp"
#include "rt/blocking.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;

}  // namespace

// Only the three variants that made a request carry a transport's account; Cancelled and
// DeviceGrantUnsupported give none.
OptionalCause DeviceLoginError::cause() const {
    if (const auto* http = get_if<Http>()) return http->error.cause();
    if (const auto* request = get_if<DeviceCodeRequest>()) return request->error.cause();
    if (const auto* exchange = get_if<TokenExchange>()) return exchange->error.cause();
    return std::nullopt;
}

std::string DeviceLoginError::message() const {
    return visit_text(Overload{
        [](const Http& e) { return e.error.message(); },
        [](const DeviceCodeRequest& e) {
            return "Failed to request a device authorization code: " + e.error.message();
        },
        [](const TokenExchange& e) {
            return "Failed to exchange the device code for an access token: " + e.error.message();
        },
        [](const Cancelled&) { return "The device authorization login was cancelled"; },
        [](const DeviceGrantUnsupported&) {
            return "The OAuth issuer does not advertise support for the device authorization "
                   "grant. It must publish a `device_authorization_endpoint` in its discovery "
                   "document.";
        },
    });
}

asio::awaitable<Result<OAuthTokenResponse, DeviceLoginError>> device_authorization_login(
    Url device_authorization_endpoint, rt::CancellationToken token, AuthServer auth_server,
    Discovery discovery, DeviceLoginIo io) {
    using E = DeviceLoginError;
    std::optional<ScopeSet> scopes = auth_server.scopes;
    std::optional<ScopeSet> supported = discovery.scopes_supported;
    const ScopeSet resolved = resolve_scopes(std::move(scopes), std::move(supported));

    auto transport = transport_or_client(io.io.http, kLoginClientOptions);
    if (!transport) co_return err(E(E::Http{std::move(transport).error()}));

    // The resolved scopes go only into this device code request; the polling below is not given
    // them.
    FormFields form = device_authorization_form(resolved, auth_server.client_id);
    // Wipes the form's fields when the function returns, on each of the return paths below.
    const WipeFormOnExit wipe_form(form);
    HttpRequest request = oauth_form_request(device_authorization_endpoint.text(), form);
    auto post =
        post_form(*transport, std::move(request), OAuthAnswers{}, kDeviceAuthorizationObject);
    auto requesting = until_cancelled(std::move(post), token);
    auto requested = co_await std::move(requesting);
    // An empty outcome means the token fired before the request ended; otherwise it holds the
    // request's own result, checked on the next line.
    if (!requested) co_return err(E(E::Cancelled{}));
    auto& device = *requested;
    if (!device) co_return err(E(E::DeviceCodeRequest{std::move(device).error()}));

    // The server's two values are cut by server_text where the line is made; out_line then cleans
    // the whole line again, uncut.
    io.io.console.out_line("Login to KIV by going to " + server_text(device->verification_uri) +
                           " and entering the code: " + server_text(device->user_code));

    // The outcome of the launcher does not matter: the console line is the prompt. Only an
    // absolute http(s) URL reaches the browser, never an option or another scheme of the
    // server's choosing.
    std::optional<std::string> page;
    // The complete URI is preferred; if it is absent or fails the check, the plain
    // verification_uri is tried, and if neither passes no browser is started and the console line
    // stands alone.
    if (device->verification_uri_complete && is_openable_url(*device->verification_uri_complete)) {
        page = *device->verification_uri_complete;
    } else if (is_openable_url(device->verification_uri)) {
        page = device->verification_uri;
    }
    if (page) {
        BrowserLauncher launcher = io.io.open_browser;
        // The page is copied into the task because it runs on the blocking pool; the launcher's
        // status is discarded.
        auto launch = [launcher, page = *page] { (void)launcher(page); };
        // Even a failure of the pool itself is ignored, and the login goes on to polling.
        auto launched = co_await rt::run_blocking(std::move(launch));
        (void)launched;
    }

    // The token ends the polling's request or sleep, whichever is under way.
    auto polling =
        poll_device_token(*transport, discovery.token_endpoint.text(), auth_server.client_id,
                          std::move(*device), std::move(io.clock));
    // The device answer and the clock were moved into the polling, so they are not used after this
    // point.
    auto raced = until_cancelled(std::move(polling), token);
    auto outcome = co_await std::move(raced);
    if (!outcome) co_return err(E(E::Cancelled{}));
    // A token response is returned only here, after the token did not fire first and the polling
    // itself succeeded.
    if (!*outcome) co_return err(E(E::TokenExchange{std::move(*outcome).error()}));
    co_return std::move(**outcome);
}

}  // namespace kiv
