// The FreeBSD backend: the child is made by pdfork, watched through its process descriptor with
// kqueue (EVFILT_PROCDESC, NOTE_EXIT, whose data is the wait status) and killed with pdkill. The
// application cannot take it away: a child with a process descriptor sends no SIGCHLD, is not
// handed to init when SIGCHLD is ignored, and wait(WAIT_ANY) passes it over (the kernel's
// proc_to_reap skips it for P_ALL); closing the descriptor reaps it once it has exited.
// PD_DAEMON: closing the descriptor while the child runs (a browser outliving this process)
// does not kill it.
#if defined(KIV_PROCESS_BACKEND_FREEBSD)

#include <poll.h>
#include <signal.h>
#include <sys/event.h>
#include <sys/procdesc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>

#include "rt/environ.hpp"
#include "rt/process_backend.hpp"
#include "rt/runtime.hpp"

namespace kiv::rt::detail {
namespace {

namespace asio = boost::asio;

// The paths execve tries, in order, as posix_spawnp looks a name up in PATH. Made before the
// fork: the child of a threaded process may only make async-signal-safe calls.
std::vector<std::string> candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::vector<std::string> out;
    for (std::size_t start = 0;;) {
        const std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end - start);
        out.push_back((dir.empty() ? "." : dir) + "/" + program);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// In the child, between pdfork and execve: only async-signal-safe calls. The errno of the failed
// step goes to the parent through `report`, which a successful execve closes.
[[noreturn]] void run_child(const StartRequest& request, const std::vector<char*>& paths,
                            char* const* argv, int report) {
    struct sigaction defaults{};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    int error = 0;
    if (::dup2(request.stdin_fd, 0) < 0 || ::dup2(request.stdout_fd, 1) < 0 ||
        ::dup2(request.stderr_fd, 2) < 0) {
        error = errno;
    } else {
        const int keep = report;
        // Nothing but the three streams and the report pipe (close-on-exec) reaches the program.
        for (int fd = 3; fd < keep; ++fd) ::close(fd);
        ::closefrom(keep + 1);
        error = ENOENT;
        for (char* path : paths) {
            ::execve(path, argv, environ);
            if (errno == EACCES) {
                error = EACCES;  // kept unless a later candidate runs
            } else if (errno != ENOENT && errno != ENOTDIR) {
                error = errno;
                break;
            }
        }
    }
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

class DescriptorWatch final : public ChildWatch {
  public:
    DescriptorWatch(const asio::any_io_executor& ex, pid_t pid, Fd process, Fd queue)
        : pid_(pid), process_(std::move(process)), queue_(ex, queue.release()) {}

    pid_t pid() const override { return pid_; }

    asio::awaitable<Result<ExitStatus, std::error_code>> wait() override {
        using R = Result<ExitStatus, std::error_code>;
        for (;;) {
            auto collected = look(0);
            if (!collected) co_return R(err(collected.error()));
            if (*collected) co_return R(**collected);
            auto token = asio::as_tuple(asio::use_awaitable);
            auto [ec] = co_await queue_.async_wait(asio::posix::descriptor_base::wait_read, token);
            if (ec) co_return R(err(std::error_code(ec)));
        }
    }

    Result<std::optional<ExitStatus>, std::error_code> wait_blocking_for(
        std::chrono::milliseconds limit) override {
        return look(limit.count());
    }

    void kill() override {
        if (!status_) ::pdkill(process_.get(), SIGKILL);
    }

    void collect_in_background(std::unique_ptr<ChildWatch> self) override {
        if (status_) return;  // closing the descriptor reaps the exited child
        asio::co_spawn(io(), keep_until_exit(std::move(self)), asio::detached);
    }

  private:
    static asio::awaitable<void> keep_until_exit(std::unique_ptr<ChildWatch> self) {
        (void)co_await self->wait();
    }

    // The status once the exit event has come, waiting at most `ms` for it.
    Result<std::optional<ExitStatus>, std::error_code> look(long ms) {
        using R = Result<std::optional<ExitStatus>, std::error_code>;
        if (status_) return R(status_);
        struct kevent event{};
        const timespec limit{ms / 1000, (ms % 1000) * 1000000};
        for (;;) {
            const int n = ::kevent(queue_.native_handle(), nullptr, 0, &event, 1, &limit);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return R(err(errno_code(errno)));
            if (n == 0) return R(std::optional<ExitStatus>());
            if ((event.fflags & NOTE_EXIT) == 0) continue;
            status_ = ExitStatus{static_cast<int>(event.data)};
            return R(status_);
        }
    }

    pid_t pid_;
    Fd process_;  // closed last: reaps the child once it has exited
    asio::posix::stream_descriptor queue_;
    std::optional<ExitStatus> status_;
};

}  // namespace

Result<std::unique_ptr<ChildWatch>, std::error_code> start_child(const asio::any_io_executor& ex,
                                                                 const StartRequest& request) {
    std::vector<std::string> paths = candidates(*request.program);
    std::vector<char*> path_ptrs;
    for (auto& p : paths) path_ptrs.push_back(p.data());
    std::vector<char*> argv;
    argv.reserve(request.args->size() + 2);
    argv.push_back(const_cast<char*>(request.program->c_str()));
    for (const auto& a : *request.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    Fd report_read, report_write;
    if (auto e = make_pipe(report_read, report_write)) return err(e);
    Fd queue(above_standard_streams(::kqueuex(KQUEUE_CLOEXEC)));
    if (queue.get() < 0) return err(errno_code(errno));

    int process_fd = -1;
    const pid_t pid = ::pdfork(&process_fd, PD_CLOEXEC | PD_DAEMON);
    if (pid < 0) return err(errno_code(errno));
    if (pid == 0) run_child(request, path_ptrs, argv.data(), report_write.get());
    Fd process(above_standard_streams(process_fd));
    report_write.reset();

    // The watch is registered at once: an exit before it is still reported.
    struct kevent change{};
    EV_SET(&change, process.get(), EVFILT_PROCDESC, EV_ADD | EV_CLEAR, NOTE_EXIT, 0, nullptr);
    const bool watched = ::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) == 0;
    const int watch_errno = errno;

    int error = 0;
    ssize_t n;
    while ((n = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof error) && !watched) {
        ::pdkill(process.get(), SIGKILL);
        error = watch_errno;
    }
    if (n == static_cast<ssize_t>(sizeof error) || !watched) {
        // The child ends at once: closing the descriptor after its exit reaps it, where closing
        // it before would leave it to whoever reaps children (PD_DAEMON).
        pollfd exited{process.get(), POLLHUP, 0};
        while (::poll(&exited, 1, -1) < 0 && errno == EINTR) {
        }
        return err(errno_code(error));
    }
    return std::unique_ptr<ChildWatch>(
        std::make_unique<DescriptorWatch>(ex, pid, std::move(process), std::move(queue)));
}

const char* backend_name() { return "freebsd"; }

}  // namespace kiv::rt::detail

#endif
