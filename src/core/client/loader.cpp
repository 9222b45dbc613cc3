#include "client/loader.hpp"

#include "auth/session.hpp"
#include "client/builder.hpp"
#include "config/load.hpp"

namespace kiv {

Result<ClientConfiguration, LoadError> load_client_configuration(
    std::optional<std::string> profile_name) {
    auto loaded = load_settings_and_secrets(std::move(profile_name));
    if (!loaded) return err(std::move(loaded).error());
    LoadedProfile& p = *loaded;

    ClientConfigurationBuilder builder;
    builder.profile = std::move(p.profile);
    builder.credentials_name = std::move(p.credentials_name);
    builder.api_url = std::move(p.api_url);
    builder.grpc_api_url = std::move(p.grpc_api_url);
    builder.tarskc_url = std::move(p.tarskc_url);
    builder.jyx_url = std::move(p.jyx_url);
    builder.source = std::move(p.source);
    auto session = oauth_session_from_credential(std::move(p.credential), std::move(p.auth_server));
    set_builder_oauth_session(builder, std::move(session));

    auto config = build_client_configuration_with_defaults(builder);
    if (!config) return err(LoadError(LoadError::Builder{std::move(config).error()}));
    return std::move(*config);
}

}  // namespace kiv
