/*
 * Implements the shared fuzz helpers: failure reports that abort, the toml++ reference reader
 * gated by the product's own scan, the environment switch for oracles, the secret-echo search and
 * a model of the URL port rule. None of them keeps state between calls, and enabled reads the
 * environment afresh on each call.
 */
#include "support.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "toml/guard.hpp"

namespace kiv::fuzz {

void fail(std::string_view what, std::string_view detail) {
    // The %.*s form prints a string_view, which need not end in a null byte; stderr is flushed
    // before abort so the reason reaches the log.
    std::fprintf(stderr, "\n== oracle failed: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) {
        std::fprintf(stderr, "== detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
    }
    std::fflush(stderr);
    std::abort();
}

std::optional<toml::table> toml_reference(std::string_view text) {
    // A truthy scan result means the product refuses the text, so toml++ never sees it.
    if (toml_guard::scan(text)) return std::nullopt;
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

bool enabled(std::string_view oracle) {
    const char* skip = std::getenv("KIV_FUZZ_SKIP");
    if (!skip) return true;
    std::string_view list(skip);
    while (!list.empty()) {
        // Example: with KIV_FUZZ_SKIP=url-port,secret-echo, url-port matches on the first pass and
        // secret-echo on the second; a name that is only a prefix of an entry does not match.
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == oracle) return false;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return true;
}

std::string echoed_piece(std::string_view message, std::string_view secret,
                         const std::vector<std::string_view>& vocabulary, std::size_t min_len) {
    if (secret.size() < min_len) return {};
    // The bytes of the message that fixed texts account for. A piece found only in them (it may
    // span two fixed texts, as "ring, ex" spans "a string" and ", expected ") is no echo.
    std::vector<bool> fixed(message.size(), false);
    for (std::string_view text : vocabulary) {
        if (text.empty()) continue;
        for (std::size_t at = message.find(text); at != std::string_view::npos;
             at = message.find(text, at + 1)) {
            std::fill(fixed.begin() + static_cast<std::ptrdiff_t>(at),
                      fixed.begin() + static_cast<std::ptrdiff_t>(at + text.size()), true);
        }
    }
    // Each window of min_len bytes is tried; a 10-byte secret with min_len 8 gives windows at
    // offsets 0, 1 and 2.
    for (std::size_t i = 0; i + min_len <= secret.size(); ++i) {
        const std::string_view piece = secret.substr(i, min_len);
        const bool in_a_fixed_text = std::any_of(
            vocabulary.begin(), vocabulary.end(),
            [&](std::string_view text) { return text.find(piece) != std::string_view::npos; });
        // A window that occurs inside some fixed text could come from that text alone, so it never
        // counts.
        if (in_a_fixed_text) continue;
        for (std::size_t at = message.find(piece); at != std::string_view::npos;
             at = message.find(piece, at + 1)) {
            const auto from = fixed.begin() + static_cast<std::ptrdiff_t>(at);
            // An occurrence counts only when at least one of its bytes lies outside every fixed
            // text.
            if (std::find(from, from + static_cast<std::ptrdiff_t>(min_len), false) !=
                from + static_cast<std::ptrdiff_t>(min_len)) {
                return std::string(piece);
            }
        }
    }
    return {};
}

bool has_invalid_port(std::string_view text) {
    auto c0 = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && c0(text.front())) text.remove_prefix(1);
    while (!text.empty() && c0(text.back())) text.remove_suffix(1);
    std::string s;
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') s += c;
    }
    const std::size_t colon = s.find(':');
    if (colon == std::string::npos || colon == 0 || s.compare(colon + 1, 2, "//") != 0) {
        return false;
    }
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = s[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool ok =
            alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return false;  // not a scheme: the text is no absolute URL with authority
    }
    const std::size_t start = colon + 3;
    std::size_t end = s.find_first_of("/?#", start);
    if (end == std::string::npos) end = s.size();
    std::string_view authority(s.data() + start, end - start);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::size_t port_colon;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;  // refused anyway; not this rule
        if (close + 1 == authority.size()) return false;
        if (authority[close + 1] != ':') return true;
        port_colon = close + 1;
    } else {
        // For a plain host the first colon starts the port, so h:1:2 gives the port 1:2, judged
        // invalid at its colon.
        port_colon = authority.find(':');
        if (port_colon == std::string_view::npos) return false;
    }
    const std::string_view port = authority.substr(port_colon + 1);
    unsigned long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return true;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checking after each digit keeps value small on long digit runs: 65536 fails at its fifth
        // digit, while an empty port never enters the loop and passes.
        if (value > 65535) return true;
    }
    return false;
}

}  // namespace kiv::fuzz
