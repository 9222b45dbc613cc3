/*
 * Forwards SecretText's cleansing to wipe, keeping wipe out of the header.
 */
#include "util/secret.hpp"

#include "util/wipe.hpp"

namespace kiv::detail {

void cleanse(std::string& s) noexcept { wipe(s); }

}  // namespace kiv::detail
