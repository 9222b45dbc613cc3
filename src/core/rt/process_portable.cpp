// The portable backend: posix_spawnp, and waitpid(pid, WNOHANG) polled on a timer (POSIX has no
// descriptor for a child). It cannot keep the application from collecting the child first
// (SIGCHLD ignored, a thread in waitpid(-1)): the wait then fails with ECHILD, never a success.
// Killing by pid could reach a recycled pid once someone else has collected the child; a kill
// is sent only while waitpid still sees the child as ours, which narrows that window to a race.
#if defined(KIV_PROCESS_BACKEND_PORTABLE)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <thread>
#include <tuple>

#include "rt/process_backend.hpp"
#include "rt/runtime.hpp"

extern char** environ;

namespace kiv::rt::detail {
namespace {

namespace asio = boost::asio;

// How often a waited-for child is looked at; a child left to the runtime is looked at less and
// less often (a browser may run for hours), up to the second bound.
constexpr std::chrono::milliseconds kPollInterval{20};
constexpr std::chrono::milliseconds kBackgroundPollLimit{1000};

struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { posix_spawn_file_actions_init(&value); }
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttr {
    posix_spawnattr_t value;
    SpawnAttr() { posix_spawnattr_init(&value); }
    ~SpawnAttr() { posix_spawnattr_destroy(&value); }
};

// One look: the status, nullopt while the child runs, or the error (ECHILD: collected by
// someone else, its status lost).
Result<std::optional<ExitStatus>, std::error_code> try_collect(pid_t pid) {
    using R = Result<std::optional<ExitStatus>, std::error_code>;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return R(std::optional<ExitStatus>(ExitStatus{status}));
        if (r == 0) return R(std::optional<ExitStatus>());
        if (errno != EINTR) return R(err(errno_code(errno)));
    }
}

asio::awaitable<void> collect_when_exited(pid_t pid) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    std::chrono::milliseconds interval = kPollInterval;
    for (;;) {
        auto collected = try_collect(pid);
        if (!collected || *collected) co_return;
        timer.expires_after(interval);
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [ec] = co_await timer.async_wait(token);
        if (ec) co_return;
        interval = std::min(interval * 2, kBackgroundPollLimit);
    }
}

class PolledWatch final : public ChildWatch {
  public:
    PolledWatch(const asio::any_io_executor& ex, pid_t pid) : pid_(pid), timer_(ex) {}

    pid_t pid() const override { return pid_; }

    asio::awaitable<Result<ExitStatus, std::error_code>> wait() override {
        using R = Result<ExitStatus, std::error_code>;
        for (;;) {
            auto collected = look();
            if (!collected) co_return R(err(collected.error()));
            if (*collected) co_return R(**collected);
            timer_.expires_after(kPollInterval);
            auto token = asio::as_tuple(asio::use_awaitable);
            auto [ec] = co_await timer_.async_wait(token);
            if (ec) co_return R(err(std::error_code(ec)));
        }
    }

    Result<std::optional<ExitStatus>, std::error_code> wait_blocking_for(
        std::chrono::milliseconds limit) override {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto collected = look();
            if (!collected || *collected) return collected;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return collected;
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(kPollInterval, until - now));
        }
    }

    void kill() override {
        if (gone_) return;
        auto collected = look();  // never a pid someone else has collected (and may reuse)
        if (collected && !*collected) ::kill(pid_, SIGKILL);
    }

    void collect_in_background(std::unique_ptr<ChildWatch> self) override {
        const pid_t pid = pid_;
        const bool gone = gone_;
        self.reset();
        if (!gone) asio::co_spawn(io(), collect_when_exited(pid), asio::detached);
    }

  private:
    // A status collected once (a kill may be the one to find the child ended) is kept for the
    // wait that follows.
    Result<std::optional<ExitStatus>, std::error_code> look() {
        using R = Result<std::optional<ExitStatus>, std::error_code>;
        if (status_) return R(status_);
        auto collected = try_collect(pid_);
        if (!collected || *collected) gone_ = true;
        if (collected && *collected) status_ = *collected;
        return collected;
    }

    pid_t pid_;
    bool gone_ = false;  // collected, by us or by someone else
    std::optional<ExitStatus> status_;
    asio::steady_timer timer_;
};

}  // namespace

Result<std::unique_ptr<ChildWatch>, std::error_code> start_child(const asio::any_io_executor& ex,
                                                                 const StartRequest& request) {
    FileActions actions;
    SpawnAttr attr;
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    int rc = posix_spawn_file_actions_adddup2(&actions.value, request.stdin_fd, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.value, request.stdout_fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.value, request.stderr_fd, 2);
    // Whatever else is open in this process (another library's sockets, a descriptor opened
    // without close-on-exec) is none of the child's business.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.value, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.value, &all);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&attr.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (rc != 0) return err(errno_code(rc));

    std::vector<char*> argv;
    argv.reserve(request.args->size() + 2);
    argv.push_back(const_cast<char*>(request.program->c_str()));
    for (const auto& a : *request.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    rc = posix_spawnp(&pid, request.program->c_str(), &actions.value, &attr.value, argv.data(),
                      environ);
    if (rc != 0) return err(errno_code(rc));
    return std::unique_ptr<ChildWatch>(std::make_unique<PolledWatch>(ex, pid));
}

const char* backend_name() { return "portable"; }

}  // namespace kiv::rt::detail

#endif
