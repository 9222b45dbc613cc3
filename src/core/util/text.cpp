/*
 * Checks, repairs, decodes and encodes UTF-8, folds ASCII case, and builds quoted, sanitized or
 * trimmed forms of text. utf8_sequence_length is the strict decoder that is_valid_utf8,
 * utf8_lossy, server_text and debug_quote all use to walk their bytes. When it returns 0,
 * ill_formed_length decides how many bytes one U+FFFD replaces. next_code_point is a lenient
 * decoder for input already known to be valid; trim_white_space pairs it with is_white_space. The
 * functions share no state.
 */
#include "util/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace kiv {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, char32_t* out) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t len;
    char32_t cp;
    if (b0 < 0x80) {
        *out = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        // Lead bytes 0x80 to 0xBF (lone continuations), 0xC0 and 0xC1 (always overlong) and 0xF5
        // and above cannot start a valid sequence.
        return 0;
    }
    // A sequence cut off by the end of the text is ill-formed, so the loop below never reads past
    // the end.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        // Example: E2 82 AC starts with cp = 0x2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, surrogates and values past U+10FFFF. Two-byte
    // overlongs were already excluded by the 0xC2 lower bound on the lead byte.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 0;
    }
    *out = cp;
    return len;
}

// Length of the maximal prefix of an ill-formed sequence (at least 1), as the Unicode
// "substitution of maximal subparts" practice counts it.
std::size_t ill_formed_length(std::string_view s, std::size_t i) {
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    std::size_t need;
    // lo and hi narrow only the second byte, matching the checks at 107.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        // Example: ED A0 80 (a surrogate) stops at A0 and returns 1. The next two bytes are then
        // lone continuations, so the sequence becomes three U+FFFD.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t k = 1;
    while (k < need && i + k < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) break;
        // After the second byte, any continuation byte is accepted.
        lo = 0x80;
        hi = 0xBF;
        ++k;
    }
    // Example: E2 82 followed by 'A' returns 2, so both bytes become a single U+FFFD.
    return k;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // With cp at most 0x10FFFF, cp >> 18 fits in the three payload bits of the lead byte.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    // Keeps the lead byte's payload bits: mask 0x1F for length 2, 0x0F for 3, 0x07 for 4.
    char32_t cp = b0 & (0x7F >> length);
    // Clamping stops a truncated sequence from reading past the end; it yields a partial value
    // instead.
    if (i + length > s.size()) length = s.size() - i;
    for (std::size_t k = 1; k < length; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += length;
    return cp;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool is_valid_utf8(std::string_view bytes) {
    char32_t cp;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence_length(bytes, i, &cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char32_t cp;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence_length(bytes, i, &cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += ill_formed_length(bytes, i);
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string server_text(std::string_view text, std::size_t max_bytes) {
    std::string out;
    // The extra 3 bytes leave room for "...".
    out.reserve(std::min(text.size(), max_bytes) + 3);
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_sequence_length(text, i, &cp);
        std::string_view piece;
        if (n == 0) {
            piece = "\xEF\xBF\xBD";
            n = ill_formed_length(text, i);
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            i += n;
            continue;
        } else {
            piece = text.substr(i, n);
        }
        // The cut falls before a whole piece, so no character is split, and "..." can take the
        // output up to max_bytes + 3. Example: max_bytes 4 with "abcé" gives "abc...", because é
        // needs 2 bytes and 3 + 2 > 4.
        if (out.size() + piece.size() > max_bytes) {
            out += "...";
            break;
        }
        out += piece;
        i += n;
    }
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    char32_t cp;
    char buf[16];
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence_length(text, i, &cp);
        if (n == 0) {
            // Escapes one byte at a time, unlike utf8_lossy. E2 82 becomes \xE2\x82 here, not one
            // replacement.
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i]));
            out += buf;
            ++i;
            continue;
        }
        i += n;
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                } else {
                    append_utf8(out, cp);
                }
        }
    }
    out += '"';
    return out;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        // begin advances by whole code points, so it always stays on a character boundary.
        if (!is_white_space(next_code_point(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        if (!is_white_space(next_code_point(s, next))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace kiv
