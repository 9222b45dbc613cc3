// The failures of OIDC discovery.
#pragma once

#include <string>
#include <variant>

#include "config/settings.hpp"
#include "net/http_error.hpp"

namespace kiv {

// Holds one discovery failure as a variant of five alternatives. message() renders it as text, and
// variant() lets callers branch on the kind.
class DiscoveryError {
public:
    struct InvalidIssuerUrl {
        std::string parser_message;  // e.g. "relative URL without a base"
    };
    struct Fetch {
        HttpError error;
    };
    struct InvalidIssuer {
        std::string issuer;
        std::string reason;
    };
    struct IssuerMismatch {
        std::string document_issuer;
        std::string queried_issuer;
    };
    struct MissingRequiredScope {
        ScopeSet received;
    };
    using Variant =
        std::variant<InvalidIssuerUrl, Fetch, InvalidIssuer, IssuerMismatch, MissingRequiredScope>;

    // Implicit conversion from any alternative, so a function returning DiscoveryError can return,
    // for example, an IssuerMismatch directly.
    template <class V>
    DiscoveryError(V v) : v_(std::move(v)) {}

    const Variant& variant() const { return v_; }
    std::string message() const;

private:
    Variant v_;
};

}  // namespace kiv
