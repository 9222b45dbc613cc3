#include "client/loader.hpp"

#include "auth/session.hpp"

namespace kiv {

ClientConfigurationBuilder builder_of_loaded_profile(LoadedProfile& p) {
    ClientConfigurationBuilder builder;
    builder.profile = std::move(p.profile);
    builder.credentials_name = std::move(p.credentials_name);
    builder.api_url = std::move(p.api_url);
    builder.grpc_api_url = std::move(p.grpc_api_url);
    builder.tarskc_url = std::move(p.tarskc_url);
    builder.jyx_url = std::move(p.jyx_url);
    builder.source = p.source;
    return builder;
}

Result<ClientConfiguration, LoadError> build_loaded_configuration(
    const ClientConfigurationBuilder& builder) {
    auto config = build_client_configuration_with_defaults(builder);
    if (!config) return err(LoadError(LoadError::Builder{std::move(config).error()}));
    return std::move(*config);
}

Result<ClientConfiguration, LoadError> load_client_configuration(
    std::optional<std::string> profile_name) {
    auto loaded = load_settings_and_secrets(std::move(profile_name));
    if (!loaded) return err(std::move(loaded).error());
    LoadedProfile& p = *loaded;

    ClientConfigurationBuilder builder = builder_of_loaded_profile(p);
    auto session = oauth_session_from_credential(std::move(p.credential), std::move(p.auth_server));
    set_builder_oauth_session(builder, std::move(session));
    return build_loaded_configuration(builder);
}

}  // namespace kiv
