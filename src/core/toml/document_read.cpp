// Reading a text into the document's layout and tree: pieces of the text are kept as views into
// the document's copy of it, and string values are only checked here (decode_string reads them
// when they are asked for).

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "toml/document_parser.hpp"
#include "util/text.hpp"
#include "util/wipe.hpp"

namespace kiv::toml_edit_detail {

// ---- lexing

namespace {

// Byte classes of the hot loops, one lookup per byte.
struct ByteClasses {
    // Indexed by the byte read as unsigned char. Bytes 0x80 to 0xFF count as plain, so UTF-8 text
    // in a basic string passes through the fast runs untouched.
    bool bare[256] = {};
    bool plain[256] = {};  // may stand in a basic string as itself
    // Evaluated at compile time because kBytes is constexpr, so is_bare_key_char must be usable in
    // a constant expression and the tables need no setup at run time.
    constexpr ByteClasses() {
        for (int c = 0; c < 256; ++c) {
            bare[c] = is_bare_key_char(static_cast<char>(c));
            plain[c] = c != '"' && c != '\\' && c >= 0x20 && c != 0x7f;
        }
    }
};
constexpr ByteClasses kBytes;

// The length of the run of key characters (A-Z a-z 0-9 _ -) from p, sixteen bytes at a time
// where sixteen are left: keys end at unforeseeable places, which a byte loop mispredicts.
std::size_t bare_run(const char* p, const char* end) {
    const char* q = p;
#if defined(__SSE2__)
    // Only whole 16-byte blocks go through the vector test; the last 0 to 15 bytes, and every byte
    // when SSE2 is absent, go through the table loop below.
    while (end - q >= 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        // OR-ing 0x20 folds 'A'..'Z' onto 'a'..'z', so one range test finds letters of both cases.
        // Bytes from 0x80 are negative to the signed compare and never count as letters.
        // Neighbours such as '@' (0x60) or '[' (0x7B) land just outside 'a'..'z'.
        const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                             _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)),
                                            _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
        const __m128i mark = _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('_')),
                                          _mm_cmpeq_epi8(c, _mm_set1_epi8('-')));
        const auto bare = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), mark)));
        // Bit i of bare is set when byte i is a key character. For "ab=c..." the low bits are 011,
        // ~bare ends in 100, ctz gives 2, and the run is 2 bytes past what earlier blocks counted.
        if (bare != 0xffff) {
            return static_cast<std::size_t>(q - p) + static_cast<unsigned>(__builtin_ctz(~bare));
        }
        q += 16;
    }
#endif
    while (q != end && kBytes.bare[static_cast<unsigned char>(*q)]) ++q;
    return static_cast<std::size_t>(q - p);
}

// The length of the run of bytes from p that stand in a basic string as themselves.
std::size_t plain_run(const char* p, const char* end) {
    const char* q = p;
#if defined(__SSE2__)
    // Same block scheme as bare_run, but it stops at the first byte a basic string cannot hold as
    // itself: a quote, a backslash, a control byte or 0x7f.
    while (end - q >= 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        // Signed bytes: the control characters are the ones from 0 up to 0x1f.
        const __m128i control = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(-1)),
                                              _mm_cmplt_epi8(c, _mm_set1_epi8(0x20)));
        const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('"')),
                                                          _mm_cmpeq_epi8(c, _mm_set1_epi8('\\'))),
                                             _mm_cmpeq_epi8(c, _mm_set1_epi8(0x7f)));
        // Non-zero means the block holds a stop byte, and ctz finds the first one. A zero mask
        // means all 16 bytes are plain and the scan moves on.
        const auto stop = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, special)));
        if (stop != 0)
            return static_cast<std::size_t>(q - p) + static_cast<unsigned>(__builtin_ctz(stop));
        q += 16;
    }
#endif
    while (q != end && kBytes.plain[static_cast<unsigned char>(*q)]) ++q;
    return static_cast<std::size_t>(q - p);
}

// The NoText overload drops decoded code points, so the same string templates can check a string's
// syntax without building its text.
void put_utf8(std::string& out, std::uint32_t cp) { append_utf8(out, cp); }
void put_utf8(NoText&, std::uint32_t) {}

// Puts n path segment views into a vector in the arena, so the path outlives the Parser's reused
// path_ buffer.
ArenaVec<std::string_view> copy_path(Arena& arena, const std::string_view* from, std::size_t n) {
    ArenaVec<std::string_view> out;
    out.assign(arena, from, n);
    return out;
}

}  // namespace

// Always throws, with the byte offset pos_ appended. Callers rely on it never returning normally.
void Parser::fail(const std::string& what) const {
    throw ParseFailure{what + " at byte " + std::to_string(pos_)};
}

// Consumes the comment up to the line break but leaves the break itself for the caller. In strict
// mode a control byte inside the comment fails.
void Parser::comment() {
    if (!at_end() && peek() == '#') {
        while (!at_end() && !at_newline()) {
            if (strict_ && is_control(peek())) fail("control character");
            ++pos_;
        }
    }
}

void Parser::line_break() {
    if (!at_newline()) fail("expected a line break");
    // A break that starts with '\r' is stepped over as the two bytes "\r\n", any other as one
    // byte.
    pos_ += peek() == '\r' ? 2 : 1;
}

void Parser::expect(std::string_view t) {
    if (!looking_at(t)) fail("expected '" + std::string(t) + "'");
    pos_ += t.size();
}

// After a value or header only blanks and a comment may follow on the line. A line break is
// required unless the text ends there.
void Parser::end_of_line() {
    blanks();
    comment();
    if (!at_end()) line_break();
}

// Blanks, line breaks and comments, as may stand inside arrays and inline tables.
void Parser::space() {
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

// Inside an inline table: blanks only when strict (TOML 1.0 has no line breaks there).
void Parser::inline_space() {
    // Non-strict reading lets inline tables span lines and hold comments, using the same rules as
    // arrays.
    if (strict_) {
        blanks();
    } else {
        space();
    }
}

// Returns the whole separator, blanks on both sides included, so rendering writes back e.g. "  =
// " exactly as it was read.
std::string_view Parser::equals() {
    const std::size_t start = pos_;
    blanks();
    expect('=');
    blanks();
    return slice(start);
}

// Fills path_ with one view per dotted segment and returns the raw key text. For "a . b = 1",
// path_ is {a, b}, the result is "a . b", and the blanks before '=' are left for equals(). path_
// is overwritten by the next key(), so callers copy it first.
std::string_view Parser::key() {
    const std::size_t start = pos_;
    path_.clear();
    for (;;) {
        path_.push_back(simple_key());
        // Strict mode rejects an empty segment (written as "" or '') and paths longer than
        // kStrictDepth.
        if (strict_ && (path_.back().empty() || path_.size() > kStrictDepth)) {
            fail("key outside the strict subset");
        }
        if (at_end() || (peek() != '.' && peek() != ' ' && peek() != '\t')) break;
        // Looks ahead past blanks for a dot. If none follows, pos_ goes back so the trailing
        // blanks stay outside the key.
        const std::size_t end = pos_;
        blanks();
        if (!at_end() && peek() == '.') {
            ++pos_;
            blanks();
            continue;
        }
        pos_ = end;
        break;
    }
    return slice(start);
}

// A key as a view of the text, unless escapes make it differ from what is written: then decoded
// into the document's storage.
std::string_view Parser::simple_key() {
    if (at_end()) fail("expected a key");
    const std::size_t start = pos_;
    NoText none;
    if (peek() == '"') {
        basic(none);
        // Skips the opening and closing quote; basic() has already moved pos_ past the closing
        // one.
        const std::string_view inner = s_.substr(start + 1, pos_ - start - 2);
        if (inner.find('\\') == std::string_view::npos) return inner;
        // Rewinds to the opening quote so basic() can read the same key again, this time decoding
        // into out.
        pos_ = start;
        std::string out;
        // A decoded key is never longer than its escaped form, so out never reallocates and leaves
        // no stray copy behind.
        out.reserve(inner.size());
        const WipeOnExit wipe_out(out);
        basic(out);
        return st_->bytes.store(out);
    }
    if (peek() == '\'') {
        literal(none);
        return s_.substr(start + 1, pos_ - start - 2);
    }
    // A bare key is the run of key characters; an empty run means no valid key starts here.
    pos_ += bare_run(s_.data() + pos_, s_.data() + s_.size());
    if (pos_ == start) fail("expected a key");
    return slice(start);
}

// Decodes one escape sequence after the backslash.
template <class Out>
void Parser::escape(Out& out) {
    // pos_ moves past the escape letter before the switch, so hex() starts reading at the first
    // digit.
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
            // Non-strict only: two hex digits give a code point from 0 to 0xFF, which is written
            // as UTF-8.
            put_utf8(out, hex(2));
            return;
        case 'u':
            put_utf8(out, scalar_value(hex(4)));
            return;
        case 'U':
            put_utf8(out, scalar_value(hex(8)));
            return;
        default:
            fail("unknown escape");
    }
}

std::uint32_t Parser::scalar_value(std::uint32_t cp) {
    if (strict_ && ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) {
        fail("not a Unicode scalar value");
    }
    return cp;
}

// Builds the value four bits per digit, most significant first. "0010FFFF" gives 0x10FFFF, and
// eight digits fill the 32 bits exactly. The loop's increment moves pos_ past each digit.
std::uint32_t Parser::hex(int digits) {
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

// Out must take a string_view append and a char +=: std::string when decoding, NoText when only
// checking.
template <class Out>
void Parser::basic(Out& out) {
    expect('"');
    for (;;) {
        // Plain text up to the next quote, backslash or control character, in one piece.
        const std::size_t run = pos_;
        pos_ += plain_run(s_.data() + pos_, s_.data() + s_.size());
        out.append(s_.substr(run, pos_ - run));
        // A single-line string must close before the line ends, so reaching a break or the end of
        // the text before the quote fails.
        if (at_end() || at_newline()) fail("unterminated string");
        const char c = peek();
        ++pos_;
        if (c == '"') return;
        if (c == '\\') {
            escape(out);
        } else {
            // Only control bytes and 0x7f reach here. Non-strict mode keeps them in the text as
            // they stand.
            if (strict_ && is_control(c)) fail("control character");
            out += c;
        }
    }
}

// No escapes, so the text between the quotes is appended as one slice. The closing expect fails
// when a line break or the end came first.
template <class Out>
void Parser::literal(Out& out) {
    expect('\'');
    const std::size_t start = pos_;
    while (!at_end() && peek() != '\'' && !at_newline()) {
        if (strict_ && is_control(peek())) fail("control character");
        ++pos_;
    }
    out.append(slice(start));
    expect('\'');
}

// After the opening delimiter of a multi-line string: a line break right there is not part of
// the text.
void Parser::skip_first_line_break() {
    if (at_newline()) line_break();
}

// At a run of quote characters that may close a multi-line string: true when it does, with up
// to two quotes before the closing three added to the text.
template <class Out>
bool Parser::closes(char quote, Out& out) {
    // Counts the whole run of quotes. With 4 quotes, one goes into the text and the last three
    // close the string; with 2, both go into the text and reading goes on. Strict mode allows at
    // most 5.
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

// Line breaks, CRLF included, are written as a single '\n'.
template <class Out>
void Parser::multiline_basic(Out& out) {
    expect("\"\"\"");
    skip_first_line_break();
    for (;;) {
        if (at_end()) fail("unterminated string");
        const char c = peek();
        if (c == '"') {
            if (closes('"', out)) return;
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

// Same loop as multiline_basic without escapes: the text is copied byte by byte up to the closing
// quotes.
template <class Out>
void Parser::multiline_literal(Out& out) {
    expect("'''");
    skip_first_line_break();
    for (;;) {
        if (at_end()) fail("unterminated string");
        if (peek() == '\'') {
            if (closes('\'', out)) return;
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

// A string of any form.
template <class Out>
void Parser::string(Out& out) {
    // Triple quotes are tested first; otherwise `"""` would be read as the empty string ""
    // followed by a stray quote. Callers have already checked that the text does not end here.
    if (looking_at("\"\"\"")) {
        multiline_basic(out);
    } else if (looking_at("'''")) {
        multiline_literal(out);
    } else if (peek() == '"') {
        basic(out);
    } else {
        literal(out);
    }
}

std::string Parser::decode() {
    // Sized once: the text is no longer than its form, and a buffer that grew would leave a copy
    // of a secret behind.
    std::string out;
    // The raw form, quotes included, is an upper bound for the decoded text.
    out.reserve(s_.size());
    string(out);
    return out;
}

// The Parser has no State here: decoding reads the characters of one string and nothing else. raw
// is a string value's form as written, as value() keeps it.
std::string decode_string(std::string_view raw) { return Parser(raw, false, nullptr).decode(); }

// The non-strict reading does not check an array's elements. It only finds the matching ']' and
// keeps the array as raw text. Strings and comments are skipped whole, so brackets inside them do
// not count: `[1, "]", [2]]` ends at its last bracket.
void Parser::array() {
    int depth = 0;
    NoText none;
    while (!at_end()) {
        const char c = peek();
        if (c == '"' || c == '\'') {
            string(none);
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

// A token runs up to the first byte is_value_end accepts. Number, boolean and date forms are
// checked only by strict_scalar.
void Parser::scalar() {
    const std::size_t start = pos_;
    while (!at_end() && !is_value_end(peek())) ++pos_;
    // A date and a time may be separated by one space: "1979-05-27 07:32:00Z".
    const std::string_view tok = slice(start);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // "1979-05-27" is ten bytes with dashes at offsets 4 and 7. A space followed by two digits and
    // a colon joins the time to the token, so the date and time are read as one value.
    if (tok.size() == 10 && tok[4] == '-' && tok[7] == '-' && pos_ + 3 < s_.size() &&
        peek() == ' ' && digit(s_[pos_ + 1]) && digit(s_[pos_ + 2]) && s_[pos_ + 3] == ':') {
        ++pos_;
        while (!at_end() && !is_value_end(peek())) ++pos_;
    }
    if (pos_ == start) fail("expected a value");
}

void Parser::scalar(Value& v) {
    const std::size_t start = pos_;
    scalar();
    if (strict_) strict_scalar(v, slice(start));
}

// An empty table keeps its blanks in empty_blanks. Otherwise pos_ is rewound so those blanks
// become the first entry's prefix, and rendering writes them back once.
void Parser::inline_table(Value& v) {
    expect('{');
    Arena& parts = st_->parts;
    v.table = parts.make<InlineTable>();
    v.table->section = section_;
    const std::size_t empty_start = pos_;
    inline_space();
    if (!at_end() && peek() == '}') {
        v.table->empty_blanks = slice(empty_start);
        ++pos_;
        return;
    }
    pos_ = empty_start;
    for (;;) {
        auto* kv = parts.make<KeyValue>();
        std::size_t start = pos_;
        inline_space();
        kv->prefix = slice(start);
        kv->key_raw = key();
        // The path is copied before value(), because a nested inline table would call key() and
        // overwrite path_.
        kv->path = copy_path(parts, path_.data(), path_.size());
        kv->eq = equals();
        value(kv->value);
        start = pos_;
        inline_space();
        kv->suffix = slice(start);
        v.table->entries.push_back(parts, kv);
        if (at_end()) fail("unterminated inline table");
        if (peek() == '}') {
            ++pos_;
            return;
        }
        // After a ',' the loop reads another key, so a trailing comma as in "{a = 1,}" fails at
        // key().
        expect(',');
    }
}

// In strict mode depth_ counts nested values and fails past kStrictDepth. A failure throws, so the
// count only needs restoring on success.
void Parser::value(Value& v) {
    if (at_end()) fail("expected a value");
    if (strict_ && ++depth_ > kStrictDepth) fail("nested too deep");
    const std::size_t start = pos_;
    const char c = peek();
    if (c == '{') {
        v.kind = Value::Kind::InlineTable;
        // Returns before raw is set: an inline table is rendered from its entries, not from a raw
        // slice.
        inline_table(v);
        if (strict_) --depth_;
        return;
    }
    if (c == '"' || c == '\'') {
        v.kind = Value::Kind::String;
        NoText none;
        string(none);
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
    v.raw = slice(start);
}

// ---- the layout and the tree

void Parser::parse(bool utf8_checked) {
    State& st = *st_;
    Arena& parts = st.parts;
    if (strict_ && !utf8_checked && !is_valid_utf8(s_)) fail("not UTF-8");
    // A UTF-8 byte order mark is kept as its own piece and written back first, and the body is
    // read after it.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") {
        st.bom = s_.substr(0, 3);
        pos_ = 3;
    }
    // The document's newline style comes from the first line break only: CRLF when that first '\n'
    // follows a '\r'.
    if (auto nl = s_.find('\n'); nl != std::string_view::npos && nl > 0 && s_[nl - 1] == '\r') {
        st.newline = "\r\n";
    }
    // The first section holds everything before the first header and belongs to the root table.
    Section* section = parts.make<Section>();
    section_ = section;
    std::size_t section_start = pos_;
    st.sections.push_back(parts, section);
    st.root = parts.make<Node>();
    st.root->kind = Node::Kind::Table;
    st.root->section = section;
    Node* table = st.root;

    while (pos_ < s_.size()) {
        const std::size_t line_start = pos_;
        blanks();
        // Blank and comment-only lines are kept as trivia entries with their line break, so they
        // render back unchanged.
        if (at_end() || peek() == '#' || at_newline()) {
            comment();
            if (!at_end()) line_break();
            section->body.push_back(parts, Entry{slice(line_start), nullptr});
        } else if (peek() == '[') {
            // A second '[' right after the first makes it an array-of-tables header.
            const bool array = pos_ + 1 < s_.size() && s_[pos_ + 1] == '[';
            pos_ += array ? 2 : 1;
            blanks();
            key();
            blanks();
            if (array) {
                expect("]]");
            } else {
                expect(']');
            }
            end_of_line();
            // The previous section ends where this header's line starts, so the sections' read_as
            // spans together cover the text with no gaps.
            close_section(section, section_start, line_start);
            section_start = line_start;
            section = parts.make<Section>();
            section_ = section;
            section->header = slice(line_start);
            st.sections.push_back(parts, section);
            table = open_header(array, section);
        } else {
            auto* kv = parts.make<KeyValue>();
            kv->prefix = slice(line_start);
            kv->key_raw = key();
            kv->path = copy_path(parts, path_.data(), path_.size());
            kv->eq = equals();
            value(kv->value);
            const std::size_t suffix_start = pos_;
            end_of_line();
            kv->suffix = slice(suffix_start);
            section->body.push_back(parts, Entry{{}, kv});
            // The key/value is attached to the table of the current header; the Container records
            // that it sits in a section rather than in an inline table.
            add_key_value(table, Container{section, nullptr}, kv);
        }
    }
    // The last section runs to the end of the text.
    close_section(section, section_start, pos_);
}

// Checked while the section's pieces are still in the cache: a document that would not give its
// text back is never handed out.
void Parser::close_section(Section* section, std::size_t start, std::size_t end) {
    // Unedited sections are rendered from read_as. When check_layout_ is set, a section whose
    // pieces would not rebuild read_as marks the whole document as not kept.
    section->read_as = s_.substr(start, end - start);
    if (check_layout_ && !renders_as_read(*section)) st_->kept = false;
}

// The table a header opens; path_ holds the header's key.
Node* Parser::open_header(bool array, Section* section) {
    // Walks every segment of path_ but the last: a missing segment becomes an implicit table, and
    // an array of tables leads into its latest element.
    Arena& parts = st_->parts;
    Node* t = st_->root;
    for (std::size_t i = 0; i + 1 < path_.size(); ++i) {
        Node* c = t->child(path_[i]);
        if (c == nullptr) {
            c = t->add_child(parts, path_[i], Node::Kind::Table);
            c->flavour = Node::Flavour::Implicit;
        } else if (c->kind == Node::Kind::ArrayOfTables) {
            c = c->elements.back();
        } else if (c->kind != Node::Kind::Table) {
            fail("a header names a key that is not a table");
        } else if (strict_ && c->flavour == Node::Flavour::Dotted) {
            fail("a header under a table made by dotted keys");
        }
        t = c;
    }
    Node* c = t->child(path_.back());
    // Each [[x]] header adds a new element table. A key that already exists must be an array of
    // tables.
    if (array) {
        if (c == nullptr) {
            c = t->add_child(parts, path_.back(), Node::Kind::ArrayOfTables);
        } else if (c->kind != Node::Kind::ArrayOfTables) {
            fail("an array-of-tables header names a key that is not an array of tables");
        }
        Node* element = parts.make<Node>();
        element->kind = Node::Kind::Table;
        element->key = path_.back();
        element->parent = c;
        element->depth = c->depth + 1;
        element->section = section;
        if (strict_ && element->depth > 2 * kStrictDepth) fail("nested too deep");
        c->elements.push_back(parts, element);
        return element;
    }
    // A [x] header may only take over a table that earlier headers created implicitly: "[a.b]"
    // then "[a]" is fine, "[a]" twice fails.
    if (c == nullptr) {
        c = t->add_child(parts, path_.back(), Node::Kind::Table);
    } else if (c->kind != Node::Kind::Table || c->flavour != Node::Flavour::Implicit) {
        fail("a table is defined twice");
    }
    c->flavour = Node::Flavour::Header;
    c->section = section;
    if (strict_ && c->depth > 2 * kStrictDepth) fail("nested too deep");
    return c;
}

void Parser::add_key_value(Node* table, Container where, KeyValue* kv) {
    Arena& parts = st_->parts;
    Node* t = table;
    for (std::size_t i = 0; i + 1 < kv->path.size(); ++i) {
        Node* c = t->child(kv->path[i]);
        if (strict_ && c != nullptr && c->kind == Node::Kind::Table &&
            c->flavour == Node::Flavour::Implicit) {
            fail("dotted keys into a table implied by headers");
        }
        if (c == nullptr ||
            (c->kind == Node::Kind::Table && c->flavour == Node::Flavour::Implicit)) {
            if (c == nullptr) c = t->add_child(parts, kv->path[i], Node::Kind::Table);
            c->flavour = Node::Flavour::Dotted;
            c->where = where;
            c->rel_path = copy_path(parts, kv->path.begin(), i + 1);
        } else if (c->kind != Node::Kind::Table || c->flavour != Node::Flavour::Dotted) {
            fail("a dotted key extends a key that is not a table");
        }
        t = c;
    }
    if (t->child(kv->path.back()) != nullptr) fail("a key is defined twice");
    const bool is_inline = kv->value.kind == Value::Kind::InlineTable;
    Node* c = t->add_child(parts, kv->path.back(),
                           is_inline ? Node::Kind::InlineTable : Node::Kind::Value);
    c->kv = kv;
    c->where = where;
    if (strict_ && c->depth > 2 * kStrictDepth) fail("nested too deep");
    // Each inline table entry becomes a child of the new node, with a Container pointing at the
    // inline table. For "x = {a.b = 1}", x gets a dotted child a holding the value b.
    if (is_inline) {
        for (KeyValue* entry : kv->value.table->entries) {
            add_key_value(c, Container{nullptr, kv->value.table}, entry);
        }
    }
}

std::unique_ptr<State> read_document(std::string_view text, ReadMode mode) {
    // Room for the layout and tree of a usual file in the first block.
    auto state = std::make_unique<State>(mode.own_copy ? text.size() : 0, 8 * text.size() + 4096);
    // Every piece of the layout is a view into this text.
    state->text = mode.own_copy ? state->bytes.store(text) : text;
    Parser(state->text, mode.strict, state.get(), mode.rendered).parse(mode.utf8_checked);
    return state;
}

}  // namespace kiv::toml_edit_detail
