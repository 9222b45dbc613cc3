/*
 * Builds the built-in credential map, keyed by the credentials name that a default-made Profile
 * carries.
 */
#include "config/secrets.hpp"

namespace kiv {

std::unordered_map<std::string, Credential> default_credentials() {
    std::unordered_map<std::string, Credential> map;
    map.emplace("default", Credential{TokenPayload{}});
    return map;
}

}  // namespace kiv
