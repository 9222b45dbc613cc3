/*
 * Runs the token request of each grant kind. The refresh-token and client-credentials requests
 * first obtain a transport and the issuer's discovery document, then POST a form to its token
 * endpoint and return the access token. OAuthSession::refresh_access_token dispatches on the grant
 * kind and stores the new access token in the session only when the request succeeds. Failures map
 * onto TokenError variants: building the client or posting becomes Fetch, the discovery fetch
 * becomes Discovery, and the refresh callable's failure becomes ExternallyManaged.
 */
#include "auth/token_requests.hpp"

#include "auth/access_token.hpp"
#include "oauth/discovery.hpp"
#include "oauth/form_post.hpp"
#include "util/invariant.hpp"

namespace kiv {
namespace {

using Fetch = TokenError::Fetch;

// The transport (for an empty one, a client of the default options built now) and the
// discovery document fetched through it.
boost::asio::awaitable<Result<std::pair<HttpTransport, Discovery>, TokenError>>
transport_and_discovery(HttpTransport given, std::string issuer) {
    auto transport = transport_or_client(std::move(given));
    // Failing to build a client is reported as Fetch, like a failed request.
    if (!transport) co_return err(TokenError(Fetch{std::move(transport).error()}));
    auto fetch = fetch_discovery_document(*transport, std::move(issuer));
    auto discovery = co_await std::move(fetch);
    if (!discovery) co_return err(TokenError(TokenError::Discovery{std::move(discovery).error()}));
    co_return std::make_pair(std::move(*transport), std::move(*discovery));
}

}  // namespace

boost::asio::awaitable<Result<SecretAccessToken, TokenError>> request_refresh_token_grant(
    RefreshToken& refresh_token, AuthServer auth_server, HttpTransport transport) {
    // An empty refresh token is refused before any transport is built or request sent.
    if (refresh_token.refresh_token.empty())
        co_return err(TokenError(TokenError::NoRefreshToken{}));
    auto prepare = transport_and_discovery(std::move(transport), auth_server.issuer);
    auto prepared = co_await std::move(prepare);
    if (!prepared) co_return err(std::move(prepared).error());
    // The bindings refer into `prepared`, which outlives every later await in this frame.
    auto& [sender, discovery] = *prepared;
    const FormFields form = refresh_token_form(auth_server.client_id, refresh_token.refresh_token);
    HttpRequest request = form_post_request(discovery.token_endpoint.text(), form);
    auto post = post_form(sender, std::move(request), HttpStatusAnswers{}, kRefreshTokenObject);
    auto response = co_await std::move(post);
    if (!response) co_return err(TokenError(Fetch{std::move(response).error()}));
    // When the server returns a new refresh token it replaces the one in `refresh_token` in place;
    // since callers pass the record inside the session's grant, the grant keeps the new token.
    // Without one the old token stays.
    if (response->refresh_token) refresh_token.refresh_token = std::move(*response->refresh_token);
    co_return std::move(response->access_token);
}

boost::asio::awaitable<Result<SecretAccessToken, TokenError>> request_client_credentials_grant(
    ClientCredentials credentials, AuthServer auth_server, HttpTransport transport) {
    auto prepare = transport_and_discovery(std::move(transport), auth_server.issuer);
    auto prepared = co_await std::move(prepare);
    if (!prepared) co_return err(std::move(prepared).error());
    auto& [sender, discovery] = *prepared;
    HttpRequest request =
        form_post_request(discovery.token_endpoint.text(), client_credentials_form());
    // The client authenticates with an HTTP Basic header built from its id and secret, while the
    // form itself carries no credentials.
    request.headers.emplace_back(
        "Authorization", basic_authorization(credentials.client_id, credentials.client_secret));
    auto post =
        post_form(sender, std::move(request), HttpStatusAnswers{}, kClientCredentialsObject);
    auto response = co_await std::move(post);
    if (!response) co_return err(TokenError(Fetch{std::move(response).error()}));
    co_return std::move(response->access_token);
}

boost::asio::awaitable<Result<SecretAccessToken, TokenError>> OAuthSession::refresh_access_token() {
    // Each case sets the outcome and breaks, so the shared success handling below runs for every
    // grant kind.
    std::optional<Result<SecretAccessToken, TokenError>> outcome;
    switch (oauth_grant_kind(payload)) {
        case OAuthGrantKind::RefreshToken: {
            // A reference, so a refresh-token rotation lands in the session's own grant.
            RefreshToken& record = std::get<RefreshToken>(payload);
            auto task = request_refresh_token_grant(record, auth_server);
            outcome.emplace(co_await std::move(task));
            break;
        }
        case OAuthGrantKind::ClientCredentials: {
            // Copied because the request takes the credentials by value and the grant must keep
            // them.
            ClientCredentials credentials = std::get<ClientCredentials>(payload);
            auto task = request_client_credentials_grant(std::move(credentials), auth_server);
            outcome.emplace(co_await std::move(task));
            break;
        }
        case OAuthGrantKind::ExternallyManaged: {
            // Copying the shared handle keeps the callable alive for the whole await, whatever
            // happens to the payload meanwhile.
            const RefreshFunction function = std::get<ExternallyManaged>(payload).refresh_function;
            if (!function) invariant_violated("an ExternallyManaged grant without its callable");
            AuthServer server = auth_server;
            auto task = (*function)(std::move(server));
            RefreshResult result = co_await std::move(task);
            if (result) {
                // The callable's success text becomes the access token.
                outcome.emplace(SecretAccessToken(std::move(*result)));
            } else {
                outcome.emplace(err(TokenError(
                    TokenError::ExternallyManaged{result.error().message, result.error().raised})));
            }
            break;
        }
        case OAuthGrantKind::InteractiveLogin: {
            AuthTokens& tokens = std::get<AuthTokens>(payload);
            // When decode_access_token_jwt accepts the stored access token it is returned as is,
            // without any request.
            if (decode_access_token_jwt(tokens.access_token.expose())) {
                outcome.emplace(tokens.access_token);
                break;
            }
            if (!tokens.refresh_token) {
                outcome.emplace(err(TokenError(TokenError::NoRefreshToken{})));
                break;
            }
            auto task = request_refresh_token_grant(*tokens.refresh_token, auth_server);
            auto refreshed = co_await std::move(task);
            // The new access token also goes into AuthTokens, while a rotated refresh token was
            // already written into tokens.refresh_token by the request.
            if (refreshed) tokens.access_token = *refreshed;
            outcome.emplace(std::move(refreshed));
            break;
        }
    }
    if (!outcome) invariant_violated("OAuthGrant holds no variant");
    // Only a success replaces the session's access token, and assigning it reads the new token as
    // a JWT again; a failure leaves the previous token in place.
    if (*outcome) access_token = outcome->value();
    co_return std::move(*outcome);
}

}  // namespace kiv
