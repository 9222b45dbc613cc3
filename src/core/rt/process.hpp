// Child processes on the runtime: no shell, PATH lookup for a name without a slash, standard
// input from /dev/null, standard output and standard error as pipes (or the null device), no
// other descriptor inherited. The child starts with an empty signal mask and every signal at its
// default disposition, whatever the parent (Python ignores SIGPIPE, for one) has set. How the
// child is started and watched depends on the platform (rt/process_backend.hpp); on Linux the
// application cannot collect it behind our back (SIGCHLD ignored, a thread in waitpid(-1)), so
// its exit status is always known.
//
// Usage (inside a task):
//   auto ex = co_await boost::asio::this_coro::executor;
//   auto spawned = kiv::rt::ChildProcess::spawn(ex, "git", {"--version"});
//   if (!spawned) return spawned.error();        // std::error_code, e.g. ENOENT
//   kiv::rt::ChildProcess child = std::move(*spawned);
//   ... co_await child.stdout_pipe().async_read_some(buf, use_awaitable) until eof ...
//   child.close_pipes();
//   auto status = co_await child.wait();         // Result<ExitStatus, std::error_code>
//   if (status && status->success()) ...; else status->text() == "exit status: 1"
// A failed wait (ECHILD: the status is lost) is never a success. A ChildProcess destroyed before
// its exit was collected has SIGKILL sent to the child and leaves it to the runtime, which
// collects it. The child's own children are not touched.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "util/result.hpp"

namespace kiv::rt {

// How a process ended or changed state, as waitpid reports it.
struct ExitStatus {
    int raw = 0;

    // A normal exit with code 0.
    bool success() const;
    // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)",
    // "stopped (not terminated) by signal: 19 (SIGSTOP)", "continued (WIFCONTINUED)".
    std::string text() const;
};

// "SIGKILL" for 9 and the like; nullptr for a number without a name.
const char* signal_name(int signal);

// The built-in backend: "linux" or "portable".
const char* process_backend_name();

// Where the child's standard output and standard error go.
enum class ChildOutput {
    pipes,        // read through stdout_pipe() and stderr_pipe()
    null_device,  // /dev/null: for a child that may outlive our interest in it (a browser)
};

class ChildProcess {
  public:
    // Starts `program` with `args` (argv[0] is `program`), in this process's environment and
    // working directory. Fails with the error of pipe creation or of starting the program
    // (ENOENT, EACCES... as posix_spawnp reports them).
    static Result<ChildProcess, std::error_code> spawn(const boost::asio::any_io_executor& ex,
                                                       const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       ChildOutput output = ChildOutput::pipes);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    pid_t pid() const;
    boost::asio::posix::stream_descriptor& stdout_pipe();
    boost::asio::posix::stream_descriptor& stderr_pipe();
    // Closes the read ends of both pipes (pending reads complete with operation_aborted).
    void close_pipes();

    // Waits for the exit and collects it; cancellable. After a successful wait the child is
    // gone and the destructor does nothing more.
    boost::asio::awaitable<Result<ExitStatus, std::error_code>> wait();

    // The same, blocking the calling thread (never a runtime worker) for at most `limit`:
    // nullopt while the child still runs.
    Result<std::optional<ExitStatus>, std::error_code> wait_blocking_for(
        std::chrono::milliseconds limit);

    // Sends SIGKILL unless the exit was already collected.
    void kill();

    // Lets the child run on (no SIGKILL) and closes the pipes; the runtime collects it once it
    // exits. The ChildProcess is done with afterwards.
    void detach();

  private:
    struct State;
    explicit ChildProcess(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kiv::rt
