// The secrets file's records and the built-in default credential.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config/fields.hpp"
#include "util/rfc3339.hpp"
#include "util/secret.hpp"
#include "util/wipe.hpp"

namespace kiv {

// Every field is optional, so a token_payload table may leave out any key. The two tokens sit in
// secret types, and id_token in a WipedString.
struct TokenPayload {
    std::optional<SecretRefreshToken> refresh_token;
    std::optional<SecretAccessToken> access_token;
    std::optional<OffsetDateTime> updated_at;
    std::optional<std::string> scope;
    std::optional<std::uint32_t> expires_in;
    std::optional<WipedString> id_token;  // kept, never used: wiped like the tokens
    std::optional<std::string> token_type;
};

// Every key is an optional field(). This differs from ExternallyManagedCredential, which requires
// command, and ClientCredentials, which requires both of its keys.
constexpr auto fields_of(std::type_identity<TokenPayload>) {
    return record_fields<TokenPayload>(
        "TokenPayload", Positional::Complete, field("refresh_token", &TokenPayload::refresh_token),
        field("access_token", &TokenPayload::access_token),
        field("updated_at", &TokenPayload::updated_at), field("scope", &TokenPayload::scope),
        field("expires_in", &TokenPayload::expires_in), field("id_token", &TokenPayload::id_token),
        field("token_type", &TokenPayload::token_type));
}

// Of its keys only `command` is required. A default-made record has a 30-second timeout.
struct ExternallyManagedCredential {
    std::filesystem::path command;
    std::vector<std::string> args;
    std::uint64_t timeout_seconds = 30;
};

constexpr auto fields_of(std::type_identity<ExternallyManagedCredential>) {
    using E = ExternallyManagedCredential;
    return record_fields<E>("ExternallyManagedCredential", Positional::Complete,
                            required_field("command", &E::command), field("args", &E::args),
                            field("timeout_seconds", &E::timeout_seconds));
}

struct ClientCredentials {
    std::string client_id;
    ClientSecret client_secret;

    // The defaulted equality compares client_id, then client_secret, memberwise, so ClientSecret
    // must itself support ==.
    friend bool operator==(const ClientCredentials&, const ClientCredentials&) = default;
};

constexpr auto fields_of(std::type_identity<ClientCredentials>) {
    return record_fields<ClientCredentials>(
        "ClientCredentials", Positional::Complete,
        required_field("client_id", &ClientCredentials::client_id),
        required_field("client_secret", &ClientCredentials::client_secret));
}

using Credential = std::variant<TokenPayload, ExternallyManagedCredential, ClientCredentials>;

// The file's name of each alternative of Credential, in the variant's order.
inline constexpr std::string_view kCredentialKinds[] = {"token_payload", "externally_managed",
                                                        "client_credentials"};
// Keeps kCredentialKinds as long as Credential, so adding an alternative without its file name
// fails to compile. It cannot check that the order matches.
static_assert(std::size(kCredentialKinds) == std::variant_size_v<Credential>);

// Keyed by the name under `credentials` in the file, as in the key path
// credentials.<name>.token_payload.
struct Secrets {
    std::unordered_map<std::string, Credential> credentials;
};

// One credential, "default", of kind token_payload with every field absent.
std::unordered_map<std::string, Credential> default_credentials();

}  // namespace kiv
