/*
 * Checks that form_encode and form_decode follow the WHATWG urlencoded serializer and parser,
 * using tables of fields and strings: one table encodes field lists and decodes them back, the
 * other decodes raw query strings.
 */
#include <gtest/gtest.h>

#include "net/form.hpp"

namespace kiv {
namespace {

TEST(Form, EncodesLikeWhatwgSerializer) {
    struct Case {
        FormFields fields;
        const char* out;
    } cases[] = {
        {{}, ""},
        {{{"grant_type", "client_credentials"}}, "grant_type=client_credentials"},
        {{{"a", ""}, {"", "b"}}, "a=&=b"},
        {{{"k", "a b+c&d=e"}}, "k=a+b%2Bc%26d%3De"},
        {{{"k", "*-._~!'()/:?#[]@$,;%"}}, "k=*-._%7E%21%27%28%29%2F%3A%3F%23%5B%5D%40%24%2C%3B%25"},
        {{{"k", "\xc3\xa9\n"}}, "k=%C3%A9%0A"},
        {{{"x", "1"}, {"x", "2"}}, "x=1&x=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(form_encode(c.fields), c.out);
        if (!c.fields.empty()) {
            // Decoding the encoding gives the fields back, including empty names or values, a
            // repeated key and reserved characters.
            EXPECT_EQ(form_decode(form_encode(c.fields)), c.fields);
        }
    }
}

TEST(Form, DecodesLikeWhatwgParser) {
    struct Case {
        const char* in;
        FormFields out;
    } cases[] = {
        {"", {}},
        {"&&a=1&&", {{"a", "1"}}},
        {"a", {{"a", ""}}},
        {"a==b", {{"a", "=b"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"a=%41%zz%4", {{"a", "A%zz%4"}}},
        {"a=%FF", {{"a", "\xef\xbf\xbd"}}},
        {"code=x%2Fy&state=s", {{"code", "x/y"}, {"state", "s"}}},
    };
    // Cases cover empty pairs being skipped, a bare name getting an empty value, only the first
    // '=' splitting, '+' becoming a space, bad escapes kept as text and invalid UTF-8 replaced by
    // U+FFFD.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(form_decode(c.in), c.out);
    }
}

}  // namespace
}  // namespace kiv
