/*
 * Tests the search for open socket descriptors. Before each test the fixture opens a socket pair,
 * a pipe and a file, and it closes them afterwards, so a correct result holds both socket ends and
 * none of the others. The /proc listing and the bounded scan must agree. scan_bound must follow
 * the soft RLIMIT_NOFILE limit, capped at 65536.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "util/descriptors.hpp"

namespace kiv {
namespace {

class Descriptors : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
        ASSERT_EQ(::pipe(pipe_), 0);
        file_ = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(file_, 0);
    }
    void TearDown() override {
        // -1 marks a descriptor that was never opened, so only real ones are closed.
        for (const int fd : {pair_[0], pair_[1], pipe_[0], pipe_[1], file_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    int pair_[2] = {-1, -1};
    int pipe_[2] = {-1, -1};
    int file_ = -1;
};

// The listing (/proc/self/fd here) and the scan that stands in for it elsewhere find the same
// sockets, and only sockets.
TEST_F(Descriptors, ListingAndScanFindTheSameSockets) {
    const std::set<int> listed = open_socket_descriptors();
    const std::set<int> scanned = detail::scan_socket_descriptors(detail::scan_bound());
    EXPECT_EQ(listed, scanned);
    for (const std::set<int>* found : {&listed, &scanned}) {
        EXPECT_TRUE(found->contains(pair_[0]));
        EXPECT_TRUE(found->contains(pair_[1]));
        EXPECT_FALSE(found->contains(pipe_[0]));
        EXPECT_FALSE(found->contains(pipe_[1]));
        EXPECT_FALSE(found->contains(file_));
    }
    // The bound is exclusive.
    const int high = std::max(pair_[0], pair_[1]);
    // high is an open socket, so its absence shows the scan stops below its bound.
    EXPECT_FALSE(detail::scan_socket_descriptors(high).contains(high));
}

TEST(DescriptorScanBound, FollowsTheSoftLimitUpToItsCap) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case {
        rlim_t soft;
        int bound;
    } cases[] = {{64, 64}, {1000, 1000}, {65536, 65536}, {200000, 65536}};
    int tried = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.soft);
        // The hard limit is kept at least as high as the soft limit being tried, because setrlimit
        // rejects a soft limit above the hard one. Cases that would need a higher hard limit fail
        // and are skipped.
        const rlimit limit{c.soft, std::max(c.soft, saved.rlim_max)};
        // Raising the hard limit needs privilege.
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) continue;
        ++tried;
        EXPECT_EQ(detail::scan_bound(), c.bound);
    }
    // The saved limits are restored before the count is checked. At least two cases must have run
    // for the test to show anything.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_GE(tried, 2);
}

}  // namespace
}  // namespace kiv
