#include "auth/secret.hpp"

#include <openssl/crypto.h>

namespace kiv::detail {

void cleanse(std::string& s) noexcept {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace kiv::detail
