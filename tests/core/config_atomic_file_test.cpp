/*
 * Tests the atomic replacement of the secrets file. write_atomically writes the new text into a
 * temporary file with the atmp_ prefix in the destination's directory and renames it over the
 * destination; TempFile deletes that file when it is dropped without a rename. The tests check
 * that contents change while mode, group and symbolic links are kept, and that a new file, created
 * along with any missing directories, gets mode 0600. They also check that each failure leaves the
 * old file and no atmp_ file behind. Faults that root cannot bypass are caused for real,
 * permission faults run in a forked child as uid 65534, and the rest are injected one step at a
 * time.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "config/atomic_file.hpp"
#include "rt/task.hpp"
#include "support/test_util.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::in_child;  // for faults that need a process state of their own
using test::read_file;
using test::TempDir;

// Masks to the permission bits plus setuid, setgid and sticky, dropping the file type. For
// example, a regular file of mode 0100640 gives 0640.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The names of the temporary files left in a directory.
std::set<std::string> leftovers(const fs::path& dir) {
    std::set<std::string> out;
    // Recursive, so a temporary file left in a created subdirectory or in real/ counts too.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (name.rfind("atmp_", 0) == 0) out.insert(name);
    }
    return out;
}

// The replacement, run to its end on the runtime.
Status<SecretsWriteError> write(const fs::path& path, std::string contents) {
    return rt::block_on(write_atomically(path, std::move(contents)));
}

const SecretsWriteError::Io& io_of(const SecretsWriteError& e) {
    // After reporting the failure, falls back to a static default Io, so callers can read its
    // fields with no null check. Being static, the returned reference stays valid.
    const auto* io = std::get_if<SecretsWriteError::Io>(&e.variant());
    if (io == nullptr) ADD_FAILURE() << "not an Io error: " << e.message();
    static const SecretsWriteError::Io none{};
    return io ? *io : none;
}

TEST(AtomicFile, LexicalParentAndFileName) {
    // Parent and name come from the text alone. "a/.." keeps "a" as its parent and has no name, a
    // bare name has an empty parent, and doubled or trailing slashes and "." parts are dropped.
    // Neither "/" nor "" has a parent or a name.
    struct Case {
        const char* path;
        std::optional<std::string> parent, name;
    } cases[] = {
        {"/home/u/.kiv/secrets.toml", "/home/u/.kiv", "secrets.toml"},
        {"secrets.toml", "", "secrets.toml"},
        {"a/b/", "a", "b"},
        {"a//b", "a", "b"},
        {"./a", ".", "a"},
        {"a/./b", "a", "b"},
        {"a/..", "a", std::nullopt},
        {".", "", std::nullopt},
        {"/a", "/", "a"},
        {"/", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto parent = lexical_parent(c.path);
        // Compares as strings, with no parent mapped to nullopt.
        EXPECT_EQ(parent ? std::optional<std::string>(parent->string()) : std::nullopt, c.parent);
        EXPECT_EQ(lexical_file_name(c.path), c.name);
    }
}

TEST(AtomicFile, RandomUuidV4Form) {
    std::set<std::string> seen;
    // Each of 64 draws must have the version-4 text form: 36 characters, hyphens at 8, 13, 18 and
    // 23, and lower-case hex elsewhere. It also needs '4' at index 14 and one of 8, 9, a or b at
    // index 19.
    for (int i = 0; i < 64; ++i) {
        auto id = random_uuid_v4();
        ASSERT_TRUE(id);
        ASSERT_EQ(id->size(), 36u);
        for (std::size_t j = 0; j < 36; ++j) {
            if (j == 8 || j == 13 || j == 18 || j == 23) {
                EXPECT_EQ((*id)[j], '-');
            } else {
                EXPECT_NE(std::string("0123456789abcdef").find((*id)[j]), std::string::npos);
            }
        }
        EXPECT_EQ((*id)[14], '4');
        EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
        seen.insert(*id);
    }
    // Any repeat among the 64 would shrink the set below 64.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(AtomicFile, ReplacesContentsAndKeepsMode) {
    // 0444 shows that the old file's own write bit is not needed, and 0755 that execute bits are
    // carried over too.
    for (mode_t mode : {0600, 0640, 0604, 0444, 0755}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const auto path = dir.write("secrets.toml", "old");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_TRUE(write(path, "new contents"));
        EXPECT_EQ(read_file(path), "new contents");
        EXPECT_EQ(mode_of(path), mode);
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

TEST(AtomicFile, NewFileInMissingDirectoriesGetsMode600) {
    TempDir dir;
    const mode_t old_umask = ::umask(0);  // the mode must not come from the umask
    // Neither a nor b exists; the write must create both directories and then give the file 0600.
    const auto path = dir.path() / "a" / "b" / "secrets.toml";
    auto r = write(path, "x = 1\n");
    ::umask(old_umask);
    // The umask was restored before this ASSERT could leave the test early.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_file(path), "x = 1\n");
    EXPECT_EQ(mode_of(path), 0600u);
}

// Another local user who opened the temporary file before it got its mode would keep reading
// what is written next: it is private from the moment it exists, whatever the umask.
TEST(AtomicFile, TemporaryFileIsPrivateFromItsCreation) {
    TempDir dir;
    const mode_t old_umask = ::umask(0);
    auto temp = TempFile::create_in(dir.path(), "atmp_");
    ::umask(old_umask);
    // The umask is back before ASSERT_TRUE can return, so a failure does not leak umask 0 into
    // later tests.
    ASSERT_TRUE(temp) << temp.error();
    EXPECT_EQ(mode_of(temp->path()), 0600u);
}

// uid_t/gid_t of a path.
std::pair<uid_t, gid_t> owner_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return {st.st_uid, st.st_gid};
}

// The new file keeps the old one's group where the writer may give it, and never gets an owner
// other than the writer (a file of another user is refused: see config_write_trust_test).
TEST(AtomicFile, NewFileKeepsTheGroupWherePermitted) {
    // Handing files to another owner and group needs root; any other user skips the test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files of another group";
    TempDir dir;
    // Lets uid 65534 reach u/ once it has given up root.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // First, before this process starts the runtime's threads (a child forked from a process
    // with threads cannot go on under the sanitizers): as uid 65534 over its own file of group
    // root, which it may not give (EPERM): written, with its own group.
    const auto sub = dir.path() / "u";
    fs::create_directory(sub);
    // u/ belongs to 65534, so it may create its temporary file there.
    ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
    const auto theirs = dir.write("u/secrets.toml", "old");
    // The file is 65534's own but in group 0, which the child cannot give to its new file.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 0), 0);
    // setgid comes before setuid, because once uid 0 is given up the gid can no longer change.
    // Exit codes 2 and 3 tell which step failed.
    const int status = in_child([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
        return write(theirs, "new") ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(theirs), "new");
    // The write succeeded, with the writer's own group in place of 0.
    EXPECT_EQ(owner_of(theirs), (std::pair<uid_t, gid_t>{65534, 65534}));

    // Root may give group 65534, so this time the group and the 0640 mode both carry over.
    const auto path = dir.write("secrets.toml", "old");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(::chown(path.c_str(), 0, 65534), 0);
    auto r = write(path, "new");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(owner_of(path), (std::pair<uid_t, gid_t>{0, 65534}));
    EXPECT_EQ(mode_of(path), 0640u);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(AtomicFile, RelativePathResolvesInWorkingDirectory) {
    TempDir dir;
    // Relative paths now resolve inside dir.
    test::ScopedCwd cwd(dir.path());
    ASSERT_TRUE(write("here.toml", "a"));
    // sub/ does not exist yet; it is created relative to the working directory too.
    ASSERT_TRUE(write("sub/there.toml", "b"));
    EXPECT_EQ(read_file(dir.path() / "here.toml"), "a");
    EXPECT_EQ(read_file(dir.path() / "sub" / "there.toml"), "b");
}

TEST(AtomicFile, SymbolicLinkStaysALinkAndItsTargetChanges) {
    TempDir dir;
    const auto target = dir.write("real/secrets.toml", "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const auto link = dir.path() / "link.toml";
    // A relative link text, resolved from the link's own directory.
    fs::create_symlink("real/secrets.toml", link);
    ASSERT_TRUE(write(link, "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    // The link text is unchanged, so the write went through the link rather than replacing it.
    EXPECT_EQ(fs::read_symlink(link), "real/secrets.toml");
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(AtomicFile, TemporaryNameSpaceFullAfterSixteenAttempts) {
    TempDir dir;
    dir.write("atmp_taken", "");
    int calls = 0;
    // Every draw returns "taken", and atmp_taken exists, so each attempt collides.
    auto same_name = [&]() -> Result<std::string, std::string> {
        ++calls;
        return std::string("taken");
    };
    auto r = TempFile::create_in(dir.path(), "atmp_", same_name);
    ASSERT_FALSE(r);
    // Exactly 16 names are tried before giving up.
    EXPECT_EQ(calls, 16);
    EXPECT_NE(r.error().find("too many temporary files exist"), std::string::npos) << r.error();

    // The sixteenth name is still tried.
    calls = 0;
    auto free_last = [&]() -> Result<std::string, std::string> {
        // Draws 1 to 15 collide and draw 16 gives "free", so the last allowed attempt still
        // counts.
        return std::string(++calls < 16 ? "taken" : "free");
    };
    auto ok = TempFile::create_in(dir.path(), "atmp_", free_last);
    ASSERT_TRUE(ok);
    // The path is the directory joined with the prefix plus the drawn name.
    EXPECT_EQ(ok->path(), dir.path() / "atmp_free");
}

TEST(AtomicFile, TempFileIsRemovedWhenDroppedUnlessRenamed) {
    TempDir dir;
    fs::path dropped;
    {
        auto t = TempFile::create_in(dir.path(), "atmp_");
        ASSERT_TRUE(t);
        dropped = t->path();
        EXPECT_TRUE(fs::exists(dropped));
        ASSERT_TRUE(t->write_all("partial"));
        const auto name = dropped.filename().string();
        // 41 characters: the 5-character prefix atmp_ and a 36-character UUID.
        EXPECT_EQ(name.size(), 5u + 36u);
    }
    // Leaving scope without rename_to deleted the partly written file.
    EXPECT_FALSE(fs::exists(dropped));
    {
        auto t = TempFile::create_in(dir.path(), "atmp_");
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->write_all("done"));
        ASSERT_TRUE(t->rename_to(dir.path() / "final"));
    }
    // After rename_to, the file outlives its TempFile.
    EXPECT_EQ(read_file(dir.path() / "final"), "done");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Real faults that root cannot override. Each leaves what was there unchanged and no temporary
// file behind.
TEST(AtomicFile, RealFaultsLeaveNothingBehind) {
    TempDir dir;
    const auto secrets = dir.write("secrets.toml", "keep me");
    dir.write("plain_file", "f");
    dir.write("a_directory/inside", "i");
    // 300 bytes is longer than the usual 255-byte limit on one file name, so the status query
    // fails with ENAMETOOLONG.
    const std::string long_name(300, 'n');
    // For the rename onto a directory, the error names the temporary file, so the fixed part ends
    // at the atmp_ prefix.
    struct Case {
        std::string name;
        fs::path path;
        std::string expected_prefix;
    } cases[] = {
        {"parent is a regular file", dir.path() / "plain_file" / "x.toml",
         "Io error while error performing Write on " + (dir.path() / "plain_file").string() + ": "},
        {"file name too long for a status query", dir.path() / long_name,
         "Io error while error performing GetMetadata on " + (dir.path() / long_name).string() +
             ": File name too long (os error " + std::to_string(ENAMETOOLONG) + ")"},
        {"rename onto a directory", dir.path() / "a_directory",
         "Io error while error performing Rename { dest: \"" +
             (dir.path() / "a_directory").string() + "\" } on " + dir.path().string() + "/atmp_"},
        {"destination without a file name", dir.path() / "missing" / "..",
         "Io error while error performing Write on " + (dir.path() / "missing" / "..").string() +
             ": destination path has no file name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = write(c.path, "new");
        ASSERT_FALSE(r);
        // Only a prefix is compared, since the OS error text or the random temporary name follows
        // it.
        EXPECT_EQ(r.error().message().substr(0, c.expected_prefix.size()), c.expected_prefix)
            << r.error().message();
        EXPECT_EQ(read_file(secrets), "keep me");
        // Also shows that the failed rename onto a_directory left its contents in place.
        EXPECT_EQ(read_file(dir.path() / "a_directory" / "inside"), "i");
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

// Root ignores permission bits, so the read-only directory is tried as another user.
TEST(AtomicFile, ReadOnlyDirectoryRefusesTheTemporaryFile) {
    TempDir dir;
    // locked/ is 0755 and owned by the test's user, so uid 65534 cannot create files in it, even
    // though the file itself is writable and its own.
    const auto secrets = dir.write("locked/secrets.toml", "keep me");
    ASSERT_EQ(::chmod(secrets.parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(secrets.c_str(), 0666), 0);          // the file itself would be writable
    ASSERT_EQ(::chown(secrets.c_str(), 65534, 65534), 0);  // and is the writer's own
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Exit codes 2 to 5 tell which check failed; 0 means the write failed for the expected reason.
    const int status = in_child([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
        auto r = write(secrets, "new");
        if (r) return 3;
        // The step that fails is creating the temporary file, which is reported as a TempFile
        // error rather than an Io one.
        if (!std::holds_alternative<SecretsWriteError::TempFile>(r.error().variant())) return 4;
        if (r.error().message().find("Permission denied") == std::string::npos) return 5;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(secrets), "keep me");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A file-size limit binds root too: the write of the temporary file fails half-way.
TEST(AtomicFile, FailedWriteLeavesFileUnchanged) {
    TempDir dir;
    const auto secrets = dir.write("secrets.toml", "keep me");
    const int status = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored so that going past the limit fails the write with EFBIG rather than
        // killing the child. The 16-byte soft and hard limit cannot hold 1000 bytes, so the
        // temporary file's write fails part way.
        struct rlimit limit{16, 16};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        auto r = write(secrets, std::string(1000, 'x'));
        if (r) return 3;
        const auto& io = std::get<SecretsWriteError::Io>(r.error().variant());
        if (!std::holds_alternative<FileOperation::Write>(io.operation.v)) return 4;
        // The failing path is the temporary file, not the destination.
        if (io.path.filename().string().rfind("atmp_", 0) != 0) return 5;
        if (io.source.code != std::errc::file_too_large) return 6;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(secrets), "keep me");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

class InjectedFault {
  public:
    // Sets the fault for one step with the given errno. The destructor clears it even when an
    // ASSERT leaves an iteration early, so later cases and tests run without it.
    InjectedFault(AtomicWriteStep step, int e) { inject_atomic_write_fault(step, e); }
    ~InjectedFault() { inject_atomic_write_fault(std::nullopt, 0); }
};

// A failure at each step: the right operation and path are reported, the file is unchanged and
// the temporary file is gone.
TEST(AtomicFile, InjectedFaultAtEachStep) {
    // Which path the error must name. None marks the TempFile error, which carries no Io part.
    enum class On { Temp, Destination, Parent, None };
    // The first two cases use a missing file in a missing sub/ directory, so the directory steps
    // have work to do. The others need an existing file to replace.
    struct Case {
        AtomicWriteStep step;
        bool existing;  // the secrets file exists (else it and its directory are missing)
        std::string operation;
        On path;
    } cases[] = {
        {AtomicWriteStep::CreateDirectories, false, "Write", On::Parent},
        {AtomicWriteStep::ResolveParent, false, "GetMetadata", On::Parent},
        {AtomicWriteStep::CreateTempFile, true, "", On::None},
        {AtomicWriteStep::GetMetadata, true, "GetMetadata", On::Destination},
        {AtomicWriteStep::SetPermissions, true, "SetPermissions", On::Temp},
        {AtomicWriteStep::Write, true, "Write", On::Temp},
        {AtomicWriteStep::Flush, true, "Flush", On::Temp},
        {AtomicWriteStep::Rename, true, "Rename", On::Temp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation + " " + std::to_string(static_cast<int>(c.step)));
        TempDir dir;
        // sub/s.toml lies in a directory that does not exist yet.
        const auto secrets =
            c.existing ? dir.write("secrets.toml", "keep me") : dir.path() / "sub" / "s.toml";
        // EIO appears as std::errc::io_error in Io errors, and as "Input/output error" in the
        // TempFile message.
        InjectedFault fault(c.step, EIO);
        auto r = write(secrets, "new");
        ASSERT_FALSE(r);
        if (c.path == On::None) {
            ASSERT_TRUE(std::holds_alternative<SecretsWriteError::TempFile>(r.error().variant()));
            EXPECT_NE(r.error().message().find("Input/output error"), std::string::npos);
        } else {
            const auto& io = io_of(r.error());
            // debug() starts with the operation's name. For Rename it adds the destination, which
            // is checked in full below.
            EXPECT_EQ(io.operation.debug().substr(0, c.operation.size()), c.operation);
            EXPECT_EQ(io.source.code, std::errc::io_error);
            switch (c.path) {
                case On::Temp:
                    // Errors in the write steps name the temporary file beside the destination.
                    EXPECT_EQ(io.path.parent_path(), dir.path());
                    EXPECT_EQ(io.path.filename().string().substr(0, 5), "atmp_");
                    break;
                case On::Destination:
                    EXPECT_EQ(io.path, secrets);
                    break;
                case On::Parent:
                    EXPECT_EQ(io.path, secrets.parent_path());
                    break;
                case On::None:
                    break;
            }
            if (c.step == AtomicWriteStep::Rename) {
                EXPECT_EQ(io.operation.debug(), "Rename { dest: \"" + secrets.string() + "\" }");
            }
        }
        // The missing-file cases have no old contents to compare.
        if (c.existing) {
            EXPECT_EQ(read_file(secrets), "keep me");
        }
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

}  // namespace
}  // namespace kiv
