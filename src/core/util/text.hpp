// UTF-8 checks, encoding and decoding, ASCII case folding, and the quoted debug form of texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of a code point up to U+10FFFF; a surrogate is encoded as it is.
void append_utf8(std::string& out, char32_t cp);

// The code point that starts at s[i] of valid UTF-8; advances i past it (at most to the end).
char32_t next_code_point(std::string_view s, std::size_t& i);

// ASCII case folding: only 'A' to 'Z' change, whatever the locale.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// A text in double quotes with '"', '\\' and control characters escaped by a backslash.
// Bytes that are not valid UTF-8 are written as \xNN.
std::string debug_quote(std::string_view text);

// The most bytes of one server-supplied field that a message or console line shows.
inline constexpr std::size_t kServerTextLimit = 1024;

// Text from a server (or anything outside the program) made fit for a message or a terminal:
// ill-formed UTF-8 becomes U+FFFD as in utf8_lossy; control characters (C0 including TAB and
// LF, DEL and C1) are dropped, so no escape sequence reaches a terminal; beyond `max_bytes` the
// text is cut at a character boundary and "..." marks the cut.
std::string server_text(std::string_view text, std::size_t max_bytes = kServerTextLimit);

// Valid UTF-8 text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace kiv
