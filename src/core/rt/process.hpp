// Child processes on the runtime: posix_spawnp (no shell, PATH lookup for a name without a
// slash), standard input from /dev/null, standard output and standard error as pipes, no other
// descriptor inherited, and the exit observed through a pidfd. The child starts with an empty
// signal mask and every signal at its default disposition, whatever the parent (Python ignores
// SIGPIPE, for one) has set.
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
// A ChildProcess destroyed before its exit was collected sends SIGKILL to the child and leaves
// it to a background task of the runtime, which reaps it. Grandchildren are not touched.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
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

// Leaves an exited-or-running child to a background task of the runtime, which collects it once
// it has exited (no zombie, no thread held meanwhile). Takes the pidfd over.
void reap_in_background(pid_t pid, int pidfd);

// A pidfd of a child (-1 and errno when the kernel has none).
int open_pidfd(pid_t pid);

// "SIGKILL" for 9 and the like; nullptr for a number without a name.
const char* signal_name(int signal);

class ChildProcess {
  public:
    // Starts `program` with `args` (argv[0] is `program`), in this process's environment and
    // working directory. Fails with the error of pipe creation, spawning or pidfd_open.
    static Result<ChildProcess, std::error_code> spawn(const boost::asio::any_io_executor& ex,
                                                       const std::string& program,
                                                       const std::vector<std::string>& args);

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

    // Sends SIGKILL unless the exit was already collected.
    void kill();

  private:
    struct State;
    explicit ChildProcess(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kiv::rt
