// The interactive login: discovery, then the device grant or the PKCE browser login as the flow
// chosen by KIV_LOGIN_FLOW says; its error LoginError.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <variant>

#include "auth/session.hpp"
#include "config/settings.hpp"
#include "login/browser_login.hpp"
#include "login/console.hpp"
#include "login/device_login.hpp"
#include "net/http_error.hpp"
#include "oauth/discovery_error.hpp"
#include "rt/sync.hpp"
#include "util/dyn_error.hpp"
#include "util/result.hpp"
#include "util/variant_error.hpp"

namespace kiv {

// The variable that chooses the flow.
inline constexpr const char* kLoginFlowVar = "KIV_LOGIN_FLOW";
// The port of the redirect listener that every caller uses.
inline constexpr std::uint16_t kRedirectListenerPort = 8484;

enum class LoginFlow { Auto, Device, Pkce };

// The variants of LoginError.
struct LoginErrorVariants {
    struct Pkce {
        PkceLoginError error;
    };
    struct Device {
        DeviceLoginError error;
    };
    struct Discovery {
        DiscoveryError error;
    };
    struct Http {
        HttpError error;
    };
    using Variant = std::variant<Pkce, Device, Discovery, Http>;
};

// A DynError so that LoadError::Login can carry it.
class LoginError final : public DynError, public VariantError<LoginErrorVariants> {
  public:
    using VariantError::VariantError;
    // The carried error's message.
    std::string message() const override;
    OptionalCause cause() const override;
};

// "auto", "device" or "pkce", trimmed of white space and in any letter case; anything else, an
// unset variable or one that is not UTF-8: Auto. Read anew at every call.
LoginFlow login_flow_from_env();
// The same choice for a value as read.
LoginFlow login_flow_from_text(std::string_view value);

// What the flows depend on besides the network (tests replace it): the device login's, of which
// the browser login uses the console and the browser launcher.
using InteractiveLoginIo = DeviceLoginIo;

// Fetches the discovery document, then runs the chosen flow; in Auto the device grant when the
// document offers it, falling back to the PKCE login unless it was cancelled or refused.
boost::asio::awaitable<Result<AuthTokens, LoginError>> interactive_login(
    AuthServer auth_server, std::uint16_t port, LoginFlow flow, rt::CancellationToken token,
    InteractiveLoginIo io = {});

}  // namespace kiv
