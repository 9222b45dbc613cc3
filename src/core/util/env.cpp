#include "util/env.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace kiv {

EnvValue read_env(const std::string& name) {
    // getenv is the only view of the environment that C++ offers; names with '=' or NUL can
    // never be set, so they read as unset.
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return {};
    }
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr) return {};
    std::string value(raw);
    if (!is_valid_utf8(value)) return {EnvValue::State::NotUnicode, std::move(value)};
    return {EnvValue::State::Set, std::move(value)};
}

std::optional<std::string> env_text(const std::string& name) {
    EnvValue v = read_env(name);
    if (!v.is_set()) return std::nullopt;
    return std::move(v.value);
}

}  // namespace kiv
