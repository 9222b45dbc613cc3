// The reader of the lossless document's layout and tree (toml/document_read.cpp), with the parts
// only a strict reading runs in toml/document_strict.cpp.
//
// A non-strict reading runs on text toml++ has accepted, so it only has to find the boundaries of
// things; it still refuses what it does not understand. A strict reading decides validity by
// itself, for a subset of TOML: it accepts only what toml++ accepts, reads the same values, and
// refuses (leaving the verdict to toml++) everything else: floats, dates, integers other than
// plain decimals, inline tables inside arrays, multi-line inline tables, empty keys, the escapes
// toml++ 3.3 does not know, deep nesting, and the table definitions whose validity depends on the
// order of dotted keys and headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toml/document_layout.hpp"

namespace kiv::toml_edit_detail {

// Nesting a strict reading accepts; more is left to toml++ (after the guard scan).
constexpr std::size_t kStrictDepth = 64;

constexpr bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// What the string readers write when only the boundaries and the validity of a string are
// wanted: nothing.
struct NoText {
    void operator+=(char) {}
    void append(std::string_view) {}
    void append(std::size_t, char) {}
};

class Parser {
  public:
    // `state` null: the parser only decodes strings (see decode_string). `check_layout`: whether
    // the layout is to be rendered, so that it must give back the text.
    Parser(std::string_view s, bool strict, State* state, bool check_layout = false)
        : s_(s), strict_(strict), check_layout_(check_layout), st_(state) {}

    // `utf8_checked`: the text is known to be valid UTF-8.
    void parse(bool utf8_checked);

    // The text of a string value's form (the whole of s_).
    std::string decode();

  private:
    [[noreturn]] void fail(const std::string& what) const;
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    bool at_newline() const {
        return !at_end() &&
               (peek() == '\n' || (peek() == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n'));
    }
    bool looking_at(std::string_view t) const {
        return s_.size() - pos_ >= t.size() &&
               std::char_traits<char>::compare(s_.data() + pos_, t.data(), t.size()) == 0;
    }
    // from <= pos_ <= s_.size() always: no bounds check.
    std::string_view slice(std::size_t from) const { return {s_.data() + from, pos_ - from}; }
    // Control characters other than tab, which TOML allows in no comment or one-line string.
    static bool is_control(char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    }

    void blanks() {
        const char* p = s_.data() + pos_;
        const char* const end = s_.data() + s_.size();
        while (p != end && (*p == ' ' || *p == '\t')) ++p;
        pos_ = static_cast<std::size_t>(p - s_.data());
    }
    // Moves past one expected character.
    void expect(char c) {
        if (at_end() || peek() != c) expect(std::string_view(&c, 1));
        ++pos_;
    }
    void comment();
    void line_break();
    void expect(std::string_view t);
    void end_of_line();
    void space();
    void inline_space();
    std::string_view equals();

    // Reads a (dotted) key into path_; returns it as written.
    std::string_view key();
    std::string_view simple_key();

    template <class Out>
    void escape(Out& out);
    std::uint32_t scalar_value(std::uint32_t cp);
    std::uint32_t hex(int digits);
    template <class Out>
    void basic(Out& out);
    template <class Out>
    void literal(Out& out);
    void skip_first_line_break();
    template <class Out>
    bool closes(char quote, Out& out);
    template <class Out>
    void multiline_basic(Out& out);
    template <class Out>
    void multiline_literal(Out& out);
    template <class Out>
    void string(Out& out);

    void array();
    bool is_value_end(char c) const {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' ||
               c == '}' || c == '#';
    }
    void scalar();
    void scalar(Value& v);
    void inline_table(Value& v);
    void value(Value& v);

    // Strict readings only (document_strict.cpp).
    void strict_array(Value& v);
    void strict_scalar(Value& v, std::string_view tok);

    // The logical tree, built as a TOML reader builds its tables.
    Node* open_header(bool array, Section* section);
    void close_section(Section* section, std::size_t start, std::size_t end);
    void add_key_value(Node* table, Container where, KeyValue* kv);

    std::string_view s_;
    bool strict_;
    bool check_layout_;
    State* st_;
    Section* section_ = nullptr;  // the section being read
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;               // values being read inside one another (strict readings)
    std::vector<std::string_view> path_;  // the key being read
};

}  // namespace kiv::toml_edit_detail
