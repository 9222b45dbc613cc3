/*
 * Sets up and tears down each Reaping style and checks, by signal 0, whether a process has been
 * fully collected; the style chosen in the constructor decides what the destructor undoes.
 */
#include "support/child_reaping.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

extern char** environ;

namespace kiv::test {

std::string reaping_name(Reaping how) {
    switch (how) {
        case Reaping::none:
            return "none";
        case Reaping::sigchld_ignored:
            return "SIGCHLD ignored";
        case Reaping::thread_in_waitpid:
            return "a thread in waitpid(-1)";
    }
    return "?";
}

ApplicationReaping::ApplicationReaping(Reaping how) : how_(how) {
    if (how == Reaping::sigchld_ignored) {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        // The previous action is kept in saved_ so the destructor can put it back.
        if (::sigaction(SIGCHLD, &ignore, &saved_) != 0) throw std::runtime_error("sigaction");
    } else if (how == Reaping::thread_in_waitpid) {
        // By its path: a test may have emptied PATH.
        char sleep_name[] = "/bin/sleep";
        char forever[] = "1000";
        char* argv[] = {sleep_name, forever, nullptr};
        if (::posix_spawn(&sleeper_, sleep_name, nullptr, nullptr, argv, environ) != 0) {
            throw std::runtime_error("cannot start sleep");
        }
        // The sleeper gives the thread a child to block on; when no children are left waitpid
        // fails at once, and the 1 ms sleep keeps the loop from spinning.
        thread_ = std::thread([this] {
            while (!stop_) {
                if (::waitpid(-1, nullptr, 0) < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
}

ApplicationReaping::~ApplicationReaping() {
    if (how_ == Reaping::sigchld_ignored) ::sigaction(SIGCHLD, &saved_, nullptr);
    if (thread_.joinable()) {
        // Killing the sleeper wakes the blocked waitpid, so the loop sees stop_ and the join can
        // finish.
        stop_ = true;
        ::kill(sleeper_, SIGKILL);
        thread_.join();
    }
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool process_disappears(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        if (process_gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace kiv::test
