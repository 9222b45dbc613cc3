#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "login/browser_launcher.hpp"
#include "rt/process.hpp"
#include "support/child_reaping.hpp"
#include "support/test_util.hpp"

namespace kiv {
namespace {

using Commands = std::vector<std::vector<std::string>>;

// BROWSER is split on ':' and each entry on whitespace, with empty entries skipped; "%s" is
// replaced in place by the URL, and otherwise the URL is appended. For example, "a::b %s -x" gives
// {"a", url} and {"b", url, "-x"}.
TEST(BrowserTest, CandidateCommands) {
    const std::string url = "https://e/x?a=1&b=2";
    const Commands fallbacks = {{"xdg-open", url}, {"gio", "open", url}, {"x-www-browser", url}};
    struct Row {
        std::optional<std::string> browser;
        Commands first;
    };
    const std::vector<Row> rows = {
        {std::nullopt, {}},
        {"", {}},
        {"firefox", {{"firefox", url}}},
        {"  my browser --new-tab ", {{"my", "browser", "--new-tab", url}}},
        {"w3m %s:lynx", {{"w3m", url}, {"lynx", url}}},
        {"a::b %s -x", {{"a", url}, {"b", url, "-x"}}},
        // The URL is one argument, never parsed by a shell.
        {"sh -c", {{"sh", "-c", url}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.browser.value_or("<unset>"));
        Commands expected = row.first;
        expected.insert(expected.end(), fallbacks.begin(), fallbacks.end());
        // A null pointer stands for an unset variable; like the empty string, it yields only the
        // fallbacks.
        EXPECT_EQ(browser_commands(url, row.browser ? &*row.browser : nullptr), expected);
    }
}

TEST(BrowserTest, RunsTheCommandsUntilOneSucceeds) {
    test::TempDir dir;
    const auto log = dir.path() / "log";
    // The script logs each argument on its own line and also writes to stdout and stderr, so
    // output from a browser must not count as failure.
    const auto ok = dir.write("ok.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() +
                                           "'\necho noise\necho more noise >&2\n");
    const auto bad =
        dir.write("bad.sh", "#!/bin/sh\necho tried >> '" + log.string() + "'\nexit 3\n");
    std::filesystem::permissions(ok, std::filesystem::perms::owner_all);
    std::filesystem::permissions(bad, std::filesystem::perms::owner_all);
    const auto empty = dir.path() / "empty";
    std::filesystem::create_directory(empty);
    test::ScopedEnv env;
    env.set("PATH", empty.string());  // no real browser command can be found

    // bad.sh runs first and logs "tried" before ok.sh receives "--flag" and then the URL; "$HOME"
    // arrives literally, so no shell expands the URL.
    env.set("BROWSER", bad.string() + ":" + ok.string() + " --flag");
    auto opened = open_in_default_browser("https://e/x?a=1&b=$HOME");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(test::read_file(log), "tried\n--flag\nhttps://e/x?a=1&b=$HOME\n");

    // The missing command is skipped, and the error reported is the last failure, bad.sh's exit
    // status 3.
    env.set("BROWSER", "missing-browser:" + bad.string());
    auto failed = open_in_default_browser("https://e/");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), bad.string() + " failed with exit status: 3");

    // With no BROWSER, every fallback is missing from PATH, so the error is ENOENT.
    env.unset("BROWSER");
    failed = open_in_default_browser("https://e/");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "No such file or directory (os error 2)");
}

TEST(BrowserTest, RunsOnTheBackendOfItsBuild) {
    // KIV_TEST_PROCESS_BACKEND is fixed by the build, so this test catches running against the
    // wrong backend.
    EXPECT_STREQ(rt::process_backend_name(), KIV_TEST_PROCESS_BACKEND);
}

// A command's quick exit is judged on its own status however the application reaps children;
// a status the application took away (portable backend only) is a failure, never a success.
TEST(BrowserTest, ApplicationReapingNeverTurnsAFailureIntoSuccess) {
    test::TempDir dir;
    const auto ok = dir.write("ok.sh", "#!/bin/sh\nexit 0\n");
    const auto bad = dir.write("bad.sh", "#!/bin/sh\nexit 3\n");
    std::filesystem::permissions(ok, std::filesystem::perms::owner_all);
    std::filesystem::permissions(bad, std::filesystem::perms::owner_all);
    test::ScopedEnv env;
    env.set("PATH", (dir.path() / "nothing").string());
    // Only the portable backend can lose a child's status to the application's reaping, which
    // shows up as the ECHILD message below.
    const bool portable = std::string(rt::process_backend_name()) == "portable";
    const std::string lost = "No child processes (os error 10)";
    for (test::Reaping how : test::kEveryReaping) {
        test::ApplicationReaping reaping(how);
        for (const auto& browser : {ok, bad}) {
            SCOPED_TRACE(test::reaping_name(how) + ": " + browser.filename().string());
            env.set("BROWSER", browser.string());
            auto opened = open_in_default_browser("https://e/x");
            const std::string own =
                browser == ok ? "" : bad.string() + " failed with exit status: 3";
            const std::string got = opened ? "" : opened.error().message();
            // When SIGCHLD is ignored the status is always lost; other reaping modes race with the
            // launcher, so either outcome is accepted, but a lost status must never read as
            // success.
            if (!portable || how == test::Reaping::none) {
                EXPECT_EQ(got, own);
            } else if (how == test::Reaping::sigchld_ignored) {
                EXPECT_EQ(got, lost);
            } else {
                EXPECT_TRUE(got == own || got == lost) << got;
            }
        }
    }
}

// A browser that stays open does not hold up the login: the launcher returns once it has
// started, the browser is reaped when it exits (no zombie), and it holds no descriptor of ours
// (a listening socket inherited by it would keep the redirect port for every later login).
TEST(BrowserTest, StartsTheBrowserAndReturnsWithoutWaiting) {
    test::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    const auto fds_file = dir.path() / "fds";
    // The script records its own descriptor listing and pid, then execs sleep, keeping the same
    // pid alive for 30 seconds.
    const auto browser = dir.write("browser.sh", "#!/bin/sh\nexec > '" + fds_file.string() +
                                                     "'\nls -l /proc/$$/fd\necho $$ > '" +
                                                     pid_file.string() + "'\nexec sleep 30\n");
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    test::ScopedEnv env;
    env.set("BROWSER", browser.string());
    // Opened without close-on-exec, so it reaches the browser unless the launcher closes inherited
    // descriptors itself.
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(leaked, 3);

    const auto started = std::chrono::steady_clock::now();
    auto opened = open_in_default_browser("https://e/x");
    const auto took = std::chrono::steady_clock::now() - started;
    ::close(leaked);
    ASSERT_TRUE(opened) << opened.error().message();
    // Five seconds is far below the script's 30-second sleep, so a launcher that waited for the
    // browser to exit would fail here.
    EXPECT_LT(took, std::chrono::seconds(5));

    pid_t pid = -1;
    // The loop polls for up to about five seconds (500 × 10 ms); requiring the trailing newline
    // avoids parsing a pid that is only half written.
    for (int i = 0; i < 500 && pid < 0; ++i) {
        std::string text = std::filesystem::exists(pid_file) ? test::read_file(pid_file) : "";
        if (!text.empty() && text.back() == '\n') {
            pid = std::stoi(text);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_GT(pid, 0);
    // Beside its standard streams the shell holds only its own script (fd 10 for dash).
    std::istringstream listing(test::read_file(fds_file));
    std::set<int> standard;
    for (std::string line; std::getline(listing, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        // An "ls -l" line ends in "N -> target", so the fd number starts after the last space
        // before the arrow.
        const int fd = std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
        const std::string target = line.substr(arrow + 4);
        if (fd <= 2) {
            standard.insert(fd);
        } else {
            EXPECT_EQ(target, browser.string()) << "descriptor " << fd << " inherited";
        }
    }
    EXPECT_EQ(standard, (std::set<int>{0, 1, 2}));

    // Ended, it is collected in the background: its process entry disappears.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        // kill with signal 0 still succeeds on a zombie, so ESRCH appears only once the process
        // has been reaped.
        gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the browser was left a zombie";
}

// Only absolute http(s) URLs reach a browser: nothing a browser reads as an option, no other
// scheme, nothing a command line could split.
TEST(BrowserTest, OpensOnlyAbsoluteHttpUrls) {
    // Each row pairs a URL with whether it should be opened. Only the first two, absolute http(s)
    // URLs with a host and no spaces, control bytes or leading characters, are openable.
    struct Row {
        std::string url;
        bool openable;
    } rows[] = {
        {"https://e.example/device?code=AB", true},
        {"HTTP://127.0.0.1:8484/", true},
        {"--renderer-cmd-prefix=/tmp/evil", false},
        {"-https://e.example/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https:/e.example/", false},
        {"https://", false},
        {"/device", false},
        {"https://e.example/a b", false},
        {" https://e.example/", false},
        {"https://e.example/\x1b[31m", false},
        {"", false},
    };
    test::TempDir dir;
    const auto log = dir.path() / "log";
    const auto browser =
        dir.write("browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\n");
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    test::ScopedEnv env;
    env.set("BROWSER", browser.string());
    // A rejected URL must fail without any command running, so the log should list exactly the
    // openable URLs, in order.
    env.set("PATH", (dir.path() / "nothing").string());
    std::string expected_log;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(is_openable_url(row.url), row.openable);
        auto opened = open_in_default_browser(row.url);
        EXPECT_EQ(static_cast<bool>(opened), row.openable);
        if (row.openable) expected_log += row.url + "\n";
    }
    // The launcher does not wait: give the last one a moment.
    auto logged = [&] { return std::filesystem::exists(log) ? test::read_file(log) : ""; };
    // The loop waits up to about two seconds (200 × 10 ms), because the last script may still be
    // running after the launcher has returned.
    for (int i = 0; i < 200 && logged() != expected_log; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(test::read_file(log), expected_log);
}

}  // namespace
}  // namespace kiv
