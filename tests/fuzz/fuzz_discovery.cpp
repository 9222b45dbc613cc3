// The discovery document and the issuer checks. Input: a discovery document; its text is also
// tried as an issuer. Oracles: every URL of an accepted document parses to itself; the issuer
// checks agree with the URL's parts; a discovery URL is https, ends in the well-known path and
// parses to itself; an issuer with an invalid port is refused.
#include "oauth/discovery.hpp"
#include "support.hpp"

namespace {

using kiv::fuzz::check;

void check_url(const kiv::Url& url) {
    auto again = kiv::Url::parse(url.text());
    check(!kiv::fuzz::enabled("url-idempotent") || (again && again->text() == url.text()),
          "a document URL does not parse to itself", url.text());
    auto checked = kiv::validate_issuer_url(url);
    const bool expected = url.scheme() == "https" && url.host() && !url.host()->empty() &&
                          !url.query() && !url.fragment();
    check(checked.has_value() == expected, "the issuer checks disagree with the URL's parts",
          url.text());
    kiv::IssuerChecks none{false, false, false, false};
    check(kiv::validate_issuer_url(url, none).has_value(), "no checks switched on, still refused",
          url.text());
}

void check_issuer(std::string_view issuer) {
    auto url = kiv::discovery_url(issuer);
    if (!url) {
        (void)url.error().message();
        // A mistyped port is an invalid URL, not some other fault of the issuer.
        check(!kiv::fuzz::enabled("url-port") || !kiv::fuzz::has_invalid_port(issuer) ||
                  std::holds_alternative<kiv::DiscoveryError::InvalidIssuerUrl>(
                      url.error().variant()),
              "an issuer with an invalid port refused for another reason", url.error().message());
        return;
    }
    check(!kiv::fuzz::enabled("url-port") || !kiv::fuzz::has_invalid_port(issuer),
          "an issuer with an invalid port was accepted", url->text());
    check(url->scheme() == "https", "a discovery URL that is not https", url->text());
    check(url->path().ends_with("/.well-known/openid-configuration"),
          "a discovery URL without the well-known path", url->text());
    auto again = kiv::Url::parse(url->text());
    check(!kiv::fuzz::enabled("url-idempotent") || (again && again->text() == url->text()),
          "a discovery URL does not parse to itself", url->text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kiv::fuzz::as_text(data, size);
    check_issuer(text);
    auto doc = kiv::parse_discovery_document(text);
    if (!doc) return 0;
    check_url(doc->issuer);
    check_url(doc->authorization_endpoint);
    check_url(doc->token_endpoint);
    check_url(doc->jwks_uri);
    if (doc->device_authorization_endpoint) check_url(*doc->device_authorization_endpoint);
    auto json = kiv::parse_json_strict(text);
    check_issuer(json->at("issuer").get<std::string>());
    return 0;
}
