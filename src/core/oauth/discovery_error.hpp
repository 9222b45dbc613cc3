// The failures of OIDC discovery.
#pragma once

#include <string>
#include <variant>

#include "net/http_error.hpp"
#include "util/scopes.hpp"
#include "util/variant_error.hpp"

namespace kiv {

// The variants of DiscoveryError.
struct DiscoveryErrorVariants {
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
};

class DiscoveryError : public VariantError<DiscoveryErrorVariants> {
  public:
    using VariantError::VariantError;
    std::string message() const;
    // The transport's or the server's account of a failed fetch.
    OptionalCause cause() const;
};

}  // namespace kiv
