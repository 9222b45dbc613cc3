// Shared pieces of the fuzz targets: oracle failures that stop the fuzzer with a readable
// reason, switches for oracles, and the check that error texts echo no secret.
#pragma once

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::fuzz {

// Prints the reason and aborts, so libFuzzer keeps the input as a crash.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
    if (!ok) fail(what, detail);
}

// False when the oracle's name is listed in KIV_FUZZ_SKIP (comma-separated), e.g.
// KIV_FUZZ_SKIP=secret-echo while a known finding is being fixed elsewhere.
bool enabled(std::string_view oracle);

// A piece of `secret` (a run of `min_len` bytes) that `message` contains somewhere other than
// inside occurrences of the fixed texts in `vocabulary`, or empty when there is none.
std::string echoed_piece(std::string_view message, std::string_view secret,
                         const std::vector<std::string_view>& vocabulary, std::size_t min_len = 8);

// A reference model of one WHATWG rule: whether the URL text (trimmed of C0 controls and
// spaces, tabs and newlines removed) has an authority whose port is not empty-or-digits up to
// 65535. Such a URL must be refused, never rewritten.
bool has_invalid_port(std::string_view text);

// toml++'s reading of a text that the product's scan lets through; none when either refuses it.
// toml++ itself overflows the stack on deep nesting, so the oracles never hand it what the
// product would not.
std::optional<toml::table> toml_reference(std::string_view text);

// The input as a string_view.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kiv::fuzz
