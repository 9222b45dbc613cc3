// Expansion of environment-variable references: $NAME, ${NAME}, ${NAME:-fallback} and "$$".
#pragma once

#include <string>
#include <string_view>

#include "util/env.hpp"
#include "util/result.hpp"

namespace kiv {

// A reference that could not be expanded: the variable is unset or not UTF-8.
struct ExpandError {
    std::string name;
    EnvValue value;  // state Unset or NotUnicode (then the raw bytes)
};

// `text` must be valid UTF-8. A name is a run of Unicode letters, digits and "_"; "${" with no
// "}" after it, and "$" before anything else, stay as they are.
Result<std::string, ExpandError> expand_env_refs(std::string_view text);

// Whether a code point may be part of a variable name.
bool is_env_name_char(char32_t cp);

}  // namespace kiv
