// The device authorization login (RFC 8628): request a device code, show where to enter it,
// open the page, then poll the token endpoint until approval, refusal, expiry or Ctrl-C.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <variant>

#include "config/settings.hpp"
#include "login/console.hpp"
#include "net/http_error.hpp"
#include "net/url.hpp"
#include "oauth/device_polling.hpp"
#include "oauth/discovery.hpp"
#include "oauth/form_post.hpp"
#include "rt/sync.hpp"
#include "util/result.hpp"
#include "util/variant_error.hpp"

namespace kiv {

// The variants of DeviceLoginError.
struct DeviceLoginErrorVariants {
    struct Http {
        HttpError error;
    };
    struct DeviceCodeRequest {
        OAuthRequestError error;
    };
    struct TokenExchange {
        OAuthRequestError error;
    };
    struct Cancelled {};
    struct DeviceGrantUnsupported {};
    using Variant =
        std::variant<Http, DeviceCodeRequest, TokenExchange, Cancelled, DeviceGrantUnsupported>;
};

class DeviceLoginError : public VariantError<DeviceLoginErrorVariants> {
  public:
    using VariantError::VariantError;
    std::string message() const;
    // The transport's account of a request that got no answer.
    OptionalCause cause() const;
};

// What the device login depends on; tests shorten the clock.
struct DeviceLoginIo {
    LoginIo io;
    PollClock clock;
};

boost::asio::awaitable<Result<OAuthTokenResponse, DeviceLoginError>> device_authorization_login(
    Url device_authorization_endpoint, rt::CancellationToken token, AuthServer auth_server,
    Discovery discovery, DeviceLoginIo io = {});

}  // namespace kiv
