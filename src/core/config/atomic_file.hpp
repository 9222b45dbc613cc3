// Replacing a file atomically: a temporary file in the destination's directory, given the
// destination's permission bits before any byte is written, then renamed over the destination.
// A reader sees the old file or the complete new one; a failure leaves the destination untouched
// and no temporary file behind.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/secrets_write_error.hpp"
#include "util/result.hpp"
#include "util/wipe.hpp"

namespace kiv {

// A path's parent and last component, read lexically the way the rest of the write-back reads
// them: "." and repeated or trailing slashes are not components; "/" and "" have no parent; a
// path ending in ".." (or ".", or the root) has no file name; "name" has the parent "".
std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& path);
std::optional<std::string> lexical_file_name(const std::filesystem::path& path);

// A descriptor, closed with its last handle.
class SharedFd {
  public:
    SharedFd() = default;
    explicit SharedFd(int fd);
    int get() const { return fd_ ? *fd_ : -1; }

  private:
    std::shared_ptr<const int> fd_;
};

// Why a file is not trusted: another user could have chosen or could replace what it holds. The
// text names the offending path ("its directory /x can be written by other users ...").
struct UntrustedReason {
    std::string text;
};

// Where a write goes, reached component by component: every symbolic link on the way is owned
// by the process's user or root (else refused), the final component is never followed once its
// owner is checked, and the directory is held open so that the temporary file is created and
// renamed in the directory that was checked.
struct WriteDestination {
    SharedFd directory;                    // the directory that holds the file (O_PATH)
    std::filesystem::path directory_path;  // its path without links, for messages
    std::string name;                      // the file's name in it
    mode_t mode = 0600;                    // the existing file's permission bits, or 0600
    std::optional<gid_t> group;            // the existing file's group
    std::filesystem::path path() const { return directory_path / name; }
};

// Resolves `path` as described above (creating missing directories, mode 0700, when the file
// does not exist yet) and checks that the directory is owned by the process's user or root and
// cannot be written by others (group or other write bits without the sticky bit), and that an
// existing file is owned by the process's user. A refusal is SecretsWriteError::Untrusted.
Result<WriteDestination, SecretsWriteError> open_write_destination(
    const std::filesystem::path& path);

// The same checks for a file about to be read, without creating anything: why another user
// could have written or replaced it, or none. A file owned by root passes; a path that cannot
// be resolved has nothing to report.
std::optional<UntrustedReason> untrusted_file_reason(const std::filesystem::path& path);

// A random version-4 UUID in its hyphenated lower-case form (36 characters).
Result<std::string, std::string> random_uuid_v4();

// A new file created exclusively (open for reading and writing, mode 0o600: nobody else may open
// it before it has its final mode and owner) under a fresh name in a directory. Closed and
// removed when the last handle goes, unless it has been renamed away. Handles are shared so that
// a file operation still running elsewhere keeps the file open until it ends.
class TempFile {
  public:
    static constexpr int kAttempts = 16;

    // Draws a new name (prefix + random part) whenever the name exists, at most kAttempts times.
    // The error is the facility's message.
    static Result<TempFile, std::string> create_in(
        const std::filesystem::path& directory, std::string_view prefix,
        const std::function<Result<std::string, std::string>()>& random_part = random_uuid_v4);
    // The same in an open directory; `directory_path` names it in paths and messages.
    static Result<TempFile, std::string> create_in(
        SharedFd directory, const std::filesystem::path& directory_path, std::string_view prefix,
        const std::function<Result<std::string, std::string>()>& random_part = random_uuid_v4);

    const std::filesystem::path& path() const;

    Status<IoError> set_permissions(mode_t mode) const;
    // Gives the file this group (the owner stays the writer); a process that may not (EPERM)
    // keeps it as it is.
    Status<IoError> set_group(gid_t group) const;
    Status<IoError> write_all(std::string_view contents) const;
    // Every byte written has been handed to the operating system (the writes are unbuffered);
    // nothing is synchronised to disk.
    Status<IoError> flush() const;
    // Renames the file to `name` in its own directory.
    Status<IoError> rename_to(const std::string& name) const;

  private:
    struct State;
    explicit TempFile(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Replaces the file at `path` by `contents` (see open_write_destination); each file operation
// runs on the runtime's blocking-task pool. Dropping the task removes the temporary file.
boost::asio::awaitable<Status<SecretsWriteError>> write_atomically(std::filesystem::path path,
                                                                   WipedString contents);

// The steps of a replacement where a test build can make one fail with an operating-system
// error, to show that every failure leaves the destination untouched and no temporary file.
enum class AtomicWriteStep {
    CreateDirectories,
    ResolveParent,
    CreateTempFile,
    GetMetadata,
    SetPermissions,
    Write,
    Flush,
    Rename,
};
#ifdef KIV_TEST_HOOKS
void inject_atomic_write_fault(std::optional<AtomicWriteStep> step, int error);
#endif

}  // namespace kiv
