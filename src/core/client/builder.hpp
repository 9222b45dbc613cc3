// ClientConfigurationBuilder: a configuration from explicit values, then environment variables,
// then built-in defaults. Nothing is trimmed or validated.
#pragma once

#include <optional>
#include <string>

#include "auth/dispatcher.hpp"
#include "auth/session.hpp"
#include "client/configuration.hpp"
#include "config/builder_error.hpp"
#include "config/settings.hpp"
#include "config/source.hpp"
#include "util/result.hpp"

namespace kiv {

// Every field unset when made; building reads it without changing it. An unset text builds as
// its entry's fallback in kConfigurationTexts.
struct ClientConfigurationBuilder : OptionalConfigurationTexts {
    // Unset; set to none; or set to a dispatcher (shared handles).
    std::optional<std::optional<TokenDispatcher>> oauth_session;
    std::optional<ConfigurationSource> source;
};

// Sets oauth_session to a new dispatcher made from the session, or to none; returns the builder.
ClientConfigurationBuilder& set_builder_oauth_session(ClientConfigurationBuilder& builder,
                                                      std::optional<OAuthSession> session);

// The builder's `build`. Reads the environment anew on every call; never fails in practice, but
// reports failure as a value for its callers to convert.
Result<ClientConfiguration, ClientConfigurationBuilderError>
build_client_configuration_with_defaults(const ClientConfigurationBuilder& builder);

}  // namespace kiv
