/*
 * Parses JSON by feeding nlohmann's SAX parser into StrictBuilder, which assembles the document
 * itself so that it can stop at a key repeated within one object and at nesting past kMaxDepth.
 * When parsing fails, syntax_error_text rewrites the library's message from fixed word lists plus
 * a line and column, so no piece of the input reaches the error text. The typed readers then check
 * one field of an already parsed object and name that key in their errors.
 */
#include "net/json.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

namespace kiv {
namespace {

// open refuses a new container once 256 are already open, so the 257th nested level fails with
// "recursion limit exceeded".
constexpr std::size_t kMaxDepth = 256;

// The reader's words for its errors come from these lists only. The library's own text is
// matched against them, never copied: it repeats the input ("last read: '...'", the digits of
// an overflowing number), which may be a token.
constexpr std::string_view kContexts[] = {"object key", "object separator", "object", "array",
                                          "value"};
// Each entry is matched whole after "unexpected " or "; expected "; a token outside this list
// leaves the rebuilt message at the shorter form.
constexpr std::string_view kTokens[] = {"<uninitialized>",
                                        "true literal",
                                        "false literal",
                                        "null literal",
                                        "string literal",
                                        "number literal",
                                        "'['",
                                        "'{'",
                                        "']'",
                                        "'}'",
                                        "':'",
                                        "','",
                                        "<parse error>",
                                        "end of input",
                                        "'[', '{', or a literal",
                                        "unknown token"};
// These are compared by exact equality in listed(), so a lexer message not spelled exactly like
// this gives no detail.
constexpr std::string_view kLexerErrors[] = {
    "invalid number; expected digit after '-'",
    "invalid number; expected digit after '.'",
    "invalid number; expected digit after exponent sign",
    "invalid literal",
    "invalid BOM; must be 0xEF 0xBB 0xBF if given",
    "invalid string: ill-formed UTF-8 byte",
    "invalid string: missing closing quote",
    "invalid string: '\\u' must be followed by 4 hex digits",
    "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
    "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF",
    "invalid string: forbidden character after backslash",
    "invalid comment; missing closing '*/'",
    "invalid comment; expecting '/' or '*' after '/'",
};

// "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t", one for
// each C0 control.
const std::vector<std::string>& control_character_errors() {
    // Built once, on the first call, and kept for the process; the static's initialisation is
    // thread-safe under C++11.
    static const std::vector<std::string> texts = [] {
        constexpr const char* names[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                           "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                           "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                           "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
        std::vector<std::string> out;
        for (int c = 0; c < 32; ++c) {
            char code[8];
            std::snprintf(code, sizeof code, "%04X", c);
            std::string text = std::string("invalid string: control character U+") + code + " (" +
                               names[c] + ") must be escaped to \\u" + code;
            const char* shorter = c == 8    ? "b"
                                  : c == 9  ? "t"
                                  : c == 10 ? "n"
                                  : c == 12 ? "f"
                                  : c == 13 ? "r"
                                            : nullptr;
            if (shorter) text += std::string(" or \\") + shorter;
            out.push_back(std::move(text));
        }
        return out;
    }();
    return texts;
}

// The listed text equal to `found`, or none.
std::optional<std::string_view> listed(std::string_view found) {
    // The listed view is returned rather than `found`, so the message points at list storage and
    // never at the library's text.
    for (std::string_view t : kLexerErrors) {
        if (t == found) return t;
    }
    for (const std::string& t : control_character_errors()) {
        // The view points into the static vector, so it outlives this call.
        if (t == found) return std::string_view(t);
    }
    return std::nullopt;
}

// "line L, column C" as the library counts: the characters read on the error's line, where the
// end of the input counts as one more.
std::string place(std::string_view input, std::size_t position) {
    const std::size_t read = std::min(position, input.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < read; ++i) {
        if (input[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(position - line_start);
}

// Rebuilds "syntax error while parsing <context> - <what>[; expected <token>]" from the lists;
// less when the library's text has a form the lists do not cover.
std::string syntax_error_text(const nlohmann::detail::exception& e, std::size_t position,
                              std::string_view last_read, std::string_view input) {
    const std::string where = place(input, position);
    // In the library's error ids, 406 is a number too large to store and 101 is a syntax error;
    // any other id gets only the place.
    if (e.id == 406) return "number overflow at " + where;
    if (e.id != 101) return "invalid JSON at " + where;
    std::string out = "parse error at " + where + ": syntax error";
    const std::string_view what = e.what();
    constexpr std::string_view kWhile = "syntax error while parsing ";
    const auto at = what.find(kWhile);
    if (at == std::string_view::npos) return out;
    std::string_view rest = what.substr(at + kWhile.size());
    std::optional<std::string_view> context;
    for (std::string_view c : kContexts) {
        // Each context is followed by " - ", three characters, in the library's message.
        if (rest.substr(0, c.size() + 3) == std::string(c) + " - ") {
            context = c;
            rest.remove_prefix(c.size() + 3);
            break;
        }
    }
    if (!context) return out;
    out += " while parsing " + std::string(*context);
    // What follows: "unexpected <token>" or "<lexer error>; last read: '<input>'", then
    // "; expected <token>" or nothing.
    std::vector<std::string> endings = {""};
    for (std::string_view t : kTokens) endings.push_back("; expected " + std::string(t));
    const std::string last = "; last read: '" + std::string(last_read) + "'";
    for (const std::string& ending : endings) {
        if (!rest.ends_with(ending)) continue;
        const std::string_view body = rest.substr(0, rest.size() - ending.size());
        if (body.starts_with("unexpected ")) {
            for (std::string_view t : kTokens) {
                // substr(11) skips "unexpected ", and only the listed token is copied into the
                // result.
                if (body.substr(11) == t) return out + " - unexpected " + std::string(t) + ending;
            }
        } else if (body.ends_with(last)) {
            if (auto known = listed(body.substr(0, body.size() - last.size()))) {
                return out + " - " + std::string(*known) + ending;
            }
        }
    }
    return out;
}

// Builds the document like nlohmann's own DOM parser, but stops at the first duplicate key.
class StrictBuilder {
  public:
    using string_t = Json::string_t;

    // The input is kept only so that parse_error can count lines and columns in it.
    explicit StrictBuilder(std::string_view input) : input_(input) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const string_t&) { return put(v); }
    bool string(string_t& v) { return put(std::move(v)); }
    bool binary(Json::binary_t& v) { return put(std::move(v)); }

    bool start_object(std::size_t) { return open(Json::object(), true); }
    bool key(string_t& k) {
        // Only objects push a key set, so while an object is innermost, keys_.back() is that
        // object's set.
        if (!keys_.back().insert(k).second) {
            error_ = "duplicate key";  // not the key: it is a piece of the input
            return false;
        }
        // operator[] inserts a null member; the value callback that follows overwrites it through
        // slot_.
        slot_ = &(*stack_.back())[k];
        return true;
    }
    bool end_object() { return close(true); }
    bool start_array(std::size_t) { return open(Json::array(), false); }
    bool end_array() { return close(false); }

    // Returning false stops the parse, so sax_parse reports failure and error_ holds the rewritten
    // text.
    bool parse_error(std::size_t position, const std::string& last_read,
                     const nlohmann::detail::exception& e) {
        error_ = syntax_error_text(e, position, last_read, input_);
        return false;
    }

    Json& root() { return root_; }
    const std::string& error() const { return error_; }

  private:
    template <class V>
    Json* place(V&& v) {
        // With nothing open, the value is the document itself.
        if (stack_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json& top = *stack_.back();
        // Only the innermost container ever grows, so when an array reallocates, it moves only
        // elements that are already closed; the open containers that stack_ points to stay in
        // place.
        if (top.is_array()) {
            top.emplace_back(std::forward<V>(v));
            return &top.back();
        }
        *slot_ = Json(std::forward<V>(v));
        return slot_;
    }
    template <class V>
    bool put(V&& v) {
        place(std::forward<V>(v));
        return true;
    }
    // The empty container is first placed where any value would go, and its address there becomes
    // the new top.
    bool open(Json container, bool object) {
        if (stack_.size() >= kMaxDepth) {
            error_ = "recursion limit exceeded";
            return false;
        }
        stack_.push_back(place(std::move(container)));
        if (object) keys_.emplace_back();
        return true;
    }
    // The parser pairs each end event with its start, so the stacks are never empty here.
    bool close(bool object) {
        stack_.pop_back();
        if (object) keys_.pop_back();
        return true;
    }

    std::string_view input_;
    Json root_;
    // Addresses inside root_'s tree, from the outermost to the innermost container still open.
    std::vector<Json*> stack_;
    std::vector<std::set<std::string>> keys_;
    // The member of the innermost object that the next value fills, set by key().
    Json* slot_ = nullptr;
    std::string error_;
};

JsonError invalid_type(const Json& value, std::string_view expected) {
    return JsonError{std::string("invalid type: ") + json_type_name(value) + ", expected " +
                     std::string(expected)};
}

}  // namespace

Result<Json, JsonError> parse_json_strict(std::string_view text) {
    StrictBuilder builder(text);
    // strict=true makes anything but white space after the value an error; ignore_comments=false
    // makes comments syntax errors.
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    // "invalid JSON" is the fallback when the failure left no text in the builder.
    if (!ok) return err(JsonError{builder.error().empty() ? "invalid JSON" : builder.error()});
    return std::move(builder.root());
}

const char* json_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        // Both integer kinds are reported as "integer", and a float as "number", so an expected
        // number read as 3 and as 3.0 reads differently.
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        case Json::value_t::number_float:
            return "number";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "object";
        case Json::value_t::binary:
            return "binary";
        case Json::value_t::discarded:
            return "discarded";
    }
    return "unknown";
}

Status<JsonError> json_expect_object(const Json& value, std::string_view expected) {
    if (!value.is_object()) return err(invalid_type(value, expected));
    return Unit{};
}

Result<std::string, JsonError> json_required_string(const Json& object, std::string_view key) {
    auto it = object.find(key);
    // The key goes into the message, and the value is never copied there.
    if (it == object.end()) return err(JsonError{"missing field `" + std::string(key) + "`"});
    if (!it->is_string()) return err(invalid_type(*it, "a string for `" + std::string(key) + "`"));
    return it->get<std::string>();
}

Result<std::optional<std::string>, JsonError> json_optional_string(const Json& object,
                                                                   std::string_view key) {
    auto it = object.find(key);
    // A null member is read as absent, the same as a missing key.
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return err(invalid_type(*it, "a string for `" + std::string(key) + "`"));
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<std::vector<std::string>>, JsonError> json_optional_string_array(
    const Json& object, std::string_view key) {
    using Out = std::optional<std::vector<std::string>>;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return Out{};
    const std::string what = "an array of strings for `" + std::string(key) + "`";
    if (!it->is_array()) return err(invalid_type(*it, what));
    std::vector<std::string> out;
    out.reserve(it->size());
    // The first member that is not a string fails the whole read; the error names that member's
    // type, not its index.
    for (const auto& member : *it) {
        if (!member.is_string()) return err(invalid_type(member, what));
        out.push_back(member.get<std::string>());
    }
    return Out(std::move(out));
}

}  // namespace kiv
