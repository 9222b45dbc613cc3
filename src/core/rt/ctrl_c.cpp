#include "rt/ctrl_c.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "rt/task.hpp"
#include "util/fork_handlers.hpp"
#include "util/os_error.hpp"
#include "util/standard_streams.hpp"

namespace kiv::rt {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Read by the signal handler, so lock-free atomics only.
std::atomic<int> g_wake_fd{-1};
// The handler ours replaced; each installation makes a new record and keeps the old ones, so a
// handler running concurrently with a re-installation still reads a whole record.
std::atomic<const struct sigaction*> g_previous{nullptr};
// Every record made, kept for the life of the process (appended under a hub's mutex).
std::vector<std::unique_ptr<const struct sigaction>>& previous_records() {
    static auto* records = new std::vector<std::unique_ptr<const struct sigaction>>();
    return *records;
}

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<const struct sigaction*>::is_always_lock_free);

void chain_to_previous(int signo, siginfo_t* info, void* context) {
    const struct sigaction* previous = g_previous.load(std::memory_order_acquire);
    if (previous == nullptr) return;
    if (previous->sa_flags & SA_SIGINFO) {
        if (previous->sa_sigaction != nullptr) previous->sa_sigaction(signo, info, context);
        return;
    }
    if (previous->sa_handler == SIG_IGN) return;
    if (previous->sa_handler == SIG_DFL) {
        // The default action ends the process: restore it and let the pending signal act once
        // this handler returns.
        struct sigaction default_action{};
        default_action.sa_handler = SIG_DFL;
        sigemptyset(&default_action.sa_mask);
        sigaction(signo, &default_action, nullptr);
        raise(signo);
        return;
    }
    previous->sa_handler(signo);
}

// Whether on_interrupt is running on this thread. Initial-exec: in a dlopen'd library the default
// model may allocate on a thread's first access, which a signal handler must not do.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool t_interrupting = false;

extern "C" void on_interrupt(int signo, siginfo_t* info, void* context) {
    // Entered again from the handler ours chains to: that handler leads back here (it was
    // installed after ours and calls it). The outer call has woken the watchers; returning ends
    // the cycle instead of recursing until the stack overflows.
    if (t_interrupting) return;
    t_interrupting = true;
    const int saved_errno = errno;
    const int fd = g_wake_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
    }
    errno = saved_errno;
    chain_to_previous(signo, info, context);
    errno = saved_errno;
    t_interrupting = false;
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_interrupt;
}

bool same_handler(const struct sigaction& a, const struct sigaction& b) {
    return ((a.sa_flags ^ b.sa_flags) & SA_SIGINFO) == 0 && a.sa_sigaction == b.sa_sigaction;
}

// Whether ours has been installed in this process, and the action it replaced the first time
// (the interpreter's, in the extension). Used under a hub's mutex only.
bool g_installed = false;
struct sigaction g_first_previous{};

// Whether ours goes in front of `current`, an action that is not ours.
//
// Ignored SIGINT is the program's choice, or its starter's (`cmd &` in a script): installing
// would make Ctrl-C cancel logins, and children started later would no longer inherit it ignored.
//
// Ours is installed once; after that, a handler in its place is either the one ours replaced
// taking SIGINT back (Python's signal.signal installs the same C function for every Python
// handler) or a new one, which may have kept ours and call it, as signal-chaining runtimes do.
// Ours goes in front again of the former or of the default action, neither of which calls ours.
// A new handler stays: if it chains, ours still runs behind it; if not, Ctrl-C no longer cancels
// logins, which beats a cycle. The guard in on_interrupt covers what this cannot see, such as
// the first handler re-installed by a runtime that kept ours.
bool should_install(const struct sigaction& current) {
    if (current.sa_handler == SIG_IGN) return false;
    if (!g_installed || current.sa_handler == SIG_DFL) return true;
    return same_handler(current, g_first_previous);
}

// The process's watchers and the task that turns eventfd wake-ups into notifications.
struct Hub {
    std::mutex mutex;
    Notify notify;
    bool pump_running = false;
};

// Replaced by a fresh one in a forked child: the parent's threads (and with them the pump and any
// holder of the mutex) do not exist there.
std::atomic<Hub*> g_hub{nullptr};
std::once_flag g_atfork_once;

void after_fork_in_child() {
    // The eventfd is shared with the parent: a Ctrl-C in the child must not wake the parent's
    // watchers. It stays open (a leaked runtime may still own the descriptor), just unused.
    g_wake_fd.store(-1, std::memory_order_relaxed);
    g_hub.store(nullptr, std::memory_order_relaxed);
}

Hub& hub() {
    Hub* current = g_hub.load(std::memory_order_acquire);
    if (current != nullptr) return *current;
    auto* made = new Hub();
    if (g_hub.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *current;
}

asio::awaitable<void> pump(int fd, Hub* owner, Notify notify) {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor descriptor(executor, fd);
    for (;;) {
        auto wait = descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
        auto [ec] = co_await std::move(wait);
        if (ec) break;
        std::uint64_t count = 0;
        while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
        notify.notify_waiters();
    }
    descriptor.release();  // the handler may still write to it; the next registration restarts
    std::lock_guard hold(owner->mutex);
    owner->pump_running = false;
}

// With the hub's mutex held: the eventfd, the pump and our handler, each made when missing.
Status<std::string> ensure_installed(Hub& h) {
    std::call_once(g_atfork_once, [] {
        install_fork_handlers(ForkHandlerEntry::CtrlC, {nullptr, nullptr, after_fork_in_child});
    });
    int fd = g_wake_fd.load(std::memory_order_relaxed);
    if (fd < 0) {
        fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return err(os_error_text(errno));
        g_wake_fd.store(fd, std::memory_order_relaxed);
    }
    if (!h.pump_running) {
        auto work = pump(fd, &h, h.notify);
        spawn_detached(std::move(work));
        h.pump_running = true;
    }
    struct sigaction current{};
    if (sigaction(SIGINT, nullptr, &current) != 0) return err(os_error_text(errno));
    if (is_ours(current) || !should_install(current)) return Unit{};
    previous_records().push_back(std::make_unique<const struct sigaction>(current));
    g_previous.store(previous_records().back().get(), std::memory_order_release);
    struct sigaction ours{};
    ours.sa_sigaction = on_interrupt;
    ours.sa_mask = current.sa_mask;
    ours.sa_flags = SA_SIGINFO | (current.sa_flags & (SA_ONSTACK | SA_RESTART));
    if (sigaction(SIGINT, &ours, nullptr) != 0) return err(os_error_text(errno));
    if (!g_installed) g_first_previous = current;
    g_installed = true;
    return Unit{};
}

}  // namespace

Result<Notify::Registration, std::string> register_ctrl_c() {
    Hub& h = hub();
    std::lock_guard hold(h.mutex);
    Notify::Registration registration = h.notify.register_waiter();
    Status<std::string> installed = ensure_installed(h);
    if (!installed) return err(std::move(installed).error());
    return registration;
}

std::size_t parked_ctrl_c_watchers() { return hub().notify.waiting(); }

asio::awaitable<void> cancel_on_ctrl_c(CancellationToken token, CancellationToken watched) {
    if (token.is_cancelled()) co_return;
    Result<Notify::Registration, std::string> registration = register_ctrl_c();
    if (!registration) {
        write_standard_line(StandardStream::Err,
                            "Failed to register signal handler: " + registration.error());
        co_return;
    }
    auto signal = registration->wait();
    auto cancelled = watched.cancelled();
    auto race = std::move(signal) || std::move(cancelled);
    co_await std::move(race);
    if (registration->notified()) token.cancel();
}

CancellationToken spawn_ctrl_c_cancellation_token() {
    CancellationToken token;
    auto watcher = cancel_on_ctrl_c(token, token);
    spawn_detached(std::move(watcher));
    return token;
}

}  // namespace kiv::rt
