/*
 * Decides which of a grant's tokens are written back and writes them through
 * write_tokens_unless_read_only. secrets_file_write_back wraps that write in a TokenWriteBack only
 * for configurations loaded from files, with the source and credentials name captured for every
 * later call.
 */
#include "auth/token_persistence.hpp"

#include "config/write_back.hpp"

namespace kiv {

GrantTokens grant_tokens(const OAuthGrant& grant) {
    if (const auto* r = std::get_if<RefreshToken>(&grant)) {
        // A refresh-token grant is persisted even when its token is empty.
        return {true, r->refresh_token};
    }
    if (const auto* login = std::get_if<AuthTokens>(&grant)) {
        if (login->refresh_token) return {true, login->refresh_token->refresh_token};
        return {true, std::nullopt};
    }
    // Client credentials and externally managed grants are never persisted.
    return {false, std::nullopt};
}

boost::asio::awaitable<Status<SecretsWriteError>> persist_tokens_unless_read_only(
    OAuthSession session, ConfigurationSource source, std::string credentials_name) {
    GrantTokens tokens = grant_tokens(session.payload);
    // Nothing to persist counts as success.
    if (!tokens.persist) co_return Unit{};
    // The session is held by value, so taking its access token leaves the caller's session
    // untouched.
    auto written = co_await write_tokens_unless_read_only(
        std::move(source), std::move(credentials_name), std::move(session.access_token).take(),
        std::move(tokens.refresh_token));
    co_return written;
}

TokenWriteBack secrets_file_write_back(ConfigurationSource source, std::string credentials_name) {
    // A source that is not a file yields an empty write-back.
    if (!source.is_file()) return TokenWriteBack();
    // Not a coroutine itself: each call hands copies to one, so no frame refers to this closure.
    return TokenWriteBack([source = std::move(source),
                           credentials_name = std::move(credentials_name)](OAuthSession session) {
        return persist_tokens_unless_read_only(std::move(session), source, credentials_name);
    });
}

}  // namespace kiv
