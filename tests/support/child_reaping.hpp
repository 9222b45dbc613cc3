// The ways an application may collect children behind a library's back, for the tests of child
// processes, and a check that a child is collected.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

namespace kiv::test {

enum class Reaping {
    none,
    sigchld_ignored,    // SIGCHLD at SIG_IGN: the kernel discards every exit status
    thread_in_waitpid,  // a thread blocked in waitpid(-1), collecting whatever ends
};

inline constexpr Reaping kEveryReaping[] = {Reaping::none, Reaping::sigchld_ignored,
                                            Reaping::thread_in_waitpid};

std::string reaping_name(Reaping how);

// Sets one way of reaping up for its scope. The thread blocks in waitpid(-1) on a child of its
// own (a sleeper), as an application's reaper would.
class ApplicationReaping {
  public:
    explicit ApplicationReaping(Reaping how);
    ~ApplicationReaping();
    ApplicationReaping(const ApplicationReaping&) = delete;
    ApplicationReaping& operator=(const ApplicationReaping&) = delete;

  private:
    Reaping how_;
    struct sigaction saved_{};
    pid_t sleeper_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Gone for good: neither running nor a zombie (a zombie still answers signal 0).
bool process_gone(pid_t pid);
// Waits up to ten seconds for that.
bool process_disappears(pid_t pid);

}  // namespace kiv::test
