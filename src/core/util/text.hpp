// UTF-8 checks and the quoted debug form of texts.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A text in double quotes with '"', '\\' and control characters escaped by a backslash.
// Bytes that are not valid UTF-8 are written as \xNN.
std::string debug_quote(std::string_view text);

// Valid UTF-8 text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace kiv
