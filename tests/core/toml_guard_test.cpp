// The scan that runs before toml++: nesting beyond the limit and the code points that reach
// toml++ 3.3.0's unreachable whitespace branch are refused, through every reader of the files.
#include <gtest/gtest.h>

#include <string>

#include "config/file_readers.hpp"
#include "config/write_back.hpp"
#include "rt/task.hpp"
#include "support/test_util.hpp"
#include "toml/document.hpp"
#include "toml/guard.hpp"
#include "toml/reader.hpp"

namespace kiv {
namespace {

std::string repeat(const std::string& piece, std::size_t n, const std::string& sep = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += sep;
        out += piece;
    }
    return out;
}

const std::string kUnexpected = "unexpected character";
const std::string kDepth = "nested deeper than 256 levels of keys, arrays and inline tables";

TEST(TomlGuard, RefusesDeepNestingAndUnreachableWhitespaceCodePoints) {
    struct Case {
        std::string text;
        bool refused;
        std::size_t line = 0, column = 0;
        std::string description = {};
    } cases[] = {
        {"a = 1 \xc2\xa1", true, 1, 7, kUnexpected},
        {"a = 1 \xc3\xa9", true, 1, 7, kUnexpected},  // é
        {"x = 1\n\xe3\x80\x81 = 2", true, 2, 1, kUnexpected},
        {"a = \"\\\xc2\xa1\"", true, 1, 7, kUnexpected},
        {"a = \"\"\"\\\n  \xc2\xa1\"\"\"", true, 2, 3, kUnexpected},
        // A quote inside a bare value opens no string: toml++ scans on to a terminator.
        {"a = 1'\xc3\x9b", true, 1, 7, kUnexpected},
        {"a = 1\"\xc3\x9b\"", true, 1, 7, kUnexpected},
        {"a = 1.'\xc3\x9b'", true, 1, 8, kUnexpected},
        {"a = [1, 2'\xc3\x9b']", true, 1, 11, kUnexpected},
        {"a = 1979-05-27 0'\xc3\x9b", true, 1, 18, kUnexpected},
        // Quotes that do open strings: at a value's or a key's start.
        {"a = ['\xc3\x9b', \"\xc3\x9b\"]\nb.'\xc3\x9b' = {'\xc3\x9b' = 1, c.\"\xc3\x9b\" = 2}",
         false},
        // Where toml++ never asks about white space, and code points its table handles.
        {"# \xc2\xa1 comment\na = \"\xc2\xa1\" # \xc3\xa9", false},
        {"a = '\xc2\xa1'\nb = '''\\\n\xc2\xa1'''\nc = \"\"\"\xc2\xa1\\n\"\"\"", false},
        {"a = 1 \xe1\x88\xb4", false},            // U+1234: toml++ refuses it by itself
        {"a = 1 \xe3\x80\x80", false},            // U+3000: white space in the table
        {"\"a.b.c\" = \"x.y\"\nf = 1.5", false},  // dots in strings and numbers
        {repeat("a", 256, ".") + " = 1", false},
        {repeat("a", 257, ".") + " = 1", true, 1, 512, kDepth},
        // Header brackets are no level.
        {"[" + repeat("a", 256, ".") + "]", false},
        {"[[" + repeat("a", 256, ".") + "]]", false},
        {"[[" + repeat("a", 255, ".") + "]]\nb = 1", false},
        {"[" + repeat("a", 257, ".") + "]", true, 1, 513, kDepth},
        {"[[" + repeat("a", 257, ".") + "]]", true, 1, 514, kDepth},
        {"[a]\n" + repeat("a", 256, ".") + " = 1", false},
        {"a = {" + repeat("b", 255, ".") + " = 1}", false},
        {"a = " + repeat("[", 255) + repeat("]", 255), false},
        {"a = " + repeat("[", 300) + repeat("]", 300), true, 1, 260, kDepth},
        {"a = " + repeat("{b = ", 300) + repeat("}", 300), true, 1, 5 + 5 * 255, kDepth},
        // Key segments inside nested inline tables add to the nesting.
        {"a = " + repeat("{b = ", 200) + "{" + repeat("c", 60, ".") + " = 1}" + repeat("}", 200),
         true},
        {"a = " + repeat("{b = ", 200) + "{" + repeat("c", 55, ".") + " = 1}" + repeat("}", 200),
         false},
        // Dots in values are no key segments.
        {"a = " + repeat("[", 255) + "1.5" + repeat("]", 255), false},
        {"a = [\n" + repeat("[", 200) + "\n" + repeat("[", 200), true, 3, 55, kDepth},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto r = toml_guard::scan(c.text);
        ASSERT_EQ(r.has_value(), c.refused);
        if (!r || c.line == 0) continue;
        EXPECT_EQ(r->line, c.line);
        EXPECT_EQ(r->column, c.column);
        EXPECT_EQ(r->description, c.description);
    }
}

// 60,000 segments as a dotted key, as a header and as nested inline tables: each file reader and
// the write-back refuse them with an error instead of overflowing the stack.
TEST(TomlGuard, HostileFilesGiveLoadAndWriteErrors) {
    const std::string hostile[] = {
        repeat("a", 60000, ".") + " = 1\n",
        "[" + repeat("a", 60000, ".") + "]\n",
        "a = " + repeat("{a = ", 60000) + "1" + repeat("}", 60000) + "\n",
        "a = " + repeat("[", 60000) + repeat("]", 60000) + "\n",
        "a = 1 \xc2\xa1\n",
    };
    test::TempDir dir;
    for (const auto& text : hostile) {
        SCOPED_TRACE(text.substr(0, 40));
        const auto path = dir.write("hostile.toml", text);
        auto settings = read_settings_file(path);
        ASSERT_FALSE(settings);
        const std::string expected_start = "TOML parse error at line 1, column ";
        EXPECT_EQ(settings.error()->message().rfind(expected_start, 0), 0u)
            << settings.error()->message();
        EXPECT_NE(settings.error()->message().find(" in " + path.string()), std::string::npos);
        auto secrets = read_secrets_file(path);
        ASSERT_FALSE(secrets);
        EXPECT_EQ(secrets.error()->message(), settings.error()->message());

        const OffsetDateTime now{1717243200, 0, 0};
        auto written = rt::block_on(write_tokens_to_secrets_file(
            now, path, "c", SecretAccessToken("access"), SecretRefreshToken("r")));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message().rfind("File could not be read as TOML: ", 0), 0u)
            << written.error().message();
        EXPECT_EQ(test::read_file(path), text);  // left as it was
        EXPECT_FALSE(TomlDocument::parse(text));
    }
}

// What the readers see: the first error of the text wherever the guard stops, no piece of the
// file in the guard's own refusals, and documents within the limit read as toml++ reads them.
TEST(TomlGuard, ReadersNameTheFirstErrorAndQuoteNothing) {
    struct Case {
        std::string name;
        std::string text;
        std::size_t line = 0, column = 0;  // 0: the text reads
        std::string description = {};      // "" when toml++ words it (quoting nothing)
    } cases[] = {
        {"quote in a bare value", "a = 1'\xc3\x9b", 1, 6},
        {"earlier error than the guard's", "a = 1x\nb = 2 \xd1\xa7", 1, 6},
        {"earlier error than a depth refusal", "a = 1x\n" + repeat("b", 300, ".") + " = 1", 1, 6},
        {"refusal quotes nothing", "a = 1 \xc2\xa1", 1, 7, kUnexpected},
        {"refusal after valid lines", "a = 1\n\nb = \"\\\xc2\xa1\"", 3, 7, kUnexpected},
        {"depth refusal", "a = 1\n" + repeat("b", 257, ".") + " = 1", 2, 512, kDepth},
        {"header of 256 segments", "[" + repeat("a", 256, ".") + "]\nk = 1"},
        {"array-of-tables header of 255 segments", "[[" + repeat("a", 255, ".") + "]]\nk = 1"},
        {"dotted key of 256 segments", repeat("a", 256, ".") + " = 1"},
        {"255 arrays", "a = " + repeat("[", 255) + repeat("]", 255)},
        {"255 inline tables", "a = " + repeat("{b = ", 255) + "1" + repeat("}", 255)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = toml_reader::parse_guarded(c.text);
        if (c.line == 0) {
            ASSERT_TRUE(parsed) << parsed.error().description;
            EXPECT_TRUE(toml::parse(c.text) == *parsed);  // unchanged: as toml++ alone reads it
            continue;
        }
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().line, c.line);
        EXPECT_EQ(parsed.error().column, c.column);
        EXPECT_FALSE(parsed.error().from_parser);
        if (!c.description.empty()) {
            EXPECT_EQ(parsed.error().description, c.description);
        }
        auto secrets = parse_secrets_text(c.text, "/cfg/secrets.toml");
        ASSERT_FALSE(secrets);
        const std::string start = "TOML parse error at line " + std::to_string(c.line) +
                                  ", column " + std::to_string(c.column) + ": ";
        EXPECT_EQ(secrets.error()->message().rfind(start, 0), 0u) << secrets.error()->message();
        EXPECT_EQ(secrets.error()->message().find('\''), std::string::npos)
            << secrets.error()->message();
        // Nor from the text toml++ read in its place (the stand-in after the cut).
        auto settings = parse_settings_text(c.text, "/cfg/settings.toml");
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error()->message().rfind(start, 0), 0u) << settings.error()->message();
        EXPECT_EQ(settings.error()->message().find_first_of("'\x01"), std::string::npos)
            << settings.error()->message();
    }
    auto r = parse_settings_text("a = 1 \xc2\xa1", "/cfg/settings.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error()->message(),
              "TOML parse error at line 1, column 7: unexpected character in /cfg/settings.toml");
}

}  // namespace
}  // namespace kiv
