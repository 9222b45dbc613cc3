#include <gtest/gtest.h>

#include "util/secret.hpp"
#include "util/rfc3339.hpp"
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
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));        // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));    // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf0\x9f\x98"));    // truncated
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
    // A truncated sequence is one replacement character, not three.
    EXPECT_EQ(utf8_lossy("\xf0\x9f\x98z"), "\xef\xbf\xbdz");
}

TEST(Text, TrimWhiteSpace) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" \t\n", ""},
        {"  tok en\r\n", "tok en"},
        {"\xc2\xa0\xe3\x80\x80tok\xe2\x80\xa8", "tok"},  // NBSP, ideographic space, LS
        {"\xc3\xa9\xe2\x80\x8b", "\xc3\xa9\xe2\x80\x8b"},  // zero-width space is not White_Space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_white_space(c.in), c.out);
    }
}

TEST(Secret, DebugShowsLengthInBytesOnly) {
    EXPECT_EQ(ClientSecret("\xc3\xa9\xc3\xa9\xc3\xa9").debug(), "ClientSecret(<REDACTED len: 6>)");
    EXPECT_EQ(SecretAccessToken("").debug(), "SecretAccessToken(<REDACTED len: 0>)");
    EXPECT_EQ(SecretRefreshToken("abc").debug(), "SecretRefreshToken(<REDACTED len: 3>)");
}

TEST(Rfc3339, ParseAndFormat) {
    auto z = parse_rfc3339("2024-02-29T12:30:45Z");
    ASSERT_TRUE(z);
    EXPECT_EQ(z->unix_seconds, 1709209845);
    auto off = parse_rfc3339("2024-02-29T14:30:45.5+02:00");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->unix_seconds, 1709209845);
    EXPECT_EQ(off->nanos, 500'000'000u);
    EXPECT_EQ(off->offset_seconds, 7200);
    for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01",
                            "2024-01-01T00:00:00Z ", "2024-01-01T24:00:00Z",
                            "2024-01-01T00:00:00.Z", "1979-05-27T07:32:00+0700"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_rfc3339(bad));
    }
    EXPECT_EQ(format_rfc3339_utc(1709209845, 0).value(), "2024-02-29T12:30:45Z");
    EXPECT_EQ(format_rfc3339_utc(1709209845, 120'000'000).value(), "2024-02-29T12:30:45.12Z");
    EXPECT_EQ(format_rfc3339_utc(-1, 1).value(), "1969-12-31T23:59:59.000000001Z");
    EXPECT_FALSE(format_rfc3339_utc(253402300800, 0));  // year 10000
}

}  // namespace
}  // namespace kiv
