/*
 * Loads one profile's settings and secrets and moves its texts and source into a builder. It then
 * turns the credential into a session on that builder and builds the configuration. The load's
 * warnings are attached only when the build succeeds.
 */
#include "client/loader.hpp"

#include "auth/session.hpp"

namespace kiv {

ClientConfigurationBuilder builder_of_loaded_profile(LoadedProfile& p) {
    ClientConfigurationBuilder builder;
    for (const ConfigurationText& text : kConfigurationTexts) {
        // Moves out of p, so the profile's texts must not be read from p afterwards.
        builder.*text.optional_value = std::move(p.*text.value);
    }
    builder.source = p.source;
    return builder;
}

Result<ClientConfiguration, LoadError> build_loaded_configuration(
    const ClientConfigurationBuilder& builder) {
    auto config = build_client_configuration_with_defaults(builder);
    // The builder's error is kept inside LoadError::Builder.
    if (!config) return err(LoadError(LoadError::Builder{std::move(config).error()}));
    return std::move(*config);
}

Result<ClientConfiguration, LoadError> load_client_configuration(
    std::optional<std::string> profile_name) {
    auto loaded = load_settings_and_secrets(std::move(profile_name));
    if (!loaded) return err(std::move(loaded).error());
    LoadedProfile& p = *loaded;

    ClientConfigurationBuilder builder = builder_of_loaded_profile(p);
    // The credential and auth server are moved only here, after the builder has taken its parts of
    // p.
    auto session = oauth_session_from_credential(std::move(p.credential), std::move(p.auth_server));
    set_builder_oauth_session(builder, std::move(session));
    auto config = build_loaded_configuration(builder);
    if (config) config->load_warnings = std::move(p.warnings);
    return config;
}

}  // namespace kiv
