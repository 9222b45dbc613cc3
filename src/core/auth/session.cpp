/*
 * Builds an OAuthSession from a stored credential, copies grants and sessions, and renders their
 * one-line debug forms. oauth_session_from_credential visits the credential with FromCredential,
 * which moves the credential's parts and the auth server into a session whose grant matches the
 * credential's variant. The clones are plain copies, so only an ExternallyManaged grant's
 * RefreshFunction ends up shared between copies. The debug forms show secrets only through their
 * debug() text and a session's grant only by its variant name.
 */
#include "auth/session.hpp"

#include "auth/external_command.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

// Holds a reference to the caller's AuthServer and moves out of it; only one overload runs per
// visit, so the server is moved once.
struct FromCredential {
    AuthServer& auth_server;

    OAuthSession operator()(TokenPayload& payload) const {
        // A payload without a refresh token still becomes a RefreshToken grant, holding an empty
        // token that request_refresh_token_grant refuses with NoRefreshToken.
        SecretRefreshToken refresh =
            payload.refresh_token ? std::move(*payload.refresh_token) : SecretRefreshToken();
        return OAuthSession{RefreshToken{std::move(refresh)}, std::move(payload.access_token),
                            std::move(auth_server)};
    }
    // The command becomes the grant's RefreshFunction and no access token is set, so the first use
    // must go through the callable.
    OAuthSession operator()(ExternallyManagedCredential& command) const {
        return OAuthSession{
            ExternallyManaged{make_external_command_refresh_function(std::move(command))},
            std::nullopt, std::move(auth_server)};
    }
    OAuthSession operator()(ClientCredentials& credentials) const {
        return OAuthSession{std::move(credentials), std::nullopt, std::move(auth_server)};
    }
};

}  // namespace

std::optional<OAuthSession> oauth_session_from_credential(std::optional<Credential> credential,
                                                          AuthServer auth_server) {
    // Without a credential the auth server is simply dropped.
    if (!credential) return std::nullopt;
    return std::visit(FromCredential{auth_server}, *credential);
}

// Every member copies deeply except the RefreshFunction handle, which shares its callable.
OAuthGrant oauth_grant_clone(const OAuthGrant& grant) { return grant; }

// The access token is copied as a SessionAccessToken, so the kept `exp` and error outcome travel
// with it and are not recomputed.
OAuthSession oauth_session_clone(const OAuthSession& session) {
    return OAuthSession{oauth_grant_clone(session.payload), session.access_token,
                        session.auth_server};
}

const char* oauth_grant_variant_name(const OAuthGrant& grant) {
    switch (oauth_grant_kind(grant)) {
        case OAuthGrantKind::RefreshToken:
            return "RefreshToken";
        case OAuthGrantKind::ClientCredentials:
            return "ClientCredentials";
        case OAuthGrantKind::ExternallyManaged:
            return "ExternallyManaged";
        case OAuthGrantKind::InteractiveLogin:
            return "InteractiveLogin";
    }
    // Reached only when the variant's index matches no enumerator, as for a valueless variant
    // whose index is variant_npos.
    invariant_violated("OAuthGrant holds no variant");
}

std::string refresh_token_debug(const RefreshToken& record) {
    return "RefreshToken { refresh_token: " + record.refresh_token.debug() + " }";
}

std::string client_credentials_debug(const ClientCredentials& record) {
    return "ClientCredentials { client_id: " + debug_quote(record.client_id) +
           ", client_secret: " + record.client_secret.debug() + " }";
}

std::string externally_managed_debug(const ExternallyManaged&) {
    // Prints the fixed description and never touches the callable.
    return "ExternallyManaged { refresh_function: " + debug_quote(kRefreshFunctionDescription) +
           " }";
}

std::string auth_tokens_debug(const AuthTokens& record) {
    std::string out =
        "AuthTokens { access_token: " + record.access_token.debug() + ", refresh_token: ";
    if (record.refresh_token) {
        out += "Some(" + refresh_token_debug(*record.refresh_token) + ")";
    } else {
        out += "None";
    }
    return out + " }";
}

std::string oauth_session_debug(const OAuthSession& session) {
    // The access token shows only as Some(()) or None, so not even its length appears.
    return std::string("OAuthSession { payload: ") + oauth_grant_variant_name(session.payload) +
           ", access_token: " + (session.access_token ? "Some(())" : "None") +
           ", auth_server: " + auth_server_debug(session.auth_server) + " }";
}

}  // namespace kiv
