/*
 * Parses and normalises absolute URLs in stages. prepare trims the input, drops tabs and newlines,
 * and percent-escapes forbidden bytes after the authority. The text must have a scheme and an
 * all-digit port before Boost.URL parses it. The authority Boost.URL finds must then equal the one
 * authority_range finds. Fields are copied into Url, and special schemes get a lower-case host, a
 * dropped default port and resolved dot segments. serialise rebuilds text_ from the fields, so it
 * must run after every field change, because equality compares text_ alone.
 */
#include "net/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace kiv {
namespace {

// A special scheme and its default port, written as the decimal text that parse produces after
// stripping leading zeros.
struct Special {
    std::string_view scheme;
    std::string_view default_port;
};
constexpr Special kSpecial[] = {
    {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}, {"ftp", "21"}};

const Special* find_special(std::string_view scheme) {
    for (const auto& s : kSpecial) {
        if (s.scheme == scheme) return &s;
    }
    return nullptr;
}

// Covers bytes 0x00 to 0x20, meaning the C0 controls and space. The cast stops bytes of 0x80 and
// above from reading as negative and counting as controls.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Bytes that WHATWG parsers percent-encode in paths, queries and fragments but that the RFC 3986
// grammar refuses outright.
bool needs_escape(unsigned char c) {
    // Because c >= 0x7f includes DEL and every non-ASCII byte, UTF-8 text is escaped byte by byte.
    // "%" is not listed, so escapes that are already present stay as they are.
    return c < 0x20 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
           c == '}' || c == '|' || c == '^' || c >= 0x7f;
}

void append_escaped(std::string& out, unsigned char c) {
    // Upper-case hex digits: byte 0x20 gives "%20" and byte 0xC3 gives "%C3".
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
}

// Where the authority lies: after the scheme's ":" and "//", up to the first "/", "?" or "#"
// (WHATWG parsers end it there whatever comes before); none without "//".
std::optional<std::pair<std::size_t, std::size_t>> authority_range(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.compare(colon + 1, 2, "//") != 0) {
        return std::nullopt;
    }
    const std::size_t begin = colon + 3;
    std::size_t end = text.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = text.size();
    return std::pair{begin, end};
}

// Trims, drops tabs and newlines, and escapes the bytes after the authority that RFC 3986
// forbids.
std::string prepare(std::string_view text) {
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    }
    // rest is where escaping starts: the end of the authority, else just after the first ":", else
    // 0. For example, "mailto:a b" becomes "mailto:a%20b".
    std::size_t rest = 0;
    if (const auto authority = authority_range(cleaned)) {
        rest = authority->second;
    } else if (const std::size_t colon = cleaned.find(':'); colon != std::string::npos) {
        rest = colon + 1;
    }
    // The scheme and authority are copied unescaped, so a bad byte there is left for Boost.URL to
    // refuse.
    std::string out = cleaned.substr(0, rest);
    for (std::size_t i = rest; i < cleaned.size(); ++i) {
        const auto c = static_cast<unsigned char>(cleaned[i]);
        if (needs_escape(c)) {
            append_escaped(out, c);
        } else {
            out += cleaned[i];
        }
    }
    return out;
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
    const std::string l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves "." and ".." segments the way WHATWG parsers do for special URLs.
std::string resolve_dots(std::string_view path) {
    // A URL with an authority has a path that is empty or starts with "/", so substr(1) below
    // skips that leading slash.
    if (path.empty()) return "/";
    std::vector<std::string_view> segments;
    std::string_view rest = path.substr(1);
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        // ".." pops the previous segment. When ".." is last, an empty segment is added so the
        // result ends in "/". For example, "/a/b/.." gives "/a/" and "/.." gives "/".
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            // Empty segments are kept, so "/a//b" stays as it is.
            segments.push_back(segment);
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    for (const auto& s : segments) {
        out += '/';
        out += s;
    }
    return out.empty() ? "/" : out;
}

// The port of an authority as written: what follows the ":" after the userinfo and outside IPv6
// brackets; none without such a ":".
std::optional<std::string_view> written_port(std::string_view authority) {
    // The last "@" ends the userinfo, so "a@b@h:1" reads host "h" and port "1".
    const std::size_t at = authority.rfind('@');
    std::string_view host_port =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    // Colons inside IPv6 brackets are not port separators. An unclosed bracket yields no port here
    // and is left for Boost.URL to judge.
    if (host_port.starts_with('[')) {
        const std::size_t close = host_port.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host_port.remove_prefix(close + 1);
    }
    const std::size_t colon = host_port.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return host_port.substr(colon + 1);
}

bool is_relative(std::string_view text) {
    // A scheme is a letter followed by letters, digits, "+", "-" or ".", then ":".
    if (text.empty()) return true;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text[0])) return true;
    for (char c : text) {
        if (c == ':') return false;
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return true;
    }
    return true;
}

}  // namespace

bool Url::is_special() const { return find_special(scheme_) != nullptr; }

Result<Url, UrlError> Url::parse(std::string_view input) {
    const std::string text = prepare(input);
    // A scheme is required before parse_uri is tried.
    if (is_relative(text)) return err(UrlError{"relative URL without a base"});
    const auto range = authority_range(text);
    const std::string_view written =
        range ? std::string_view(text).substr(range->first, range->second - range->first)
              : std::string_view();
    // Only digits are allowed in a written port. An empty port such as "h:" passes this check and
    // is dropped further down.
    if (const auto port = range ? written_port(written) : std::nullopt) {
        for (const char c : *port) {
            if (c < '0' || c > '9') return err(UrlError{"invalid port number"});
        }
    }
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return err(UrlError{"invalid URL syntax"});
    const boost::urls::url_view& u = *parsed;
    // Boost.URL 1.81 ends the authority at the first character that cannot continue it and reads
    // the rest as the path ("https://a:b" as host "a" and path "b"), which changes what the URL
    // names: such an authority is refused, as WHATWG parsers refuse it.
    if (range && (!u.has_authority() || u.encoded_authority() != written)) {
        return err(UrlError{"invalid URL syntax"});
    }

    Url url;
    // The scheme is lower-cased for every scheme, special or not.
    url.scheme_ = ascii_lower(u.scheme());
    const Special* special = find_special(url.scheme_);
    if (u.has_authority()) {
        if (u.has_userinfo() && !u.encoded_userinfo().empty()) {
            url.userinfo_ = std::string(u.encoded_userinfo());
        }
        std::string host(u.encoded_host());
        if (special) {
            if (host.empty()) return err(UrlError{"empty host"});
            host = ascii_lower(host);
        }
        url.host_ = host;
        // Digits are accumulated with an early stop above 65535, so the value cannot overflow.
        // "65536" is refused. "0080" becomes 80, serialises as "80" and is dropped for http as the
        // default.
        if (u.has_port() && !u.port().empty()) {
            const std::string_view digits = u.port();
            unsigned long value = 0;
            for (char c : digits) {
                value = value * 10 + static_cast<unsigned long>(c - '0');
                if (value > 65535) return err(UrlError{"invalid port number"});
            }
            const std::string port = std::to_string(value);
            if (!special || port != special->default_port) url.port_ = port;
        }
    } else if (special) {
        return err(UrlError{"empty host"});
    }
    // Paths of non-special schemes are kept exactly as encoded.
    url.path_ = std::string(u.encoded_path());
    if (special) url.path_ = resolve_dots(url.path_);
    // has_query is true for a bare "?", so query_ becomes an empty string and is serialised back
    // as "?". The fragment is treated the same way.
    if (u.has_query()) url.query_ = std::string(u.encoded_query());
    if (u.has_fragment()) url.fragment_ = std::string(u.encoded_fragment());
    url.serialise();
    return url;
}

void Url::serialise() {
    text_ = scheme_ + ":";
    if (host_) {
        text_ += "//";
        if (userinfo_) text_ += *userinfo_ + "@";
        text_ += *host_;
        if (port_) text_ += ":" + *port_;
    }
    text_ += path_;
    if (query_) text_ += "?" + *query_;
    if (fragment_) text_ += "#" + *fragment_;
}

std::optional<Url> Url::with_segment_appended(std::string_view segment) const {
    if (cannot_be_a_base()) return std::nullopt;
    Url out = *this;
    // The path "/" is not doubled. An issuer path of "/" plus ".well-known" gives "/.well-known".
    if (out.path_ != "/") out.path_ += '/';
    for (char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        // Only unreserved characters, sub-delims, ":" and "@" are copied as they are. "/" and "%"
        // are escaped, so "a/b" becomes "a%2Fb" and cannot add a path level.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           std::string_view("-._~!$&'()*+,;=:@").find(ch) != std::string_view::npos;
        if (plain) {
            out.path_ += ch;
        } else {
            append_escaped(out.path_, c);
        }
    }
    out.serialise();
    return out;
}

}  // namespace kiv
