// Reading a file whole and bounded: only a regular file, never more than the limit, never blocked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>

#include "support/test_util.hpp"
#include "util/wipe.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Kind = FileReadFailure::Kind;

TEST(ReadRegularFile, OnlyABoundedRegularFileIsRead) {
    test::TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero = dir.path() / "zero";
    // A symlink to a character device: the target decides the type, so following the link must
    // still give NotRegular.
    fs::create_symlink("/dev/zero", zero);
    const auto huge = dir.write("huge", "");
    // 1025 bytes against a limit of 1024 gives TooLarge without writing any data. The 1024-byte
    // file below shows that the limit is inclusive.
    fs::resize_file(huge, 1025);  // sparse
    const auto fits = dir.write("fits", std::string(1024, 'x'));
    struct Case {
        fs::path path;
        Kind kind;
        int error;
    } cases[] = {
        {fifo, Kind::NotRegular, 0},
        {zero, Kind::NotRegular, 0},
        {dir.path(), Kind::Os, EISDIR},
        {huge, Kind::TooLarge, 0},
        {dir.path() / "none", Kind::Os, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        // Each rejected case runs on another thread with a ten-second deadline. A read that
        // blocks, such as opening a FIFO with no writer or reading /dev/zero without end, then
        // fails the test instead of hanging it.
        auto pending =
            std::async(std::launch::async, [&] { return read_regular_file_wiped(c.path, 1024); });
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto r = pending.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        // Only OS failures carry an errno; a directory is reported as EISDIR, not as NotRegular.
        if (c.kind == Kind::Os) {
            EXPECT_EQ(r.error().error, c.error);
        }
    }
    auto r = read_regular_file_wiped(fits, 1024);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::string(1024, 'x'));
    // Rejecting the FIFO must leave it in place as a FIFO.
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

}  // namespace
}  // namespace kiv
