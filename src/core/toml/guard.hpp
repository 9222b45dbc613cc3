// A cheap scan that every text passes before toml++ parses it. toml++ 3.3.0 recurses once per
// dotted-key or header segment (tens of thousands of segments overflow the stack), and its
// non-ASCII whitespace table reaches an unreachable branch for some code points (undefined
// behaviour when the parser is compiled from its headers). The scan refuses such text first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::toml_guard {

// Key segments plus array and inline-table levels allowed on one line of keys and values (the
// brackets of a table header are no level).
inline constexpr std::size_t kMaxDepth = 256;

struct Refusal {
    std::size_t line;         // 1-based
    std::size_t column;       // 1-based, in code points, as toml++ counts
    std::size_t offset;       // of the refused byte
    std::string description;  // never quotes the text: it may be the secrets file
};

// None when toml++ may parse the text; else where and why it is refused.
std::optional<Refusal> scan(std::string_view text);

// A text toml++ may parse in place of a refused one: the part before the refusal, then a control
// character, which toml++ refuses wherever it stands. An error toml++ reports in it before the
// refusal's place is an earlier error of the whole text.
std::string probe_text(std::string_view text, const Refusal& refusal);

}  // namespace kiv::toml_guard
