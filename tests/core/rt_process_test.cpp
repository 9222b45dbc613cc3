#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rt/process.hpp"
#include "rt/task.hpp"
#include "support/child_reaping.hpp"
#include "support/test_util.hpp"

#if defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ApplicationReaping;
using test::process_disappears;
using test::process_gone;
using test::Reaping;

bool portable() { return std::string(process_backend_name()) == "portable"; }

// This executable runs on the backend its build says (the portable test build links the
// portable backend in place of the configured one).
TEST(RtProcess, RunsOnTheBackendOfItsBuild) {
    EXPECT_STREQ(process_backend_name(), KIV_TEST_PROCESS_BACKEND);
}

// What a run gave: output, then "status: ..." or "wait: <errno>".
struct ChildRun {
    std::string out;
    std::string outcome;
    pid_t pid = -1;
};

asio::awaitable<ChildRun> run_child(std::string program, std::vector<std::string> args) {
    auto ex = co_await asio::this_coro::executor;
    auto spawned = ChildProcess::spawn(ex, program, args);
    if (!spawned) co_return ChildRun{"", "spawn: " + std::to_string(spawned.error().value())};
    ChildProcess child = std::move(*spawned);
    ChildRun run;
    run.pid = child.pid();
    run.out = co_await read_all(&child.stdout_pipe());
    child.close_pipes();
    auto status = co_await child.wait();
    run.outcome =
        status ? "status: " + status->text() : "wait: " + std::to_string(status.error().value());
    co_return run;
}

ChildRun run_blocking(std::string program, std::vector<std::string> args = {}) {
    return block_on(run_child(std::move(program), std::move(args)));
}

// However the application reaps, the status is the child's own and the child is collected. The
// portable backend may lose the status to the application: then the wait fails with ECHILD.
TEST(RtProcess, StatusSurvivesTheApplicationReapingChildren) {
    struct Case {
        std::string script;
        std::string out;
        std::string status;
    } cases[] = {
        {"echo the-token", "the-token\n", "status: exit status: 0"},
        {"echo 'error: session expired, run kiv login'; exit 1",
         "error: session expired, run kiv login\n", "status: exit status: 1"},
        {"printf partial-tok; kill -KILL $$", "partial-tok", "status: signal: 9 (SIGKILL)"},
    };
    const std::string lost = "wait: " + std::to_string(ECHILD);
    for (Reaping how : test::kEveryReaping) {
        ApplicationReaping reaping(how);
        for (int round = 0; round < 5; ++round) {
            for (const auto& c : cases) {
                SCOPED_TRACE(test::reaping_name(how) + ": " + c.script);
                ChildRun r = run_blocking("sh", {"-c", c.script});
                EXPECT_EQ(r.out, c.out);
                if (!portable() || how == Reaping::none) {
                    EXPECT_EQ(r.outcome, c.status);
                } else if (how == Reaping::sigchld_ignored) {
                    EXPECT_EQ(r.outcome, lost);  // the kernel discards every status
                } else {
                    EXPECT_TRUE(r.outcome == c.status || r.outcome == lost) << r.outcome;
                }
                ASSERT_GT(r.pid, 0);
                EXPECT_TRUE(process_gone(r.pid)) << "left a zombie or still running";
            }
        }
    }
}

// Killed while running, then dropped without a wait: the runtime collects it, also when the
// application ignores SIGCHLD or waits in waitpid(-1) (no zombie either way).
TEST(RtProcess, DroppedChildIsKilledAndCollected) {
    for (Reaping how : test::kEveryReaping) {
        SCOPED_TRACE(test::reaping_name(how));
        ApplicationReaping reaping(how);
        pid_t pid = -1;
        {
            auto spawned = ChildProcess::spawn(make_task_executor(), "sleep", {"30"});
            ASSERT_TRUE(spawned) << spawned.error().message();
            pid = spawned->pid();
        }
        EXPECT_TRUE(process_disappears(pid));
    }
}

// A browser-like child: output to the null device, watched briefly, then left to run on and
// collected once it exits.
TEST(RtProcess, DetachedChildRunsOnAndIsCollectedWhenItEnds) {
    test::TempDir dir;
    const auto marker = dir.path() / "ended";
    auto spawned = ChildProcess::spawn(
        make_task_executor(), "sh",
        {"-c", "echo noise; echo noise >&2; sleep 0.3; touch '" + marker.string() + "'"},
        ChildOutput::null_device);
    ASSERT_TRUE(spawned) << spawned.error().message();
    ChildProcess child = std::move(*spawned);
    const pid_t pid = child.pid();
    EXPECT_FALSE(child.stdout_pipe().is_open());
    auto early = child.wait_blocking_for(20ms);
    ASSERT_TRUE(early) << early.error().message();
    EXPECT_FALSE(*early);  // still running
    child.detach();
    EXPECT_TRUE(process_disappears(pid));
    EXPECT_TRUE(fs::exists(marker)) << "killed instead of left to run";

    auto quick =
        ChildProcess::spawn(make_task_executor(), "sh", {"-c", "exit 4"}, ChildOutput::null_device);
    ASSERT_TRUE(quick);
    auto status = quick->wait_blocking_for(30s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->text(), "exit status: 4");
    EXPECT_TRUE(process_gone(quick->pid()));
}

// Starting fails as posix_spawnp fails, PATH search included: the first runnable candidate
// wins, "permission denied" beats "not found", an empty entry is the working directory.
TEST(RtProcess, StartFailuresAndPathSearch) {
    test::TempDir dir;
    auto tool = [&](const std::string& at, const std::string& body, bool executable) {
        auto path = dir.write(at, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, executable ? fs::perms::owner_all
                                         : fs::perms::owner_read | fs::perms::owner_write);
    };
    tool("locked/tool", "echo locked", false);
    tool("open/tool", "echo open", true);
    tool("cwd/tool", "echo cwd", true);
    fs::create_directories(dir.path() / "empty");
    const std::string d = dir.path().string();
    struct Case {
        std::optional<std::string> path_env;  // nullopt: PATH unset
        std::string program;
        std::string out;  // or, on failure, "spawn: <errno>"
    } cases[] = {
        {d + "/empty", "tool", "spawn: " + std::to_string(ENOENT)},
        {d + "/locked:" + d + "/empty", "tool", "spawn: " + std::to_string(EACCES)},
        {d + "/locked:" + d + "/open", "tool", "open\n"},
        {d + "/empty::" + d + "/open", "tool", "cwd\n"},
        {d + "/missing/dir:" + d + "/open", "tool", "open\n"},
        {std::nullopt, "sh", ""},
        {d + "/open", d + "/locked/tool", "spawn: " + std::to_string(EACCES)},
        {d + "/open", "./tool", "cwd\n"},
        {d + "/open", d, "spawn: " + std::to_string(EACCES)},
        {d + "/open", std::string(NAME_MAX + 1, 'x'), "spawn: " + std::to_string(ENAMETOOLONG)},
        {d + "/open", "", "spawn: " + std::to_string(ENOENT)},
    };
    test::ScopedCwd cwd(dir.path() / "cwd");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path_env.value_or("<unset>") + " " + c.program.substr(0, 40));
        test::ScopedEnv env;
        if (c.path_env) {
            env.set("PATH", *c.path_env);
        } else {
            env.unset("PATH");
        }
        std::vector<std::string> args;
        if (c.program == "sh") args = {"-c", "exit 0"};
        ChildRun r = run_blocking(c.program, args);
        if (c.out.rfind("spawn: ", 0) == 0) {
            EXPECT_EQ(r.outcome, c.out);
        } else {
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.outcome, "status: exit status: 0");
        }
    }
}

// Only the three standard streams reach the child, whatever this process has open on either
// side of the descriptors spawning itself uses.
TEST(RtProcess, ChildInheritsOnlyTheStandardStreams) {
    const int low = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(low, 3);
    const int high = ::fcntl(low, F_DUPFD, 200);
    ASSERT_GE(high, 200);
    ChildRun r = run_blocking("ls", {"-1", "/proc/self/fd"});
    ::close(low);
    ::close(high);
    EXPECT_EQ(r.out, "0\n1\n2\n3\n");  // 3: the directory ls reads
    EXPECT_EQ(r.outcome, "status: exit status: 0");
}

#if defined(__linux__)
// True once the process has ended: gone, or a zombie waiting to be collected.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto name_end = text.rfind(')');
    return name_end != std::string::npos && text.size() > name_end + 2 && text[name_end + 2] == 'Z';
}

// Every child of every thread of this process has ended.
bool all_children_ended() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid = 0; children >> pid;) {
            if (!ended(pid)) return false;
        }
    }
    return true;
}

// A kill that comes once the child has ended (a timeout firing just then) leaves its status to
// the wait, and costs this process no SIGPIPE (left at its default here) from a starter that
// has gone.
TEST(RtProcess, KillAfterTheEndKeepsTheStatus) {
    auto spawned = ChildProcess::spawn(make_task_executor(), "sh", {"-c", "exit 5"});
    ASSERT_TRUE(spawned) << spawned.error().message();
    ChildProcess child = std::move(*spawned);
    const pid_t pid = child.pid();
    for (int i = 0; i < 1000 && !(ended(pid) && all_children_ended()); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended(pid) && all_children_ended());
    child.kill();
    child.close_pipes();
    auto status = block_on(child.wait());
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->text(), "exit status: 5");
    EXPECT_TRUE(process_gone(pid));
}

// Makes the listed system calls fail with ENOSYS in every thread of this process, as container
// seccomp profiles do for calls they do not know (clone3, close_range).
void refuse_system_calls(std::initializer_list<long> numbers) {
    std::vector<sock_filter> program;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (long n : numbers) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(n), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog) != 0) {
        std::perror("seccomp");
        std::_Exit(2);
    }
}

// Without clone3 the Linux backend falls back to clone(2), without close_range to closing one
// by one; without either clone it fails to start (ENOSYS), never silently. Each case runs in a
// process of its own (a death test), the filter being for ever.
TEST(RtProcess, LinuxBackendWithoutNewerSystemCalls) {
    if (portable()) GTEST_SKIP() << "Linux backend only";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(leaked, 3);
    auto report = [](const ChildRun& r) {
        std::fprintf(stderr, "[%s|%s]\n", r.out.c_str(), r.outcome.c_str());
        std::fflush(stderr);
        std::_Exit(0);
    };
    EXPECT_EXIT(
        {
            refuse_system_calls({SYS_clone3});
            report(run_blocking("sh", {"-c", "echo via-clone; exit 7"}));
        },
        testing::ExitedWithCode(0), "\\[via-clone\n\\|status: exit status: 7\\]");
    EXPECT_EXIT(
        {
            refuse_system_calls({SYS_close_range});
            report(run_blocking("ls", {"-1", "/proc/self/fd"}));
        },
        testing::ExitedWithCode(0), "\\[0\n1\n2\n3\n\\|status: exit status: 0\\]");
    EXPECT_EXIT(
        {
            // No runtime here: its threads need clone too.
            refuse_system_calls({SYS_clone3, SYS_clone});
            asio::io_context ctx;
            auto spawned = ChildProcess::spawn(ctx.get_executor(), "true", {});
            std::fprintf(stderr, "[%s]\n",
                         spawned ? "started" : std::to_string(spawned.error().value()).c_str());
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "\\[" + std::to_string(ENOSYS) + "\\]");
    ::close(leaked);
}
#endif

}  // namespace
}  // namespace kiv::rt
