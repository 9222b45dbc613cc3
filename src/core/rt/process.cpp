#include "rt/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <tuple>
#include <utility>

#include "rt/runtime.hpp"

namespace kiv::rt {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

std::error_code errno_code(int e) { return std::error_code(e, std::system_category()); }

// An owned file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A close-on-exec descriptor numbered 3 or more, so that placing the child's pipe ends on 0, 1
// and 2 can never overwrite one of them (a parent may run with a standard stream closed).
int above_standard_streams(int fd) {
    if (fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

std::error_code make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno_code(errno);
    Fd r(above_standard_streams(fds[0]));
    int r_errno = errno;
    Fd w(above_standard_streams(fds[1]));
    if (r.get() < 0) return errno_code(r_errno);
    if (w.get() < 0) return errno_code(errno);
    read_end = std::move(r);
    write_end = std::move(w);
    return {};
}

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

void wait_blocking(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Collects a killed child in the background; the pidfd becomes readable once it has exited.
asio::awaitable<void> reap(stream_descriptor pidfd, pid_t pid) {
    for (;;) {
        pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r != 0) co_return;
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [ec] = co_await pidfd.async_wait(stream_descriptor::wait_read, token);
        if (ec) co_return;
    }
}

int send_signal_through(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

// Direct system call: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void reap_in_background(pid_t pid, int pidfd) {
    stream_descriptor owned(io(), pidfd);
    asio::co_spawn(io(), reap(std::move(owned), pid), asio::detached);
}

const char* signal_name(int signal) {
    switch (signal) {
        case SIGHUP:
            return "SIGHUP";
        case SIGINT:
            return "SIGINT";
        case SIGQUIT:
            return "SIGQUIT";
        case SIGILL:
            return "SIGILL";
        case SIGTRAP:
            return "SIGTRAP";
        case SIGABRT:
            return "SIGABRT";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGKILL:
            return "SIGKILL";
        case SIGUSR1:
            return "SIGUSR1";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGUSR2:
            return "SIGUSR2";
        case SIGPIPE:
            return "SIGPIPE";
        case SIGALRM:
            return "SIGALRM";
        case SIGTERM:
            return "SIGTERM";
#ifdef SIGSTKFLT
        case SIGSTKFLT:
            return "SIGSTKFLT";
#endif
        case SIGCHLD:
            return "SIGCHLD";
        case SIGCONT:
            return "SIGCONT";
        case SIGSTOP:
            return "SIGSTOP";
        case SIGTSTP:
            return "SIGTSTP";
        case SIGTTIN:
            return "SIGTTIN";
        case SIGTTOU:
            return "SIGTTOU";
        case SIGURG:
            return "SIGURG";
        case SIGXCPU:
            return "SIGXCPU";
        case SIGXFSZ:
            return "SIGXFSZ";
        case SIGVTALRM:
            return "SIGVTALRM";
        case SIGPROF:
            return "SIGPROF";
        case SIGWINCH:
            return "SIGWINCH";
        case SIGIO:
            return "SIGIO";
#ifdef SIGPWR
        case SIGPWR:
            return "SIGPWR";
#endif
        case SIGSYS:
            return "SIGSYS";
#ifdef SIGEMT
        case SIGEMT:
            return "SIGEMT";
#endif
#ifdef SIGINFO
        case SIGINFO:
            return "SIGINFO";
#endif
        default:
            return nullptr;
    }
}

namespace {

std::string signal_text(int signal) {
    std::string text = std::to_string(signal);
    if (const char* name = signal_name(signal)) {
        text += " (";
        text += name;
        text += ")";
    }
    return text;
}

}  // namespace

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::string ExitStatus::text() const {
    if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) {
        std::string text = "signal: " + signal_text(WTERMSIG(raw));
        if (WCOREDUMP(raw)) text += " (core dumped)";
        return text;
    }
    if (WIFSTOPPED(raw)) return "stopped (not terminated) by signal: " + signal_text(WSTOPSIG(raw));
    if (WIFCONTINUED(raw)) return "continued (WIFCONTINUED)";
    return "unrecognised wait status: " + std::to_string(raw);
}

struct ChildProcess::State {
    State(const asio::any_io_executor& ex, pid_t p, int pidfd_fd, int out_fd, int err_fd)
        : pid(p), pidfd(ex), out(ex, out_fd), err(ex, err_fd) {
        if (pidfd_fd >= 0) {
            pidfd.assign(pidfd_fd);
        } else {
            reaped = true;  // already exited and collected by someone else
        }
    }

    pid_t pid;
    bool reaped = false;
    stream_descriptor pidfd;
    stream_descriptor out;
    stream_descriptor err;
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        ChildProcess old(std::move(*this));
        state_ = std::move(o.state_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (!state_ || state_->reaped) return;
    kill();
    boost::system::error_code ignored;
    state_->out.close(ignored);
    state_->err.close(ignored);
    reap_in_background(state_->pid, state_->pidfd.release());
}

Result<ChildProcess, std::error_code> ChildProcess::spawn(const asio::any_io_executor& ex,
                                                          const std::string& program,
                                                          const std::vector<std::string>& args) {
    // A NUL would silently cut the program name or an argument short.
    if (has_nul(program)) return err(errno_code(EINVAL));
    for (const auto& a : args) {
        if (has_nul(a)) return err(errno_code(EINVAL));
    }

    Fd out_r, out_w, err_r, err_w;
    if (auto ec = make_pipe(out_r, out_w)) return err(ec);
    if (auto ec = make_pipe(err_r, err_w)) return err(ec);

    FileActions actions;
    SpawnAttr attr;
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    int rc = posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.value, out_w.get(), 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.value, err_w.get(), 2);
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
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    rc = posix_spawnp(&pid, program.c_str(), &actions.value, &attr.value, argv.data(), environ);
    if (rc != 0) return err(errno_code(rc));
    out_w.reset();
    err_w.reset();

    int pidfd = open_pidfd(pid);
    // ESRCH: the child has exited and was collected already (SIGCHLD ignored, or a thread in
    // waitpid(-1)); its output is still in the pipes.
    if (pidfd < 0 && errno != ESRCH) {
        int e = errno;
        ::kill(pid, SIGKILL);
        wait_blocking(pid);
        return err(errno_code(e));
    }
    Fd pidfd_owner(pidfd);
    // The descriptors are handed over only once nothing can fail any more.
    auto state =
        std::make_unique<State>(ex, pid, pidfd_owner.release(), out_r.release(), err_r.release());
    return ChildProcess(std::move(state));
}

pid_t ChildProcess::pid() const { return state_->pid; }
stream_descriptor& ChildProcess::stdout_pipe() { return state_->out; }
stream_descriptor& ChildProcess::stderr_pipe() { return state_->err; }

void ChildProcess::close_pipes() {
    boost::system::error_code ignored;
    state_->out.close(ignored);
    state_->err.close(ignored);
}

void ChildProcess::kill() {
    if (!state_ || state_->reaped) return;
    // Through the pidfd: the signal can only ever reach our own child.
    send_signal_through(state_->pidfd.native_handle(), SIGKILL);
}

asio::awaitable<Result<ExitStatus, std::error_code>> ChildProcess::wait() {
    using R = Result<ExitStatus, std::error_code>;
    if (!state_->pidfd.is_open()) co_return R(err(errno_code(ECHILD)));
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(state_->pid, &status, WNOHANG);
        if (r == state_->pid) {
            state_->reaped = true;
            boost::system::error_code ignored;
            state_->pidfd.close(ignored);
            co_return R(ExitStatus{status});
        }
        if (r < 0) {
            const int e = errno;
            if (e == EINTR) continue;
            // Reaped by someone else (or by the kernel, SIGCHLD being ignored): gone all the same.
            if (e == ECHILD) state_->reaped = true;
            co_return R(err(errno_code(e)));
        }
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [ec] = co_await state_->pidfd.async_wait(stream_descriptor::wait_read, token);
        if (ec) co_return R(err(std::error_code(ec)));
    }
}

}  // namespace kiv::rt
