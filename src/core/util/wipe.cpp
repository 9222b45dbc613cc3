#include "util/wipe.hpp"

#include <string.h>

namespace kiv {

// explicit_bzero rather than OPENSSL_cleanse: the extension should not load libcrypto at import
// just for this.
void wipe(std::string& s) noexcept {
    // capacity() excludes the terminator's byte; data()[capacity()] is NUL already.
    ::explicit_bzero(s.data(), s.capacity());
    s.clear();
}

}  // namespace kiv
