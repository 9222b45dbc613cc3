// Strict JSON. Oracles, against nlohmann's own parser: what the strict reader accepts,
// nlohmann accepts with the same value; what nlohmann accepts and the strict reader refuses has
// a duplicate key or nests deeper than 256 levels; a value's serialisation reads back equal; an
// error text is made of fixed texts and numbers only, so it quotes nothing of the input.
#include <algorithm>
#include <cstdio>

#include "net/json.hpp"
#include "support.hpp"

namespace {

using kiv::Json;
using kiv::fuzz::check;

// Whether the text (already accepted by nlohmann) has a key twice in an object, or more than
// 256 nested levels: the two reasons the strict reader adds.
bool has_strict_only_fault(std::string_view text) {
    // The handler walks the text once and keeps one list of keys per open container. Arrays get a
    // list too, so the stack depth counts arrays and objects alike. It never stops the walk early;
    // it only sets found.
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
        // keys.back() is the innermost open container, which is an object whenever a key arrives.
        // A key already seen in that object sets found: {"a":1,"a":2} trips at the second "a".
        // Each nested object has its own list, so {"a":{"a":1}} is no duplicate.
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
        // Returning false ends the walk on a syntax error. The caller only runs this on text
        // nlohmann has already accepted.
        bool parse_error(std::size_t, const std::string&,
                         const nlohmann::detail::exception&) override {
            return false;
        }
        // The object-or-array flag is not used. Pushing before the test makes the 257th nested
        // container trip the limit, so 256 levels pass and 257 do not.
        bool open(bool) {
            keys.emplace_back();
            if (keys.size() > 256) found = true;
            return true;
        }
        // Popping on both end_object and end_array keeps keys.size() equal to the current nesting
        // depth.
        bool close() {
            keys.pop_back();
            return true;
        }
    } finder;
    // The parse result is ignored; only the flag the handler set is returned.
    Json::sax_parse(text.begin(), text.end(), &finder);
    return finder.found;
}

// Whether the error text is made of fixed texts and numbers only, in the reader's grammar:
// "duplicate key", "recursion limit exceeded", "invalid JSON", "<what> at line N, column M",
// "parse error at line N, column M: syntax error[ while parsing C[ - F[; expected T]]]".
bool made_of_fixed_texts(std::string_view m) {
    // take removes the prefix only when it matches, so a failed take leaves m as it was for the
    // next alternative.
    auto take = [&m](std::string_view t) {
        if (!m.starts_with(t)) return false;
        m.remove_prefix(t.size());
        return true;
    };
    // Consumes a run of ASCII digits and reports whether there was at least one, so "column 0"
    // passes and "column x" fails.
    auto number = [&m] {
        std::size_t n = 0;
        while (n < m.size() && m[n] >= '0' && m[n] <= '9') ++n;
        m.remove_prefix(n);
        return n > 0;
    };
    // Takes the first text in list order that matches. A text that begins another, such as
    // "object" and "object key", must come after it.
    auto one_of = [&take](const std::vector<std::string>& list) {
        for (const auto& t : list) {
            if (take(t)) return true;
        }
        return false;
    };
    // The three bare messages must match in full. Any other message must have the "<what> at line
    // N, column M" shape.
    if (m == "duplicate key" || m == "recursion limit exceeded" || m == "invalid JSON") return true;
    if (!(take("parse error at ") || take("number overflow at ") || take("invalid JSON at "))) {
        return false;
    }
    if (!(take("line ") && number() && take(", column ") && number())) return false;
    if (m.empty()) return true;
    if (!take(": syntax error")) return false;
    if (m.empty()) return true;
    static const std::vector<std::string> contexts = {"object key", "object separator", "object",
                                                      "array", "value"};
    // "'[', '{', or a literal" before "'['", which begins it.
    static const std::vector<std::string> tokens = {"'[', '{', or a literal",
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
                                                    "unknown token"};
    // Built once, on the first call: the fixed lexer faults, plus one text for each control
    // character 0 to 31.
    static const std::vector<std::string> faults = [] {
        std::vector<std::string> out = {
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
            "invalid comment; expecting '/' or '*' after '/'"};
        const char* names[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                 "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                 "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                 "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
        // Only backspace, tab, line feed, form feed and carriage return have a short escape. Every
        // other entry stays null and gets no "or \\" suffix.
        const char* shorter[32] = {};
        shorter[8] = "b";
        shorter[9] = "t";
        shorter[10] = "n";
        shorter[12] = "f";
        shorter[13] = "r";
        for (int c = 0; c < 32; ++c) {
            char code[8];
            std::snprintf(code, sizeof code, "%04X", c);
            std::string t = std::string("invalid string: control character U+") + code + " (" +
                            names[c] + ") must be escaped to \\u" + code;
            if (shorter[c]) t += std::string(" or \\") + shorter[c];
            out.push_back(t);
        }
        // Longest first: one text may begin another.
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.size() > b.size(); });
        return out;
    }();
    // A context must follow ": syntax error". The message may end after the context, or go on with
    // " - " and a detail.
    if (!(take(" while parsing ") && one_of(contexts))) return false;
    if (m.empty()) return true;
    if (!take(" - ")) return false;
    // The detail is either "unexpected " with a token or one of the lexer faults. Either form may
    // then carry an expected-token tail.
    if (!((take("unexpected ") && one_of(tokens)) || one_of(faults))) return false;
    if (m.empty()) return true;
    // The "; expected " tail must end the message with exactly one token; any text after it fails.
    return take("; expected ") && one_of(tokens) && m.empty();
}

}  // namespace

// Each input is read twice: by the strict reader, and by nlohmann without exceptions, where a
// refused text gives a discarded value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kiv::fuzz::as_text(data, size);
    auto strict = kiv::parse_json_strict(text);
    const Json loose = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (strict) {
        check(!loose.is_discarded(), "strict reader accepted what nlohmann refuses");
        check(*strict == loose, "strict reader gives another value than nlohmann");
        // Reads the strict value's own dump with the strict reader again, so whatever it accepts
        // must survive its serialisation.
        auto again = kiv::parse_json_strict(strict->dump());
        check(again && *again == *strict, "a value's serialisation does not read back");
        (void)kiv::json_type_name(*strict);
        // Calls the accessor helpers with fixed keys on any accepted object, so that sanitizers
        // see them. Their results are dropped.
        if (strict->is_object()) {
            (void)kiv::json_optional_string(*strict, "a");
            (void)kiv::json_required_string(*strict, "b");
            (void)kiv::json_optional_string_array(*strict, "c");
        }
    }
    // The error text check runs only when the "secret-echo" oracle is enabled.
    if (!strict && kiv::fuzz::enabled("secret-echo")) {
        const std::string& message = strict.error().message();
        check(made_of_fixed_texts(message), "the error text is not made of fixed texts", message);
    }
    // A refusal of text that nlohmann accepts must be explained by a duplicate key or by depth.
    // The SAX walk runs only in this case.
    if (!strict && !loose.is_discarded()) {
        check(has_strict_only_fault(text), "strict reader refused valid JSON without a reason",
              strict.error().message());
    }
    return 0;
}
