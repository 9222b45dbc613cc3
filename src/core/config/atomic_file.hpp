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

namespace kiv {

// A path's parent and last component, read lexically the way the rest of the write-back reads
// them: "." and repeated or trailing slashes are not components; "/" and "" have no parent; a
// path ending in ".." (or ".", or the root) has no file name; "name" has the parent "".
std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& path);
std::optional<std::string> lexical_file_name(const std::filesystem::path& path);

// The destination of a write: `path` with every symbolic link resolved. When `path` does not
// resolve (it does not exist yet), its parent directories are created and the destination is the
// resolved parent joined with the file name.
Result<std::filesystem::path, SecretsWriteError> resolve_write_destination(
    const std::filesystem::path& path);

// The permission bits the new file gets: the destination's own, or 0o600 when it has none.
Result<mode_t, SecretsWriteError> destination_permissions(const std::filesystem::path& destination);

// The destination's owner and group, which the new file takes over where the process may; none
// when there is no destination yet.
struct FileOwner {
    uid_t uid;
    gid_t gid;
};
Result<std::optional<FileOwner>, SecretsWriteError> destination_owner(
    const std::filesystem::path& destination);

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

    const std::filesystem::path& path() const;

    Status<IoError> set_permissions(mode_t mode) const;
    // Hands the file to the owner and group; a process that may not (EPERM) keeps it as it is.
    Status<IoError> set_owner(FileOwner owner) const;
    Status<IoError> write_all(std::string_view contents) const;
    // Every byte written has been handed to the operating system (the writes are unbuffered);
    // nothing is synchronised to disk.
    Status<IoError> flush() const;
    Status<IoError> rename_to(const std::filesystem::path& destination) const;

  private:
    struct State;
    explicit TempFile(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Replaces the file at `path` by `contents`; each file operation runs on the runtime's
// blocking-task pool. Dropping the task removes the temporary file.
boost::asio::awaitable<Status<SecretsWriteError>> write_atomically(std::filesystem::path path,
                                                                   std::string contents);

// The same replacement, every step on the calling thread.
Status<SecretsWriteError> write_atomically_blocking(const std::filesystem::path& path,
                                                    std::string_view contents);

// Where a test makes one step fail with an operating-system error, to show that every failure
// leaves the destination untouched and no temporary file behind.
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
void inject_atomic_write_fault(std::optional<AtomicWriteStep> step, int error);

}  // namespace kiv
