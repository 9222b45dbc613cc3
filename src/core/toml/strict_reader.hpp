// The values of a text as toml++ reads them, from the lossless document's strict reading (see
// toml/document_strict.cpp), which is faster than toml++: none when the text is outside that subset
// of TOML or is not TOML at all, in which case toml++ has to decide (after toml_guard::scan).
#pragma once

#include <toml++/toml.h>

#include <optional>
#include <string_view>

namespace kiv {

std::optional<::toml::table> read_toml_strict(std::string_view text);

}  // namespace kiv
