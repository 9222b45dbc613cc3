#include "util/wipe.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kiv {

// explicit_bzero rather than OPENSSL_cleanse: the extension should not load libcrypto at import
// just for this.
void wipe(std::string& s) noexcept {
    // capacity() excludes the terminator's byte; data()[capacity()] is NUL already.
    ::explicit_bzero(s.data(), s.capacity());
    s.clear();
}

void wipe_bytes(void* p, std::size_t size) noexcept {
    if (p != nullptr) ::explicit_bzero(p, size);
}

Result<std::string, int> read_to_end_wiped(int fd, std::size_t size_hint, std::size_t limit) {
    std::string text;
    text.resize(std::min(size_hint, limit) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == text.size()) {
            // The file grew since its size was taken: too large, or room for the rest.
            if (got > limit) {
                wipe(text);
                return err(EFBIG);
            }
            std::string larger;
            larger.resize(limit - got >= got ? got * 2 : limit + 1);
            std::memcpy(larger.data(), text.data(), got);
            wipe(text);
            text.swap(larger);
        }
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            wipe(text);
            return err(e);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

Result<std::string, FileReadFailure> read_regular_file_wiped(const std::filesystem::path& path,
                                                             std::size_t limit) {
    using Kind = FileReadFailure::Kind;
    auto fail = [](Kind kind, int error = 0) { return err(FileReadFailure{kind, error}); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(Kind::Os, errno);
    struct stat st{};
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (S_ISDIR(st.st_mode)) {
        error = EISDIR;
    }
    if (error != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(limit)) {
        ::close(fd);
        if (error != 0) return fail(Kind::Os, error);
        return fail(S_ISREG(st.st_mode) ? Kind::TooLarge : Kind::NotRegular);
    }
    // One buffer of the final size: growing it would leave copies of the text behind.
    auto read = read_to_end_wiped(fd, static_cast<std::size_t>(st.st_size), limit);
    ::close(fd);
    if (!read) return fail(read.error() == EFBIG ? Kind::TooLarge : Kind::Os, read.error());
    std::string text = std::move(*read);
    wipe(*read);  // a short text is copied, not stolen, by the move
    return text;
}

}  // namespace kiv
