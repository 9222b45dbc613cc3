/*
 * Checks the three base64 helpers against fixed vectors: standard padded encoding, URL-safe
 * encoding without padding, and the strict URL-safe decoder. The decoder must turn each unpadded
 * form back into its input, and it must reject padding, the standard alphabet, spaces, impossible
 * lengths and non-canonical final symbols with a message naming the byte and its offset.
 */
#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace kiv {
namespace {

TEST(Base64, EncodeRfc4648Vectors) {
    struct Case {
        std::string in, standard, url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
        {"client:s\xc3\xa9"
         "cret:x",
         "Y2xpZW50OnPDqWNyZXQ6eA==", "Y2xpZW50OnPDqWNyZXQ6eA"},
    };
    // Each case is a round trip: the unpadded URL form must decode back to exactly the input
    // bytes, including bytes that are not UTF-8.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64_encode(c.in), c.standard);
        EXPECT_EQ(base64url_encode_nopad(c.in), c.url);
        auto back = base64url_decode_nopad(c.url);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.in);
    }
}

// A length of 5 leaves one lone symbol, which cannot carry a whole byte; a final symbol with
// non-zero unused bits has a different canonical spelling, so it is rejected.
TEST(Base64, UrlDecodeIsStrict) {
    struct Case {
        std::string in;
        std::string error;
    } cases[] = {
        {"Zg==", "invalid byte 0x3D at offset 2"},       {"+/+/", "invalid byte 0x2B at offset 0"},
        {"Zm 9v", "invalid byte 0x20 at offset 2"},      {"Zm9vY", "invalid length 5"},
        {"Zh", "invalid last symbol 0x68 at offset 1"},   // 'h' leaves non-zero trailing bits
        {"Zm9", "invalid last symbol 0x39 at offset 2"},  // "Zm8" is the canonical form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = base64url_decode_nopad(c.in);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

}  // namespace
}  // namespace kiv
