/*
 * Tests the text helpers: debug quoting, UTF-8 validation, lossy repair, encoding and decoding,
 * cleaning of text received from a server, Unicode white-space trimming and ASCII-only case
 * folding. It also tests the redacted debug strings of secrets and RFC 3339 parsing and
 * formatting. Each test checks exact expected outputs for a table of inputs.
 */
#include <gtest/gtest.h>

#include "util/rfc3339.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

TEST(Text, DebugQuote) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
        {std::string("\0\x1b", 2), "\"\\0\\u{1b}\""},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
        {"bad\xff", "\"bad\\xFF\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(debug_quote(c.in), c.out);
    }
}

TEST(Text, Utf8ValidityAndLossyForm) {
    EXPECT_TRUE(is_valid_utf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf0\x9f\x98"));  // truncated
    EXPECT_EQ(utf8_lossy("a\xff"
                         "b"),
              "a\xef\xbf\xbd"
              "b");
    // A truncated sequence is one replacement character, not three.
    EXPECT_EQ(utf8_lossy("\xf0\x9f\x98z"), "\xef\xbf\xbdz");
}

// server_text drops C0, DEL and C1 controls and replaces each ill-formed sequence with U+FFFD.
// Only kept bytes count toward max. If more would be kept, it stops after the last whole character
// that fits and appends "...".
TEST(Text, ServerTextDropsControlsAndCutsAtACharacterBoundary) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::string name, in, out;
        // Defaults to the shared limit; the small cases use 8 so the cuts are easy to follow.
        std::size_t max = kServerTextLimit;
    } cases[] = {
        {"plain and non-ASCII", "invalid_grant \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "invalid_grant \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"C0, TAB, LF, CR, DEL", std::string("a\x1b[31mb\x07\tc\nd\r\x7f\0e", 17), "a[31mbcde"},
        {"C1 controls, NEL and CSI",
         "x\xc2\x80\xc2\x85\xc2\x9b"
         "31m\xc2\x9fy\xc2\xa0z",
         "x31my\xc2\xa0z"},
        {"a lone C1 byte is ill-formed",
         "a\x9b"
         "2Jb",
         "a" + fffd + "2Jb"},
        {"ill-formed sequences",
         "a\xc0\xaf\xe2\x82"
         "b\xff",
         "a" + fffd + fffd + fffd + "b" + fffd},
        {"exactly at the limit", std::string(8, 'a'), std::string(8, 'a'), 8},
        {"one byte over", std::string(9, 'a'), std::string(8, 'a') + "...", 8},
        {"controls do not count", std::string(8, 'a') + "\x1b\x1b", std::string(8, 'a'), 8},
        {"no half character", "abcdefg\xc3\xa9", "abcdefg...", 8},
        {"no half four-byte character", "abcde\xf0\x9f\x98\x80", "abcde...", 8},
        {"replacement counts three bytes", "abcdef\xff", "abcdef...", 8},
    };
    // Example: "abcdefg" plus a two-byte character needs 9 bytes against a limit of 8. The whole
    // character is dropped and the mark added, giving "abcdefg...". A replacement character counts
    // as its three encoded bytes in the same way.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server_text(c.in, c.max), c.out);
    }
    // A megabyte of escape sequences becomes at most the limit plus the mark, and valid UTF-8.
    std::string huge;
    while (huge.size() < (1u << 20))
        huge +=
            "\x1b]0;title\x07\xc2\x9b"
            "2J\xe2\x82\xac";
    const std::string shown = server_text(huge);
    // 13 bytes are left of each piece: 78 pieces and "]0;title2J" fill the 1024, the euro sign
    // that follows is cut.
    EXPECT_EQ(shown.size(), kServerTextLimit + 3);
    EXPECT_EQ(shown.substr(shown.size() - 3), "...");
    // The cut result must still be valid UTF-8 and must contain no ESC, no BEL and no two-byte
    // CSI, so no terminal sequence survives.
    EXPECT_TRUE(is_valid_utf8(shown));
    EXPECT_EQ(shown.find_first_of("\x1b\x07"), std::string::npos);
    EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos);
}

// Trimming uses the Unicode White_Space property at both ends, not just ASCII space; inner spaces
// are kept.
TEST(Text, TrimWhiteSpace) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" \t\n", ""},
        {"  tok en\r\n", "tok en"},
        {"\xc2\xa0\xe3\x80\x80tok\xe2\x80\xa8", "tok"},    // NBSP, ideographic space, LS
        {"\xc3\xa9\xe2\x80\x8b", "\xc3\xa9\xe2\x80\x8b"},  // zero-width space is not White_Space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_white_space(c.in), c.out);
    }
}

TEST(Text, Utf8EncodeAndDecodeAtEveryLengthBoundary) {
    struct Case {
        char32_t cp;
        std::string bytes;
    } cases[] = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},
        {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},
        {0xFFFF, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"},
        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.cp));
        std::string out = "a";
        // Each length is checked at its smallest and largest code point. Decoding starts at index
        // 1 to exercise a non-zero start, and afterwards i must point just past the sequence.
        append_utf8(out, c.cp);
        EXPECT_EQ(out, "a" + c.bytes);
        std::size_t i = 1;
        EXPECT_EQ(next_code_point(out, i), c.cp);
        EXPECT_EQ(i, out.size());
    }
    // A sequence cut short by the end of the text stops there.
    const std::string cut = "\xf0\x9f";
    std::size_t i = 0;
    next_code_point(cut, i);
    EXPECT_EQ(i, cut.size());
}

// Only A-Z and a-z fold. The punctuation next to them in ASCII and non-ASCII letters still compare
// as different bytes. An empty prefix matches any text, and a prefix longer than the text never
// matches.
TEST(Text, AsciiCaseFoldingLeavesEverythingButAsciiLetters) {
    EXPECT_EQ(ascii_lower("Content-TYPE: \xc3\x89 @[`{"), "content-type: \xc3\x89 @[`{");
    EXPECT_TRUE(equals_ignoring_ascii_case("Location", "lOCATION"));
    EXPECT_FALSE(equals_ignoring_ascii_case("Location", "Locations"));
    EXPECT_FALSE(equals_ignoring_ascii_case("@", "`"));  // 0x40 and 0x60 differ by the case bit
    EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\x89", "\xc3\xa9"));  // no folding beyond ASCII
    EXPECT_TRUE(starts_with_ignoring_ascii_case("Application/JSON; charset=utf-8", "application/"));
    EXPECT_FALSE(starts_with_ignoring_ascii_case("application/jso", "application/json"));
    EXPECT_TRUE(starts_with_ignoring_ascii_case("x", ""));
}

// debug() prints the type name and the byte length, never the value: three two-byte characters
// give a length of 6.
TEST(Secret, DebugShowsLengthInBytesOnly) {
    EXPECT_EQ(ClientSecret("\xc3\xa9\xc3\xa9\xc3\xa9").debug(), "ClientSecret(<REDACTED len: 6>)");
    EXPECT_EQ(SecretAccessToken("").debug(), "SecretAccessToken(<REDACTED len: 0>)");
    EXPECT_EQ(SecretRefreshToken("abc").debug(), "SecretRefreshToken(<REDACTED len: 3>)");
}

// An offset is folded into unix_seconds: 14:30:45+02:00 is the same instant as 12:30:45Z. The
// offset is kept separately as 7200, and a fraction of .5 becomes 500000000 nanos.
TEST(Rfc3339, ParseAndFormat) {
    auto z = parse_rfc3339("2024-02-29T12:30:45Z");
    ASSERT_TRUE(z);
    EXPECT_EQ(z->unix_seconds, 1709209845);
    auto off = parse_rfc3339("2024-02-29T14:30:45.5+02:00");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->unix_seconds, 1709209845);
    EXPECT_EQ(off->nanos, 500'000'000u);
    EXPECT_EQ(off->offset_seconds, 7200);
    // Rejected: a date missing from a non-leap year, a missing offset, a date without a time,
    // trailing text, hour 24, an empty fraction and an offset without its colon.
    for (const char* bad :
         {"2023-02-29T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01", "2024-01-01T00:00:00Z ",
          "2024-01-01T24:00:00Z", "2024-01-01T00:00:00.Z", "1979-05-27T07:32:00+0700"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_rfc3339(bad));
    }
    EXPECT_EQ(format_rfc3339_utc(1709209845, 0).value(), "2024-02-29T12:30:45Z");
    // Output is in UTC, and trailing zeros are trimmed from the fraction, so 120000000 ns prints
    // as .12; a negative time counts back from 1970.
    EXPECT_EQ(format_rfc3339_utc(1709209845, 120'000'000).value(), "2024-02-29T12:30:45.12Z");
    EXPECT_EQ(format_rfc3339_utc(-1, 1).value(), "1969-12-31T23:59:59.000000001Z");
    EXPECT_FALSE(format_rfc3339_utc(253402300800, 0));  // year 10000
}

}  // namespace
}  // namespace kiv
