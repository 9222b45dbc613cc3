// The machine-wide lock on the redirect port that tests hold while they use it
// (tests/support/port_lock.hpp): its file, and that a holder keeps out every other one, in this
// process and in another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "login/interactive_login.hpp"
#include "support/port_lock.hpp"
#include "support/test_util.hpp"

namespace kiv {
namespace {

using test::PortLock;

TEST(RedirectPortLock, FileIsInTmpdirElseInTmp) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("TMPDIR", dir.path().string());
    EXPECT_EQ(PortLock::path(kRedirectListenerPort), dir.path() / "kiv-port-8484.lock");
    env.set("TMPDIR", "");
    EXPECT_EQ(PortLock::path(kRedirectListenerPort), "/tmp/kiv-port-8484.lock");
    env.unset("TMPDIR");
    EXPECT_EQ(PortLock::path(kRedirectListenerPort), "/tmp/kiv-port-8484.lock");
}

// Each lock opens the file anew, so two holders in one process exclude each other as two
// processes do; a waiting one gets the lock once the holder lets go.
TEST(RedirectPortLock, WaitingHolderGetsItOnceTheFirstLetsGo) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("TMPDIR", dir.path().string());
    std::atomic<bool> released{false};
    std::atomic<bool> saw_release{false};
    auto first = std::make_unique<PortLock>(kRedirectListenerPort);
    std::thread second([&] {
        PortLock lock(kRedirectListenerPort);
        saw_release = released.load();
    });
    // The second one is waiting or has not begun: either way it gets the lock only after this.
    released = true;
    first.reset();
    second.join();
    EXPECT_TRUE(saw_release);
}

TEST(RedirectPortLock, GivesUpAfterItsPatience) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("TMPDIR", dir.path().string());
    PortLock held(kRedirectListenerPort);
    EXPECT_THROW(PortLock(kRedirectListenerPort, std::chrono::milliseconds(0)), std::runtime_error);
}

// Another process sees the lock taken (as the Python tests' port_lock.py does) until it is
// released. The child makes only system calls.
TEST(RedirectPortLock, AnotherProcessWaitsUntilItIsReleased) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("TMPDIR", dir.path().string());
    const std::string file = PortLock::path(kRedirectListenerPort).string();
    const std::string marker = (dir.path() / "released").string();
    auto held = std::make_unique<PortLock>(kRedirectListenerPort);
    int tried[2];
    ASSERT_EQ(::pipe(tried), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The parent's descriptor of the lock, inherited, would hold the lock as long as this.
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != tried[1]) ::close(fd);
        }
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const bool taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        const char byte = 1;
        if (::write(tried[1], &byte, 1) != 1) ::_exit(3);
        if (!taken) ::_exit(1);
        if (::flock(fd, LOCK_EX) != 0) ::_exit(3);
        ::_exit(::access(marker.c_str(), F_OK) == 0 ? 0 : 2);
    }
    char byte = 0;
    ASSERT_EQ(::read(tried[0], &byte, 1), 1);
    dir.write("released", "");
    held.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(tried[0]);
    ::close(tried[1]);
    ASSERT_TRUE(WIFEXITED(status));
    // 1: the lock was not seen taken; 2: the child got it before the release.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kiv
