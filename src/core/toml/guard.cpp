#include "toml/guard.hpp"

#include <cstdint>
#include <vector>

namespace kiv::toml_guard {
namespace {

// The code points for which toml++ 3.3.0's is_non_ascii_horizontal_whitespace() falls through
// to TOML_UNREACHABLE (its range table leaves these children unhandled).
bool hits_unreachable(std::uint32_t cp) {
    return (cp >= 0xA1 && cp <= 0x499) || (cp >= 0x2C5E && cp <= 0x2FFF) ||
           (cp >= 0x3001 && cp <= 0x3057) || (cp >= 0xFB26 && cp <= 0xFEFE);
}

// White space toml++ skips after a line-ending backslash, besides ASCII blanks and line breaks.
bool non_ascii_whitespace(std::uint32_t cp) {
    return cp == 0xA0 || cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200B) ||
           cp == 0x202F || cp == 0x205F || cp == 0x2060 || cp == 0x3000 || cp == 0xFEFF ||
           cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

class Scanner {
  public:
    explicit Scanner(std::string_view s) : s_(s) {}

    std::optional<Refusal> run() {
        while (pos_ < s_.size() && !refusal_) {
            const char c = s_[pos_];
            const bool bare_before = bare_;
            bare_ = false;
            if (c == '#') {
                skip_line();
            } else if ((c == '"' || c == '\'') && !(value_ && bare_before)) {
                string(c);
            } else if (c == '\n') {
                segments_ = 0;
                value_ = in(Open::Array);
                advance();
            } else if (c == '[' && !value_ && open_.empty()) {
                // A table header: its brackets are no level, its key segments are.
                open_.push_back(Open::Header);
                if (looking_at("[[")) {
                    open_.push_back(Open::Header);
                    advance();
                }
                advance();
            } else if (c == '[' || c == '{') {
                open_.push_back(c == '[' ? Open::Array : Open::Inline);
                ++depth_;
                value_ = c == '[';
                if (c == '{') segments_ = 0;
                check_depth();
                advance();
            } else if (c == ']' || c == '}') {
                if (!open_.empty()) {
                    if (open_.back() != Open::Header) --depth_;
                    open_.pop_back();
                }
                advance();
            } else if (c == '=' || c == ',') {
                segments_ = 0;
                value_ = c == '=' || in(Open::Array);
                advance();
            } else if (c == '.' && !value_) {
                ++segments_;
                check_depth();
                advance();
            } else if (static_cast<unsigned char>(c) >= 0x80) {
                const std::size_t line = line_, column = column_;
                const std::size_t start = pos_;
                const std::uint32_t cp = code_point();
                if (hits_unreachable(cp)) refuse_at(line, column, start, "unexpected character");
                bare_ = !non_ascii_whitespace(cp);
            } else {
                bare_ = c != ' ' && c != '\t' && c != '\r';
                advance();
            }
        }
        return std::move(refusal_);
    }

  private:
    enum class Open { Array, Inline, Header };

    bool in(Open kind) const { return !open_.empty() && open_.back() == kind; }

    // One code point (a lone or broken byte counts as one); toml++ refuses invalid UTF-8 itself.
    std::uint32_t code_point() {
        const auto b = static_cast<unsigned char>(s_[pos_]);
        std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        std::uint32_t cp = n == 4 ? b & 0x07u : n == 3 ? b & 0x0Fu : n == 2 ? b & 0x1Fu : b;
        std::size_t i = 1;
        for (; i < n && pos_ + i < s_.size(); ++i) {
            const auto cb = static_cast<unsigned char>(s_[pos_ + i]);
            if ((cb & 0xC0) != 0x80) break;
            cp = (cp << 6) | (cb & 0x3Fu);
        }
        if (i < n) cp = 0xFFFD;
        pos_ += i;
        ++column_;
        return cp;
    }
    void advance() {
        if (s_[pos_] == '\n') {
            ++line_;
            column_ = 1;
            ++pos_;
            return;
        }
        if (static_cast<unsigned char>(s_[pos_]) >= 0x80) {
            (void)code_point();
            return;
        }
        ++pos_;
        ++column_;
    }
    bool looking_at(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }
    void skip_line() {
        while (pos_ < s_.size() && s_[pos_] != '\n') advance();
    }
    void check_depth() {
        if (depth_ + segments_ + 1 > kMaxDepth) {
            refuse_at(line_, column_, pos_,
                      "nested deeper than " + std::to_string(kMaxDepth) +
                          " levels of keys, arrays and inline tables");
        }
    }
    // The description names the fault only: the text may be the secrets file.
    void refuse_at(std::size_t line, std::size_t column, std::size_t start, std::string what) {
        refusal_ = Refusal{line, column, start, std::move(what)};
    }

    // After a backslash in a basic string: toml++ asks whether the next code point (and, after
    // a line-ending backslash, each one until the first that is not white space) is white space.
    void after_backslash() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                advance();
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x80) return;
            const std::size_t line = line_, column = column_, start = pos_;
            const std::uint32_t cp = code_point();
            if (hits_unreachable(cp)) {
                refuse_at(line, column, start, "unexpected character");
                return;
            }
            if (!non_ascii_whitespace(cp)) return;
        }
    }

    void string(char quote) {
        const bool multi = quote == '"' ? looking_at("\"\"\"") : looking_at("'''");
        const std::size_t open = multi ? 3 : 1;
        for (std::size_t i = 0; i < open; ++i) advance();
        while (pos_ < s_.size() && !refusal_) {
            const char c = s_[pos_];
            if (c == quote) {
                if (!multi) {
                    advance();
                    return;
                }
                if (looking_at(quote == '"' ? "\"\"\"" : "'''")) {
                    // Up to two more quotes belong to the text before the closing three.
                    std::size_t n = 0;
                    while (pos_ + n < s_.size() && s_[pos_ + n] == quote && n < 5) ++n;
                    for (std::size_t i = 0; i < n; ++i) advance();
                    return;
                }
                advance();
            } else if (c == '\n' && !multi) {
                return;  // unterminated: toml++ stops here
            } else if (c == '\\' && quote == '"') {
                advance();
                const std::size_t escaped = pos_;
                after_backslash();
                // The escaped character, unless white space was skipped up to the next text.
                if (pos_ == escaped && pos_ < s_.size()) advance();
            } else {
                advance();
            }
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 1;
    std::size_t depth_ = 0;     // open arrays and inline tables
    std::size_t segments_ = 0;  // dots of keys since the last line break, "=", "," or "{"
    std::vector<Open> open_;    // open headers, arrays and inline tables, innermost last
    bool value_ = false;        // reading a value (after "=", in an array), not a key
    bool bare_ = false;         // the last code point belongs to a bare value or key
    std::optional<Refusal> refusal_;
};

}  // namespace

std::optional<Refusal> scan(std::string_view text) { return Scanner(text).run(); }

std::string probe_text(std::string_view text, const Refusal& refusal) {
    std::string out(text.substr(0, refusal.offset));
    out += '\x01';
    return out;
}

}  // namespace kiv::toml_guard
