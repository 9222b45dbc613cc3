#include "client/configuration.hpp"

#include "util/text.hpp"

namespace kiv {

ClientConfiguration client_configuration_clone(const ClientConfiguration& config) {
    return config;  // the dispatcher's handles are shared pointers
}

std::string client_configuration_debug(const ClientConfiguration& config) {
    std::string out = "ClientConfiguration { ";
    for (const ConfigurationText& text : kConfigurationTexts) {
        out += text.name;
        out += ": " + debug_quote(config.*text.value) + ", ";
    }
    out += "oauth_session: " + token_dispatcher_debug(config.oauth_session);
    out += ", source: " + config.source.debug() + " }";
    return out;
}

boost::asio::awaitable<Result<SecretAccessToken, TokenError>> get_bearer_access_token_body(
    ClientConfiguration config) {
    if (!config.oauth_session) co_return err(TokenError(TokenError::NoCredentials{}));
    // This task owns the configuration, and with it the dispatcher, until the call ends.
    auto task = config.oauth_session->validate_or_refresh_borrowed(std::move(config.write_back));
    co_return co_await std::move(task);
}

}  // namespace kiv
