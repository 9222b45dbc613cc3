/*
 * Fills a configuration from a builder. Each text takes the builder's value or its table fallback,
 * the dispatcher handle is copied when one is set, and the write-back is derived from the
 * resulting source and credentials name.
 */
#include "client/builder.hpp"

#include "auth/token_persistence.hpp"
#include "config/settings.hpp"

namespace kiv {
ClientConfigurationBuilder& set_builder_oauth_session(ClientConfigurationBuilder& builder,
                                                      std::optional<OAuthSession> session) {
    if (session) {
        builder.oauth_session.emplace(TokenDispatcher::create(std::move(*session)));
    } else {
        builder.oauth_session.emplace(std::nullopt);
    }
    return builder;
}

Result<ClientConfiguration, ClientConfigurationBuilderError>
build_client_configuration_with_defaults(const ClientConfigurationBuilder& builder) {
    ClientConfiguration config;
    for (const ConfigurationText& text : kConfigurationTexts) {
        const std::optional<std::string>& value = builder.*text.optional_value;
        config.*text.value = value ? *value : text.fallback();
    }
    // Both layers must be set. Unset and set-to-none both leave config.oauth_session empty.
    if (builder.oauth_session && *builder.oauth_session) {
        config.oauth_session = **builder.oauth_session;
    }
    config.source = builder.source.value_or(ConfigurationSource{ConfigurationSource::Builder{}});
    // Made after the source and credentials name are filled, because it is built from those final
    // values.
    config.write_back = secrets_file_write_back(config.source, config.credentials_name);
    return config;
}

}  // namespace kiv
