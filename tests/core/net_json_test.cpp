/*
 * Checks parse_json_strict and the field readers built on its Json values. The parser must reject
 * duplicate keys within one object, trailing input, comments, bytes that are not valid UTF-8,
 * trailing commas and nesting past a depth limit. Its error messages must state the kind and place
 * of the fault without quoting any of the input. Each exact message here is also checked against
 * the line and column that Json::parse itself reports. The field readers must give distinct texts
 * for a missing field, a null and a wrong type.
 */
#include <gtest/gtest.h>

#include "net/json.hpp"

namespace kiv {
namespace {

TEST(Json, StrictParsing) {
    // An empty error_part matches any failure message, because find("") returns 0 and never npos.
    struct Case {
        std::string text;
        bool ok;
        std::string error_part;  // a fragment of the error text
    } cases[] = {
        {R"({"a": 1, "b": [true, null, "x"]})", true, ""},
        {" {\"a\":1} \n\t ", true, ""},
        {"\"just a string\"", true, ""},
        {R"({"a": 1, "a": 2})", false, "duplicate key"},
        {R"({"o": {"k": 1, "k": 1}})", false, "duplicate key"},
        {R"([{"k": 1}, {"k": 2}])", true, ""},  // the same key in sibling objects
        {R"({"k": {"k": 1}})", true, ""},       // and in nested ones
        {R"({"a": 1} x)", false, "expected end of input"},
        {R"({"a": 1}{})", false, "expected end of input"},
        {R"({"a": 1} // c)", false, ""},
        {"", false, "unexpected end of input"},
        {"{\"a\": \"\xff\"}", false, "UTF-8"},
        {R"({"a": 1,})", false, "syntax error"},
        {std::string(300, '[') + std::string(300, ']'), false, "recursion limit"},
        {std::string(200, '[') + std::string(200, ']'), true, ""},
    };
    // The 200-deep and 300-deep bracket cases lie on either side of the nesting limit, so any
    // change to that limit must keep it between them.
    for (const auto& c : cases) {
        // Only the first 40 characters are traced, which keeps the 300-bracket input from flooding
        // the failure output.
        SCOPED_TRACE(c.text.substr(0, 40));
        auto parsed = parse_json_strict(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok);
        // The message checks run only when both the case and the result say failure; the EXPECT_EQ
        // above already reports a mismatch.
        if (!c.ok && !parsed) {
            EXPECT_NE(parsed.error().message().find(c.error_part), std::string::npos)
                << parsed.error().message();
            // No message may carry the library's own exception tag, so raw library text never
            // reaches callers unchanged.
            EXPECT_EQ(parsed.error().message().find("[json.exception"), std::string::npos);
        }
    }
    // Errors name the fault and its place but never repeat the input, which may be a token.
    for (const std::string& text : {std::string("{\"access_token\":\"at-secret-0123456789\x01\"}"),
                                    std::string("{\"refresh_token\": \"at-secret-0123456789\" x}"),
                                    std::string("{\"at-secret-0123456789\" 1}")}) {
        SCOPED_TRACE(text);
        auto parsed = parse_json_strict(text);
        ASSERT_FALSE(parsed);
        const std::string message = parsed.error().message();
        // The token-like text must stay out of the message in all three cases: a control character
        // inside the value, junk after it, and a key followed directly by a value.
        EXPECT_EQ(message.find("at-secret"), std::string::npos) << message;
        // Leaving the input out must not cost the position, which still appears as a line and
        // column.
        EXPECT_NE(message.find("line 1, column"), std::string::npos) << message;
    }
    // The whole text, built from the error's kind and place: the library's "last read" part may
    // hold what looks like the rest of its own text.
    struct Exact {
        std::string text, message;
    } exact[] = {
        {"{\"t\": \"at-secret'; expected at-secret-tail\x01\"}",
         "parse error at line 1, column 43: syntax error while parsing value - invalid string: "
         "control character U+0001 (SOH) must be escaped to \\u0001"},
        {"{\"t\":\n \"at-secret'; expected '}'\x1b\"}",
         "parse error at line 2, column 27: syntax error while parsing value - invalid string: "
         "control character U+001B (ESC) must be escaped to \\u001B"},
        {"{\"at-secret'; expected ':'\n\": 1}",
         "parse error at line 2, column 0: syntax error while parsing object key - invalid "
         "string: control character U+000A (LF) must be escaped to \\u000A or \\n; expected "
         "string literal"},
        {"[1, at-secret]",
         "parse error at line 1, column 5: syntax error while parsing value - invalid literal"},
        {"{\"a\": 1 \"at-secret\"}",
         "parse error at line 1, column 19: syntax error while parsing object - unexpected string "
         "literal; expected '}'"},
        {"[1e99999]", "number overflow at line 1, column 8"},
        {"{\"at-secret\": 1, \"at-secret\": 2}", "duplicate key"},
    };
    for (const auto& c : exact) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_json_strict(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), c.message);
        // The place is counted as the library counts it (a line break read starts column 0).
        if (c.message.rfind("parse error", 0) != 0) continue;
        try {
            const Json parsed_by_library = Json::parse(c.text);
            // Json::parse must throw for every case that gets this far, and only the size of the
            // dump is printed, never its content.
            ADD_FAILURE() << "the library reads it: " << parsed_by_library.dump().size();
        } catch (const Json::exception& e) {
            const std::string what = e.what();
            const auto at = what.find("line ");
            if (at != std::string::npos) {
                const std::string where = what.substr(at, what.find(':', at) - at);
                EXPECT_NE(c.message.find(where + ":"), std::string::npos) << what;
            }
        }
    }
    // A key followed directly by a value must name the missing colon as what was expected.
    auto missing_colon = parse_json_strict(R"({"at-secret-0123456789" 1})");
    ASSERT_FALSE(missing_colon);
    EXPECT_NE(missing_colon.error().message().find("; expected ':'"), std::string::npos)
        << missing_colon.error().message();

    auto doc = parse_json_strict(R"({"a": 1, "b": [true, null, "x"]})");
    ASSERT_TRUE(doc);
    // A successful result is indexed like any Json value: here key "b", then array position 2.
    EXPECT_EQ((*doc)["b"][2], "x");
}

TEST(Json, FieldReaders) {
    auto doc = parse_json_strict(
        R"({"s": "text", "n": 5, "z": null, "arr": ["a", "b"], "mixed": ["a", 1]})");
    ASSERT_TRUE(doc);
    const Json& o = *doc;

    // json_required_string returns the string or an error naming the field. A null counts as a
    // wrong type, not as a missing field.
    EXPECT_EQ(*json_required_string(o, "s"), "text");
    EXPECT_EQ(json_required_string(o, "missing").error().message(), "missing field `missing`");
    EXPECT_EQ(json_required_string(o, "n").error().message(),
              "invalid type: integer, expected a string for `n`");
    EXPECT_EQ(json_required_string(o, "z").error().message(),
              "invalid type: null, expected a string for `z`");

    // json_optional_string has two layers: the outer result fails on a wrong type, and the inner
    // optional is empty for a missing or null field.
    EXPECT_EQ(json_optional_string(o, "s")->value(), "text");
    EXPECT_FALSE(json_optional_string(o, "missing")->has_value());
    EXPECT_FALSE(json_optional_string(o, "z")->has_value());
    // A number is neither missing nor null, so the outer result itself is false.
    EXPECT_FALSE(json_optional_string(o, "n"));

    auto arr = json_optional_string_array(o, "arr");
    ASSERT_TRUE(arr && arr->has_value());
    EXPECT_EQ(**arr, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(json_optional_string_array(o, "z")->has_value());
    EXPECT_FALSE(json_optional_string_array(o, "absent")->has_value());
    // A mixed array fails on the type of its non-string element, which here is integer.
    EXPECT_EQ(json_optional_string_array(o, "mixed").error().message(),
              "invalid type: integer, expected an array of strings for `mixed`");
    // A string where an array is expected fails the outer result instead of reading as absent.
    EXPECT_FALSE(json_optional_string_array(o, "s"));

    // The second argument is only the expected-type name used in the message, giving "expected
    // struct X".
    EXPECT_TRUE(json_expect_object(o, "struct X"));
    EXPECT_EQ(json_expect_object(o["arr"], "struct X").error().message(),
              "invalid type: array, expected struct X");
}

}  // namespace
}  // namespace kiv
