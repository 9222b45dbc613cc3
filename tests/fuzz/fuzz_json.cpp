// Strict JSON. Oracles, against nlohmann's own parser: what the strict reader accepts,
// nlohmann accepts with the same value; what nlohmann accepts and the strict reader refuses has
// a duplicate key or nests deeper than 256 levels; a value's serialisation reads back equal; an
// error text quotes no piece of the input.
#include <cstdio>

#include "net/json.hpp"
#include "support.hpp"

namespace {

using kiv::Json;
using kiv::fuzz::check;

// Whether the text (already accepted by nlohmann) has a key twice in an object, or more than
// 256 nested levels: the two reasons the strict reader adds.
bool has_strict_only_fault(std::string_view text) {
    struct Finder : nlohmann::json_sax<Json> {
        std::vector<std::vector<std::string>> keys;
        bool found = false;
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return open(true); }
        bool key(string_t& k) override {
            for (const auto& seen : keys.back()) {
                if (seen == k) found = true;
            }
            keys.back().push_back(k);
            return true;
        }
        bool end_object() override { return close(); }
        bool start_array(std::size_t) override { return open(false); }
        bool end_array() override { return close(); }
        bool parse_error(std::size_t, const std::string&,
                         const nlohmann::detail::exception&) override {
            return false;
        }
        bool open(bool) {
            keys.emplace_back();
            if (keys.size() > 256) found = true;
            return true;
        }
        bool close() {
            keys.pop_back();
            return true;
        }
    } finder;
    Json::sax_parse(text.begin(), text.end(), &finder);
    return finder.found;
}

// The fixed texts errors are made of (numbers aside).
const std::vector<std::string_view>& vocabulary() {
    static const std::vector<std::string> owned = [] {
        std::vector<std::string> out = {
            "parse error at line ",
            ", column ",
            ": syntax error",
            " while parsing ",
            "object key",
            "object separator",
            "object",
            "array",
            "value",
            " - unexpected ",
            "<uninitialized>",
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
            "unknown token",
            "; expected ",
            " - ",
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
            "number overflow at line ",
            "invalid JSON at line ",
            "duplicate key",
            "recursion limit exceeded",
            "invalid JSON"};
        const char* names[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                 "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                 "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                 "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
        for (int c = 0; c < 32; ++c) {
            char code[8];
            std::snprintf(code, sizeof code, "%04X", c);
            out.push_back(std::string("invalid string: control character U+") + code + " (" +
                          names[c] + ") must be escaped to \\u" + code + " or \\b\\t\\n\\f\\r");
        }
        return out;
    }();
    static const std::vector<std::string_view> views(owned.begin(), owned.end());
    return views;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kiv::fuzz::as_text(data, size);
    auto strict = kiv::parse_json_strict(text);
    const Json loose = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (strict) {
        check(!loose.is_discarded(), "strict reader accepted what nlohmann refuses");
        check(*strict == loose, "strict reader gives another value than nlohmann");
        auto again = kiv::parse_json_strict(strict->dump());
        check(again && *again == *strict, "a value's serialisation does not read back");
        (void)kiv::json_type_name(*strict);
        if (strict->is_object()) {
            (void)kiv::json_optional_string(*strict, "a");
            (void)kiv::json_required_string(*strict, "b");
            (void)kiv::json_optional_string_array(*strict, "c");
        }
    }
    if (!strict && kiv::fuzz::enabled("secret-echo")) {
        const std::string& message = strict.error().message();
        if (!kiv::fuzz::echoed_piece(message, text, vocabulary()).empty()) {
            kiv::fuzz::fail("the error text quotes the input", message);
        }
    }
    if (!strict && !loose.is_discarded()) {
        check(has_strict_only_fault(text), "strict reader refused valid JSON without a reason",
              strict.error().message());
    }
    return 0;
}
