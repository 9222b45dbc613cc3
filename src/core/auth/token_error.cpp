/*
 * Gives TokenError its user-facing text and its cause. message() maps each variant to fixed text
 * through one lambda per variant, appending the wrapped error's message where the variant carries
 * one. cause() reports something only for Fetch and Discovery, which pass on their wrapped error's
 * cause, and for ExternallyManaged when the callable's raised error was kept. Every other variant
 * has no cause.
 */
#include "auth/token_error.hpp"

namespace kiv {

OptionalCause TokenError::cause() const {
    if (const auto* fetch = get_if<Fetch>()) return fetch->error.cause();
    if (const auto* discovery = get_if<Discovery>()) return discovery->error.cause();
    // Without a kept raised error an ExternallyManaged failure has no cause; with one, its message
    // becomes the Foreign cause's text.
    if (const auto* managed = get_if<ExternallyManaged>(); managed && managed->raised) {
        return ErrorCause{ErrorCause::Kind::Foreign, managed->message, managed->raised};
    }
    return std::nullopt;
}

std::string TokenError::message() const {
    return visit_text(Overload{
        [](const NoRefreshToken&) -> std::string {
            return "No refresh token is configured within the selected KIV credential.";
        },
        [](const NoAccessToken&) -> std::string { return "No access token has been requested."; },
        [](const NoCredentials&) -> std::string {
            return "Requested an access token for a configuration without credentials.";
        },
        [](const InvalidAccessToken& e) {
            return "The access token is invalid: " + e.error.message();
        },
        [](const Fetch& e) {
            return "Error fetching new token from the KIV API: " + e.error.message();
        },
        [](const ExternallyManaged& e) {
            return "Failed to request an externally managed access token: " + e.message;
        },
        [](const Write& e) {
            // The first literal is made a std::string so the following + operators join strings;
            // the text names kSecretsReadOnlyVar so the user knows how to turn write-back off.
            return std::string(
                       "Failed to write the new access token to the secrets file. Setting `") +
                   kSecretsReadOnlyVar +
                   "=true` in the environment will skip persistence of newly acquired tokens. "
                   "Error details: " +
                   e.error.message();
        },
        [](const Discovery& e) {
            return "Failed to fetch the OIDC discovery document: " + e.error.message();
        },
    });
}

}  // namespace kiv
