// The platform part of rt/process.hpp: how a child is started, watched, collected and killed.
// Exactly one backend is built in, chosen at configure time (cmake/process_backend.cmake):
//   process_linux.cpp     the program runs under a starter: a child of ours made by clone3 with
//                         a pidfd and no exit signal, which the application cannot reap (SIGCHLD
//                         ignored, a thread in waitpid(-1)) and which hands us the program's
//                         exact status.
//   process_portable.cpp  posix_spawnp, then waitpid(pid, WNOHANG) polled on a timer. An
//                         application that reaps children itself takes the status away: the wait
//                         then fails with ECHILD (never a made-up success).
// A FreeBSD backend (pdfork + kqueue EVFILT_PROCDESC) belongs beside them, as process_freebsd.cpp.
// Each backend defines start_child and backend_name below and no other symbol outside inline
// code and its anonymous namespace, so a test build can link the other backend in its place
// (tests/core/CMakeLists.txt).
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "rt/process.hpp"
#include "util/result.hpp"

namespace kiv::rt::detail {

inline std::error_code errno_code(int e) { return std::error_code(e, std::system_category()); }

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

// A close-on-exec descriptor numbered 3 or more, so that placing the child's ends on 0, 1 and 2
// can never overwrite one of them (a parent may run with a standard stream closed).
inline int above_standard_streams(int fd) {
    if (fd > 2 || fd < 0) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// A pipe whose ends are close-on-exec and numbered 3 or more; `flags` adds O_NONBLOCK.
inline std::error_code make_pipe(Fd& read_end, Fd& write_end, int flags = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | flags) != 0) return errno_code(errno);
    Fd r(above_standard_streams(fds[0]));
    int r_errno = errno;
    Fd w(above_standard_streams(fds[1]));
    if (r.get() < 0) return errno_code(r_errno);
    if (w.get() < 0) return errno_code(errno);
    read_end = std::move(r);
    write_end = std::move(w);
    return {};
}

// The null device opened close-on-exec above the standard streams.
inline std::error_code open_null_device(Fd& fd, int mode) {
    Fd opened(above_standard_streams(::open("/dev/null", mode | O_CLOEXEC)));
    if (opened.get() < 0) return errno_code(errno);
    fd = std::move(opened);
    return {};
}

// One started child, as its backend watches it.
class ChildWatch {
  public:
    virtual ~ChildWatch() = default;

    virtual pid_t pid() const = 0;
    // Waits for the exit and collects it; cancellable. ECHILD when the status cannot be known.
    virtual boost::asio::awaitable<Result<ExitStatus, std::error_code>> wait() = 0;
    // Blocks the calling thread for at most `limit`; nullopt while the child still runs.
    virtual Result<std::optional<ExitStatus>, std::error_code> wait_blocking_for(
        std::chrono::milliseconds limit) = 0;
    // SIGKILL, unless the child is known to be collected already.
    virtual void kill() = 0;
    // Hands the child (running or not) to the runtime, which collects it once it has exited.
    virtual void collect_in_background(std::unique_ptr<ChildWatch> self) = 0;
};

// What the child gets. The descriptors are the parent's, numbered 3 or more, close-on-exec; the
// child receives them as 0, 1 and 2 and no other descriptor.
struct StartRequest {
    const std::string* program;
    const std::vector<std::string>* args;  // argv[1...]
    int stdin_fd;
    int stdout_fd;
    int stderr_fd;
};

// Starts the child with an empty signal mask and every signal at its default disposition, in
// this process's environment and working directory; a program name without a slash is looked
// up in PATH as posix_spawnp does. Fails with the errno of the failed step (ENOENT, EACCES...).
Result<std::unique_ptr<ChildWatch>, std::error_code> start_child(
    const boost::asio::any_io_executor& ex, const StartRequest& request);

// "linux" or "portable".
const char* backend_name();

}  // namespace kiv::rt::detail
