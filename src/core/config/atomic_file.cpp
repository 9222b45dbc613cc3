/*
 * Resolves and checks where a secrets file goes, then writes it through a temporary file renamed
 * into place. walk follows a path one component at a time through O_PATH descriptors, checking the
 * owner of each symbolic link before reading it. open_write_destination uses the walk to refuse a
 * directory or file another user could change; it first creates missing directories as private
 * ones, and it keeps an existing file's mode and group. TempFile creates an exclusive 0600 file
 * beside the destination, and its shared State closes and unlinks it unless rename_to succeeded.
 * In test builds, single steps can be made to fail with a given errno.
 */
#include "config/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "util/text.hpp"

namespace kiv {
namespace {

#ifdef KIV_TEST_HOOKS
// -1 arms no step. Otherwise this holds an AtomicWriteStep cast to int.
std::atomic<int> g_fault_step{-1};
std::atomic<int> g_fault_errno{0};

// The injected error of a step, or 0.
int injected(AtomicWriteStep step) {
    return g_fault_step.load() == static_cast<int>(step) ? g_fault_errno.load() : 0;
}
#else
// Nothing is injected outside the test builds: every check of a step folds away.
constexpr int injected(AtomicWriteStep) { return 0; }
#endif

struct Components {
    bool root = false;
    std::vector<std::string> parts;  // ".", ".." and names
};

Components components(const std::filesystem::path& path) {
    const std::string& s = path.native();
    Components c;
    c.root = !s.empty() && s[0] == '/';
    std::size_t i = 0;
    // The loop runs up to i == size so the text after the last slash is read. For example, "a//b/"
    // gives parts a and b, "./x" gives "." and x, and "/./x" gives only x.
    while (i <= s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string part = s.substr(i, j - i);
        // "." is a component only at the start of a relative path.
        if (!part.empty() && (part != "." || (i == 0 && !c.root))) c.parts.push_back(part);
        i = j + 1;
    }
    return c;
}

// Rebuilds the first count parts, keeping the leading slash of an absolute path. join(c, 0) is "/"
// or the empty path.
std::filesystem::path join(const Components& c, std::size_t count) {
    std::string out = c.root ? "/" : "";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += c.parts[i];
    }
    return out;
}

SecretsWriteError io(FileOperation::Variant op, std::filesystem::path path, IoError e) {
    return SecretsWriteError::Io{FileOperation{std::move(op)}, std::move(path), std::move(e)};
}

}  // namespace

#ifdef KIV_TEST_HOOKS
// The errno is stored before the step, so a reader that sees the step armed also sees its error.
void inject_atomic_write_fault(std::optional<AtomicWriteStep> step, int error) {
    g_fault_errno.store(error);
    g_fault_step.store(step ? static_cast<int>(*step) : -1);
}
#endif

// Lexical only. "a/b" gives "a", "b" gives the empty path, "/a" gives "/", and "" or "/" gives
// none.
std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& path) {
    const Components c = components(path);
    if (c.parts.empty()) return std::nullopt;  // "" or "/"
    return join(c, c.parts.size() - 1);
}

// A trailing "." or ".." has no file name. "a/b/" gives "b", since the empty part after the slash
// is dropped.
std::optional<std::string> lexical_file_name(const std::filesystem::path& path) {
    const Components c = components(path);
    if (c.parts.empty() || c.parts.back() == "." || c.parts.back() == "..") return std::nullopt;
    return c.parts.back();
}

// A negative descriptor leaves the handle empty. Otherwise the descriptor is closed once, when the
// last copy of the handle goes away.
SharedFd::SharedFd(int fd) {
    if (fd < 0) return;
    fd_ = std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
}

namespace {

// Counts every link followed in one walk, across all components.
constexpr int kMaxLinks = 40;  // as the kernel's own limit on a path's links

// Keeps "/" from turning into "//name".
std::string joined(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string uid_text(uid_t uid) { return "uid " + std::to_string(uid); }

// Where a path leads: the directory holding its last component, and that component's own
// descriptor (O_PATH, never followed) and status when it exists.
struct Walked {
    SharedFd directory;
    std::string directory_path;
    std::string name;
    SharedFd file;
    struct stat file_status{};
};

struct WalkFailure {
    std::optional<UntrustedReason> untrusted;
    int error = 0;
    std::filesystem::path at;
    bool missing_directory = false;  // a component before the last is missing or no directory
};

// O_PATH gives a handle for lookups and fstat, not for reading or writing.
SharedFd open_directory(const char* path) {
    return SharedFd(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// readlinkat with an empty name reads the link the O_PATH descriptor refers to. A result that
// fills the buffer may be cut short, so the buffer doubles from 256 and the read repeats.
Result<std::string, int> read_link(int link_fd) {
    std::string target(256, '\0');
    while (true) {
        const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
        if (n < 0) return err(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Follows `path` one component at a time with O_NOFOLLOW, so that each link is read through the
// descriptor whose owner was checked: a link swapped in meanwhile is never followed unchecked.
Result<Walked, WalkFailure> walk(const std::filesystem::path& path) {
    const uid_t me = ::geteuid();
    auto failure = [](int e, std::filesystem::path at, bool missing_directory = false) {
        return err(WalkFailure{std::nullopt, e, std::move(at), missing_directory});
    };
    const Components c = components(path);
    // Components still to resolve. A link's target is pushed onto the front, so for a/l/c with l
    // pointing to x/y, the walk continues with x, y, c from inside a.
    std::deque<std::string> todo(c.parts.begin(), c.parts.end());
    SharedFd directory;
    std::string directory_path;
    if (c.root) {
        directory = open_directory("/");
        directory_path = "/";
    } else {
        // A relative path starts from the working directory. Its name is fetched separately, for
        // messages and for the returned directory_path.
        directory = open_directory(".");
        std::error_code ec;
        directory_path = std::filesystem::current_path(ec).native();
        if (ec) return failure(ec.value(), ".");
    }
    if (directory.get() < 0) return failure(errno, directory_path);
    int links = 0;
    while (!todo.empty()) {
        const std::string part = std::move(todo.front());
        todo.pop_front();
        const bool last = todo.empty();
        // A "." or ".." as the last component names no file and fails as EISDIR. A ".." elsewhere
        // moves up through the descriptor and trims the path text to match.
        if (part == "." || part == "..") {
            if (last) return failure(EISDIR, path);
            if (part == ".") continue;
            SharedFd up(::openat(directory.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (up.get() < 0) return failure(errno, directory_path);
            directory = std::move(up);
            directory_path = std::filesystem::path(directory_path).parent_path().native();
            continue;
        }
        const std::string at = joined(directory_path, part);
        // O_NOFOLLOW with O_PATH opens a link itself rather than its target, so the fstat below
        // sees the link.
        SharedFd node(::openat(directory.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (node.get() < 0) {
            const int e = errno;
            // Only a missing last component is a usable result: the file can be created there, and
            // file is left empty.
            if (e == ENOENT && last) return Walked{directory, directory_path, part, {}, {}};
            // A missing or non-directory component before the last sets missing_directory. That
            // lets open_write_destination create directories and walk again.
            return failure(e, at, e == ENOENT || e == ENOTDIR);
        }
        struct stat st{};
        if (::fstat(node.get(), &st) != 0) return failure(errno, at);
        if (S_ISLNK(st.st_mode)) {
            // Links owned by root or the effective user are followed. Any other owner stops the
            // walk with a reason instead of an errno.
            if (st.st_uid != me && st.st_uid != 0) {
                return err(WalkFailure{UntrustedReason{"it is reached through the symbolic link " +
                                                       at + ", which is owned by another user (" +
                                                       uid_text(st.st_uid) + ")"}});
            }
            if (++links > kMaxLinks) return failure(ELOOP, path);
            auto target = read_link(node.get());
            if (!target) return failure(target.error(), at);
            const Components t = components(*target);
            if (t.parts.empty() && !t.root) return failure(ENOENT, at);
            // A relative target resolves from the link's own directory, which directory still
            // holds. An absolute target restarts from "/".
            todo.insert(todo.begin(), t.parts.begin(), t.parts.end());
            if (t.root) {
                directory = open_directory("/");
                directory_path = "/";
                if (directory.get() < 0) return failure(errno, directory_path);
            }
            if (todo.empty()) return failure(EISDIR, path);  // a link to "/"
            continue;
        }
        if (last) return Walked{directory, directory_path, part, std::move(node), st};
        // Only a directory can continue the walk. A non-directory in the middle is reported as a
        // missing directory.
        if (!S_ISDIR(st.st_mode)) return failure(ENOTDIR, at, true);
        directory = std::move(node);
        directory_path = at;
    }
    // Reached only for a path with no components, such as "" or "/".
    return failure(EISDIR, path);
}

// Why the directory could be changed by another user, or none.
Result<std::optional<UntrustedReason>, int> directory_untrusted(const Walked& w) {
    struct stat st{};
    if (::fstat(w.directory.get(), &st) != 0) return err(errno);
    // The directory must belong to the effective user or root, as links must in walk.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return std::optional<UntrustedReason>(UntrustedReason{"its directory " + w.directory_path +
                                                              " is owned by another user (" +
                                                              uid_text(st.st_uid) + ")"});
    }
    // The sticky bit lets only a file's owner rename or remove it, as in /tmp.
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return std::optional<UntrustedReason>(
            UntrustedReason{"its directory " + w.directory_path +
                            " can be written by other users (group or other write permission "
                            "without the sticky bit)"});
    }
    return std::optional<UntrustedReason>();
}

// A missing file gives no reason. Root may own the file only when root_may_own is set:
// open_write_destination passes false and untrusted_file_reason passes true.
std::optional<UntrustedReason> file_untrusted(const Walked& w, bool root_may_own) {
    if (w.file.get() < 0) return std::nullopt;
    const uid_t owner = w.file_status.st_uid;
    if (owner == ::geteuid() || (root_may_own && owner == 0)) return std::nullopt;
    return UntrustedReason{"the file is owned by another user (" + uid_text(owner) + ")"};
}

// Creates the missing directories of `parent` as the writer's own (0700).
Status<SecretsWriteError> make_private_directories(const std::filesystem::path& parent) {
    if (int e = injected(AtomicWriteStep::CreateDirectories)) {
        return err(io(FileOperation::Write{}, parent, IoError::from_errno(e)));
    }
    const Components c = components(parent);
    // Each prefix is made in turn, so "a/b/c" creates "a", "a/b", then "a/b/c". An existing prefix
    // is passed over whoever owns it; the walk after this call does the ownership checks.
    for (std::size_t i = 1; i <= c.parts.size(); ++i) {
        const std::filesystem::path prefix = join(c, i);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return err(io(FileOperation::Write{}, parent, IoError::from_errno(errno)));
        }
    }
    // stat follows links, so this confirms the whole parent ends at a directory even when its last
    // prefix already existed as something else.
    struct stat st{};
    if (::stat(parent.c_str(), &st) != 0) {
        return err(io(FileOperation::Write{}, parent, IoError::from_errno(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
        return err(io(FileOperation::Write{}, parent, IoError::from_errno(ENOTDIR)));
    }
    return Unit{};
}

}  // namespace

Result<WriteDestination, SecretsWriteError> open_write_destination(
    const std::filesystem::path& path) {
    // A path with no parts, or one ending in "." or "..", is refused before any walk or mkdir.
    if (!lexical_file_name(path)) {
        return err(io(FileOperation::Write{}, path,
                      IoError{std::make_error_code(std::errc::invalid_argument),
                              "destination path has no file name"}));
    }
    auto walked = walk(path);
    if (!walked && walked.error().missing_directory) {
        // Not there yet: create the directory it goes into, then resolve again.
        std::filesystem::path parent = lexical_parent(path).value_or(".");
        // A one-part path such as "x" has the empty path as its parent, which is read as the
        // working directory.
        if (parent.empty()) parent = ".";
        if (auto made = make_private_directories(parent); !made)
            return err(std::move(made).error());
        if (int e = injected(AtomicWriteStep::ResolveParent)) {
            return err(io(FileOperation::GetMetadata{}, parent, IoError::from_errno(e)));
        }
        walked = walk(path);
    }
    // An untrusted-link reason takes precedence over the errno. Otherwise the error names the
    // component where the walk stopped.
    if (!walked) {
        WalkFailure& f = walked.error();
        if (f.untrusted)
            return err(SecretsWriteError::Untrusted{path, std::move(f.untrusted->text)});
        return err(io(FileOperation::GetMetadata{}, f.at, IoError::from_errno(f.error)));
    }
    // A new file gets mode 0600 and no group change. An existing file's values replace these
    // below.
    WriteDestination out{walked->directory, walked->directory_path, walked->name, 0600, {}};
    if (int e = injected(AtomicWriteStep::GetMetadata)) {
        return err(io(FileOperation::GetMetadata{}, out.path(), IoError::from_errno(e)));
    }
    // The directory is checked before the file, so its reason is the one reported when both would
    // fail.
    auto directory = directory_untrusted(*walked);
    if (!directory) {
        return err(io(FileOperation::GetMetadata{}, out.directory_path,
                      IoError::from_errno(directory.error())));
    }
    if (*directory) return err(SecretsWriteError::Untrusted{path, std::move((*directory)->text)});
    if (walked->file.get() >= 0) {
        if (auto file = file_untrusted(*walked, false)) {
            return err(SecretsWriteError::Untrusted{path, std::move(file->text)});
        }
        // The replacement keeps the old file's permission bits, including setuid, setgid and
        // sticky, as well as its group.
        out.mode = static_cast<mode_t>(walked->file_status.st_mode & 07777);
        out.group = walked->file_status.st_gid;
    }
    return out;
}

// Any walk or directory failure other than an untrusted reason yields no reason, and a root-owned
// file passes.
std::optional<UntrustedReason> untrusted_file_reason(const std::filesystem::path& path) {
    auto walked = walk(path);
    if (!walked) return std::move(walked.error().untrusted);
    auto directory = directory_untrusted(*walked);
    if (!directory) return std::nullopt;
    if (*directory) return std::move(*directory);
    if (walked->file.get() < 0) return std::nullopt;
    return file_untrusted(*walked, true);
}

Result<std::string, std::string> random_uuid_v4() {
    // getrandom rather than OpenSSL: the extension should not load libcrypto for this.
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(std::string("the random number source failed: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout of 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0xf];
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

struct TempFile::State {
    // The directory descriptor is kept so the destructor's unlink and rename_to act by name in the
    // directory the file was created in.
    SharedFd directory;
    std::string name;
    int fd = -1;
    std::filesystem::path path;
    // Set by rename_to. After that, the name belongs to the destination and is not unlinked.
    std::atomic<bool> renamed{false};

    ~State() {
        if (fd >= 0) ::close(fd);
        // Copies of a TempFile share this State, so the last copy to go closes and, unless
        // renamed, removes the file.
        if (!renamed.load()) ::unlinkat(directory.get(), name.c_str(), 0);
    }
};

const std::filesystem::path& TempFile::path() const { return state_->path; }

// Opens the directory by path, then creates the file relative to that descriptor.
Result<TempFile, std::string> TempFile::create_in(
    const std::filesystem::path& directory, std::string_view prefix,
    const std::function<Result<std::string, std::string>()>& random_part) {
    SharedFd fd = open_directory(directory.c_str());
    if (fd.get() < 0) {
        return err(IoError::from_errno(errno).message() + " at path " +
                   debug_quote(directory.native()));
    }
    return create_in(std::move(fd), directory, prefix, random_part);
}

Result<TempFile, std::string> TempFile::create_in(
    SharedFd directory, const std::filesystem::path& directory_path, std::string_view prefix,
    const std::function<Result<std::string, std::string>()>& random_part) {
    auto failure = [](int e, const std::filesystem::path& p) {
        return IoError::from_errno(e).message() + " at path " + debug_quote(p.native());
    };
    // A name already taken (EEXIST) draws a new random part, and after kAttempts such clashes the
    // call fails. Any other error, including one from random_part, ends it at once.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto random = random_part();
        if (!random) return err(std::move(random).error());
        std::string name = std::string(prefix) + *random;
        auto path = directory_path / name;
        int e = injected(AtomicWriteStep::CreateTempFile);
        int fd = -1;
        if (e == 0) {
            // O_EXCL with O_NOFOLLOW refuses any existing entry, a planted link included. The file
            // is created 0600, less the umask.
            fd = ::openat(directory.get(), name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) e = errno;
        }
        if (e == EEXIST) continue;
        if (e != 0) return err(failure(e, path));
        auto state = std::make_shared<State>();
        state->directory = directory;
        state->name = std::move(name);
        state->fd = fd;
        state->path = std::move(path);
        return TempFile(std::move(state));
    }
    return err(std::string("too many temporary files exist at path ") +
               debug_quote(directory_path.native()));
}

Status<IoError> TempFile::set_permissions(mode_t mode) const {
    if (int e = injected(AtomicWriteStep::SetPermissions)) return err(IoError::from_errno(e));
    if (::fchmod(state_->fd, mode) != 0) return err(IoError::from_errno(errno));
    return Unit{};
}

Status<IoError> TempFile::set_group(gid_t group) const {
    if (int e = injected(AtomicWriteStep::SetPermissions)) return err(IoError::from_errno(e));
    // The owner is never handed on: a file given to another user would be theirs to change.
    if (::fchown(state_->fd, static_cast<uid_t>(-1), group) != 0 && errno != EPERM) {
        return err(IoError::from_errno(errno));
    }
    return Unit{};
}

Status<IoError> TempFile::write_all(std::string_view contents) const {
    if (int e = injected(AtomicWriteStep::Write)) return err(IoError::from_errno(e));
    // Loops because write may take only part of the buffer. On EINTR, the same remaining piece is
    // retried.
    while (!contents.empty()) {
        const ssize_t n = ::write(state_->fd, contents.data(), contents.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(IoError::from_errno(errno));
        }
        if (n == 0) {
            return err(
                IoError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"});
        }
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
    return Unit{};
}

// No fsync, on purpose: the rename already keeps readers from a partial file, and a crash before
// the disk catches up can lose only tokens that the next refresh or login gets again, which is
// not worth holding every token call on a disk flush.
Status<IoError> TempFile::flush() const {
    if (int e = injected(AtomicWriteStep::Flush)) return err(IoError::from_errno(e));
    return Unit{};
}

// Replaces any file of that name in the same directory in one step. Both names are relative to the
// held directory descriptor.
Status<IoError> TempFile::rename_to(const std::string& name) const {
    if (int e = injected(AtomicWriteStep::Rename)) return err(IoError::from_errno(e));
    const int directory = state_->directory.get();
    if (::renameat(directory, state_->name.c_str(), directory, name.c_str()) != 0) {
        return err(IoError::from_errno(errno));
    }
    state_->renamed.store(true);
    return Unit{};
}

}  // namespace kiv
