// Absolute URLs: parsed with Boost.URL, then normalised the way WHATWG URL parsers serialise them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kiv {

// The parser's own failure text, for instance "relative URL without a base" or "empty host".
struct UrlError {
    std::string text;
    std::string message() const { return text; }
};

// An absolute URL in normalised form. For the special schemes (http, https, ws, wss, ftp) the
// scheme and host are lower case, a default or empty port is dropped, dot segments are resolved
// and an empty path is written "/". Other schemes keep their host and path as given (scheme
// lower-cased). A bare "?" or "#" is kept: it still counts as a query or a fragment.
class Url {
  public:
    // Leading and trailing C0 controls and spaces are ignored, tabs and newlines removed.
    static Result<Url, UrlError> parse(std::string_view text);

    // The normalised serialisation.
    const std::string& text() const { return text_; }
    const std::string& scheme() const { return scheme_; }
    // The host as serialised (an IPv6 address keeps its brackets); none without authority.
    const std::optional<std::string>& host() const { return host_; }
    const std::optional<std::string>& port() const { return port_; }
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    bool is_special() const;
    // True for URLs like "mailto:x": no authority and a path that does not start with "/".
    bool cannot_be_a_base() const { return !host_ && (path_.empty() || path_[0] != '/'); }

    // A copy with one path segment appended: "/" is inserted first unless the path is exactly
    // "/", so "/a/b/" gives "/a/b//seg". The segment is percent-encoded where needed. None when
    // the URL has no hierarchical path.
    std::optional<Url> with_segment_appended(std::string_view segment) const;

    friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

  private:
    void serialise();

    std::string text_;
    std::string scheme_;
    std::optional<std::string> userinfo_;
    std::optional<std::string> host_;
    std::optional<std::string> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace kiv
