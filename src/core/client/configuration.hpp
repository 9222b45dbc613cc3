// ClientConfiguration: the endpoint URLs, the profile and credential names, the shared token
// dispatcher and where the configuration came from; its copy, debug form and token operation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/dispatcher.hpp"
#include "auth/token_error.hpp"
#include "auth/token_write_back.hpp"
#include "config/settings.hpp"
#include "config/source.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace kiv {

struct ClientConfiguration : ConfigurationTexts {
    std::optional<TokenDispatcher> oauth_session;  // shared handles: copies share token state
    ConfigurationSource source;
    // What a refresh through this configuration does with the new tokens; the builder makes it
    // from the source and the credentials name.
    TokenWriteBack write_back;
    // What the load found but did not refuse (LoadedProfile::warnings), for the caller to report.
    std::vector<std::string> load_warnings;
};

// A copy of the texts and the source that shares the dispatcher.
ClientConfiguration client_configuration_clone(const ClientConfiguration& config);

// "ClientConfiguration { profile: \"...\", ..., oauth_session: None, source: Builder }".
std::string client_configuration_debug(const ClientConfiguration& config);

// A valid bearer access token: NoCredentials without a dispatcher (before any lock is taken),
// otherwise the dispatcher's validate_or_refresh with this configuration's write-back.
boost::asio::awaitable<Result<SecretAccessToken, TokenError>> get_bearer_access_token_body(
    ClientConfiguration config);

}  // namespace kiv
