// The device-code polling.
#include "oauth/device_polling.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oauth/form_post.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;
using R = OAuthRequestError;

// Each slow_down answer lengthens the wait by this step, and the increase lasts for all later
// rounds.
constexpr std::chrono::seconds kSlowDownStep{5};
// This cap limits only the doubling after requests that got no answer. slow_down increments can
// push the interval past it.
constexpr std::chrono::seconds kMaxBackOff{10};
// expires_in beyond this is read as this (about 100 years), so the deadline cannot overflow.
constexpr std::uint64_t kMaxExpiresIn = 3'153'600'000;

asio::awaitable<void> timer_sleep(std::chrono::seconds duration) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<OAuthTokenResponse, OAuthRequestError>> poll_device_token(
    HttpTransport transport, std::string token_url, std::string client_id,
    DeviceAuthorizationResponse device, PollClock clock) {
    // Each missing hook is defaulted on its own, so a test can replace just one of them.
    if (!clock.sleep) clock.sleep = timer_sleep;
    if (!clock.now) clock.now = [] { return std::chrono::system_clock::now(); };
    const auto deadline =
        clock.now() + std::chrono::seconds(std::min(device.expires_in, kMaxExpiresIn));
    // interval is clamped the same way, so the doubling below cannot overflow.
    auto interval = std::chrono::seconds(std::min(device.interval, kMaxExpiresIn));
    FormFields form = device_token_form(device.device_code, client_id);
    // The form, which holds the device code, is wiped on every co_return, including those inside
    // the loop.
    const WipeFormOnExit wipe_form(form);
    for (;;) {
        // The deadline is checked only before a request, so the last sleep can run past it by up
        // to one interval.
        if (clock.now() > deadline) {
            co_return err(R(
                R::ServerResponse{"expired_token", "This device code has expired.", std::nullopt}));
        }
        // The request is rebuilt each round because post_form takes it by move.
        HttpRequest request = oauth_form_request(token_url, form);
        auto post = post_form(transport, std::move(request), OAuthAnswers{}, kOAuthTokenObject);
        auto answer = co_await std::move(post);
        if (answer) co_return std::move(*answer);
        const std::string* code = answer.error().server_error_code();
        // Doubling from 5 s gives 10 s, then stays at 10 s. An interval already at 15 s after
        // slow_down drops back to 10 s.
        if (const auto* failed = answer.error().get_if<R::Request>();
            failed && failed->error.kind() == HttpError::Kind::Request) {
            // No answer at all: back off, but never beyond the cap.
            interval = std::min(interval * 2, std::chrono::seconds(kMaxBackOff));
        } else if (code != nullptr && *code == "slow_down") {
            interval += kSlowDownStep;
        } else if (code == nullptr || *code != "authorization_pending") {
            co_return err(std::move(answer).error());
        }
        auto wait = clock.sleep(interval);
        co_await std::move(wait);
    }
}

}  // namespace kiv
