// The write-back writes only into a file that no other user could have chosen or replaced, and
// the load reports such a file. Owners of other users need root to make, so these tests skip
// without it.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "config/atomic_file.hpp"
#include "config/load.hpp"
#include "config/write_back.hpp"
#include "rt/task.hpp"
#include "support/test_util.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::in_child;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

constexpr uid_t kOther = 65534;  // nobody

// A snapshot taken with lstat: owner, permission bits, and whether the path itself is a symlink.
struct Status {
    uid_t uid = 0;
    mode_t mode = 0;
    bool link = false;
};

// lstat does not follow links. It is called on canonical paths to see the real file, and on the
// given path to see whether that path is a link.
Status lstatus(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return Status{st.st_uid, static_cast<mode_t>(st.st_mode & 07777), S_ISLNK(st.st_mode)};
}

// Recursive, unlike a flat check, because the cases put their files in subdirectories such as d
// and u.
bool has_leftovers(const fs::path& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path().filename().string().rfind("atmp_", 0) == 0) return true;
    }
    return false;
}

// Becomes `uid` (group and supplementary groups too) in a forked child.
bool become(uid_t uid) {
    // Supplementary groups and the group ID are changed first and the user ID last, because after
    // the user ID is dropped the process may no longer change its groups. The group ID used is
    // numerically the same as the user ID.
    const gid_t none[] = {static_cast<gid_t>(uid)};
    return ::setgroups(1, none) == 0 && ::setresgid(uid, uid, uid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

// lchown changes the owner of a link itself, not of its target.
void own(const fs::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }

// A case: its setup makes the file (and links) below `root` and gives the path to write.
struct TrustCase {
    std::string name;
    uid_t writer;
    std::function<fs::path(const fs::path& root)> setup;
    std::string refusal;  // empty: the write goes through
    bool load_warns;      // the load's check reports it too
};

std::vector<TrustCase> trust_cases() {
    // A private directory of `uid` holding its file "secrets.toml" (mode 0640).
    auto private_file = [](const fs::path& root, const std::string& dir, uid_t uid) {
        const fs::path d = root / dir;
        fs::create_directories(d);
        const fs::path f = d / "secrets.toml";
        std::FILE* out = std::fopen(f.c_str(), "w");
        std::fputs("old", out);
        std::fclose(out);
        ::chmod(d.c_str(), 0700);
        ::chmod(f.c_str(), 0640);
        ::chown(d.c_str(), uid, uid);
        ::chown(f.c_str(), uid, uid);
        return f;
    };
    // Makes root's private file and then loosens its directory to `mode`. Group or other write on
    // the directory is refused unless the sticky bit is set.
    auto with_dir_mode = [private_file](mode_t mode) {
        return [private_file, mode](const fs::path& root) {
            const fs::path f = private_file(root, "d", 0);
            ::chmod(f.parent_path().c_str(), mode);
            return f;
        };
    };
    return {
        {"root writes its own file", 0, [=](const fs::path& r) { return private_file(r, "d", 0); },
         "", false},
        {"group-writable directory", 0, with_dir_mode(0770),
         "can be written by other users (group or other write permission without the sticky bit)",
         true},
        {"other-writable directory", 0, with_dir_mode(0757), "can be written by other users", true},
        {"sticky world-writable directory", 0, with_dir_mode(01777), "", false},
        {"directory of another user", 0,
         [=](const fs::path& r) {
             const fs::path f = private_file(r, "d", 0);
             ::chown(f.parent_path().c_str(), kOther, kOther);
             return f;
         },
         "is owned by another user (uid 65534)", true},
        {"file of another user", 0,
         [=](const fs::path& r) {
             const fs::path f = private_file(r, "d", 0);
             ::chown(f.c_str(), kOther, kOther);
             return f;
         },
         "the file is owned by another user (uid 65534)", true},
        {"another user's link to our file", 0,
         [=](const fs::path& r) {
             private_file(r, "d", 0);
             fs::create_symlink("d/secrets.toml", r / "link.toml");
             ::lchown((r / "link.toml").c_str(), kOther, kOther);
             return r / "link.toml";
         },
         "symbolic link ", true},
        {"our link, through another user's link, to our file", 0,
         [=](const fs::path& r) {
             private_file(r, "d", 0);
             fs::create_symlink("d/secrets.toml", r / "theirs.toml");
             ::lchown((r / "theirs.toml").c_str(), kOther, kOther);
             fs::create_symlink("theirs.toml", r / "link.toml");
             return r / "link.toml";
         },
         "theirs.toml, which is owned by another user (uid 65534)", true},
        {"our own link to our file", 0,
         [=](const fs::path& r) {
             private_file(r, "d", 0);
             fs::create_symlink(r / "d" / "secrets.toml", r / "link.toml");
             return r / "link.toml";
         },
         "", false},
        {"a user writes through root's link", kOther,
         [=](const fs::path& r) {
             private_file(r, "u", kOther);
             fs::create_symlink("u/secrets.toml", r / "link.toml");
             return r / "link.toml";
         },
         "", false},
        // Root is trusted for reading but the write-back only replaces the writer's own file.
        {"a user's directory holding root's file", kOther,
         [=](const fs::path& r) {
             const fs::path f = private_file(r, "u", kOther);
             ::chown(f.c_str(), 0, 0);
             ::chmod(f.c_str(), 0666);
             return f;
         },
         "the file is owned by another user (uid 0)", false},
    };
}

TEST(WriteTrust, RefusedUnlessOnlyTheWriterCouldHaveChosenTheFile) {
    // Creating files and links owned by another user needs root, so the test is skipped without
    // it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    for (const TrustCase& c : trust_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Lets the other user pass through the temporary root to reach its own directory.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the other user may pass
        const fs::path path = c.setup(dir.path());
        // The canonical path is the real file behind any links. Content, owner and mode are
        // checked there.
        const fs::path real = fs::canonical(path);
        const Status before = lstatus(real);

        // The load's check and the write, both as the writer (and in a child, so that this
        // process starts no threads before its next fork).
        const int status = in_child([&] {
            // Exit codes: 0 written, 1 refused as expected, 2 could not switch user, 3 another
            // error, 4 wrong refusal text, 5 the load's check disagreed, 6 wrong reason text.
            if (c.writer != 0 && !become(c.writer)) return 2;
            const auto reason = untrusted_file_reason(path);
            if (reason.has_value() != c.load_warns) return 5;
            if (reason && reason->text.find(c.refusal) == std::string::npos) return 6;
            auto r = rt::block_on(write_atomically(path, "new"));
            if (r) return 0;
            if (!std::holds_alternative<SecretsWriteError::Untrusted>(r.error().variant())) {
                std::fprintf(stderr, "%s\n", r.error().message().c_str());
                return 3;
            }
            const std::string text = r.error().message();
            const std::string head =
                "Refused to write tokens into the secrets file " + path.string() + ": ";
            if (text.rfind(head, 0) != 0 || text.find(c.refusal) == std::string::npos) {
                std::fprintf(stderr, "%s\n", text.c_str());
                return 4;
            }
            return 1;
        });
        // On success the content is replaced and the file is owned by the writer, since the writer
        // creates the replacement. The mode is kept, and a linked path stays a link.
        if (c.refusal.empty()) {
            ASSERT_EQ(status, 0);
            EXPECT_EQ(read_file(real), "new");
            const Status after = lstatus(real);
            EXPECT_EQ(after.uid, c.writer);
            EXPECT_EQ(after.mode, before.mode);
            EXPECT_TRUE(lstatus(path).link == (path != real));
        } else {
            // On refusal the real file keeps its content and owner.
            ASSERT_EQ(status, 1);
            EXPECT_EQ(read_file(real), "old");
            EXPECT_EQ(lstatus(real).uid, before.uid);
        }
        EXPECT_FALSE(has_leftovers(dir.path()));
    }
}

// The attack: after the load, another user who may write the secrets file's directory renames a
// link to a file of theirs over it. The write-back refuses; their file stays as it was and no
// file of theirs appears.
TEST(WriteTrust, SwappedLinkAfterTheLoadIsRefused) {
    // Between the load and the write-back, the other user replaces the secrets path with a link to
    // a file of their own. The write-back must notice and refuse.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    ScopedEnv env;
    env.unset(kSecretsReadOnlyVariable).unset(kProfileNameVar);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path shared = dir.path() / "shared";
    const fs::path attacker = dir.path() / "attacker";
    fs::create_directories(shared);
    fs::create_directories(attacker);
    // The shared directory is group-writable for the other user, which makes the load warn and
    // lets that user rename into it.
    ASSERT_EQ(::chown(shared.c_str(), 0, kOther), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);  // the other user's group may write
    own(attacker, kOther);
    const std::string input = "[credentials.c.token_payload]\nrefresh_token = \"old\"\n";
    const fs::path secrets = dir.write("shared/secrets.toml", input);
    ASSERT_EQ(::chmod(secrets.c_str(), 0600), 0);
    env.set(kSettingsPathVar, dir.write("settings.toml", "").string())
        .set(kSecretsPathVar, secrets.string());

    auto loaded = load_settings_and_secrets(std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->warnings.size(), 1u);
    EXPECT_EQ(loaded->warnings[0], "The secrets file " + secrets.string() +
                                       " is not protected from other users: its directory " +
                                       shared.string() +
                                       " can be written by other users (group or other "
                                       "write permission without the sticky bit). New "
                                       "tokens are not written back into it.");

    const fs::path theirs = attacker / "theirs.toml";
    const std::string bait = "[credentials.c.token_payload]\n";
    // As the other user, a child writes its own file, makes a link to it inside `shared` and
    // renames the link over the secrets file in one step.
    const int swapped = in_child([&] {
        if (!become(kOther)) return 2;
        std::FILE* out = std::fopen(theirs.c_str(), "w");
        if (!out) return 3;
        std::fputs(bait.c_str(), out);
        std::fclose(out);
        const fs::path link = shared / "incoming";
        if (::symlink(theirs.c_str(), link.c_str()) != 0) return 4;
        return ::rename(link.c_str(), secrets.c_str()) == 0 ? 0 : 5;
    });
    ASSERT_EQ(swapped, 0);

    // The loaded source still names the secrets path. The write-back finds the link there, owned
    // by the other user, and refuses; the message names the same path both as the file and as the
    // link.
    auto r = rt::block_on(write_tokens_unless_read_only(
        loaded->source, "c", SecretAccessToken("new-access"), SecretRefreshToken("new-refresh")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Refused to write tokens into the secrets file " + secrets.string() +
                  ": it is reached through the symbolic link " + secrets.string() +
                  ", which is owned by another user (uid 65534)");
    // The other user's file keeps its content and owner. Both directories hold only the expected
    // entries, so neither a replacement nor a temporary file was created.
    EXPECT_EQ(read_file(theirs), bait);
    EXPECT_EQ(lstatus(theirs).uid, kOther);
    EXPECT_TRUE(lstatus(secrets).link);
    for (const auto& e : fs::directory_iterator(shared)) {
        EXPECT_EQ(e.path(), secrets) << "a new file appeared";
    }
    for (const auto& e : fs::directory_iterator(attacker)) {
        EXPECT_EQ(e.path(), theirs) << "a new file appeared";
    }
}

}  // namespace
}  // namespace kiv
