/*
 * Loads a profile and makes sure its session carries an access token before the configuration is
 * built. A stored token payload is tried first. An access token that decodes is kept, otherwise
 * the stored refresh token is exchanged once. When neither gives a session, an interactive login
 * runs. Tokens from a refresh or a login are written back through the secrets-file write-back
 * before the session goes into the builder. Other credential kinds skip these steps and are built
 * as by the plain loader.
 */
#include "client/loader_with_login.hpp"

#include "auth/access_token.hpp"
#include "auth/session.hpp"
#include "auth/token_persistence.hpp"
#include "auth/token_requests.hpp"
#include "client/builder.hpp"
#include "client/loader.hpp"
#include "config/load.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;

// Carries the stored path's outcome to the loader. refreshed stays false when the stored access
// token was kept, since there is nothing new to write.
struct StoredTokens {
    std::optional<OAuthSession> session;  // none: log in
    bool refreshed = false;               // the session's tokens are new: write them back
};

// The stored access token when it passes the check, else one refreshed with the stored refresh
// token; a failed check or refresh is dropped without a message.
asio::awaitable<StoredTokens> session_from_stored_tokens(TokenPayload payload,
                                                         AuthServer auth_server) {
    StoredTokens out;
    // Only decodability is checked. A missing refresh token gives the session an empty one, which
    // request_refresh_token_grant refuses before sending anything.
    if (payload.access_token && decode_access_token_jwt(payload.access_token->expose())) {
        SecretRefreshToken stored = payload.refresh_token.value_or(SecretRefreshToken(""));
        out.session.emplace(OAuthSession{RefreshToken{std::move(stored)},
                                         std::move(payload.access_token), std::move(auth_server)});
        co_return out;
    }
    if (!payload.refresh_token || payload.refresh_token->expose().empty()) co_return out;
    // A separate record, because the grant may replace its text with a refresh token from the
    // response; that updated record goes into the session.
    RefreshToken refresh{*payload.refresh_token};
    auto request = request_refresh_token_grant(refresh, auth_server);
    Result<SecretAccessToken, TokenError> access = co_await std::move(request);
    if (!access) co_return out;
    out.session.emplace(
        OAuthSession{std::move(refresh), std::move(*access), std::move(auth_server)});
    out.refreshed = true;
    co_return out;
}

}  // namespace

asio::awaitable<Result<ClientConfiguration, LoadError>> load_client_configuration_with_login(
    std::optional<std::string> profile_name, rt::CancellationToken token, InteractiveLoginIo io) {
    const LoginFlow flow = login_flow_from_env();
    const std::uint16_t port = kRedirectListenerPort;

    auto loaded = load_settings_and_secrets(std::move(profile_name));
    if (!loaded) co_return err(std::move(loaded).error());
    LoadedProfile& p = *loaded;
    ClientConfigurationBuilder builder = builder_of_loaded_profile(p);

    std::optional<OAuthSession> session;
    bool write_back = false;
    if (p.credential) {
        // Only a token payload goes through the stored-token steps. Any other credential returns
        // here with no request, login or write-back.
        if (auto* payload = std::get_if<TokenPayload>(&*p.credential)) {
            auto stored = session_from_stored_tokens(std::move(*payload), p.auth_server);
            StoredTokens outcome = co_await std::move(stored);
            session = std::move(outcome.session);
            write_back = outcome.refreshed;
        } else {
            auto direct = oauth_session_from_credential(std::move(p.credential), p.auth_server);
            set_builder_oauth_session(builder, std::move(direct));
            auto config = build_loaded_configuration(builder);
            if (config) config->load_warnings = std::move(p.warnings);
            co_return config;
        }
    }

    if (!session) {
        auto login = interactive_login(p.auth_server, port, flow, std::move(token), std::move(io));
        Result<AuthTokens, LoginError> tokens = co_await std::move(login);
        if (!tokens) {
            auto error = std::make_shared<LoginError>(std::move(tokens).error());
            co_return err(LoadError(LoadError::Login{std::move(error)}));
        }
        // Copied out first because the whole token set is moved into the session's first member,
        // which is built before a later argument could read it.
        SecretAccessToken access = tokens->access_token;
        session.emplace(OAuthSession{std::move(*tokens), std::move(access), p.auth_server});
        write_back = true;
    }

    if (write_back) {
        // The same write-back as the configuration's own refreshes.
        const TokenWriteBack write =
            secrets_file_write_back(builder.source.value(), builder.credentials_name.value());
        // The write gets its own copy, so the session can still be moved into the builder below.
        OAuthSession copy = oauth_session_clone(*session);
        auto persist = write(std::move(copy));
        Status<SecretsWriteError> written = co_await std::move(persist);
        (void)written;  // the configuration keeps the new tokens in memory either way
    }
    set_builder_oauth_session(builder, std::move(session));
    auto config = build_loaded_configuration(builder);
    if (config) config->load_warnings = std::move(p.warnings);
    co_return config;
}

}  // namespace kiv
