// The document keeps two views of the text. The layout (sections, body lines, key-values, inline
// tables) holds every byte and is what render() writes out. The tree (Node) is TOML's logical
// structure, built the way a TOML reader builds it, and points into the layout; edits go through
// the tree and change the layout in place.
#include "toml/document.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "toml/reader.hpp"
#include "toml/strict_reader.hpp"
#include "util/invariant.hpp"
#include "util/text.hpp"
#include "util/wipe.hpp"

namespace kiv {
namespace toml_edit_detail {

struct InlineTable;

struct Value {
    enum class Kind { String, Array, InlineTable, Other };
    // What a strict reading found for an Other value (non-strict readings leave it Unknown).
    enum class Scalar { Unknown, Integer, Boolean };
    Kind kind = Kind::Other;
    Scalar scalar = Scalar::Unknown;
    std::string raw;   // the text as written (not used for inline tables)
    std::string text;  // a string's decoded text
    std::unique_ptr<InlineTable> table;
    std::int64_t integer = 0;     // Scalar::Integer; Boolean: 0 or 1
    std::vector<Value> elements;  // an array's values, from a strict reading only

    // A value may be a secret: wiped when it is replaced and when it goes.
    Value() = default;
    Value(Value&&) noexcept = default;
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            wipe(raw);
            wipe(text);
            kind = other.kind;
            raw = std::move(other.raw);
            text = std::move(other.text);
            table = std::move(other.table);
            integer = other.integer;
            elements = std::move(other.elements);
        }
        return *this;
    }
    ~Value() {
        wipe(raw);
        wipe(text);
    }
};

struct KeyValue {
    std::string prefix;   // indentation; in an inline table the blanks after "{" or ","
    std::string key_raw;  // the (dotted) key as written
    std::vector<std::string> path;
    std::string eq;  // blanks, "=", blanks
    Value value;
    std::string
        suffix;  // blanks, comment, line break; in an inline table the blanks before "," or "}"
};

struct InlineTable {
    std::vector<std::unique_ptr<KeyValue>> entries;
    std::string empty_blanks;  // between "{" and "}" when there are no entries
};

// One piece of a table's body: a key-value, or a line holding only blanks and a comment.
struct Entry {
    std::string trivia;
    std::unique_ptr<KeyValue> kv;
};

struct Section {
    std::string header;  // the whole header line as written; empty for the root's body
    std::vector<Entry> body;
};

// Where key-values live: a section's body or an inline table.
struct Container {
    Section* section = nullptr;
    InlineTable* inline_table = nullptr;
};

struct Node {
    enum class Kind { Empty, Value, InlineTable, Table, ArrayOfTables };
    // How a table came to be: by its own header, implied by the headers of sub-tables, or by
    // dotted keys.
    enum class Flavour { Header, Implicit, Dotted };

    Kind kind = Kind::Empty;
    Flavour flavour = Flavour::Header;
    std::string key;
    Node* parent = nullptr;
    std::size_t depth = 0;   // levels below the root
    KeyValue* kv = nullptr;  // Value and InlineTable: the key-value that holds the item
    Container where;         // Value, InlineTable: the kv's container; Dotted: its key-values'
    std::vector<std::string> rel_path;            // Dotted: the dotted path inside `where`
    Section* section = nullptr;                   // Header tables
    std::vector<std::unique_ptr<Node>> children;  // in the order the text defines them
    std::vector<std::unique_ptr<Node>> elements;  // ArrayOfTables

    Node* child(std::string_view k) const {
        if (by_key) {
            auto it = by_key->find(k);
            return it == by_key->end() ? nullptr : it->second;
        }
        for (const auto& node : children) {
            if (node->key == k) return node.get();
        }
        return nullptr;
    }
    Node* add_child(std::string k, Kind kind_) {
        auto node = std::make_unique<Node>();
        node->kind = kind_;
        node->key = std::move(k);
        node->parent = this;
        node->depth = depth + 1;
        Node* raw = node.get();
        if (children.empty()) children.reserve(4);  // as for a section's lines
        children.push_back(std::move(node));
        if (by_key) {
            by_key->emplace(raw->key, raw);
        } else if (children.size() > kScanUpTo) {
            by_key = std::make_unique<std::unordered_map<std::string_view, Node*>>();
            by_key->reserve(children.size() * 2);
            for (const auto& c : children) by_key->emplace(c->key, c.get());
        }
        return raw;
    }
    void clear_children() {
        by_key.reset();
        children.clear();
    }

  private:
    // A table of thousands of credentials or profiles is looked up by hash, so that reading it
    // stays linear; a small one by a scan, which is cheaper than building the map.
    static constexpr std::size_t kScanUpTo = 8;
    // Views of the children's own keys (a Node never moves and its key never changes); apart,
    // so that the many nodes that never need one stay small.
    std::unique_ptr<std::unordered_map<std::string_view, Node*>> by_key;
};

void wipe_kv(KeyValue& kv) noexcept;

inline void wipe_value(Value& v) noexcept {
    wipe(v.raw);
    wipe(v.text);
    if (v.table) {
        for (auto& e : v.table->entries) wipe_kv(*e);
    }
}

inline void wipe_kv(KeyValue& kv) noexcept {
    wipe_value(kv.value);
    wipe(kv.suffix);  // a comment may quote anything
}

struct State {
    std::string bom;
    std::string newline = "\n";
    std::vector<std::unique_ptr<Section>> sections;  // sections[0] is the root's body
    std::unique_ptr<Node> root;

    // The document holds a secrets file: its values and comments are wiped before the memory
    // goes back to the allocator.
    ~State() {
        for (auto& section : sections) {
            wipe(section->header);
            for (auto& e : section->body) {
                wipe(e.trivia);
                if (e.kv) wipe_kv(*e.kv);
            }
        }
    }
};

namespace {

struct ParseFailure {
    std::string message;
};

// ---------------------------------------------------------------------------------------------
// Writing keys and strings.

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool is_bare_key(std::string_view k) {
    return !k.empty() && std::all_of(k.begin(), k.end(), is_bare_key_char);
}

// The length of one character in a basic string's form.
std::size_t escaped_length(char c) {
    switch (c) {
        case '"':
        case '\\':
        case '\b':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
            return 2;
        default:
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? 6 : 1;
    }
}

std::string basic_string(std::string_view text) {
    // Text that is not UTF-8 cannot be written as TOML; the file must stay readable.
    std::string valid = utf8_lossy(text);
    const WipeOnExit wipe_valid(valid);
    // Sized once: a buffer that grew would leave a copy of a secret behind.
    std::size_t size = 2;
    for (char c : valid) size += escaped_length(c);
    std::string out;
    out.reserve(size);
    out += '"';
    for (char c : valid) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    static constexpr char kHex[] = "0123456789ABCDEF";
                    out += "\\u00";
                    out += kHex[(c >> 4) & 0xf];
                    out += kHex[c & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string render_key(std::string_view k) {
    return is_bare_key(k) ? std::string(k) : basic_string(k);
}

std::string render_path(const std::vector<std::string>& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out += '.';
        out += render_key(path[i]);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reading the layout. A non-strict reading runs on text toml++ has accepted, so it only has to
// find the boundaries of things; it still refuses what it does not understand. A strict reading
// decides validity by itself, for a subset of TOML: it accepts only what toml++ accepts, reads the
// same values, and refuses (leaving the verdict to toml++) everything else: floats, dates,
// integers other than plain decimals, inline tables inside arrays, multi-line inline tables,
// empty keys, the escapes toml++ 3.3 does not know, deep nesting, and the table definitions
// whose validity depends on the order of dotted keys and headers.

// Nesting a strict reading accepts; more is left to toml++ (after the guard scan).
constexpr std::size_t kStrictDepth = 64;

class Parser {
  public:
    explicit Parser(std::string_view s, bool strict = false, bool keep_layout = true)
        : s_(s), strict_(strict), keep_layout_(keep_layout) {}

    std::unique_ptr<State> parse() {
        auto state = std::make_unique<State>();
        state_ = state.get();
        if (strict_ && !is_valid_utf8(s_)) fail("not UTF-8");
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") {
            state->bom = std::string(s_.substr(0, 3));
            pos_ = 3;
        }
        if (auto nl = s_.find('\n'); nl != std::string_view::npos && nl > 0 && s_[nl - 1] == '\r') {
            state->newline = "\r\n";
        }
        state->sections.push_back(std::make_unique<Section>());
        state->root = std::make_unique<Node>();
        state->root->kind = Node::Kind::Table;
        state->root->section = state->sections[0].get();
        Section* section = state->sections[0].get();
        Node* table = state->root.get();

        while (pos_ < s_.size()) {
            const std::size_t line_start = pos_;
            blanks();
            if (at_end() || peek() == '#' || at_newline()) {
                comment();
                if (!at_end()) line_break();
                section->body.push_back(Entry{std::string(slice(line_start)), nullptr});
            } else if (peek() == '[') {
                const bool array = pos_ + 1 < s_.size() && s_[pos_ + 1] == '[';
                pos_ += array ? 2 : 1;
                blanks();
                std::string key_raw;
                std::vector<std::string> path;
                key(key_raw, path);
                blanks();
                expect(array ? "]]" : "]");
                end_of_line();
                auto new_section = std::make_unique<Section>();
                // Most tables hold a few lines: room for them at once rather than by doubling.
                new_section->body.reserve(4);
                new_section->header = std::string(slice(line_start));
                section = new_section.get();
                state->sections.push_back(std::move(new_section));
                table = open_header(path, array, section);
            } else {
                auto kv = std::make_unique<KeyValue>();
                kv->prefix = std::string(slice(line_start));
                key(kv->key_raw, kv->path);
                equals(kv->eq);
                value(kv->value);
                const std::size_t suffix_start = pos_;
                end_of_line();
                kv->suffix = std::string(slice(suffix_start));
                KeyValue* raw = kv.get();
                section->body.push_back(Entry{{}, std::move(kv)});
                add_key_value(table, Container{section, nullptr}, raw);
            }
        }
        return state;
    }

  private:
    [[noreturn]] void fail(const std::string& what) const {
        throw ParseFailure{what + " at byte " + std::to_string(pos_)};
    }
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
    std::string_view slice(std::size_t from) const { return s_.substr(from, pos_ - from); }

    void blanks() {
        while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
    }
    void comment() {
        if (!at_end() && peek() == '#') {
            while (!at_end() && !at_newline()) {
                if (strict_ && is_control(peek())) fail("control character");
                ++pos_;
            }
        }
    }
    // Control characters other than tab, which TOML allows in no comment or one-line string.
    static bool is_control(char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    }
    void line_break() {
        if (!at_newline()) fail("expected a line break");
        pos_ += peek() == '\r' ? 2 : 1;
    }
    void expect(std::string_view t) {
        if (!looking_at(t)) fail("expected '" + std::string(t) + "'");
        pos_ += t.size();
    }
    void end_of_line() {
        blanks();
        comment();
        if (!at_end()) line_break();
    }
    // Blanks, line breaks and comments, as may stand inside arrays and inline tables.
    void space() {
        while (!at_end()) {
            if (peek() == ' ' || peek() == '\t') {
                ++pos_;
            } else if (peek() == '#') {
                comment();
            } else if (at_newline()) {
                line_break();
            } else {
                break;
            }
        }
    }

    void equals(std::string& out) {
        const std::size_t start = pos_;
        blanks();
        expect("=");
        blanks();
        out = std::string(slice(start));
    }

    void key(std::string& raw, std::vector<std::string>& path) {
        const std::size_t start = pos_;
        for (;;) {
            path.push_back(simple_key());
            if (strict_ && (path.back().empty() || path.size() > kStrictDepth)) {
                fail("key outside the strict subset");
            }
            const std::size_t end = pos_;
            blanks();
            if (!at_end() && peek() == '.') {
                ++pos_;
                blanks();
                if (path.size() == 1) path.reserve(4);  // a header's path, not grown one by one
                continue;
            }
            pos_ = end;
            break;
        }
        raw = std::string(slice(start));
    }

    std::string simple_key() {
        if (at_end()) fail("expected a key");
        if (peek() == '"') return basic();
        if (peek() == '\'') return literal();
        const std::size_t start = pos_;
        while (!at_end() && is_bare_key_char(peek())) ++pos_;
        if (pos_ == start) fail("expected a key");
        return std::string(slice(start));
    }

    // Decodes one escape sequence after the backslash.
    void escape(std::string& out) {
        if (at_end()) fail("unfinished escape");
        const char c = peek();
        ++pos_;
        switch (c) {
            case 'b':
                out += '\b';
                return;
            case 't':
                out += '\t';
                return;
            case 'n':
                out += '\n';
                return;
            case 'f':
                out += '\f';
                return;
            case 'r':
                out += '\r';
                return;
            case 'e':
                if (strict_) fail("escape unknown to TOML 1.0");
                out += '\x1b';
                return;
            case '"':
                out += '"';
                return;
            case '\\':
                out += '\\';
                return;
            case 'x':
                if (strict_) fail("escape unknown to TOML 1.0");
                append_utf8(out, hex(2));
                return;
            case 'u':
                append_utf8(out, scalar_value(hex(4)));
                return;
            case 'U':
                append_utf8(out, scalar_value(hex(8)));
                return;
            default:
                fail("unknown escape");
        }
    }
    std::uint32_t scalar_value(std::uint32_t cp) {
        if (strict_ && ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) {
            fail("not a Unicode scalar value");
        }
        return cp;
    }
    std::uint32_t hex(int digits) {
        std::uint32_t v = 0;
        for (int i = 0; i < digits; ++i, ++pos_) {
            if (at_end()) fail("unfinished escape");
            const char c = peek();
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                fail("bad escape");
            }
        }
        return v;
    }

    std::string basic() {
        expect("\"");
        // The text ends on this line: room for all of it at once, so that no grown copy of a
        // secret is left behind.
        std::string out;
        const std::size_t line_end = s_.find('\n', pos_);
        out.reserve((line_end == std::string_view::npos ? s_.size() : line_end) - pos_);
        for (;;) {
            // Plain text up to the next quote, backslash or control character, in one piece.
            const std::size_t run = pos_;
            while (!at_end()) {
                const auto u = static_cast<unsigned char>(peek());
                if (u == '"' || u == '\\' || u < 0x20 || u == 0x7f) break;
                ++pos_;
            }
            out.append(s_.substr(run, pos_ - run));
            if (at_end() || at_newline()) fail("unterminated string");
            const char c = peek();
            ++pos_;
            if (c == '"') return out;
            if (c == '\\') {
                escape(out);
            } else {
                if (strict_ && is_control(c)) fail("control character");
                out += c;
            }
        }
    }

    std::string literal() {
        expect("'");
        const std::size_t start = pos_;
        while (!at_end() && peek() != '\'' && !at_newline()) {
            if (strict_ && is_control(peek())) fail("control character");
            ++pos_;
        }
        std::string out(slice(start));
        expect("'");
        return out;
    }

    // After the opening delimiter of a multi-line string: a line break right there is not part
    // of the text.
    void skip_first_line_break() {
        if (at_newline()) line_break();
    }

    // At a run of quote characters that may close a multi-line string: true when it does, with
    // up to two quotes before the closing three added to the text.
    bool closes(char quote, std::string& out) {
        std::size_t n = 0;
        while (pos_ + n < s_.size() && s_[pos_ + n] == quote) ++n;
        if (n < 3) {
            out.append(n, quote);
            pos_ += n;
            return false;
        }
        if (strict_ && n > 5) fail("too many quotes");
        out.append(n - 3, quote);
        pos_ += n;
        return true;
    }

    std::string multiline_basic() {
        expect("\"\"\"");
        skip_first_line_break();
        // Never grown, see basic(); the text is no longer than its source up to the closing
        // quotes. Reserving the rest of the file instead made every such string as large as
        // that rest, and its wipe touch all of it: memory and time grew with the square.
        std::string out;
        out.reserve(multiline_basic_bound());
        for (;;) {
            if (at_end()) fail("unterminated string");
            const char c = peek();
            if (c == '"') {
                if (closes('"', out)) return out;
                continue;
            }
            // A line break in the text reads as "\n", as toml++ reads it.
            if (at_newline()) {
                line_break();
                out += '\n';
                continue;
            }
            ++pos_;
            if (c != '\\') {
                if (strict_ && is_control(c)) fail("control character");
                out += c;
                continue;
            }
            // A backslash at the end of a line removes the line break and the white space after.
            const std::size_t save = pos_;
            blanks();
            if (at_newline()) {
                while (!at_end() && (peek() == ' ' || peek() == '\t' || at_newline())) {
                    if (at_newline()) {
                        line_break();
                    } else {
                        ++pos_;
                    }
                }
                continue;
            }
            pos_ = save;
            escape(out);
        }
    }

    // From after the opening quotes: the bytes up to the first run of three quotes that no
    // backslash escapes, plus the two quotes that may stand before the closing three.
    std::size_t multiline_basic_bound() const {
        std::size_t i = pos_;
        while (i < s_.size()) {
            if (s_[i] == '\\') {
                i += 2;
            } else if (s_.compare(i, 3, "\"\"\"") == 0) {
                return i - pos_ + 2;
            } else {
                ++i;
            }
        }
        return s_.size() - pos_;
    }

    std::string multiline_literal() {
        expect("'''");
        skip_first_line_break();
        std::string out;
        for (;;) {
            if (at_end()) fail("unterminated string");
            if (peek() == '\'') {
                if (closes('\'', out)) return out;
                continue;
            }
            if (at_newline()) {
                line_break();
                out += '\n';
                continue;
            }
            if (strict_ && is_control(peek())) fail("control character");
            out += peek();
            ++pos_;
        }
    }

    // Skips a string of any form inside an array.
    void skip_string() {
        if (looking_at("\"\"\"")) {
            multiline_basic();
        } else if (looking_at("'''")) {
            multiline_literal();
        } else if (peek() == '"') {
            basic();
        } else {
            literal();
        }
    }

    // A strict reading of an array: its values, separated by commas (one may trail), with blanks,
    // line breaks and comments around them.
    void strict_array(Value& v) {
        expect("[");
        for (;;) {
            space();
            if (at_end()) fail("unterminated array");
            if (peek() == ']') break;
            Value element;
            value(element);
            if (element.kind == Value::Kind::InlineTable) fail("inline table in an array");
            v.elements.push_back(std::move(element));
            space();
            if (!at_end() && peek() == ',') {
                ++pos_;
                continue;
            }
            if (at_end() || peek() != ']') fail("expected ',' or ']'");
            break;
        }
        ++pos_;
    }

    // A strict reading of a scalar: true, false, or a decimal integer without sign, underscores
    // or leading zeros (a minus before a non-zero one is allowed).
    void strict_scalar(Value& v, std::string_view tok) {
        if (tok == "true" || tok == "false") {
            v.scalar = Value::Scalar::Boolean;
            v.integer = tok == "true";
            return;
        }
        const bool negative = !tok.empty() && tok[0] == '-';
        const std::string_view digits = negative ? tok.substr(1) : tok;
        if (digits.empty() || digits.size() > 18 ||
            (digits[0] == '0' && (digits.size() > 1 || negative))) {
            fail("scalar outside the strict subset");
        }
        std::int64_t n = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') fail("scalar outside the strict subset");
            n = n * 10 + (c - '0');
        }
        v.scalar = Value::Scalar::Integer;
        v.integer = negative ? -n : n;
    }

    void array() {
        int depth = 0;
        while (!at_end()) {
            const char c = peek();
            if (c == '"' || c == '\'') {
                skip_string();
                continue;
            }
            if (c == '#') {
                comment();
                continue;
            }
            ++pos_;
            if (c == '[') ++depth;
            if (c == ']' && --depth == 0) return;
        }
        fail("unterminated array");
    }

    bool is_value_end(char c) const {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' ||
               c == '}' || c == '#';
    }

    void scalar() {
        const std::size_t start = pos_;
        while (!at_end() && !is_value_end(peek())) ++pos_;
        // A date and a time may be separated by one space: "1979-05-27 07:32:00Z".
        const std::string_view tok = slice(start);
        if (tok.size() == 10 && tok[4] == '-' && tok[7] == '-' && pos_ + 3 < s_.size() &&
            peek() == ' ' && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])) &&
            std::isdigit(static_cast<unsigned char>(s_[pos_ + 2])) && s_[pos_ + 3] == ':') {
            ++pos_;
            while (!at_end() && !is_value_end(peek())) ++pos_;
        }
        if (pos_ == start) fail("expected a value");
    }

    void scalar(Value& v) {
        const std::size_t start = pos_;
        scalar();
        if (strict_) strict_scalar(v, slice(start));
    }

    // Inside an inline table: blanks only when strict (TOML 1.0 has no line breaks there).
    void inline_space() {
        if (strict_) {
            blanks();
        } else {
            space();
        }
    }

    void inline_table(Value& v) {
        expect("{");
        v.table = std::make_unique<InlineTable>();
        const std::size_t empty_start = pos_;
        inline_space();
        if (!at_end() && peek() == '}') {
            v.table->empty_blanks = std::string(slice(empty_start));
            ++pos_;
            return;
        }
        pos_ = empty_start;
        for (;;) {
            auto kv = std::make_unique<KeyValue>();
            std::size_t start = pos_;
            inline_space();
            kv->prefix = std::string(slice(start));
            key(kv->key_raw, kv->path);
            equals(kv->eq);
            value(kv->value);
            start = pos_;
            inline_space();
            kv->suffix = std::string(slice(start));
            v.table->entries.push_back(std::move(kv));
            if (at_end()) fail("unterminated inline table");
            if (peek() == '}') {
                ++pos_;
                return;
            }
            expect(",");
        }
    }

    void value(Value& v) {
        if (at_end()) fail("expected a value");
        if (strict_ && ++depth_ > kStrictDepth) fail("nested too deep");
        const std::size_t start = pos_;
        const char c = peek();
        if (c == '{') {
            v.kind = Value::Kind::InlineTable;
            inline_table(v);
            if (strict_) --depth_;
            return;
        }
        if (c == '"' || c == '\'') {
            v.kind = Value::Kind::String;
            if (looking_at("\"\"\"")) {
                v.text = multiline_basic();
            } else if (looking_at("'''")) {
                v.text = multiline_literal();
            } else if (c == '"') {
                v.text = basic();
            } else {
                v.text = literal();
            }
        } else if (c == '[') {
            v.kind = Value::Kind::Array;
            if (strict_) {
                strict_array(v);
            } else {
                array();
            }
        } else {
            v.kind = Value::Kind::Other;
            scalar(v);
        }
        if (strict_) --depth_;
        if (keep_layout_) v.raw = std::string(slice(start));
    }

    // ---- the logical tree, built as a TOML reader builds its tables

    Node* open_header(const std::vector<std::string>& path, bool array, Section* section) {
        Node* t = state_->root.get();
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            Node* c = t->child(path[i]);
            if (c == nullptr) {
                c = t->add_child(path[i], Node::Kind::Table);
                c->flavour = Node::Flavour::Implicit;
            } else if (c->kind == Node::Kind::ArrayOfTables) {
                c = c->elements.back().get();
            } else if (c->kind != Node::Kind::Table) {
                fail("a header names a key that is not a table");
            } else if (strict_ && c->flavour == Node::Flavour::Dotted) {
                fail("a header under a table made by dotted keys");
            }
            t = c;
        }
        Node* c = t->child(path.back());
        if (array) {
            if (c == nullptr) {
                c = t->add_child(path.back(), Node::Kind::ArrayOfTables);
            } else if (c->kind != Node::Kind::ArrayOfTables) {
                fail("an array-of-tables header names a key that is not an array of tables");
            }
            auto element = std::make_unique<Node>();
            element->kind = Node::Kind::Table;
            element->key = path.back();
            element->parent = c;
            element->depth = c->depth + 1;
            element->section = section;
            if (strict_ && element->depth > 2 * kStrictDepth) fail("nested too deep");
            c->elements.push_back(std::move(element));
            return c->elements.back().get();
        }
        if (c == nullptr) {
            c = t->add_child(path.back(), Node::Kind::Table);
        } else if (c->kind != Node::Kind::Table || c->flavour != Node::Flavour::Implicit) {
            fail("a table is defined twice");
        }
        c->flavour = Node::Flavour::Header;
        c->section = section;
        if (strict_ && c->depth > 2 * kStrictDepth) fail("nested too deep");
        return c;
    }

    void add_key_value(Node* table, Container where, KeyValue* kv) {
        Node* t = table;
        for (std::size_t i = 0; i + 1 < kv->path.size(); ++i) {
            Node* c = t->child(kv->path[i]);
            if (strict_ && c != nullptr && c->kind == Node::Kind::Table &&
                c->flavour == Node::Flavour::Implicit) {
                fail("dotted keys into a table implied by headers");
            }
            if (c == nullptr ||
                (c->kind == Node::Kind::Table && c->flavour == Node::Flavour::Implicit)) {
                if (c == nullptr) c = t->add_child(kv->path[i], Node::Kind::Table);
                c->flavour = Node::Flavour::Dotted;
                c->where = where;
                c->rel_path.assign(kv->path.begin(), kv->path.begin() + static_cast<long>(i) + 1);
            } else if (c->kind != Node::Kind::Table || c->flavour != Node::Flavour::Dotted) {
                fail("a dotted key extends a key that is not a table");
            }
            t = c;
        }
        if (t->child(kv->path.back()) != nullptr) fail("a key is defined twice");
        const bool is_inline = kv->value.kind == Value::Kind::InlineTable;
        Node* c =
            t->add_child(kv->path.back(), is_inline ? Node::Kind::InlineTable : Node::Kind::Value);
        c->kv = kv;
        c->where = where;
        if (strict_ && c->depth > 2 * kStrictDepth) fail("nested too deep");
        if (is_inline) {
            for (auto& entry : kv->value.table->entries) {
                add_key_value(c, Container{nullptr, kv->value.table.get()}, entry.get());
            }
        }
    }

    std::string_view s_;
    bool strict_;
    bool keep_layout_;  // false: only the values are wanted (no rendering)
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;  // values being read inside one another (strict readings)
    State* state_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Rendering.

// Counts what rendering would write, so that the text is written into a buffer of its final size.
struct SizeSink {
    std::size_t size = 0;
    SizeSink& operator+=(const std::string& s) {
        size += s.size();
        return *this;
    }
    SizeSink& operator+=(char) {
        ++size;
        return *this;
    }
};

// Compares what rendering would write with a text, without writing it (no copy of the secrets).
struct CompareSink {
    std::string_view expected;
    bool same = true;
    CompareSink& operator+=(std::string_view s) {
        if (same && expected.starts_with(s)) {
            expected.remove_prefix(s.size());
        } else {
            same = false;
        }
        return *this;
    }
    CompareSink& operator+=(char c) { return *this += std::string_view(&c, 1); }
    bool matched() const { return same && expected.empty(); }
};

template <class Out>
void render_kv(const KeyValue& kv, Out& out);

template <class Out>
void render_value(const Value& v, Out& out) {
    if (v.kind != Value::Kind::InlineTable) {
        out += v.raw;
        return;
    }
    out += '{';
    for (std::size_t i = 0; i < v.table->entries.size(); ++i) {
        if (i) out += ',';
        render_kv(*v.table->entries[i], out);
    }
    out += v.table->empty_blanks;
    out += '}';
}

template <class Out>
void render_kv(const KeyValue& kv, Out& out) {
    out += kv.prefix;
    out += kv.key_raw;
    out += kv.eq;
    render_value(kv.value, out);
    out += kv.suffix;
}

template <class Out>
void render_section(const Section& s, Out& out) {
    out += s.header;
    for (const auto& e : s.body) {
        if (e.kv) {
            render_kv(*e.kv, out);
        } else {
            out += e.trivia;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Editing.

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    return path.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The place of the last of `sections` in the document, in one pass over it.
std::size_t last_section_index(const State& st, const std::vector<Section*>& sections) {
    const std::unordered_set<const Section*> wanted(sections.begin(), sections.end());
    for (std::size_t i = st.sections.size(); i-- > 0;) {
        if (wanted.contains(st.sections[i].get())) return i;
    }
    invariant_violated("TOML document: a table points to a section that is gone");
}

// The sections and key-values that make up an item and everything below it.
void collect(const Node* n, std::vector<Section*>& sections,
             std::vector<std::pair<KeyValue*, Container>>& kvs) {
    switch (n->kind) {
        case Node::Kind::Empty:
            return;
        case Node::Kind::Value:
        case Node::Kind::InlineTable:
            kvs.emplace_back(n->kv, n->where);
            return;
        case Node::Kind::Table:
            if (n->flavour == Node::Flavour::Header && n->section) sections.push_back(n->section);
            for (const auto& c : n->children) collect(c.get(), sections, kvs);
            return;
        case Node::Kind::ArrayOfTables:
            for (const auto& e : n->elements) collect(e.get(), sections, kvs);
            return;
    }
}

// The full path of a table, as its header writes it.
std::vector<std::string> table_path(const Node* n) {
    std::vector<std::string> path;
    for (; n->parent; n = n->parent) {
        if (n->parent->kind == Node::Kind::ArrayOfTables) continue;  // the element of an array
        path.insert(path.begin(), n->key);
    }
    return path;
}

bool ends_with_line_break(const std::string& s) { return !s.empty() && s.back() == '\n'; }

class Editor {
  public:
    explicit Editor(State& st) : st_(st) {}

    // Writes `key = value` into `table` and returns the new key-value and its container.
    std::pair<KeyValue*, Container> insert(Node* table, const std::string& key, Value value) {
        auto kv = std::make_unique<KeyValue>();
        kv->eq = " = ";
        kv->value = std::move(value);
        if (table->kind == Node::Kind::InlineTable) {
            kv->path = {key};
            kv->key_raw = render_key(key);
            InlineTable* it = table->kv->value.table.get();
            return {insert_inline(*it, it->entries.size(), std::move(kv)), Container{nullptr, it}};
        }
        if (table->kind != Node::Kind::Table) invariant_violated("TOML document: not a table");
        if (table->flavour == Node::Flavour::Implicit) give_header(table);
        if (table->flavour == Node::Flavour::Header) {
            kv->path = {key};
            kv->key_raw = render_key(key);
            Section& s = *table->section;
            std::size_t after = s.body.size();
            for (std::size_t i = 0; i < s.body.size(); ++i) {
                if (s.body[i].kv) after = i;
            }
            return {insert_line(s, after, std::move(kv)), Container{&s, nullptr}};
        }
        // Dotted: next to the table's other dotted keys, with the dotted path written out.
        kv->path = table->rel_path;
        kv->path.push_back(key);
        kv->key_raw = render_path(kv->path);
        if (Section* s = table->where.section) {
            std::size_t after = s->body.size();
            for (std::size_t i = 0; i < s->body.size(); ++i) {
                if (s->body[i].kv && starts_with(s->body[i].kv->path, table->rel_path)) after = i;
            }
            if (after == s->body.size()) {
                for (std::size_t i = 0; i < s->body.size(); ++i) {
                    if (s->body[i].kv) after = i;
                }
            }
            return {insert_line(*s, after, std::move(kv)), table->where};
        }
        InlineTable& it = *table->where.inline_table;
        std::size_t at = it.entries.size();
        for (std::size_t i = 0; i < it.entries.size(); ++i) {
            if (starts_with(it.entries[i]->path, table->rel_path)) at = i + 1;
        }
        return {insert_inline(it, at, std::move(kv)), table->where};
    }

    // Takes an item's key-values and sections out of the layout.
    void remove(const Node* n) {
        std::vector<Section*> sections;
        std::vector<std::pair<KeyValue*, Container>> kvs;
        collect(n, sections, kvs);
        // One pass over each body that loses key-values, however many it loses.
        std::unordered_set<const KeyValue*> gone;
        std::unordered_set<Section*> seen;
        std::vector<Section*> bodies;
        for (const auto& [kv, where] : kvs) {
            if (where.section) {
                gone.insert(kv);
                if (seen.insert(where.section).second) bodies.push_back(where.section);
            }
        }
        for (Section* body : bodies) {
            std::erase_if(body->body, [&](const Entry& e) { return gone.contains(e.kv.get()); });
        }
        for (const auto& [kv, where] : kvs) {
            if (!where.section) {
                auto& entries = where.inline_table->entries;
                auto it = std::find_if(entries.begin(), entries.end(),
                                       [kv = kv](const auto& e) { return e.get() == kv; });
                if (it == entries.end()) continue;
                // The blanks before "}" stay with whatever is now the last entry.
                if (it + 1 == entries.end() && it != entries.begin())
                    (*(it - 1))->suffix = (*it)->suffix;
                entries.erase(it);
            }
        }
        const std::unordered_set<const Section*> dropped(sections.begin(), sections.end());
        std::erase_if(st_.sections,
                      [&](const std::unique_ptr<Section>& s) { return dropped.contains(s.get()); });
    }

  private:
    KeyValue* insert_inline(InlineTable& it, std::size_t at, std::unique_ptr<KeyValue> kv) {
        kv->prefix = " ";
        if (it.entries.empty()) {
            kv->suffix = " ";
            it.empty_blanks.clear();
        } else if (at == it.entries.size()) {
            kv->suffix = std::move(it.entries.back()->suffix);
            it.entries.back()->suffix.clear();
        }
        KeyValue* raw = kv.get();
        it.entries.insert(it.entries.begin() + static_cast<long>(at), std::move(kv));
        return raw;
    }

    // Inserts a line after body entry `after` (the end of the header when `after` is the size).
    KeyValue* insert_line(Section& s, std::size_t after, std::unique_ptr<KeyValue> kv) {
        std::size_t at = 0;
        if (after < s.body.size()) {
            at = after + 1;
            KeyValue& prev = *s.body[after].kv;
            kv->prefix = prev.prefix;
            if (!ends_with_line_break(prev.suffix)) prev.suffix += st_.newline;
        } else if (!s.header.empty() && !ends_with_line_break(s.header)) {
            s.header += st_.newline;
        }
        kv->suffix = st_.newline;
        KeyValue* raw = kv.get();
        s.body.insert(s.body.begin() + static_cast<long>(at), Entry{{}, std::move(kv)});
        return raw;
    }

    // A table implied by its sub-tables' headers gets a header of its own, placed after the last
    // of those sub-tables so that it stays inside the same element of any enclosing array of
    // tables.
    void give_header(Node* table) {
        std::size_t last = 0;
        for (const Node* n = table; n; n = n->parent) {
            std::vector<Section*> sections;
            std::vector<std::pair<KeyValue*, Container>> kvs;
            collect(n, sections, kvs);
            if (n->parent == nullptr) sections.push_back(st_.sections[0].get());
            if (sections.empty()) continue;
            last = last_section_index(st_, sections);
            break;
        }
        Section& prev = *st_.sections[last];
        std::string text;
        render_section(prev, text);
        if (!text.empty() && !ends_with_line_break(text)) {
            if (!prev.body.empty()) {
                Entry& e = prev.body.back();
                (e.kv ? e.kv->suffix : e.trivia) += st_.newline;
            } else {
                prev.header += st_.newline;
            }
            text += st_.newline;
        }
        auto section = std::make_unique<Section>();
        // A blank line before the header, unless one is there already.
        std::string_view before(text);
        if (!before.empty()) {
            before.remove_suffix(1);
            if (!before.empty() && before.back() == '\r') before.remove_suffix(1);
            if (!before.empty() && before.back() != '\n') section->header = st_.newline;
        }
        section->header += "[" + render_path(table_path(table)) + "]" + st_.newline;
        if (last + 1 < st_.sections.size()) section->body.push_back(Entry{st_.newline, nullptr});
        table->flavour = Node::Flavour::Header;
        table->section = section.get();
        st_.sections.insert(st_.sections.begin() + static_cast<long>(last) + 1, std::move(section));
    }

    State& st_;
};

Value string_value(std::string_view text) {
    Value v;
    v.kind = Value::Kind::String;
    v.raw = basic_string(text);
    v.text = utf8_lossy(text);
    return v;
}

}  // namespace
}  // namespace toml_edit_detail

using toml_edit_detail::Editor;
using toml_edit_detail::Node;
using toml_edit_detail::Value;

// ---------------------------------------------------------------------------------------------

bool TomlItem::is_empty() const { return node_->kind == Node::Kind::Empty; }
bool TomlItem::is_table() const { return node_->kind == Node::Kind::Table; }
bool TomlItem::is_inline_table() const { return node_->kind == Node::Kind::InlineTable; }
bool TomlItem::is_string() const {
    return node_->kind == Node::Kind::Value && node_->kv->value.kind == Value::Kind::String;
}
bool TomlItem::is_array() const {
    return node_->kind == Node::Kind::Value && node_->kv->value.kind == Value::Kind::Array;
}
bool TomlItem::is_array_of_tables() const { return node_->kind == Node::Kind::ArrayOfTables; }

std::optional<std::string> TomlItem::as_string() const {
    if (!is_string()) return std::nullopt;
    return node_->kv->value.text;
}

std::optional<TomlItem> TomlItem::get(std::string_view key) const {
    if (!is_table_like()) return std::nullopt;
    Node* c = node_->child(key);
    if (c == nullptr || c->kind == Node::Kind::Empty) return std::nullopt;
    return TomlItem(state_, c);
}

std::optional<TomlItem> TomlItem::index_mut(std::string_view key) {
    if (node_->kind == Node::Kind::Empty) {
        Value v;
        v.kind = Value::Kind::InlineTable;
        v.table = std::make_unique<toml_edit_detail::InlineTable>();
        auto [kv, where] = Editor(*state_).insert(node_->parent, node_->key, std::move(v));
        node_->kind = Node::Kind::InlineTable;
        node_->kv = kv;
        node_->where = where;
    }
    if (!is_table_like()) return std::nullopt;
    Node* c = node_->child(key);
    if (c == nullptr) c = node_->add_child(std::string(key), Node::Kind::Empty);
    return TomlItem(state_, c);
}

void TomlItem::set_string(std::string_view text) {
    Node* n = node_;
    if (n->parent == nullptr) invariant_violated("TOML document: the root cannot be replaced");
    if (n->kind == Node::Kind::Value || n->kind == Node::Kind::InlineTable) {
        n->kv->value = toml_edit_detail::string_value(text);
    } else {
        Editor editor(*state_);
        if (n->kind != Node::Kind::Empty) editor.remove(n);
        auto [kv, where] = editor.insert(n->parent, n->key, toml_edit_detail::string_value(text));
        n->kv = kv;
        n->where = where;
    }
    n->kind = Node::Kind::Value;
    n->section = nullptr;
    n->rel_path.clear();
    n->clear_children();
    n->elements.clear();
}

// ---------------------------------------------------------------------------------------------

TomlDocument::TomlDocument(std::unique_ptr<toml_edit_detail::State> state)
    : state_(std::move(state)) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

Result<TomlDocument, TomlParseError> TomlDocument::parse(std::string_view text) {
    std::unique_ptr<toml_edit_detail::State> state;
    // One reading decides; toml++ gives the verdict (and its message) only for text outside the
    // strict subset.
    try {
        state = toml_edit_detail::Parser(text, true).parse();
    } catch (const toml_edit_detail::ParseFailure&) {
    }
    if (!state) {
        if (auto checked = toml_reader::parse_guarded(text)) {
            toml_reader::wipe_strings(*checked);
        } else {
            // Not what the parser saw: it may be a piece of a token.
            const auto& f = checked.error();
            return err(TomlParseError{
                (f.from_parser ? toml_reader::without_quoted_text(f.description) : f.description) +
                " (line " + std::to_string(f.line) + ", column " + std::to_string(f.column) + ")"});
        }
        try {
            state = toml_edit_detail::Parser(text).parse();
        } catch (const toml_edit_detail::ParseFailure& f) {
            return err(TomlParseError{"unsupported TOML layout: " + f.message});
        }
    }
    // Never hand out a document that would not give its text back.
    toml_edit_detail::CompareSink same{text};
    same += state->bom;
    for (const auto& s : state->sections) toml_edit_detail::render_section(*s, same);
    TomlDocument doc(std::move(state));
    if (!same.matched()) {
        return err(TomlParseError{"unsupported TOML layout: the text cannot be kept as written"});
    }
    return doc;
}

namespace {

::toml::array to_toml_array(toml_edit_detail::Value& v);

// A value of a strict reading as toml++ holds it (strict readings have no other kinds).
// Takes the decoded texts out of `v`.
template <class Insert>
void insert_value(toml_edit_detail::Value& v, Insert&& insert) {
    using toml_edit_detail::Value;
    switch (v.kind) {
        case Value::Kind::String:
            insert(std::move(v.text));
            return;
        case Value::Kind::Array:
            insert(to_toml_array(v));
            return;
        case Value::Kind::Other:
            if (v.scalar == Value::Scalar::Boolean) {
                insert(v.integer != 0);
            } else {
                insert(v.integer);
            }
            return;
        case Value::Kind::InlineTable:
            break;
    }
    invariant_violated("an inline table inside an array of a strict reading");
}

::toml::array to_toml_array(toml_edit_detail::Value& v) {
    ::toml::array out;
    out.reserve(v.elements.size());
    for (auto& e : v.elements) {
        insert_value(e, [&](auto&& x) { out.push_back(std::forward<decltype(x)>(x)); });
    }
    return out;
}

void fill_table(::toml::table& out, toml_edit_detail::Node& n) {
    using toml_edit_detail::Node;
    for (const auto& child : n.children) {
        const std::string& key = child->key;
        switch (child->kind) {
            case Node::Kind::Value:
                insert_value(child->kv->value,
                             [&](auto&& x) { out.insert(key, std::forward<decltype(x)>(x)); });
                break;
            case Node::Kind::InlineTable:
            case Node::Kind::Table: {
                ::toml::table t;
                fill_table(t, *child);
                out.insert(key, std::move(t));
                break;
            }
            case Node::Kind::ArrayOfTables: {
                ::toml::array a;
                for (const auto& e : child->elements) {
                    ::toml::table t;
                    fill_table(t, *e);
                    a.push_back(std::move(t));
                }
                out.insert(key, std::move(a));
                break;
            }
            case Node::Kind::Empty:
                break;
        }
    }
}

}  // namespace

std::optional<::toml::table> read_toml_strict(std::string_view text) {
    std::unique_ptr<toml_edit_detail::State> state;
    try {
        state = toml_edit_detail::Parser(text, true, false).parse();
    } catch (const toml_edit_detail::ParseFailure&) {
        return std::nullopt;
    }
    ::toml::table out;
    fill_table(out, *state->root);
    return out;
}

TomlItem TomlDocument::root() { return TomlItem(state_.get(), state_->root.get()); }

std::string TomlDocument::render() const {
    toml_edit_detail::SizeSink size;
    size += state_->bom;
    for (const auto& s : state_->sections) toml_edit_detail::render_section(*s, size);
    std::string out;
    out.reserve(size.size);
    out += state_->bom;
    for (const auto& s : state_->sections) toml_edit_detail::render_section(*s, out);
    return out;
}

}  // namespace kiv
