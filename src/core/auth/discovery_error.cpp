#include "auth/discovery_error.hpp"

#include "util/text.hpp"

namespace kiv {
namespace {

struct Message {
    std::string operator()(const DiscoveryError::InvalidIssuerUrl& e) const {
        return "invalid issuer URL: " + e.parser_message;
    }
    std::string operator()(const DiscoveryError::Fetch& e) const {
        return "error fetching discovery document: " + e.error.message();
    }
    std::string operator()(const DiscoveryError::InvalidIssuer& e) const {
        return "issuer URL (" + e.issuer + ") is invalid: " + e.reason;
    }
    std::string operator()(const DiscoveryError::IssuerMismatch& e) const {
        return "discovery document issuer (" + e.document_issuer +
               ") does not match the queried issuer (" + e.queried_issuer + ")";
    }
    std::string operator()(const DiscoveryError::MissingRequiredScope& e) const {
        std::string out =
            "discovery document `supported_scopes` does not include the required minimum "
            "scope \"openid\", received: {";
        bool first = true;
        for (const auto& scope : e.received) {
            if (!first) out += ", ";
            first = false;
            out += debug_quote(scope);
        }
        return out + "}";
    }
};

}  // namespace

std::string DiscoveryError::message() const { return std::visit(Message{}, v_); }

}  // namespace kiv
