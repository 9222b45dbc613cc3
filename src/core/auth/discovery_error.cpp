/*
 * Renders each discovery failure as readable text, with one lambda per alternative of the variant,
 * chosen by visit_text.
 */
#include "auth/discovery_error.hpp"

#include "util/text.hpp"

namespace kiv {

std::string DiscoveryError::message() const {
    return visit_text(Overload{
        [](const InvalidIssuerUrl& e) { return "invalid issuer URL: " + e.parser_message; },
        [](const Fetch& e) { return "error fetching discovery document: " + e.error.message(); },
        [](const InvalidIssuer& e) {
            return "issuer URL (" + e.issuer + ") is invalid: " + e.reason;
        },
        [](const IssuerMismatch& e) {
            return "discovery document issuer (" + e.document_issuer +
                   ") does not match the queried issuer (" + e.queried_issuer + ")";
        },
        [](const MissingRequiredScope& e) {
            // The received scopes are listed in the set's iteration order, each one passed through
            // debug_quote and separated by ", ". An empty set gives "{}" after the fixed text.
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
        },
    });
}

}  // namespace kiv
