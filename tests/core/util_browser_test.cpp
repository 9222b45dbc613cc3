/*
 * Tests the browser launcher. browser_commands turns an optional BROWSER-style value into argument
 * vectors: it splits the value at ':' into commands, skipping empty ones, and splits each command
 * at white space. It puts the URL where '%s' stands, or else at the end, and in every row here it
 * appends the same three fallbacks. open_in_default_browser tries those commands in order until
 * one exits successfully.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_util.hpp"
#include "util/browser.hpp"

namespace kiv {
namespace {

using Commands = std::vector<std::vector<std::string>>;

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
        // A null pointer stands for an unset variable; an unset value and an empty one both give
        // only the fallbacks.
        EXPECT_EQ(browser_commands(url, row.browser ? &*row.browser : nullptr), expected);
    }
}

TEST(BrowserTest, RunsTheCommandsUntilOneSucceeds) {
    test::TempDir dir;
    const auto log = dir.path() / "log";
    const auto ok = dir.write("ok.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() +
                                           "'\necho noise\necho more noise >&2\n");
    const auto bad =
        dir.write("bad.sh", "#!/bin/sh\necho tried >> '" + log.string() + "'\nexit 3\n");
    std::filesystem::permissions(ok, std::filesystem::perms::owner_all);
    std::filesystem::permissions(bad, std::filesystem::perms::owner_all);
    const auto empty = dir.path() / "empty";
    std::filesystem::create_directory(empty);
    test::ScopedEnv env;
    // The fallbacks are looked up through PATH and cannot be found here, so only the scripts named
    // by absolute path in BROWSER can run.
    env.set("PATH", empty.string());  // no real browser command can be found

    // bad.sh logs "tried" and exits 3, so the launcher goes on to ok.sh, which logs each argument
    // on its own line. The log shows the flag before the URL and a literal $HOME, so the URL was
    // passed unexpanded.
    env.set("BROWSER", bad.string() + ":" + ok.string() + " --flag");
    auto opened = open_in_default_browser("https://e/x?a=1&b=$HOME");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(test::read_file(log), "tried\n--flag\nhttps://e/x?a=1&b=$HOME\n");

    // The missing command before bad.sh and the fallbacks after it are not found, yet the reported
    // error is bad.sh's exit status.
    env.set("BROWSER", "missing-browser:" + bad.string());
    auto failed = open_in_default_browser("https://e/");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), bad.string() + " failed with exit status: 3");

    // With only the unfindable fallbacks left, the error is the operating system's not-found text.
    env.unset("BROWSER");
    failed = open_in_default_browser("https://e/");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kiv
