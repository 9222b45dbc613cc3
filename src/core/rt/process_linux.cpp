// The Linux backend: the program runs under a starter, a child of ours that the application
// cannot reap and that hands us the program's exact wait status.
//
// Why a starter: execve makes any process a plain SIGCHLD child again (the kernel resets its exit
// signal), so a program that is our own child can always be collected behind our back: the
// kernel discards its status when SIGCHLD is ignored, and a thread in waitpid(-1) takes it. The
// starter never calls execve. It is made by clone3 with CLONE_PIDFD and exit signal 0: the kernel
// auto-reaps only children that signal SIGCHLD, and waitpid(-1) without __WALL skips the others.
// The starter starts the program as its own child, waits for it and writes its wait status to a
// pipe before it exits; we watch the starter's pidfd (readable once it has exited), collect it
// with waitid(P_PIDFD, ..., __WALL) and then read the status. To kill the program we send a byte
// on a control socket: the starter, its parent, kills it (its pid cannot be recycled before the
// starter reaps it) and reports the SIGKILL like any other end. Should the starter itself be
// killed by someone else, the program gets SIGKILL too (PR_SET_PDEATHSIG).
//
// Both clones are fork-like (no CLONE_VM): each works on its own copy of memory, so nothing they
// do can disturb our threads, and they need no stack of their own. The price is a copy of the
// page tables per command, and pages we write while a starter lives are duplicated (copy on
// write); a starter lives as long as its program (for a browser left running, as long as the
// browser). The program's clone uses CLONE_VFORK, like posix_spawn: the starter resumes only once
// the program has called execve or failed, and then reports which. Between clone and execve only
// raw system calls run, on data prepared here first: we may be multi-threaded (a lock another
// thread held stays held in the copy) and built with a sanitizer whose runtime takes such locks.
#if defined(KIV_PROCESS_BACKEND_LINUX)

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "rt/process_backend.hpp"
#include "rt/runtime.hpp"

extern char** environ;

// Code that runs in a clone before execve: not instrumented by ThreadSanitizer, whose runtime
// state in the copy may hold locks of threads that do not exist there.
#define KIV_CLONED_CODE __attribute__((no_sanitize("thread")))

namespace kiv::rt::detail {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

// The clone3 argument block as of Linux 5.3 (CLONE_ARGS_SIZE_VER0), spelled out here so that
// older kernel headers do not matter; the kernel accepts this size for ever.
struct CloneArgs {
    std::uint64_t flags;
    std::uint64_t pidfd;
    std::uint64_t child_tid;
    std::uint64_t parent_tid;
    std::uint64_t exit_signal;
    std::uint64_t stack;
    std::uint64_t stack_size;
    std::uint64_t tls;
};
static_assert(sizeof(CloneArgs) == 64);

constexpr long kCloneVfork = 0x00004000;  // CLONE_VFORK
constexpr long kClonePidfd = 0x00001000;  // CLONE_PIDFD (Linux 5.2)
// P_PIDFD (Linux 5.4), which glibc before 2.36 does not name.
constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);

// The kernel's sigset_t, as rt_sigaction and rt_sigprocmask take it (64 signals on most
// architectures, 128 on MIPS).
constexpr std::size_t kKernelSigsetBytes = (NSIG - 1) / 8;

// The control byte that asks the starter to kill the program.
constexpr char kKillRequest = 'k';

// The starter's first report: the program runs as `pid`, or could not start (`error`).
struct StartReport {
    std::int32_t error;
    std::int32_t pid;
};

// Everything the clones read, made before the first clone. Plain arrays and pointers only: no
// library code runs in the clones.
struct ClonePlan {
    const char* const* candidates;  // paths to try, in order
    std::size_t candidate_count;
    const char* const* argv;
    char* const* envp;
    int stdin_fd;
    int stdout_fd;
    int stderr_fd;
    int report_fd;        // write end: reports to us
    int control_fd;       // the starter's end of the control socket: requests from us
    int starter_base;     // where the starter moves the two pipes, above every descriptor above
    unsigned int max_fd;  // for closing one by one where close_range is missing
    int search_error;     // an error to report at once (ENAMETOOLONG), or 0
    bool searched;        // a bare name looked up in PATH (execvp's errors)
    unsigned char default_action[64];  // a zeroed kernel sigaction: SIG_DFL, no flags, no mask
    unsigned char empty_mask[16];      // a zeroed kernel sigset
};

KIV_CLONED_CODE inline long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                                long e = 0) {
    return ::syscall(number, a, b, c, d, e);
}

template <class T>
KIV_CLONED_CODE inline long as_arg(T* p) {
    return static_cast<long>(reinterpret_cast<std::intptr_t>(p));
}

// clone3, or clone(2) where clone3 is refused (ENOSYS: kernels before 5.3, and container
// seccomp profiles that block it so that glibc falls back). Fork-like: no CLONE_VM, no stack.
// The pid in the parent, 0 in the child, -1 and errno on failure.
KIV_CLONED_CODE long clone_process(long flags, int exit_signal, int* pidfd) {
    CloneArgs args{};
    args.flags = static_cast<std::uint64_t>(flags | kClonePidfd);
    args.pidfd = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pidfd));
    args.exit_signal = static_cast<std::uint64_t>(exit_signal);
    long pid = raw(SYS_clone3, as_arg(&args), sizeof args);
    if (pid >= 0 || errno != ENOSYS) return pid;
#if defined(__s390__) || defined(__s390x__) || defined(__microblaze__)
    return pid;  // clone's arguments come in another order there
#else
    // flags with the exit signal in the low byte, stack (none), parent_tid (where the pidfd goes).
    return raw(SYS_clone, flags | kClonePidfd | exit_signal, 0, as_arg(pidfd), 0, 0);
#endif
}

// Closes every descriptor from 3 up except `keep_a` and `keep_b` (each -1 or 3 and up).
KIV_CLONED_CODE void close_all_but(const ClonePlan& plan, int keep_a, int keep_b) {
    unsigned int low = static_cast<unsigned int>(std::min(keep_a, keep_b));
    unsigned int high = static_cast<unsigned int>(std::max(keep_a, keep_b));
    if (keep_a < 0 || keep_b < 0) low = high = static_cast<unsigned int>(std::max(keep_a, keep_b));
    bool ranged = true;
    unsigned int from = 3;
    for (unsigned int keep : {low, high}) {
        if (keep < from) continue;
        if (keep > from && raw(SYS_close_range, from, keep - 1, 0) != 0) ranged = false;
        from = keep + 1;
    }
    if (ranged && raw(SYS_close_range, from, ~0U, 0) == 0) return;
    // Before Linux 5.9: one by one, as far as this process could have opened any.
    for (unsigned int fd = 3; fd < plan.max_fd; ++fd) {
        if (static_cast<int>(fd) != keep_a && static_cast<int>(fd) != keep_b) raw(SYS_close, fd);
    }
}

KIV_CLONED_CODE void write_all(int fd, const void* data, long size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        long n = raw(SYS_write, fd, as_arg(p), size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= n;
    }
}

[[noreturn]] KIV_CLONED_CODE void exit_now(int code) {
    for (;;) raw(SYS_exit_group, code);
}

// The program, from clone to execve. Reports a failure on `exec_fd` (close-on-exec: a
// successful execve closes it, which is how the starter knows).
[[noreturn]] KIV_CLONED_CODE void run_program(const ClonePlan& plan, int exec_fd,
                                              long starter_pid) {
    raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (raw(SYS_getppid) != starter_pid) exit_now(127);  // the starter died meanwhile
    raw(SYS_rt_sigprocmask, SIG_SETMASK, as_arg(plan.empty_mask), 0, kKernelSigsetBytes);
    close_all_but(plan, exec_fd, -1);
    int error = plan.search_error;
    if (error == 0) {
        // As execvp: an error that means "not here" goes on to the next candidate; any other
        // means found but not runnable, and ends the search.
        bool denied = false;
        error = ENOENT;
        for (std::size_t i = 0; i < plan.candidate_count; ++i) {
            raw(SYS_execve, as_arg(plan.candidates[i]), as_arg(plan.argv), as_arg(plan.envp));
            error = errno;
            if (!plan.searched) break;
            if (error == EACCES) {
                denied = true;
            } else if (error != ENOENT && error != ESTALE && error != ENOTDIR && error != ENODEV &&
                       error != ETIMEDOUT) {
                break;  // found, but not runnable
            }
            if (i + 1 == plan.candidate_count && denied) error = EACCES;  // none was runnable
        }
    }
    write_all(exec_fd, &error, sizeof error);
    exit_now(127);
}

// The starter, from clone to exit: starts the program, kills it on request, reports its status.
[[noreturn]] KIV_CLONED_CODE void run_starter(const ClonePlan& plan) {
    // Every signal at its default disposition (no handler of ours may run here, and the program
    // inherits them); the mask stays full, so the starter itself takes no signal but SIGKILL.
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        raw(SYS_rt_sigaction, s, as_arg(plan.default_action), 0, kKernelSigsetBytes);
    }
    // The program's streams onto 0, 1 and 2 (dup3: dup2 is missing on some architectures; the
    // sources are never 0, 1 or 2), the pipes to us above everything, the rest closed: nothing
    // of ours stays open for as long as the program runs.
    const int report = plan.starter_base;
    const int control = plan.starter_base + 1;
    StartReport start{0, 0};
    if (raw(SYS_dup3, plan.report_fd, report, O_CLOEXEC) < 0) exit_now(127);
    if (raw(SYS_dup3, plan.control_fd, control, O_CLOEXEC) < 0) start.error = errno;
    const int streams[3] = {plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
    for (int target = 0; target < 3 && start.error == 0; ++target) {
        if (raw(SYS_dup3, streams[target], target, 0) < 0) start.error = errno;
    }
    close_all_but(plan, report, control);
    int exec_pipe[2] = {-1, -1};
    if (start.error == 0 && raw(SYS_pipe2, as_arg(exec_pipe), O_CLOEXEC | O_NONBLOCK) != 0) {
        start.error = errno;
    }
    if (start.error != 0) {
        write_all(report, &start, sizeof start);
        exit_now(0);
    }

    const long self = raw(SYS_getpid);
    int program_pidfd = -1;
    const long pid = clone_process(kCloneVfork, SIGCHLD, &program_pidfd);
    if (pid == 0) run_program(plan, exec_pipe[1], self);
    if (pid < 0) {
        start.error = errno;
        write_all(report, &start, sizeof start);
        exit_now(0);
    }
    // CLONE_VFORK: the program has called execve or exited by now.
    raw(SYS_close, exec_pipe[1]);
    int exec_error = 0;
    if (raw(SYS_read, exec_pipe[0], as_arg(&exec_error), sizeof exec_error) ==
        static_cast<long>(sizeof exec_error)) {
        start.error = exec_error;
    } else {
        start.pid = static_cast<std::int32_t>(pid);
    }
    raw(SYS_close, exec_pipe[0]);
    for (int fd = 0; fd < 3; ++fd) raw(SYS_close, fd);  // the program's ends of the streams
    write_all(report, &start, sizeof start);

    pollfd watch[2] = {{program_pidfd, POLLIN, 0}, {control, POLLIN, 0}};
    while (start.error == 0) {
        if (raw(SYS_ppoll, as_arg(watch), 2, 0, 0, 0) < 0) {
            if (errno == EINTR) continue;
            break;  // no more requests: just wait for the end
        }
        if (watch[0].revents != 0) break;
        char request = 0;
        const long n = raw(SYS_read, control, as_arg(&request), 1);
        if (n == 1 && request == kKillRequest) raw(SYS_kill, pid, SIGKILL);  // ours until reaped
        if (n == 0) watch[1].fd = -1;  // we are gone or done with it: no more requests
    }
    int status = 0;
    while (raw(SYS_wait4, pid, as_arg(&status), 0, 0) < 0 && errno == EINTR) {
    }
    if (start.error == 0) write_all(report, &status, sizeof status);
    exit_now(0);
}

// The PATH candidates of a bare name, as glibc's posix_spawnp walks them: PATH unset means
// "/bin:/usr/bin", an empty entry the working directory.
std::vector<std::string> search_candidates(const std::string& program, int& error, bool& searched) {
    std::vector<std::string> candidates;
    error = 0;
    searched = false;
    if (program.empty()) {
        error = ENOENT;
    } else if (program.find('/') != std::string::npos) {
        candidates.push_back(program);
    } else if (program.size() > NAME_MAX) {
        error = ENAMETOOLONG;
    } else {
        searched = true;
        const char* path_env = std::getenv("PATH");
        const std::string path = path_env != nullptr ? path_env : "/bin:/usr/bin";
        std::size_t start = 0;
        for (;;) {
            std::size_t end = path.find(':', start);
            if (end == std::string::npos) end = path.size();
            std::string dir = path.substr(start, end - start);
            candidates.push_back(dir.empty() ? program : dir + "/" + program);
            if (end == path.size()) break;
            start = end + 1;
        }
    }
    return candidates;
}

// The starter's raw wait status if it has exited (collecting it), nullopt while it runs.
Result<std::optional<int>, std::error_code> try_collect(int pidfd) {
    using R = Result<std::optional<int>, std::error_code>;
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (::waitid(kPidfdIdType, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | __WALL) ==
            0) {
            if (info.si_pid == 0) return R(std::optional<int>());
            switch (info.si_code) {
                case CLD_EXITED:
                    return R(std::optional<int>((info.si_status & 0xff) << 8));
                case CLD_DUMPED:
                    return R(std::optional<int>((info.si_status & 0x7f) | 0x80));
                default:
                    return R(std::optional<int>(info.si_status & 0x7f));
            }
        }
        if (errno != EINTR) return R(err(errno_code(errno)));
    }
}

void collect_blocking(int pidfd) {
    siginfo_t info;
    while (::waitid(kPidfdIdType, static_cast<id_t>(pidfd), &info, WEXITED | __WALL) != 0 &&
           errno == EINTR) {
    }
}

// A connected pair of close-on-exec, non-blocking stream sockets numbered 3 or more.
std::error_code make_socket_pair(Fd& a, Fd& b) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        return errno_code(errno);
    }
    Fd first(above_standard_streams(fds[0]));
    int first_errno = errno;
    Fd second(above_standard_streams(fds[1]));
    if (first.get() < 0) return errno_code(first_errno);
    if (second.get() < 0) return errno_code(errno);
    a = std::move(first);
    b = std::move(second);
    return {};
}

// Reads the starter's first report; false when it ended without one.
bool read_start_report(int report_fd, int pidfd, StartReport& out) {
    char buffer[sizeof(StartReport)];
    std::size_t got = 0;
    bool starter_ended = false;
    for (;;) {
        const ssize_t n = ::read(report_fd, buffer + got, sizeof buffer - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            if (got == sizeof buffer) break;
            continue;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN) || starter_ended) return false;
        if (errno == EINTR) continue;
        // Another process forked meanwhile may hold the pipe's write end: end of file may never
        // come, the starter's exit always does.
        pollfd watch[2] = {{report_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (::poll(watch, 2, -1) > 0 && watch[0].revents == 0 && watch[1].revents != 0) {
            starter_ended = true;  // one more read: its report may have come with its end
        }
    }
    std::memcpy(&out, buffer, sizeof out);
    return true;
}

// Collects a starter handed over to the runtime once its pidfd says it has exited.
asio::awaitable<void> collect_when_exited(stream_descriptor pidfd) {
    for (;;) {
        auto collected = try_collect(pidfd.native_handle());
        if (!collected || *collected) co_return;
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [ec] = co_await pidfd.async_wait(stream_descriptor::wait_read, token);
        if (ec) co_return;
    }
}

class StarterWatch final : public ChildWatch {
  public:
    StarterWatch(const asio::any_io_executor& ex, pid_t program, int pidfd, Fd report, Fd control)
        : pid_(program),
          pidfd_(ex, pidfd),
          report_(std::move(report)),
          control_(std::move(control)) {}

    pid_t pid() const override { return pid_; }

    asio::awaitable<Result<ExitStatus, std::error_code>> wait() override {
        using R = Result<ExitStatus, std::error_code>;
        for (;;) {
            auto collected = collect();
            if (!collected) co_return R(err(collected.error()));
            if (*collected) co_return R(**collected);
            auto token = asio::as_tuple(asio::use_awaitable);
            auto [ec] = co_await pidfd_.async_wait(stream_descriptor::wait_read, token);
            if (ec) co_return R(err(std::error_code(ec)));
        }
    }

    Result<std::optional<ExitStatus>, std::error_code> wait_blocking_for(
        std::chrono::milliseconds limit) override {
        pollfd watch{pidfd_.native_handle(), POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            const auto wait_ms = std::clamp<std::int64_t>(left.count(), 0, INT_MAX);
            if (::poll(&watch, 1, static_cast<int>(wait_ms)) >= 0 || errno != EINTR) break;
        }
        return collect();
    }

    void kill() override {
        // A socket, not a pipe: a starter that has ended already must not earn us a SIGPIPE.
        const char request = kKillRequest;
        [[maybe_unused]] ssize_t ignored =
            ::send(control_.get(), &request, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void collect_in_background(std::unique_ptr<ChildWatch> self) override {
        // The runtime's own context: the task's executor may be gone long before the program.
        stream_descriptor owned(io(), pidfd_.release());
        self.reset();
        asio::co_spawn(io(), collect_when_exited(std::move(owned)), asio::detached);
    }

  private:
    // The program's status once the starter has exited: what it reported, else (killed before
    // it could) the starter's own end.
    Result<std::optional<ExitStatus>, std::error_code> collect() {
        using R = Result<std::optional<ExitStatus>, std::error_code>;
        auto collected = try_collect(pidfd_.native_handle());
        if (!collected) return R(err(collected.error()));
        if (!*collected) return R(std::optional<ExitStatus>());
        int status = 0;
        ssize_t n;
        do {
            n = ::read(report_.get(), &status, sizeof status);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof status)) status = **collected;
        return R(std::optional<ExitStatus>(ExitStatus{status}));
    }

    pid_t pid_;
    stream_descriptor pidfd_;
    Fd report_;
    Fd control_;
};

}  // namespace

Result<std::unique_ptr<ChildWatch>, std::error_code> start_child(const asio::any_io_executor& ex,
                                                                 const StartRequest& request) {
    Fd report_r, report_w, control_r, control_w;
    if (auto ec = make_pipe(report_r, report_w, O_NONBLOCK)) return err(ec);
    if (auto ec = make_socket_pair(control_r, control_w)) return err(ec);

    ClonePlan plan{};
    const std::vector<std::string> candidates =
        search_candidates(*request.program, plan.search_error, plan.searched);
    std::vector<const char*> candidate_ptrs;
    for (const auto& c : candidates) candidate_ptrs.push_back(c.c_str());
    std::vector<const char*> argv;
    argv.reserve(request.args->size() + 2);
    argv.push_back(request.program->c_str());
    for (const auto& a : *request.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    plan.candidates = candidate_ptrs.data();
    plan.candidate_count = candidate_ptrs.size();
    plan.argv = argv.data();
    plan.envp = environ;
    plan.stdin_fd = request.stdin_fd;
    plan.stdout_fd = request.stdout_fd;
    plan.stderr_fd = request.stderr_fd;
    plan.report_fd = report_w.get();
    plan.control_fd = control_r.get();
    plan.starter_base = 1 + std::max({plan.stdin_fd, plan.stdout_fd, plan.stderr_fd, plan.report_fd,
                                      plan.control_fd});
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    plan.max_fd = open_max > 0 && open_max < INT_MAX ? static_cast<unsigned int>(open_max) : 65536;

    // No handler of ours may run in the starter before it has reset them all.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    int pidfd = -1;
    const long pid = clone_process(0, 0, &pidfd);
    if (pid == 0) run_starter(plan);
    const int clone_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) return err(errno_code(clone_errno));
    Fd pidfd_owner(pidfd);
    report_w.reset();
    control_r.reset();

    StartReport start{};
    if (!read_start_report(report_r.get(), pidfd, start)) {
        collect_blocking(pidfd);
        return err(errno_code(ECHILD));  // the starter ended without a word: killed
    }
    if (start.error != 0) {
        collect_blocking(pidfd);
        return err(errno_code(start.error));
    }
    return std::unique_ptr<ChildWatch>(
        std::make_unique<StarterWatch>(ex, static_cast<pid_t>(start.pid), pidfd_owner.release(),
                                       std::move(report_r), std::move(control_w)));
}

const char* backend_name() { return "linux"; }

}  // namespace kiv::rt::detail

#endif
