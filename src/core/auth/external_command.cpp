// Running the external credential command: spawn, read both pipes under one deadline, wait,
// then judge the outcome.
#include "auth/external_command.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "rt/process.hpp"
#include "rt/task.hpp"
#include "util/invariant.hpp"
#include "util/text.hpp"
#include "util/wipe.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::chrono::steady_clock::time_point deadline_after(std::uint64_t seconds) {
    using std::chrono::steady_clock;
    auto now = steady_clock::now();
    auto room =
        std::chrono::duration_cast<std::chrono::seconds>(steady_clock::time_point::max() - now);
    std::uint64_t limit = seconds;
    if (room.count() < 0 || seconds > static_cast<std::uint64_t>(room.count())) {
        limit = kExternalCommandFarDeadlineSeconds;
    }
    return now + std::chrono::seconds(static_cast<std::int64_t>(limit));
}

// What was kept of one stream; standard output is the token, so it is wiped when it goes.
struct Capture {
    Capture() { data.reserve(kExternalCommandOutputLimit); }  // never grown: no copies left
    Capture(Capture&&) noexcept = default;
    Capture& operator=(Capture&& other) noexcept {
        wipe(data);
        data = std::move(other.data);
        overflow = other.overflow;
        error = other.error;
        return *this;
    }
    ~Capture() { wipe(data); }

    std::string data;
    bool overflow = false;
    std::error_code error;
};

// Everything the run learned before the deadline.
struct RunOutcome {
    Capture out;
    Capture err;
    std::error_code wait_error;
    std::optional<rt::ExitStatus> status;  // none unless collected: never a default success
};

// Reads to the end of the stream so that the command never blocks on a full pipe, keeping at
// most the limit and marking the overflow.
asio::awaitable<Capture> read_capped(asio::posix::stream_descriptor* pipe) {
    Capture capture;
    std::array<char, kExternalCommandReadChunk> chunk{};
    for (;;) {
        auto buffer = asio::buffer(chunk);
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [ec, n] = co_await pipe->async_read_some(buffer, token);
        if (ec == asio::error::eof) break;
        if (ec) {
            capture.error = ec;
            break;
        }
        if (n == 0) break;
        std::size_t fits = std::min(n, kExternalCommandOutputLimit - capture.data.size());
        capture.data.append(chunk.data(), fits);
        if (n > fits) capture.overflow = true;
    }
    wipe_bytes(chunk.data(), chunk.size());
    co_return capture;
}

asio::awaitable<RunOutcome> read_and_wait(rt::ChildProcess* child) {
    RunOutcome outcome;
    auto read_out = read_capped(&child->stdout_pipe());
    auto read_err = read_capped(&child->stderr_pipe());
    auto both = std::move(read_out) && std::move(read_err);
    std::tuple<Capture, Capture> captured = co_await std::move(both);
    outcome.out = std::move(std::get<0>(captured));
    outcome.err = std::move(std::get<1>(captured));
    // A failed read of standard output ends the run at once; the child is killed.
    if (outcome.out.error) co_return outcome;
    child->close_pipes();
    auto waiting = child->wait();
    auto status = co_await std::move(waiting);
    // A status that cannot be known (ECHILD: the application collected the command first, which
    // only the portable backend allows) is a failure: the output of a command that failed or was
    // killed must never pass for a token.
    if (status) {
        outcome.status = *status;
    } else {
        outcome.wait_error = status.error();
    }
    co_return outcome;
}

Result<std::string, ExternalCommandError> judge(const std::string& program, RunOutcome outcome) {
    if (outcome.out.error) return err(ExternalCommandError::read(program, outcome.out.error));
    if (outcome.wait_error) return err(ExternalCommandError::read(program, outcome.wait_error));
    if (!outcome.status) invariant_violated("the external command ended without a status");
    if (!outcome.status->success()) {
        std::string stderr_text;
        if (!outcome.err.error) stderr_text = utf8_lossy(outcome.err.data);
        std::string trimmed(trim_white_space(stderr_text));
        return err(
            ExternalCommandError::exit_status(program, outcome.status->text(), std::move(trimmed)));
    }
    if (outcome.out.overflow) {
        return err(ExternalCommandError::output_too_large(program, kExternalCommandOutputLimit));
    }
    if (!is_valid_utf8(outcome.out.data)) return err(ExternalCommandError::invalid_utf8(program));
    std::string_view token = trim_white_space(outcome.out.data);
    if (token.empty()) return err(ExternalCommandError::empty_output(program));
    return std::string(token);
}

class ExternalCommandRefresh final : public RefreshCallable {
  public:
    explicit ExternalCommandRefresh(ExternallyManagedCredential credential)
        : credential_(std::move(credential)) {}

    // Not a coroutine: the AuthServer is released here, and the returned task owns its own
    // copy of the command.
    asio::awaitable<RefreshResult> operator()(AuthServer) const override {
        return refresh_once(credential_);
    }

  private:
    static asio::awaitable<RefreshResult> refresh_once(ExternallyManagedCredential command) {
        auto run = run_external_command_for_token(std::move(command));
        auto result = co_await std::move(run);
        if (!result) co_return RefreshResult(err(RefreshFailure{result.error().message()}));
        co_return RefreshResult(std::move(*result));
    }

    const ExternallyManagedCredential credential_;
};

}  // namespace

asio::awaitable<Result<std::string, ExternalCommandError>> run_external_command_for_token(
    ExternallyManagedCredential command) {
    using R = Result<std::string, ExternalCommandError>;
    const std::string program = command.command.string();
    auto ex = co_await asio::this_coro::executor;
    auto spawned = rt::ChildProcess::spawn(ex, program, command.args);
    if (!spawned) co_return R(err(ExternalCommandError::spawn(program, spawned.error())));
    // Killed (and reaped in the background) whenever this frame lets go of it still running:
    // on timeout, on a failed read, and when the task is dropped.
    rt::ChildProcess child = std::move(*spawned);

    asio::steady_timer timer(ex);
    timer.expires_at(deadline_after(command.timeout_seconds));
    auto run = read_and_wait(&child);
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(run) || std::move(expiry);
    auto first = co_await std::move(race);
    // A dropped run ends here as a cancelled task, whichever branch happened to finish first.
    auto check = rt::throw_if_dropped();
    co_await std::move(check);
    if (first.index() == 1) {
        co_return R(err(ExternalCommandError::timeout(program, command.timeout_seconds)));
    }
    co_return judge(program, std::get<0>(std::move(first)));
}

RefreshFunction make_external_command_refresh_function(ExternallyManagedCredential credential) {
    return std::make_shared<const ExternalCommandRefresh>(std::move(credential));
}

}  // namespace kiv
