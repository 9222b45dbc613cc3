// The PKCE browser login: the authorization-code grant with PKCE (S256) for a public client,
// with the redirect coming back to a loopback listener.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "auth/session.hpp"
#include "config/settings.hpp"
#include "login/console.hpp"
#include "login/redirect_listener.hpp"
#include "net/http_error.hpp"
#include "oauth/discovery.hpp"
#include "oauth/form_post.hpp"
#include "oauth/pkce.hpp"
#include "rt/sync.hpp"
#include "util/result.hpp"
#include "util/variant_error.hpp"

namespace kiv {

// The variants of PkceLoginError.
struct PkceLoginErrorVariants {
    struct SpawnListener {
        std::error_code error;
    };
    struct Redirect {
        RedirectError error;
    };
    struct Http {
        HttpError error;
    };
    struct JoinListener {
        std::string text;  // the runtime's text for the join failure
    };
    struct StateMismatch {};
    struct Exchange {
        OAuthRequestError error;
    };
    using Variant =
        std::variant<SpawnListener, Redirect, Http, JoinListener, StateMismatch, Exchange>;
};

class PkceLoginError : public VariantError<PkceLoginErrorVariants> {
  public:
    using VariantError::VariantError;
    std::string message() const;
    // The transport's account of a request that got no answer.
    OptionalCause cause() const;
};

// The error of a browser login ended by its token, at whatever step: the listener's
// cancellation.
PkceLoginError pkce_login_cancelled();

// Binds 127.0.0.1:<port>, starts the redirect listener, prints the authorization URL and opens
// it in the browser, waits for the redirect that carries the login's state (the listener answers
// any other request and goes on waiting) and exchanges the code. The token
// ends the wait for the redirect and the exchange alike, the port closed by the time it returns.
boost::asio::awaitable<Result<AuthTokens, PkceLoginError>> pkce_browser_login(
    Discovery discovery, rt::CancellationToken token, AuthServer auth_server, std::uint16_t port,
    LoginIo io = {});

}  // namespace kiv
