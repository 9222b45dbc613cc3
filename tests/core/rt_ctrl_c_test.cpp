// The Ctrl-C watcher: real SIGINTs raised in this process, a counting handler installed before
// ours to prove the chain, and a forked child whose signal must not reach the parent's watchers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "rt/ctrl_c.hpp"
#include "rt/task.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_previous_calls{0};

extern "C" void count_signal(int) { g_previous_calls.fetch_add(1); }

// Installs the counting handler, as the interpreter installs its own before any login.
void install_counting_handler() {
    struct sigaction action{};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &action, nullptr), 0);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 2000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Watchers started from a task, as the login tasks start them.
rt::CancellationToken spawn_watcher() {
    return rt::block_on([]() -> boost::asio::awaitable<rt::CancellationToken> {
        co_return rt::spawn_ctrl_c_cancellation_token();
    }());
}

TEST(RtCtrlC, OneSignalEndsEveryParkedWatcherAndReachesThePreviousHandler) {
    install_counting_handler();
    const std::size_t before = rt::parked_ctrl_c_watchers();
    rt::CancellationToken first = spawn_watcher();
    rt::CancellationToken second = spawn_watcher();
    ASSERT_TRUE(eventually([&] { return rt::parked_ctrl_c_watchers() == before + 2; }));
    const int calls = g_previous_calls.load();

    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_TRUE(eventually([&] { return first.is_cancelled() && second.is_cancelled(); }, 1000ms));
    EXPECT_EQ(g_previous_calls.load(), calls + 1);
    EXPECT_TRUE(eventually([&] { return rt::parked_ctrl_c_watchers() == before; }));

    // Someone replaced our handler meanwhile (as Python's signal.signal does): the next
    // registration installs ours again in front of the new one.
    install_counting_handler();
    rt::CancellationToken third = spawn_watcher();
    ASSERT_TRUE(eventually([&] { return rt::parked_ctrl_c_watchers() == before + 1; }));
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_TRUE(eventually([&] { return third.is_cancelled(); }, 1000ms));
    EXPECT_EQ(g_previous_calls.load(), calls + 2);
}

TEST(RtCtrlC, AWatcherWhoseTokenIsCancelledOtherwiseEndsWithoutASignal) {
    install_counting_handler();
    const std::size_t before = rt::parked_ctrl_c_watchers();
    rt::CancellationToken token = spawn_watcher();
    ASSERT_TRUE(eventually([&] { return rt::parked_ctrl_c_watchers() == before + 1; }));
    token.cancel();
    EXPECT_TRUE(eventually([&] { return rt::parked_ctrl_c_watchers() == before; }));

    // A token cancelled before its watcher starts: the watcher registers nothing.
    rt::CancellationToken done;
    done.cancel();
    rt::block_on(rt::cancel_on_ctrl_c(done, done));
    EXPECT_EQ(rt::parked_ctrl_c_watchers(), before);
}

TEST(RtCtrlC, ASignalInAForkedChildLeavesTheParentsWatchersParked) {
    install_counting_handler();
    rt::CancellationToken token = spawn_watcher();
    ASSERT_TRUE(eventually([&] { return rt::parked_ctrl_c_watchers() >= 1; }));
    const int calls = g_previous_calls.load();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Our handler is inherited and still chains to the counting one.
        raise(SIGINT);
        _exit(g_previous_calls.load() == calls + 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(token.is_cancelled());

    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_TRUE(eventually([&] { return token.is_cancelled(); }, 1000ms));
}

}  // namespace
}  // namespace kiv
