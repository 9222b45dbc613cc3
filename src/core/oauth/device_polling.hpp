// The polling of the token endpoint for a device code (RFC 8628, section 3.4 and 3.5).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "net/http_transport.hpp"
#include "oauth/response.hpp"
#include "util/result.hpp"

namespace kiv {

// The clock of the polling; tests replace it to see the waits without waiting.
struct PollClock {
    // Waits the duration (cancellable); empty: a steady timer on the task's executor.
    std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
    // The wall-clock time; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
};

// Polls the token endpoint through the transport for the device code by the rules of RFC 8628
// until a token arrives, the server answers with an error other than authorization_pending and
// slow_down, a response cannot be read, or expires_in has passed ("expired_token"). A request
// that gets no answer at all is tried again later.
boost::asio::awaitable<Result<OAuthTokenResponse, OAuthRequestError>> poll_device_token(
    HttpTransport transport, std::string token_url, std::string client_id,
    DeviceAuthorizationResponse device, PollClock clock = {});

}  // namespace kiv
