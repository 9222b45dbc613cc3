#include "config/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "util/text.hpp"

namespace kiv {
namespace {

std::atomic<int> g_fault_step{-1};
std::atomic<int> g_fault_errno{0};

// The injected error of a step, or 0.
int injected(AtomicWriteStep step) {
    return g_fault_step.load() == static_cast<int>(step) ? g_fault_errno.load() : 0;
}

struct Components {
    bool root = false;
    std::vector<std::string> parts;  // ".", ".." and names
};

Components components(const std::filesystem::path& path) {
    const std::string& s = path.native();
    Components c;
    c.root = !s.empty() && s[0] == '/';
    std::size_t i = 0;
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

void inject_atomic_write_fault(std::optional<AtomicWriteStep> step, int error) {
    g_fault_errno.store(error);
    g_fault_step.store(step ? static_cast<int>(*step) : -1);
}

std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& path) {
    const Components c = components(path);
    if (c.parts.empty()) return std::nullopt;  // "" or "/"
    return join(c, c.parts.size() - 1);
}

std::optional<std::string> lexical_file_name(const std::filesystem::path& path) {
    const Components c = components(path);
    if (c.parts.empty() || c.parts.back() == "." || c.parts.back() == "..") return std::nullopt;
    return c.parts.back();
}

Result<std::filesystem::path, SecretsWriteError> resolve_write_destination(
    const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (!ec) return canonical;

    // Not there yet: create the directory it goes into.
    std::filesystem::path parent = lexical_parent(path).value_or(".");
    if (parent.empty()) parent = ".";
    if (int e = injected(AtomicWriteStep::CreateDirectories)) {
        return err(io(FileOperation::Write{}, parent, IoError::from_errno(e)));
    }
    std::filesystem::create_directories(parent, ec);
    if (ec) return err(io(FileOperation::Write{}, parent, IoError::from_code(ec)));
    if (int e = injected(AtomicWriteStep::ResolveParent)) {
        return err(io(FileOperation::GetMetadata{}, parent, IoError::from_errno(e)));
    }
    auto resolved_parent = std::filesystem::canonical(parent, ec);
    if (ec) return err(io(FileOperation::GetMetadata{}, parent, IoError::from_code(ec)));
    auto name = lexical_file_name(path);
    if (!name) {
        return err(io(FileOperation::Write{}, path,
                      IoError{std::make_error_code(std::errc::invalid_argument),
                              "destination path has no file name"}));
    }
    return resolved_parent / *name;
}

Result<mode_t, SecretsWriteError> destination_permissions(
    const std::filesystem::path& destination) {
    struct stat st{};
    int e = injected(AtomicWriteStep::GetMetadata);
    if (e == 0 && ::stat(destination.c_str(), &st) != 0) e = errno;
    if (e == ENOENT) return mode_t{0600};
    if (e != 0) return err(io(FileOperation::GetMetadata{}, destination, IoError::from_errno(e)));
    return static_cast<mode_t>(st.st_mode & 07777);
}

Result<std::optional<FileOwner>, SecretsWriteError> destination_owner(
    const std::filesystem::path& destination) {
    struct stat st{};
    int e = injected(AtomicWriteStep::GetMetadata);
    if (e == 0 && ::stat(destination.c_str(), &st) != 0) e = errno;
    if (e == ENOENT) return std::optional<FileOwner>();
    if (e != 0) return err(io(FileOperation::GetMetadata{}, destination, IoError::from_errno(e)));
    return std::optional<FileOwner>(FileOwner{st.st_uid, st.st_gid});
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
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0xf];
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

struct TempFile::State {
    int fd = -1;
    std::filesystem::path path;
    std::atomic<bool> renamed{false};

    ~State() {
        if (fd >= 0) ::close(fd);
        if (!renamed.load()) ::unlink(path.c_str());
    }
};

const std::filesystem::path& TempFile::path() const { return state_->path; }

Result<TempFile, std::string> TempFile::create_in(
    const std::filesystem::path& directory, std::string_view prefix,
    const std::function<Result<std::string, std::string>()>& random_part) {
    auto failure = [](int e, const std::filesystem::path& p) {
        return IoError::from_errno(e).message() + " at path " + debug_quote(p.native());
    };
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto random = random_part();
        if (!random) return err(std::move(random).error());
        auto path = directory / (std::string(prefix) + *random);
        int e = injected(AtomicWriteStep::CreateTempFile);
        int fd = -1;
        if (e == 0) {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) e = errno;
        }
        if (e == EEXIST) continue;
        if (e != 0) return err(failure(e, path));
        auto state = std::make_shared<State>();
        state->fd = fd;
        state->path = std::move(path);
        return TempFile(std::move(state));
    }
    return err(std::string("too many temporary files exist at path ") +
               debug_quote(directory.native()));
}

Status<IoError> TempFile::set_permissions(mode_t mode) const {
    if (int e = injected(AtomicWriteStep::SetPermissions)) return err(IoError::from_errno(e));
    if (::fchmod(state_->fd, mode) != 0) return err(IoError::from_errno(errno));
    return Unit{};
}

Status<IoError> TempFile::set_owner(FileOwner owner) const {
    if (int e = injected(AtomicWriteStep::SetPermissions)) return err(IoError::from_errno(e));
    if (::fchown(state_->fd, owner.uid, owner.gid) != 0 && errno != EPERM) {
        return err(IoError::from_errno(errno));
    }
    return Unit{};
}

Status<IoError> TempFile::write_all(std::string_view contents) const {
    if (int e = injected(AtomicWriteStep::Write)) return err(IoError::from_errno(e));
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

Status<IoError> TempFile::flush() const {
    if (int e = injected(AtomicWriteStep::Flush)) return err(IoError::from_errno(e));
    return Unit{};
}

Status<IoError> TempFile::rename_to(const std::filesystem::path& destination) const {
    if (int e = injected(AtomicWriteStep::Rename)) return err(IoError::from_errno(e));
    if (::rename(state_->path.c_str(), destination.c_str()) != 0) {
        return err(IoError::from_errno(errno));
    }
    state_->renamed.store(true);
    return Unit{};
}

// ---------------------------------------------------------------------------------------------

Status<SecretsWriteError> write_atomically_blocking(const std::filesystem::path& path,
                                                    std::string_view contents) {
    auto destination = resolve_write_destination(path);
    if (!destination) return err(std::move(destination).error());
    const std::filesystem::path directory = lexical_parent(*destination).value_or(".");
    auto temp = TempFile::create_in(directory.empty() ? "." : directory, "atmp_");
    if (!temp) return err(SecretsWriteError::TempFile{std::move(temp).error()});
    auto mode = destination_permissions(*destination);
    if (!mode) return err(std::move(mode).error());
    auto owner = destination_owner(*destination);
    if (!owner) return err(std::move(owner).error());
    // The owner first: a change of owner may clear set-user-ID and set-group-ID bits.
    if (*owner) {
        if (auto r = temp->set_owner(**owner); !r) {
            return err(io(FileOperation::SetPermissions{}, temp->path(), std::move(r).error()));
        }
    }
    if (auto r = temp->set_permissions(*mode); !r) {
        return err(io(FileOperation::SetPermissions{}, temp->path(), std::move(r).error()));
    }
    if (auto r = temp->write_all(contents); !r) {
        return err(io(FileOperation::Write{}, temp->path(), std::move(r).error()));
    }
    if (auto r = temp->flush(); !r) {
        return err(io(FileOperation::Flush{}, temp->path(), std::move(r).error()));
    }
    if (auto r = temp->rename_to(*destination); !r) {
        return err(io(FileOperation::Rename{*destination}, temp->path(), std::move(r).error()));
    }
    return Unit{};
}

}  // namespace kiv
