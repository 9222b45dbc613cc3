/*
 * Checks Url::parse against WHATWG-style normalisation. For the special schemes, scheme and host
 * are lower-cased, the default port is dropped, dot segments (including percent-encoded ones) are
 * resolved, and surrounding whitespace is trimmed. The file also pins the exact error text for
 * input that is not an absolute URL. It checks that normalised text parses back to itself, and
 * that with_segment_appended adds one escaped segment ahead of any query and fragment.
 */
#include <gtest/gtest.h>

#include "net/url.hpp"

namespace kiv {
namespace {

TEST(Url, NormalisesLikeWhatwgParsers) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://example.com", "https://example.com/"},
        {"https://example.com/", "https://example.com/"},
        {"HTTPS://Example.COM/Path/X", "https://example.com/Path/X"},
        {"https://example.com:443/a", "https://example.com/a"},
        {"http://example.com:80/a", "http://example.com/a"},
        {"https://example.com:80/a", "https://example.com:80/a"},
        {"https://example.com:0443/", "https://example.com/"},
        {"https://example.com:08080/", "https://example.com:8080/"},
        {"https://example.com:/a", "https://example.com/a"},
        {"https://example.com/realms/x/", "https://example.com/realms/x/"},
        {"https://example.com/a/./b/../c", "https://example.com/a/c"},
        {"https://example.com/a/%2E%2e/b", "https://example.com/b"},
        {"https://example.com/a/..", "https://example.com/"},
        {"https://example.com?", "https://example.com/?"},
        {"https://example.com#", "https://example.com/#"},
        {"https://example.com/p?q=1#f", "https://example.com/p?q=1#f"},
        {"https://user:pw@example.com/", "https://user:pw@example.com/"},
        {"https://[::1]:8443/x", "https://[::1]:8443/x"},
        {"  https://example.com/a\t\n  ", "https://example.com/a"},
        {"https://example.com/a b", "https://example.com/a%20b"},
        {"https://example.com/%7e", "https://example.com/%7e"},
        {"foo://Host/Path", "foo://Host/Path"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
    };
    // Leading zeros are stripped before the default-port test, so ":0443" becomes the https
    // default and vanishes, while ":08080" becomes ":8080". ":80" is kept under https, and the
    // host case is kept for the non-special scheme foo.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto url = Url::parse(c.in);
        // An unexpected failure prints the parser's reason.
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(url->text(), c.out);
    }
}

TEST(Url, Components) {
    auto url = Url::parse("HTTPS://Auth.Example:8443/a/b?x=1#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host(), "auth.example");
    // The accessors return each part without its delimiter: the port without ':', the query
    // without '?' and the fragment without '#'.
    EXPECT_EQ(url->port(), "8443");
    EXPECT_EQ(url->path(), "/a/b");
    EXPECT_EQ(url->query(), "x=1");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_TRUE(url->is_special());

    auto bare = Url::parse("https://h/?#");
    ASSERT_TRUE(bare);
    // A bare "?" or "#" gives a query or fragment that is present but empty.
    EXPECT_EQ(bare->query(), "");
    EXPECT_EQ(bare->fragment(), "");

    auto plain = Url::parse("https://h/");
    ASSERT_TRUE(plain);
    // Without the delimiters, the query and fragment are absent, unlike the empty values above; a
    // URL with no port gives no port.
    EXPECT_FALSE(plain->query());
    EXPECT_FALSE(plain->fragment());
    EXPECT_FALSE(plain->port());
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
    struct Case {
        const char* in;
        const char* error;
    } cases[] = {
        {"", "relative URL without a base"},
        {"/just/a/path", "relative URL without a base"},
        {"example.com/x", "relative URL without a base"},
        {"1http://x/", "relative URL without a base"},
        {"https://", "empty host"},
        {"https:///path", "empty host"},
        {"https://:443/", "empty host"},
        {"http:no-slashes", "empty host"},
        {"https://example.com:65536/", "invalid port number"},
        {"https://exa mple.com/", "invalid URL syntax"},
        {"https://[::1/", "invalid URL syntax"},
        // The authority runs to the first "/", "?" or "#": what follows the host there must be a
        // port of digits, never a path taken from the rest of the authority.
        {"https://a:b", "invalid port number"},
        {"x://h:a/b", "invalid port number"},
        {"x://h:=:99999", "invalid port number"},
        {"https://auth.example.com:443x/realm", "invalid port number"},
        {"http://auth.example.com:b/realm", "invalid port number"},
        {"https://h:80:80/", "invalid port number"},
        {"https://h: 80/", "invalid port number"},
        {"https://[::1]:x/", "invalid port number"},
        {"https://[::1]x/", "invalid URL syntax"},
        {"x://@@h", "invalid URL syntax"},
        {"https://u@v@h/", "invalid URL syntax"},
    };
    // An input whose scheme does not start with a letter, such as "1http", has no scheme and reads
    // as relative. A special scheme with no "//" still counts as an empty host.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto url = Url::parse(c.in);
        // The streamed url->text() is evaluated only if the assertion fails, that is, only when
        // the parse succeeded and there is a value to read.
        ASSERT_FALSE(url) << url->text();
        EXPECT_EQ(url.error().message(), c.error);
    }
}

TEST(Url, NormalisedTextParsesToItself) {
    const char* inputs[] = {
        "https://example.com",
        "HTTPS://User:Pw@Example.COM:443/a/./b/../c?q#f",
        "https://h:8080?q",
        "https://h:/p",
        "https://h/.//p",
        "https://h/a/%2e%2E/../b",
        "https://[::FFFF:1]/",
        "x://@h",
        "x://h",
        "x://h:/p",
        "x:////p",
        "x:/.//p",
        "x://u:p:q@h:0/p",
        "mailto:x@y",
        "t:?",  // Boost.URL 1.81 asserts on it in debug builds
        "https://h/a b?c d#e f",
        "https://:@h/",
    };
    // The inputs include empty hosts, empty ports, empty credentials and paths that begin with
    // "//". Parsing the normalised text again must give the same text, host, port and path.
    for (const char* in : inputs) {
        SCOPED_TRACE(in);
        auto once = Url::parse(in);
        ASSERT_TRUE(once) << once.error().message();
        auto twice = Url::parse(once->text());
        ASSERT_TRUE(twice) << once->text() << ": " << twice.error().message();
        EXPECT_EQ(twice->text(), once->text());
        EXPECT_EQ(twice->host(), once->host());
        EXPECT_EQ(twice->port(), once->port());
        EXPECT_EQ(twice->path(), once->path());
    }
}

TEST(Url, AppendingASegmentKeepsThePathInFront) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://h", "https://h/seg"},
        {"https://h/", "https://h/seg"},
        {"https://h/a/b", "https://h/a/b/seg"},
        {"https://h/a/b/", "https://h/a/b//seg"},
        {"https://h/a?q#f", "https://h/a/seg?q#f"},
        {"foo://h", "foo://h/seg"},
    };
    // A trailing slash counts as an empty last segment, so "/a/b/" gains "//seg". A URL with no
    // path gets "/seg", and the query and fragment stay after the new segment.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto url = Url::parse(c.in);
        ASSERT_TRUE(url);
        auto appended = url->with_segment_appended("seg");
        ASSERT_TRUE(appended);
        EXPECT_EQ(appended->text(), c.out);
    }
    auto escaped = Url::parse("https://h/")->with_segment_appended("a b/c");
    ASSERT_TRUE(escaped);
    // The segment is escaped as one unit: the space becomes %20 and '/' becomes %2F, so it never
    // splits into two segments.
    EXPECT_EQ(escaped->text(), "https://h/a%20b%2Fc");
    // A URL without an authority, such as mailto, cannot take a segment and gives an error.
    EXPECT_FALSE(Url::parse("mailto:x@y")->with_segment_appended("seg"));
}

}  // namespace
}  // namespace kiv
