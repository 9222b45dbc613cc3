#include "client/builder.hpp"

#include "auth/token_persistence.hpp"
#include "config/load.hpp"
#include "config/settings.hpp"
#include "util/env.hpp"

namespace kiv {
namespace {

std::string set_or(const std::optional<std::string>& value, std::string (*fallback)()) {
    return value ? *value : fallback();
}

std::string default_api_url() { return env_text(kApiUrlVar).value_or(kDefaultApiUrl); }
std::string default_grpc_api_url() { return env_text(kGrpcUrlVar).value_or(kDefaultGrpcApiUrl); }

}  // namespace

std::string resolve_default_profile_name() {
    return env_text(kProfileNameVar).value_or(kDefaultProfileName);
}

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
    config.profile = set_or(builder.profile, resolve_default_profile_name);
    // Never the builder's profile: an unset credentials name is resolved like an unset profile.
    config.credentials_name = set_or(builder.credentials_name, resolve_default_profile_name);
    config.api_url = set_or(builder.api_url, default_api_url);
    config.grpc_api_url = set_or(builder.grpc_api_url, default_grpc_api_url);
    config.tarskc_url = set_or(builder.tarskc_url, default_tarskc_url);
    config.jyx_url = set_or(builder.jyx_url, default_jyx_url);
    if (builder.oauth_session && *builder.oauth_session) {
        config.oauth_session = **builder.oauth_session;
    }
    config.source = builder.source.value_or(ConfigurationSource{ConfigurationSource::Builder{}});
    config.write_back = secrets_file_write_back(config.source, config.credentials_name);
    return config;
}

}  // namespace kiv
