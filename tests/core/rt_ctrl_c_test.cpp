// The Ctrl-C watcher: real SIGINTs raised in this process, a counting handler installed before
// ours to prove the chain, handlers installed after ours that call it, ignored SIGINT, and a
// forked child whose signal must not reach the parent's watchers.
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

// A SIGINT handler that counts its calls and, when told to, calls the action it replaced, as
// signal-chaining runtimes do.
struct Handler {
    std::atomic<int> calls{0};
    struct sigaction replaced{};
    std::atomic<bool> chains{false};
};

Handler g_counting;  // plays the interpreter's handler: every test installs it before ours
Handler g_native;    // a native library's handler, installed after ours

void chain(const Handler& handler, int signo, siginfo_t* info, void* context) {
    if (!handler.chains.load()) return;
    const struct sigaction& to = handler.replaced;
    if (to.sa_flags & SA_SIGINFO) {
        to.sa_sigaction(signo, info, context);
    } else if (to.sa_handler != SIG_DFL && to.sa_handler != SIG_IGN) {
        to.sa_handler(signo);
    }
}

extern "C" void count_signal(int signo, siginfo_t* info, void* context) {
    g_counting.calls.fetch_add(1);
    chain(g_counting, signo, info, context);
}

extern "C" void native_signal(int signo, siginfo_t* info, void* context) {
    g_native.calls.fetch_add(1);
    chain(g_native, signo, info, context);
}

void install(Handler& handler, void (*function)(int, siginfo_t*, void*), bool chains) {
    handler.chains.store(false);
    struct sigaction action{};
    action.sa_sigaction = function;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &action, &handler.replaced), 0);
    handler.chains.store(chains);
}

// Installs the counting handler, as the interpreter installs its own before any login.
void install_counting_handler(bool chains = false) { install(g_counting, count_signal, chains); }

struct sigaction current_action() {
    struct sigaction current{};
    EXPECT_EQ(sigaction(SIGINT, nullptr, &current), 0);
    return current;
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
    const int calls = g_counting.calls.load();

    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_TRUE(eventually([&] { return first.is_cancelled() && second.is_cancelled(); }, 1000ms));
    EXPECT_EQ(g_counting.calls.load(), calls + 1);
    EXPECT_TRUE(eventually([&] { return rt::parked_ctrl_c_watchers() == before; }));

    // Someone replaced our handler meanwhile (as Python's signal.signal does): the next
    // registration installs ours again in front of the new one.
    install_counting_handler();
    rt::CancellationToken third = spawn_watcher();
    ASSERT_TRUE(eventually([&] { return rt::parked_ctrl_c_watchers() == before + 1; }));
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_TRUE(eventually([&] { return third.is_cancelled(); }, 1000ms));
    EXPECT_EQ(g_counting.calls.load(), calls + 2);
}

TEST(RtCtrlC, AChainingHandlerInstalledAfterOursStaysAndReachesOursOnce) {
    install_counting_handler();
    const std::size_t before = rt::parked_ctrl_c_watchers();
    rt::CancellationToken first = spawn_watcher();
    ASSERT_TRUE(eventually([&] { return rt::parked_ctrl_c_watchers() == before + 1; }));
    // A native library keeps ours and calls it from its own handler.
    install(g_native, native_signal, true);
    const int native_calls = g_native.calls.load();
    const int counting_calls = g_counting.calls.load();

    // Ours in front of it again would chain to it and it back to ours, without end.
    rt::CancellationToken second = spawn_watcher();
    ASSERT_TRUE(eventually([&] { return rt::parked_ctrl_c_watchers() == before + 2; }));
    EXPECT_EQ(current_action().sa_sigaction, native_signal);

    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(g_native.calls.load(), native_calls + 1);
    EXPECT_EQ(g_counting.calls.load(), counting_calls + 1);
    EXPECT_TRUE(eventually([&] { return first.is_cancelled() && second.is_cancelled(); }, 1000ms));
}

TEST(RtCtrlC, AHandlerThatLeadsBackToOursRunsOncePerSignal) {
    install_counting_handler();
    const std::size_t before = rt::parked_ctrl_c_watchers();
    rt::CancellationToken first = spawn_watcher();
    ASSERT_TRUE(eventually([&] { return rt::parked_ctrl_c_watchers() == before + 1; }));
    // The handler ours first replaced comes back keeping ours: the next registration puts ours
    // in front of it, and the chain leads from ours back to ours.
    install_counting_handler(true);
    rt::CancellationToken second = spawn_watcher();
    ASSERT_TRUE(eventually([&] { return rt::parked_ctrl_c_watchers() == before + 2; }));
    ASSERT_NE(current_action().sa_sigaction, count_signal);
    const int calls = g_counting.calls.load();

    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(g_counting.calls.load(), calls + 1);
    EXPECT_TRUE(eventually([&] { return first.is_cancelled() && second.is_cancelled(); }, 1000ms));
}

TEST(RtCtrlC, IgnoredSigintStaysIgnoredAndCancelsNothing) {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &ignore, nullptr), 0);
    const std::size_t before = rt::parked_ctrl_c_watchers();
    rt::CancellationToken token = spawn_watcher();
    ASSERT_TRUE(eventually([&] { return rt::parked_ctrl_c_watchers() == before + 1; }));
    EXPECT_EQ(current_action().sa_handler, SIG_IGN);

    ASSERT_EQ(raise(SIGINT), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(token.is_cancelled());
    token.cancel();  // leaves no watcher parked for the next test's signal
    EXPECT_TRUE(eventually([&] { return rt::parked_ctrl_c_watchers() == before; }));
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
    const int calls = g_counting.calls.load();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Our handler is inherited and still chains to the counting one.
        raise(SIGINT);
        _exit(g_counting.calls.load() == calls + 1 ? 0 : 1);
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
