#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "rt/process.hpp"
#include "rt/task.hpp"

namespace kiv::rt {
namespace {

namespace asio = boost::asio;

TEST(RtProcess, ExitStatusTexts) {
    struct Case {
        int raw;
        bool success;
        std::string text;
    } cases[] = {
        {0, true, "exit status: 0"},
        {1 << 8, false, "exit status: 1"},
        {255 << 8, false, "exit status: 255"},
        {SIGKILL, false, "signal: 9 (SIGKILL)"},
        {SIGSEGV | 0x80, false, "signal: 11 (SIGSEGV) (core dumped)"},
        {SIGRTMIN + 2, false, "signal: " + std::to_string(SIGRTMIN + 2)},
        {(SIGSTOP << 8) | 0x7f, false, "stopped (not terminated) by signal: 19 (SIGSTOP)"},
        {(SIGRTMIN << 8) | 0x7f, false,
         "stopped (not terminated) by signal: " + std::to_string(SIGRTMIN)},
        {0xffff, false, "continued (WIFCONTINUED)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        ExitStatus status{c.raw};
        EXPECT_EQ(status.success(), c.success);
        EXPECT_EQ(status.text(), c.text);
    }
}

struct Collected {
    std::string out;
    std::string err;
    std::string status;
};

asio::awaitable<std::string> read_all(asio::posix::stream_descriptor* pipe) {
    std::string data;
    char chunk[256];
    for (;;) {
        auto buffer = asio::buffer(chunk);
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [ec, n] = co_await pipe->async_read_some(buffer, token);
        if (ec) break;
        data.append(chunk, n);
    }
    co_return data;
}

// Spawns with SIGUSR2 blocked in the spawning thread and SIGPIPE ignored in the process; the
// child must see neither.
asio::awaitable<Collected> spawn_with_hostile_parent(std::string program,
                                                     std::vector<std::string> args) {
    auto ex = co_await asio::this_coro::executor;
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    struct sigaction ignore = {}, old_pipe = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    auto spawned = ChildProcess::spawn(ex, program, args);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (!spawned) co_return Collected{"", "", "spawn failed: " + spawned.error().message()};
    ChildProcess child = std::move(*spawned);
    Collected c;
    c.out = co_await read_all(&child.stdout_pipe());
    c.err = co_await read_all(&child.stderr_pipe());
    child.close_pipes();
    auto status = co_await child.wait();
    c.status = status ? status->text() : "wait failed";
    co_return c;
}

TEST(RtProcess, ChildGetsDefaultSignalsNullStdinAndSeparatePipes) {
    std::string script =
        "grep -E '^(SigBlk|SigIgn)' /proc/self/status; readlink /proc/self/fd/0; "
        "echo to-stderr >&2; exit 7";
    auto c = block_on(spawn_with_hostile_parent("sh", {"-c", script}));
    // glibc keeps its two internal signals (32 and 33) ignored in the child; they are not ours.
    unsigned long long blocked = 0, ignored = 0;
    char stdin_path[64] = {};
    ASSERT_EQ(std::sscanf(c.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx\n%63s", &blocked, &ignored,
                          stdin_path),
              3)
        << c.out;
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u);
    EXPECT_STREQ(stdin_path, "/dev/null");
    EXPECT_EQ(c.err, "to-stderr\n");
    EXPECT_EQ(c.status, "exit status: 7");
}

TEST(RtProcess, NulInProgramOrArgumentIsRefused) {
    auto ex = make_task_executor();
    auto r1 = ChildProcess::spawn(ex, std::string("echo\0x", 6), {});
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().value(), EINVAL);
    auto r2 = ChildProcess::spawn(ex, "echo", {std::string("a\0b", 3)});
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().value(), EINVAL);
}

}  // namespace
}  // namespace kiv::rt
