// OpenID Connect discovery: the issuer checks, the discovery document and fetching it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_transport.hpp"
#include "net/json.hpp"
#include "net/url.hpp"
#include "oauth/discovery_error.hpp"
#include "util/result.hpp"
#include "util/scopes.hpp"

namespace kiv {

// Which checks validate_issuer_url applies; discovery always switches on all four.
struct IssuerChecks {
    bool require_https = true;
    bool require_host = true;
    bool forbid_query = true;     // a bare "?" counts as a query
    bool forbid_fragment = true;  // a bare "#" counts as a fragment
};

// The discovery document. URL fields hold normalised absolute URLs.
struct Discovery {
    Url issuer;
    Url authorization_endpoint;
    std::optional<Url> device_authorization_endpoint;
    Url token_endpoint;
    std::optional<ScopeSet> scopes_supported;  // ordered byte-wise, duplicates merged
    std::optional<std::vector<std::string>> grant_types_supported;
    Url jwks_uri;  // required though nothing uses it
};

// The switched-on checks in order (scheme, host, query, fragment); the first that fails gives
// InvalidIssuer with the URL's normalised text and its reason.
Status<DiscoveryError> validate_issuer_url(const Url& url, IssuerChecks checks = {});

// Reads one document: a JSON object with the fields above (others ignored); a key given twice,
// trailing content, a missing required field or a URL that does not parse makes it unreadable.
Result<Discovery, JsonError> parse_discovery_document(std::string_view body);

// The discovery URL of an issuer: parsed, checked, with ".well-known" and "openid-configuration"
// appended after its own path (a final "/" stays and so gives an empty segment).
Result<Url, DiscoveryError> discovery_url(std::string_view issuer);

// GETs the issuer's discovery document with "Accept: application/json" through the caller's
// transport and checks it: its issuer must pass the checks and equal the configured one as
// normalised texts, and scopes_supported, when listed, must include "openid". Nothing is cached.
boost::asio::awaitable<Result<Discovery, DiscoveryError>> fetch_discovery_document(
    HttpTransport transport, std::string issuer);

}  // namespace kiv
