/*
 * Encodes and decodes form-urlencoded fields. Letters, digits and `*-._` pass unchanged, a space
 * becomes '+', and every other byte becomes %XX in upper-case hex. Decoding reverses this, keeps
 * malformed escapes literally, and replaces output that is not valid UTF-8 with a lossy copy after
 * wiping the raw bytes. Both directions size their buffers up front so that values, which may be
 * codes or secrets, are not left behind in storage freed by reallocation; wipe_form erases them
 * after use.
 */
#include "net/form.hpp"

#include <algorithm>

#include "util/text.hpp"
#include "util/wipe.hpp"

namespace kiv {
namespace {

bool kept_as_is(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

// Must count exactly what encode_into writes: 1 per kept byte or space, 3 per escaped one, e.g. "a
// b/" → 1+1+1+3 = 6.
std::size_t encoded_size(std::string_view text) {
    std::size_t size = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        size += kept_as_is(c) || c == ' ' ? 1 : 3;
    }
    return size;
}

void encode_into(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (kept_as_is(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // The high nibble then the low one, e.g. '/' (0x2F) → "%2F".
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    if (is_valid_utf8(out)) return out;
    std::string lossy = utf8_lossy(out);
    wipe(out);
    return lossy;
}

}  // namespace

std::string form_encode(const FormFields& fields) {
    // Sized first: a buffer grown on the way would free copies of the values (codes, secrets).
    std::size_t size = fields.empty() ? 0 : fields.size() - 1;
    for (const auto& [name, value] : fields) size += encoded_size(name) + 1 + encoded_size(value);
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [name, value] = fields[i];
        if (i > 0) out += '&';
        encode_into(out, name);
        out += '=';
        encode_into(out, value);
    }
    return out;
}

FormFields form_decode(std::string_view body) {
    FormFields out;
    // Reserved whole: moving short values to a larger vector would leave them behind.
    out.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), '&')) + 1);
    while (!body.empty()) {
        const std::size_t amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
        // Empty pairs from "&&", a leading '&' or a trailing '&' are skipped.
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            // A pair without '=' is a name with an empty value.
            out.emplace_back(decode(pair), "");
        } else {
            out.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
        }
    }
    return out;
}

void wipe_form(FormFields& fields) noexcept {
    for (auto& [name, value] : fields) {
        wipe(name);
        wipe(value);
    }
    // Each string is wiped before the vector is cleared, so no value survives in the freed
    // elements.
    fields.clear();
}

}  // namespace kiv
