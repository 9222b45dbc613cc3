// The write-back as a task on the runtime: a dropped write leaves the old file and no temporary
// file, and the decision and edit run end to end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "auth/token_persistence.hpp"
#include "config/atomic_file.hpp"
#include "config/write_back.hpp"
#include "rt/task.hpp"
#include "support/test_util.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

bool has_leftovers(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("atmp_", 0) == 0) return true;
    }
    return false;
}

// Dropped at any point, a write leaves either the old or the complete new file, and no temporary
// file once the task has ended.
TEST(WriteBackAsync, DroppedWriteLeavesNoTemporaryFile) {
    TempDir dir;
    const auto path = dir.write("secrets.toml", "old");
    const std::string big(1 << 20, 'n');
    int dropped = 0;
    for (int delay_us = 0; delay_us < 400; delay_us += 20) {
        SCOPED_TRACE(delay_us);
        std::promise<bool> ended;
        auto task = rt::spawn(
            write_atomically(path, big),
            [&](rt::TaskResult<Status<SecretsWriteError>> r) { ended.set_value(r.cancelled()); });
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        task.drop();
        if (ended.get_future().get()) ++dropped;
        const std::string now = read_file(path);
        EXPECT_TRUE(now == "old" || now == big);
        EXPECT_FALSE(has_leftovers(dir.path()));
    }
    EXPECT_GT(dropped, 0);  // the drops did interrupt writes
}

TEST(WriteBackAsync, WriteTokensAndPersist) {
    TempDir dir;
    const std::string input = "# c\n[credentials.c.token_payload]\naccess_token = \"old\"\n";
    const auto path = dir.write("secrets.toml", input);
    const OffsetDateTime now{1717243200, 0, 0};
    auto r = rt::block_on(write_tokens_to_secrets_file(now, path, "c", SecretAccessToken("new"),
                                                       SecretRefreshToken("r")));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_file(path),
              "# c\n[credentials.c.token_payload]\naccess_token = \"new\"\n"
              "updated_at = \"2024-06-01T12:00:00Z\"\nrefresh_token = \"r\"\n");

    // Unchanged: not an error and not rewritten.
    const auto before = fs::last_write_time(path);
    r = rt::block_on(write_tokens_to_secrets_file(now, path, "c", SecretAccessToken("newer"),
                                                  SecretRefreshToken("r")));
    ASSERT_TRUE(r);
    EXPECT_EQ(fs::last_write_time(path), before);

    // The decision: a refresh-token grant writes its tokens with the current time.
    test::ScopedEnv env;
    env.unset(kSecretsReadOnlyVariable);
    OAuthSession session{RefreshToken{SecretRefreshToken("r2")}, SecretAccessToken("a2"),
                         AuthServer{"client", "https://issuer", {}}};
    ConfigurationSource source{ConfigurationSource::File{dir.path() / "settings.toml", path}};
    r = rt::block_on(persist_tokens_unless_read_only(oauth_session_clone(session), source, "c"));
    ASSERT_TRUE(r) << r.error().message();
    const std::string out = read_file(path);
    EXPECT_NE(out.find("access_token = \"a2\""), std::string::npos) << out;
    EXPECT_NE(out.find("refresh_token = \"r2\""), std::string::npos) << out;

    // A read-only file is left alone; a missing one is a Read error.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    OAuthSession other = oauth_session_clone(session);
    other.payload = RefreshToken{SecretRefreshToken("r3")};
    r = rt::block_on(persist_tokens_unless_read_only(oauth_session_clone(other), source, "c"));
    ASSERT_TRUE(r);
    EXPECT_EQ(read_file(path), out);
    const auto missing = dir.path() / "missing.toml";
    ConfigurationSource missing_source{ConfigurationSource::File{"s", missing}};
    r = rt::block_on(
        persist_tokens_unless_read_only(oauth_session_clone(other), missing_source, "c"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Io error while error performing Read on " + missing.string() +
                                       ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kiv
