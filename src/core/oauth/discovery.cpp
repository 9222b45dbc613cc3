/*
 * Runs OpenID Connect discovery from issuer text to a checked document. discovery_url parses the
 * issuer, applies validate_issuer_url and appends the two well-known segments.
 * fetch_discovery_document GETs that URL through the caller's transport and turns transport,
 * status and body failures into Fetch errors. It then parses the JSON into Discovery, where every
 * endpoint must be https and the issuer may have any scheme. Finally it re-checks the document's
 * issuer, compares its normalised text with the queried issuer and requires "openid" when scopes
 * are listed. Each stage returns at its first error.
 */
#include "oauth/discovery.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace kiv {
namespace {

// "struct Discovery" is the reader's expectation text; it appears only in the decode detail.
constexpr std::string_view kExpected = "struct Discovery";

// Endpoints receive refresh tokens, client secrets and codes: plain http is refused, as for the
// issuer. The issuer field itself is read as any URL and judged by the issuer checks.
enum class Scheme { Any, Https };

// Errors carry the parser's text plus the field name, for example "empty host at field
// `token_endpoint`".
Result<Url, JsonError> to_url(const std::string& text, std::string_view key, Scheme scheme) {
    auto url = Url::parse(text);
    if (!url) {
        return err(JsonError{url.error().message() + " at field `" + std::string(key) + "`"});
    }
    if (scheme == Scheme::Https && url->scheme() != "https") {
        return err(JsonError{"URL scheme is not https at field `" + std::string(key) + "`"});
    }
    return std::move(*url);
}

Result<Url, JsonError> read_url(const Json& object, std::string_view key,
                                Scheme scheme = Scheme::Https) {
    auto text = json_required_string(object, key);
    if (!text) return err(std::move(text).error());
    return to_url(*text, key, scheme);
}

// An absent key gives an empty optional. A present value that fails to parse or is not https is an
// error.
Result<std::optional<Url>, JsonError> read_optional_url(const Json& object, std::string_view key) {
    auto text = json_optional_string(object, key);
    if (!text) return err(std::move(text).error());
    if (!*text) return std::optional<Url>{};
    auto url = to_url(**text, key, Scheme::Https);
    if (!url) return err(std::move(url).error());
    return std::optional<Url>(std::move(*url));
}

}  // namespace

Status<DiscoveryError> validate_issuer_url(const Url& url, IssuerChecks checks) {
    const char* reason = nullptr;
    if (checks.require_https && url.scheme() != "https") {
        reason = "the issuer scheme is not https";
    } else if (checks.require_host && (!url.host() || url.host()->empty())) {
        reason = "the issuer has no host";
    } else if (checks.forbid_query && url.query()) {
        reason = "the issuer contains a query";
    } else if (checks.forbid_fragment && url.fragment()) {
        reason = "the issuer contains a fragment";
    }
    if (reason) return err(DiscoveryError(DiscoveryError::InvalidIssuer{url.text(), reason}));
    return Unit{};
}

// Fields are read in a fixed order, and the first bad one decides the error, so later fields go
// unchecked.
Result<Discovery, JsonError> parse_discovery_document(std::string_view body) {
    auto json = parse_json_strict(body);
    if (!json) return err(std::move(json).error());
    if (auto ok = json_expect_object(*json, kExpected); !ok) return err(std::move(ok).error());
    Discovery d;
    // The issuer is read with any scheme allowed. fetch_discovery_document applies the issuer
    // checks to it afterwards.
    auto issuer = read_url(*json, "issuer", Scheme::Any);
    if (!issuer) return err(std::move(issuer).error());
    d.issuer = std::move(*issuer);
    auto authorization = read_url(*json, "authorization_endpoint");
    if (!authorization) return err(std::move(authorization).error());
    d.authorization_endpoint = std::move(*authorization);
    auto device = read_optional_url(*json, "device_authorization_endpoint");
    if (!device) return err(std::move(device).error());
    d.device_authorization_endpoint = std::move(*device);
    auto token = read_url(*json, "token_endpoint");
    if (!token) return err(std::move(token).error());
    d.token_endpoint = std::move(*token);
    auto scopes = json_optional_string_array(*json, "scopes_supported");
    if (!scopes) return err(std::move(scopes).error());
    // A listed array becomes a ScopeSet. An absent key leaves scopes_supported empty, and the
    // openid check then passes.
    if (*scopes) d.scopes_supported = ScopeSet((*scopes)->begin(), (*scopes)->end());
    auto grants = json_optional_string_array(*json, "grant_types_supported");
    if (!grants) return err(std::move(grants).error());
    d.grant_types_supported = std::move(*grants);
    auto jwks = read_url(*json, "jwks_uri");
    if (!jwks) return err(std::move(jwks).error());
    d.jwks_uri = std::move(*jwks);
    return d;
}

Result<Url, DiscoveryError> discovery_url(std::string_view issuer) {
    auto parsed = Url::parse(issuer);
    if (!parsed) {
        return err(DiscoveryError(DiscoveryError::InvalidIssuerUrl{parsed.error().message()}));
    }
    if (auto ok = validate_issuer_url(*parsed); !ok) return err(std::move(ok).error());
    std::optional<Url> url = parsed->with_segment_appended(".well-known");
    if (url) url = url->with_segment_appended("openid-configuration");
    if (!url) {
        return err(DiscoveryError(
            DiscoveryError::InvalidIssuer{parsed->text(), "the issuer URL is not a valid URL"}));
    }
    return std::move(*url);
}

boost::asio::awaitable<Result<Discovery, DiscoveryError>> fetch_discovery_document(
    HttpTransport transport, std::string issuer) {
    using Fetch = DiscoveryError::Fetch;
    auto url = discovery_url(issuer);
    if (!url) co_return err(std::move(url).error());
    // The queried issuer as parsed (discovery_url has already parsed it successfully).
    const std::string queried = Url::parse(issuer)->text();

    HttpRequest request{
        .method = "GET", .url = url->text(), .headers = {{"Accept", "application/json"}}};
    auto sending = transport(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return err(DiscoveryError(Fetch{std::move(sent).error()}));
    HttpResponse response = std::move(*sent);
    if (auto status = response.status_error()) {
        co_return err(DiscoveryError(Fetch{std::move(*status)}));
    }
    // The URL is copied before take_body consumes the response, so a decode failure can still name
    // it.
    const std::string response_url = response.url;
    auto body = std::move(response).take_body();
    if (!body) co_return err(DiscoveryError(Fetch{std::move(body).error()}));
    auto document = parse_discovery_document(*body);
    if (!document) {
        // A document that cannot be read becomes a Decode HttpError inside Fetch, carrying the
        // JSON error text.
        HttpError decode(HttpError::Kind::Decode, response_url, document.error().message());
        co_return err(DiscoveryError(Fetch{std::move(decode)}));
    }
    if (auto ok = validate_issuer_url(document->issuer); !ok) co_return err(std::move(ok).error());
    if (document->issuer.text() != queried) {
        co_return err(
            DiscoveryError(DiscoveryError::IssuerMismatch{document->issuer.text(), queried}));
    }
    // An absent scopes_supported passes. A listed one must contain "openid" exactly, because the
    // set is compared byte-wise.
    if (document->scopes_supported && !document->scopes_supported->contains("openid")) {
        co_return err(
            DiscoveryError(DiscoveryError::MissingRequiredScope{*document->scopes_supported}));
    }
    co_return std::move(*document);
}

}  // namespace kiv
