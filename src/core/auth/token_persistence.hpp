// Which of a session's tokens belong in the secrets file, and writing them back there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "auth/session.hpp"
#include "auth/token_write_back.hpp"
#include "config/secrets_write_error.hpp"
#include "config/source.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace kiv {

// The tokens of a grant that belong in the file: a refresh-token grant's refresh token, an
// interactive login's refresh token when it has one; nothing for client credentials and
// externally managed commands (`persist` false).
struct GrantTokens {
    bool persist = false;
    std::optional<SecretRefreshToken> refresh_token;
};
GrantTokens grant_tokens(const OAuthGrant& grant);

// Writes the session's tokens into the secrets file, unless the configuration does not come from
// the files, the grant's tokens do not belong there, KIV_SECRETS_READ_ONLY switches writing off,
// the file's location is not writable, or the session has no access token.
boost::asio::awaitable<Status<SecretsWriteError>> persist_tokens_unless_read_only(
    OAuthSession session, ConfigurationSource source, std::string credentials_name);

// The write-back of a configuration from `source`: persist_tokens_unless_read_only under
// `credentials_name` for a configuration loaded from the files, and empty (nothing written) for
// any other.
TokenWriteBack secrets_file_write_back(ConfigurationSource source, std::string credentials_name);

}  // namespace kiv
