// The secrets file's records and the built-in default credential.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/secret.hpp"
#include "util/rfc3339.hpp"

namespace kiv {

struct TokenPayload {
    std::optional<SecretRefreshToken> refresh_token;
    std::optional<SecretAccessToken> access_token;
    std::optional<OffsetDateTime> updated_at;
    std::optional<std::string> scope;
    std::optional<std::uint32_t> expires_in;
    std::optional<std::string> id_token;
    std::optional<std::string> token_type;
};

struct ExternallyManagedCredential {
    std::filesystem::path command;
    std::vector<std::string> args;
    std::uint64_t timeout_seconds = 30;
};

struct ClientCredentials {
    std::string client_id;
    ClientSecret client_secret;

    friend bool operator==(const ClientCredentials&, const ClientCredentials&) = default;
};

// Alternatives in the file's variant order: token_payload, externally_managed,
// client_credentials.
using Credential = std::variant<TokenPayload, ExternallyManagedCredential, ClientCredentials>;

struct Secrets {
    std::unordered_map<std::string, Credential> credentials;
};

// One credential, "default", of kind token_payload with every field absent.
std::unordered_map<std::string, Credential> default_credentials();

}  // namespace kiv
