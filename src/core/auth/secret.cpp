#include "auth/secret.hpp"

#include <string.h>

namespace kiv::detail {

// explicit_bzero rather than OPENSSL_cleanse: the extension should not load libcrypto at import
// just for this.
void cleanse(std::string& s) noexcept {
    if (!s.empty()) ::explicit_bzero(s.data(), s.size());
}

}  // namespace kiv::detail
