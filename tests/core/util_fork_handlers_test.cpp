#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/fork_handlers.hpp"

namespace kiv {
namespace {

// What the handlers did, in order: "p2" is entry 2's prepare, "a2" its parent and "c2" its child
// handler. Written by the forking thread only.
std::string g_log;

template <int N>
ForkHandlers recording() {
    return {[] { g_log += " p" + std::to_string(N); }, [] { g_log += " a" + std::to_string(N); },
            [] { g_log += " c" + std::to_string(N); }};
}

template <ForkHandlerEntry E>
bool install_recording() {
    return install_fork_handlers(E, recording<static_cast<int>(E)>());
}

// Forks once; the child reports its log through the exit status (0: as `child_log`).
bool fork_logs(const std::string& parent_log, const std::string& child_log) {
    g_log.clear();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(g_log == child_log ? 0 : 1);
    int status = -1;
    ::waitpid(pid, &status, 0);
    if (g_log != parent_log) std::fprintf(stderr, "parent: %s\n", g_log.c_str());
    if (status != 0) std::fprintf(stderr, "child status %d\n", status);
    return g_log == parent_log && status == 0;
}

// In a fresh process (the death test's re-executed binary), where no facility has installed its
// own handlers yet.
TEST(ForkHandlers, RunInTheTableOrderAndOnlyOnceInstalled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
        bool ok = install_recording<ForkHandlerEntry::CtrlC>() &&
                  install_recording<ForkHandlerEntry::ForkGeneration>();
        // A second install of an entry changes nothing.
        ok = ok && install_fork_handlers(ForkHandlerEntry::CtrlC, {});
        ok = ok && fork_logs(" p2 p0 a0 a2", " p2 p0 c0 c2");
        // Entries installed later run from the next fork on, each in its place.
        ok = ok && install_recording<ForkHandlerEntry::TrustStore>() &&
             install_recording<ForkHandlerEntry::Runtime>();
        ok = ok && fork_logs(" p4 p2 p1 p0 a0 a1 a2 a4", " p4 p2 p1 p0 c0 c1 c2 c4");
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv
