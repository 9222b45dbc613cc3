/*
 * Turns each OIDC discovery failure into one line of text and gives the underlying cause of a
 * failed fetch. message() visits the variant and passes the values taken from the server (the
 * issuers and the scope list) through server_text. The parser message and the reason are used as
 * they are.
 */
#include "oauth/discovery_error.hpp"

#include "util/text.hpp"

namespace kiv {

OptionalCause DiscoveryError::cause() const {
    // Only Fetch wraps an HttpError, so every other variant yields no cause.
    if (const auto* fetch = get_if<Fetch>()) return fetch->error.cause();
    return std::nullopt;
}

std::string DiscoveryError::message() const {
    return visit_text(Overload{
        [](const InvalidIssuerUrl& e) { return "invalid issuer URL: " + e.parser_message; },
        [](const Fetch& e) { return "error fetching discovery document: " + e.error.message(); },
        [](const InvalidIssuer& e) {
            return "issuer URL (" + server_text(e.issuer) + ") is invalid: " + e.reason;
        },
        [](const IssuerMismatch& e) {
            return "discovery document issuer (" + server_text(e.document_issuer) +
                   ") does not match the queried issuer (" + server_text(e.queried_issuer) + ")";
        },
        [](const MissingRequiredScope& e) {
            // The quoted list is one field: its length is the server's choice.
            std::string list;
            for (const auto& scope : e.received) {
                if (!list.empty()) list += ", ";
                list += debug_quote(scope);
                // The check comes after the append, so the list stops at the first scope that
                // takes it past kServerTextLimit. server_text then cuts whatever runs over.
                if (list.size() > kServerTextLimit) break;
            }
            return "discovery document `supported_scopes` does not include the required minimum "
                   "scope \"openid\", received: {" +
                   server_text(list) + "}";
        },
    });
}

}  // namespace kiv
