/*
 * Tests for running an external command to get an access token. Each test writes small `/bin/sh`
 * scripts into a temporary directory and runs them through `run_external_command_for_token`, using
 * `rt::block_on` or `rt::spawn`. It then checks either the trimmed token or the exact error
 * message and error alternative. Most tests walk a table of cases under `SCOPED_TRACE`, so a
 * failure names its case. Scripts that must be checked afterwards write their own pid to a file
 * first, so the test can confirm the process is gone once the run ends, whether it succeeded,
 * failed, timed out or was dropped.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/external_command.hpp"
#include "rt/process.hpp"
#include "rt/task.hpp"
#include "support/child_reaping.hpp"
#include "support/test_util.hpp"
#include "support/variant_coverage.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A small executable script in a temporary directory.
fs::path script(const test::TempDir& dir, const std::string& name, const std::string& body) {
    // The shebang is prepended so the body runs under `/bin/sh`, and a trailing newline ends the
    // last command.
    auto path = dir.write(name, "#!/bin/sh\n" + body + "\n");
    // `owner_all` includes the execute bit. Without it the run fails with "Permission denied",
    // which `SpawnFailures` relies on by setting only read and write.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The default 30-second limit is far longer than any script here needs, so only tests that pass a
// small limit reach the timeout path.
Result<std::string, ExternalCommandError> run(const fs::path& command,
                                              std::vector<std::string> args = {},
                                              std::uint64_t timeout_seconds = 30) {
    ExternallyManagedCredential credential{command, std::move(args), timeout_seconds};
    return rt::block_on(run_external_command_for_token(std::move(credential)));
}

// Quotes a path the same way the error messages do, so expected messages can be built from the
// script's path.
std::string q(const fs::path& p) { return debug_quote(p.string()); }

// Polls up to 1000 times at 10 ms, about ten seconds in all. The trailing-newline check keeps a
// half-written pid from being parsed. It returns -1 if the file never completes, which the
// callers' `ASSERT_GT(pid, 0)` then reports.
pid_t read_pid(const fs::path& file) {
    for (int i = 0; i < 1000; ++i) {
        if (fs::exists(file)) {
            std::string text = test::read_file(file);
            if (!text.empty() && text.back() == '\n') return std::stoi(text);
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

TEST(ExternalCommand, OutcomesOfRealCommands) {
    test::TempDir dir;
    const std::string a4096(4096, 'a');
    // Notable rows: `unicode_space` shows that trimming removes non-ASCII whitespace at both ends
    // while keeping the inner space. `exactly_4096` and `out_4097` fix the stdout limit at 4096
    // bytes. `exit_status_beats_overflow` shows that a non-zero exit is reported even when stdout
    // also overflowed. `stderr_lossy` shows that invalid bytes on stderr become U+FFFD in the
    // message.
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::string> token;  // expected token, or else the message below
        std::string message;               // "{p}" stands for the quoted program
    } cases[] = {
        {"spaces", "printf '  abc\\n'", "abc", ""},
        {"unicode_space", "printf '\\343\\200\\200\\302\\240tok en\\342\\200\\250\\t'", "tok en",
         ""},
        {"exactly_4096", "head -c 4096 /dev/zero | tr '\\0' a", a4096, ""},
        {"out_4097", "head -c 4097 /dev/zero | tr '\\0' a", std::nullopt,
         "{p} wrote more than 4096 bytes to stdout"},
        {"huge_stdout", "head -c 1000000 /dev/zero | tr '\\0' a", std::nullopt,
         "{p} wrote more than 4096 bytes to stdout"},
        {"exit_1", "echo token; echo '  it broke  ' >&2; exit 1", std::nullopt,
         "{p} failed with exit status: 1: it broke"},
        {"exit_status_beats_overflow", "head -c 9000 /dev/zero; exit 3", std::nullopt,
         "{p} failed with exit status: 3: "},
        {"sigkill", "echo token; kill -9 $$", std::nullopt,
         "{p} failed with signal: 9 (SIGKILL): "},
        {"sigterm", "kill -TERM $$", std::nullopt, "{p} failed with signal: 15 (SIGTERM): "},
        {"stderr_lossy", "printf 'bad \\377 byte' >&2; exit 2", std::nullopt,
         "{p} failed with exit status: 2: bad \xEF\xBF\xBD byte"},
        {"invalid_utf8", "printf 'abc\\377def'", std::nullopt,
         "{p} did not write a valid UTF-8 access token to stdout"},
        {"empty", "true", std::nullopt, "{p} did not write an access token to stdout"},
        {"only_space", "printf ' \\n\\t\\r\\n'", std::nullopt,
         "{p} did not write an access token to stdout"},
        // Standard input is the null device: a read sees end of file at once.
        {"stdin_null", "if read line; then echo got; else echo eof; fi", "eof", ""},
        // The streams close early but the command is waited for, and its status counts.
        {"closes_then_fails", "echo tok; exec >&- 2>&-; sleep 0.3; exit 4", std::nullopt,
         "{p} failed with exit status: 4: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = script(dir, c.name + ".sh", c.body);
        auto r = run(path);
        if (c.token) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, *c.token);
        } else {
            // Printing `*r` here shows the token that was produced when a failure was expected.
            ASSERT_FALSE(r) << *r;
            std::string expected = c.message;
            // Every expected message holds exactly one `{p}`, which is replaced by the quoted
            // script path.
            expected.replace(expected.find("{p}"), 3, q(path));
            EXPECT_EQ(r.error().message(), expected);
        }
    }
}

// The command gets its three standard streams and nothing else of this process: not a
// descriptor some other code opened without close-on-exec, nor a live connection.
TEST(ExternalCommand, InheritsNoOtherDescriptor) {
    // `/proc/self/fd` lists the descriptors of the reading process, so the check needs procfs.
    if (!test::kProcfs) GTEST_SKIP() << "reads /proc, which only Linux has";
    // The descriptor is opened without close-on-exec, so exec alone would hand it to the child. It
    // must be at least 3 because 0 to 2 are already taken. If it leaked, `ls` would list it as an
    // extra entry.
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(leaked, 3);
    // `ls` lists its own descriptor table. The leaked descriptor is closed only after the run, so
    // it is open while the command starts.
    auto r = run("/bin/ls", {"-1", "/proc/self/fd"});
    ::close(leaked);
    ASSERT_TRUE(r) << r.error().message();
    // 3 is the directory ls itself reads.
    EXPECT_EQ(*r, "0\n1\n2\n3");
}

TEST(ExternalCommand, RunsOnTheBackendOfItsBuild) {
    // `KIV_TEST_PROCESS_BACKEND` comes from the build. This ties the reaping expectations below to
    // the backend that was actually compiled in.
    EXPECT_STREQ(rt::process_backend_name(), KIV_TEST_PROCESS_BACKEND);
}

// However the application reaps children (SIGCHLD ignored, a thread in waitpid(-1)), a command
// that failed, was killed or ran too long never has its output taken for the token, and no
// command is left behind, running or a zombie. The portable backend may lose the status to the
// application: the run then fails on the lost status.
TEST(ExternalCommand, ApplicationReapingNeverTurnsAFailureIntoAToken) {
    test::TempDir dir;
    struct Case {
        std::string name;
        std::string body;
        std::uint64_t timeout_seconds;
        std::optional<std::string> token;  // or else the message ("{p}": the quoted program)
        std::string message;
    } cases[] = {
        {"ok", "echo the-token", 30, "the-token", ""},
        {"expired",
         "echo 'error: session expired, run kiv login'; echo 'session expired' >&2; exit 1", 30,
         std::nullopt, "{p} failed with exit status: 1: session expired"},
        {"killed", "printf partial-tok; kill -KILL $$", 30, std::nullopt,
         "{p} failed with signal: 9 (SIGKILL): "},
        {"slow", "echo early-tok; exec sleep 30", 1, std::nullopt,
         "{p} did not produce an access token within 1s"},
    };
    // Only the portable backend is expected to lose a child's status to application reaping. Other
    // backends must always give the exact result.
    const bool portable = std::string(rt::process_backend_name()) == "portable";
    // Every case runs under each reaping mode in `test::kEveryReaping`, with that mode set up by
    // `test::ApplicationReaping` for the inner loop.
    for (test::Reaping how : test::kEveryReaping) {
        test::ApplicationReaping reaping(how);
        for (const auto& c : cases) {
            SCOPED_TRACE(test::reaping_name(how) + ": " + c.name);
            const auto pid_file = dir.path() / (c.name + ".pid");
            // The pid line comes before the case body, so even the killed and timed-out scripts
            // record their pid.
            const auto path =
                script(dir, c.name + ".sh", "echo $$ > '" + pid_file.string() + "'\n" + c.body);
            auto r = run(path, {}, c.timeout_seconds);
            std::string expected = c.message;
            if (!expected.empty()) expected.replace(expected.find("{p}"), 3, q(path));
            // This is the message when another waiter has already collected the child and the
            // run's own wait gets `ECHILD`.
            const std::string lost =
                "failed to read the output of " + q(path) + ": No child processes (os error 10)";
            // `slow` ends by timeout, so its status is never needed. Non-portable backends, and
            // the portable one with no reaping, must match the table exactly.
            if (c.name == "slow" || !portable || how == test::Reaping::none) {
                if (c.token) {
                    EXPECT_TRUE(r && *r == *c.token) << (r ? *r : r.error().message());
                } else {
                    ASSERT_FALSE(r) << *r;
                    EXPECT_EQ(r.error().message(), expected);
                }
            } else if (how == test::Reaping::sigchld_ignored) {
                // The kernel discards every status.
                ASSERT_FALSE(r) << *r;
                EXPECT_EQ(r.error().message(), lost);
                // A lost status is reported as a read failure, not as an exit status or a signal.
                EXPECT_TRUE(r.error().is<ExternalCommandError::Read>());
            } else if (r) {
                // The thread may or may not collect the command before we do.
                EXPECT_EQ(c.token, std::optional<std::string>(*r));
            } else if (r.error().message() != expected) {
                EXPECT_EQ(r.error().message(), lost);
            }
            const pid_t pid = read_pid(pid_file);
            ASSERT_GT(pid, 0);
            // Checks every case, the successful one included, for a process still running or left
            // as a zombie.
            EXPECT_TRUE(test::process_disappears(pid)) << "left a zombie or still running";
        }
    }
}

// Second case worked through: 2 spaces plus 5000 `e` give 5002 bytes. The cut keeps the first
// 4096, which is 2 spaces and 4094 `e`. The trim then removes the spaces. Trimming before cutting
// would have kept 4096 `e`.
TEST(ExternalCommand, KeepsOnlyTheFirst4096BytesOfStandardError) {
    test::TempDir dir;
    // The excess is dropped without an error of its own; the cut comes before the trim.
    struct Case {
        std::string body;
        std::size_t kept_e;
    } cases[] = {
        {"head -c 5000 /dev/zero | tr '\\0' e >&2; exit 1", 4096},
        {"printf '  ' >&2; head -c 5000 /dev/zero | tr '\\0' e >&2; exit 1", 4094},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = run(script(dir, "loud.sh", c.body));
        ASSERT_FALSE(r);
        // `get_if` yields null for any other alternative, which the next assertion reports.
        const auto* exit = r.error().get_if<ExternalCommandError::ExitStatus>();
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->stderr_text, std::string(c.kept_e, 'e'));
    }
}

TEST(ExternalCommand, ArgumentsArePassedAsIsWithoutAShell) {
    test::TempDir dir;
    auto path = script(dir, "args.sh", "printf '[%s]' \"$@\"");
    // Spaces, `$HOME`, a `;` command, an empty string and `*` would all change under a shell.
    // Bracketing each argument shows that the empty one still arrives as `[]`.
    auto r = run(path, {"a b", "$HOME", ";echo x", "", "*"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "[a b][$HOME][;echo x][][*]");
}

TEST(ExternalCommand, NameWithoutSlashIsLookedUpInPath) {
    test::TempDir dir;
    script(dir, "bin/kiv-token-helper", "echo from-path");
    test::ScopedEnv env;
    // The helper is written into `bin/`, and `PATH` lists that directory first, so the bare name
    // resolves there.
    env.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
    auto r = run("kiv-token-helper");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "from-path");
    // A name with a slash is not looked up.
    test::ScopedCwd cwd(dir.path());
    // The working directory is the temp dir, not `bin/`, so `./kiv-token-helper` does not exist.
    // Failing here shows that a name containing a slash bypasses the `PATH` search.
    auto r2 = run("./kiv-token-helper");
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().is<ExternalCommandError::Spawn>());
}

TEST(ExternalCommand, SpawnFailures) {
    test::TempDir dir;
    auto not_exec = dir.write("plain.sh", "#!/bin/sh\necho x\n");
    fs::permissions(not_exec, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        fs::path program;
        std::string source;
    } cases[] = {
        {dir.path() / "missing", "No such file or directory (os error 2)"},
        {"kiv-no-such-program-anywhere", "No such file or directory (os error 2)"},
        {not_exec, "Permission denied (os error 13)"},
        {"", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.string());
        auto r = run(c.program);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<ExternalCommandError::Spawn>());
        EXPECT_EQ(r.error().message(), "failed to run " + q(c.program) + ": " + c.source);
        // Every spawn failure keeps the OS error as its source.
        ASSERT_TRUE(r.error().source().has_value());
    }
}

TEST(ExternalCommand, TimeoutKillsTheCommand) {
    test::TempDir dir;
    auto pid_file = dir.path() / "pid";
    auto path = script(dir, "slow.sh", "echo $$ > '" + pid_file.string() + "'; exec sleep 30");
    auto start = std::chrono::steady_clock::now();
    auto r = run(path, {}, 1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), q(path) + " did not produce an access token within 1s");
    // Ending well under the 30-second sleep shows the command was killed at the 1-second limit
    // rather than waited out.
    EXPECT_LT(elapsed, 20s);  // not the 30 seconds of the sleep
    pid_t pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::process_disappears(pid));
}

TEST(ExternalCommand, ZeroAndHugeTimeouts) {
    test::TempDir dir;
    auto slow = script(dir, "slow.sh", "sleep 2; echo late");
    // With a zero limit even a 2-second script times out, and the message shows the limit as
    // `0ns`, not `0s`.
    auto r = run(slow, {}, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), q(slow) + " did not produce an access token within 0ns");

    // A limit that cannot be added to the clock becomes a far deadline, not an overflow.
    auto quick = script(dir, "quick.sh", "echo fine");
    // The maximum `uint64_t`, 2^62 seconds and the far-deadline constant are all limits too large
    // to add to the clock. Each must let a quick script succeed.
    for (std::uint64_t limit : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 62,
                                kExternalCommandFarDeadlineSeconds}) {
        SCOPED_TRACE(limit);
        auto ok = run(quick, {}, limit);
        ASSERT_TRUE(ok) << ok.error().message();
        EXPECT_EQ(*ok, "fine");
    }
}

TEST(ExternalCommand, DroppingTheRunKillsTheCommand) {
    test::TempDir dir;
    auto pid_file = dir.path() / "pid";
    auto path = script(dir, "slow.sh", "echo $$ > '" + pid_file.string() + "'; exec sleep 30");
    // The 60-second limit is far beyond the test's waits, so only dropping the handle can end this
    // run in time.
    ExternallyManagedCredential credential{path, {}, 60};
    std::promise<bool> cancelled;
    auto handle = rt::spawn(run_external_command_for_token(credential),
                            [&cancelled](auto r) { cancelled.set_value(r.cancelled()); });
    // Waiting for the pid makes sure the drop happens while the child is alive.
    pid_t pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    handle.drop();
    auto future = cancelled.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(future.get());
    // Dropping must also kill and reap the child, not only cancel the task.
    EXPECT_TRUE(test::process_disappears(pid));
}

TEST(ExternalCommand, RefreshFunctionRunsOneProcessPerCall) {
    test::TempDir dir;
    auto marker = dir.path() / "started";
    auto path =
        script(dir, "pid.sh", "touch '" + marker.string() + "'; sleep 0.3; echo \"  token-$$ \"");
    RefreshFunction f = make_external_command_refresh_function({path, {}, 30});
    RefreshFunction copy = f;
    // A copy refers to the same underlying function, since both `get()` results match.
    EXPECT_EQ(copy.get(), f.get());

    // Nothing starts before the task is awaited.
    auto unstarted = (*f)(AuthServer{});
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(marker));

    // Two concurrent calls on one function: two processes.
    std::promise<RefreshResult> p1, p2;
    rt::spawn((*f)(AuthServer{}), [&p1](auto r) { p1.set_value(std::move(r).get()); });
    rt::spawn((*copy)(AuthServer{}), [&p2](auto r) { p2.set_value(std::move(r).get()); });
    auto r1 = p1.get_future().get();
    auto r2 = p2.get_future().get();
    ASSERT_TRUE(r1);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r1->rfind("token-", 0), 0u);
    EXPECT_EQ(r2->rfind("token-", 0), 0u);
    // Two different pids in the tokens mean each call started its own process, even through a
    // shared function.
    EXPECT_NE(*r1, *r2);

    // A failure reaches the caller as the error's message.
    RefreshFunction failing = make_external_command_refresh_function({dir.path() / "nope", {}, 30});
    auto r3 = rt::block_on((*failing)(AuthServer{}));
    ASSERT_FALSE(r3);
    // The refresh result carries only the text of the external-command error, in `message`.
    EXPECT_EQ(r3.error().message, "failed to run " + q(dir.path() / "nope") +
                                      ": No such file or directory (os error 2)");
}

TEST(ExternalCommandError, MessagesDebugFormsAndSources) {
    using E = ExternalCommandError;
    const std::string p = "/opt/my \"tool\"";
    // The program contains a space and double quotes, and `qp` is its quoted form with the inner
    // quotes escaped. This checks that every display and debug form quotes the program rather than
    // printing it raw.
    const std::string qp = "\"/opt/my \\\"tool\\\"\"";
    struct Case {
        E error;
        std::string message;
        std::string debug;
        bool has_source;
    } cases[] = {
        {E::spawn(p, std::error_code(ENOENT, std::system_category())),
         "failed to run " + qp + ": No such file or directory (os error 2)",
         "Spawn { program: " + qp +
             ", source: Os { code: 2, message: \"No such file or directory\" } }",
         true},
        {E::read(p, std::error_code(EIO, std::system_category())),
         "failed to read the output of " + qp + ": Input/output error (os error 5)",
         "Read { program: " + qp + ", source: Os { code: 5, message: \"Input/output error\" } }",
         true},
        {E::timeout(p, 30), qp + " did not produce an access token within 30s",
         "Timeout { program: " + qp + ", timeout: 30s }", false},
        {E::timeout(p, 0), qp + " did not produce an access token within 0ns",
         "Timeout { program: " + qp + ", timeout: 0ns }", false},
        {E::exit_status(p, "exit status: 1", "no\nway"),
         qp + " failed with exit status: 1: no\nway",
         "ExitStatus { program: " + qp + ", status: \"exit status: 1\", stderr: \"no\\nway\" }",
         false},
        {E::output_too_large(p, 4096), qp + " wrote more than 4096 bytes to stdout",
         "OutputTooLarge { program: " + qp + ", limit: 4096 }", false},
        {E::invalid_utf8(p), qp + " did not write a valid UTF-8 access token to stdout",
         "InvalidUtf8 { program: " + qp + " }", false},
        {E::empty_output(p), qp + " did not write an access token to stdout",
         "EmptyOutput { program: " + qp + " }", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(external_command_error_display(c.error), c.message);
        EXPECT_EQ(external_command_error_debug(c.error), c.debug);
        // Only the spawn and read errors wrap an OS error, so only they report a source.
        EXPECT_EQ(external_command_error_source(c.error).has_value(), c.has_source);
    }
    // Fails if any alternative of the error variant has no row, so adding an error kind requires a
    // case here.
    test::expect_every_alternative(cases,
                                   [](const Case& c) -> const auto& { return c.error.variant(); });
}

}  // namespace
}  // namespace kiv
