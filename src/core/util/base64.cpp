/*
 * Base64 encoding in either alphabet, with a strict decoder for the URL-safe one. encode packs
 * three bytes into 24 bits and emits four 6-bit symbols, padding a shorter tail when asked. The
 * decoder checks every byte against a reverse table and rejects impossible lengths. It then shifts
 * 6 bits per symbol into an accumulator and emits a byte each time 8 bits are ready.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

namespace kiv {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Built at compile time: each byte's symbol value, or -1 for a byte outside the URL-safe alphabet,
// so one lookup both validates and decodes.
constexpr std::array<std::int8_t, 256> make_url_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kUrlSafe[i])] = std::int8_t(i);
    return t;
}
constexpr auto kUrlTable = make_url_table();

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    // This is the padded output length, which is also an upper bound when padding is off.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(std::uint8_t(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    // A tail of one byte gives two symbols, and a tail of two bytes gives three. "M" (0x4D) yields
    // indices 19 and 16, "TQ", plus "==" when padding.
    if (rest == 1) {
        std::uint32_t n = at(i) << 16;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

// A byte is named by its hex code, for example 255 as "0xFF", so control and non-ASCII bytes print
// readably.
std::string describe_byte(unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "0x";
    out += hex[c >> 4];
    out += hex[c & 15];
    return out;
}

}  // namespace

Result<std::string, Base64Error> base64url_decode_nopad(std::string_view text) {
    // Every byte is checked before any decoding, so the error names the first bad offset.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (kUrlTable[static_cast<unsigned char>(text[i])] < 0) {
            return err(Base64Error{"invalid byte " + describe_byte(text[i]) + " at offset " +
                                   std::to_string(i)});
        }
    }
    // One leftover symbol carries only 6 bits, too few for a byte. Two or three leftover symbols
    // give one or two bytes.
    if (text.size() % 4 == 1) {
        return err(Base64Error{"invalid length " + std::to_string(text.size())});
    }
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // Only the low bits matter, since older bits shift out of the 32-bit accumulator. With the
        // length rule, bits ends at 0, 2 or 4.
        acc = acc << 6 | static_cast<std::uint32_t>(kUrlTable[static_cast<unsigned char>(c)]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    // A canonical encoding leaves the bits after the last byte zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        // For "TQ", the 4 leftover bits of Q are zero, so it passes. "TR" leaves a 1 bit and is
        // refused at offset 1.
        return err(Base64Error{"invalid last symbol " + describe_byte(text.back()) + " at offset " +
                               std::to_string(text.size() - 1)});
    }
    return out;
}

std::string base64url_encode_nopad(std::string_view bytes) {
    return encode(bytes, kUrlSafe, false);
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

}  // namespace kiv
