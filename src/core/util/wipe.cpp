#include "util/wipe.hpp"

#include <string.h>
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

}  // namespace kiv
