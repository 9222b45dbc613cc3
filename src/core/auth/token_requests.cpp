#include "auth/token_requests.hpp"

#include "auth/access_token.hpp"
#include "auth/discovery.hpp"
#include "net/http_client.hpp"
#include "net/json_wipe.hpp"
#include "oauth/response.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/wipe.hpp"

namespace kiv {
namespace {

using Fetch = TokenError::Fetch;

// What a token endpoint's error answer says (RFC 6749, section 5.2): its `error` and
// `error_description`, each cleaned and cut as any server text; what kind of answer it was when it
// is no such answer.
std::string error_answer_text(const HttpResponse& response) {
    const OAuthRequestError answer = read_error_response(response);
    if (const auto* s = answer.get_if<OAuthRequestError::ServerResponse>()) {
        std::string text = "the server answered " + server_text(s->error);
        if (s->error_description) text += ": " + server_text(*s->error_description);
        return text;
    }
    return "the server's answer is no OAuth error response (" + answer.message() + ")";
}

// Checks the response and returns its body, or the Fetch error of the first failure: sending,
// a status from 400 to 599, reading the body.
boost::asio::awaitable<Result<HttpResponse, TokenError>> post_form(HttpTransport transport,
                                                                   HttpRequest request) {
    auto sending = transport(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return err(TokenError(Fetch{std::move(sent).error()}));
    if (auto status = sent->status_error()) {
        status->set_cause(ErrorCause::Kind::ServerAnswer, error_answer_text(*sent));
        co_return err(TokenError(Fetch{std::move(*status)}));
    }
    if (sent->body_error) co_return err(TokenError(Fetch{std::move(*sent->body_error)}));
    co_return std::move(*sent);
}

HttpRequest token_request(const Discovery& discovery, const FormFields& form) {
    return HttpRequest{.method = "POST",
                       .url = discovery.token_endpoint.text(),
                       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                       .body = form_encode(form)};
}

TokenError decode_error(const HttpResponse& response, const JsonError& error) {
    return TokenError(Fetch{HttpError(HttpError::Kind::Decode, response.url, error.message())});
}

// The transport (for an empty one, a client of the default options built now) and the
// discovery document fetched through it.
boost::asio::awaitable<Result<std::pair<HttpTransport, Discovery>, TokenError>>
transport_and_discovery(HttpTransport transport, std::string issuer) {
    if (!transport) {
        auto client = HttpClient::build();
        if (!client) co_return err(TokenError(Fetch{std::move(client).error()}));
        transport = http_transport(*client);
    }
    auto fetch = fetch_discovery_document(transport, std::move(issuer));
    auto discovery = co_await std::move(fetch);
    if (!discovery) co_return err(TokenError(TokenError::Discovery{std::move(discovery).error()}));
    co_return std::make_pair(std::move(transport), std::move(*discovery));
}

}  // namespace

Result<RefreshTokenResponse, JsonError> parse_refresh_token_response(std::string_view body) {
    auto json = parse_json_strict(body);
    if (!json) return err(std::move(json).error());
    const WipeJsonOnExit wipe_tree(*json);
    if (auto ok = json_expect_object(*json, "struct RefreshTokenResponse"); !ok) {
        return err(std::move(ok).error());
    }
    auto access = json_required_string(*json, "access_token");
    if (!access) return err(std::move(access).error());
    auto refresh = json_optional_string(*json, "refresh_token");
    if (!refresh) return err(std::move(refresh).error());
    RefreshTokenResponse out{SecretAccessToken(std::move(*access)), std::nullopt};
    if (*refresh) out.refresh_token.emplace(std::move(**refresh));
    return out;
}

Result<ClientCredentialsResponse, JsonError> parse_client_credentials_response(
    std::string_view body) {
    auto json = parse_json_strict(body);
    if (!json) return err(std::move(json).error());
    const WipeJsonOnExit wipe_tree(*json);
    if (auto ok = json_expect_object(*json, "struct ClientCredentialsResponse"); !ok) {
        return err(std::move(ok).error());
    }
    auto access = json_required_string(*json, "access_token");
    if (!access) return err(std::move(access).error());
    return ClientCredentialsResponse{SecretAccessToken(std::move(*access))};
}

FormFields refresh_token_form(const RefreshToken& refresh_token, const AuthServer& auth_server) {
    return {{"grant_type", "refresh_token"},
            {"client_id", auth_server.client_id},
            {"refresh_token", refresh_token.refresh_token.expose()}};
}

FormFields client_credentials_form() { return {{"grant_type", "client_credentials"}}; }

std::string basic_authorization(const ClientCredentials& credentials) {
    // Each buffer is sized once, so that no growing copy of the secret is left behind, and the
    // pieces are wiped.
    const std::string& secret = credentials.client_secret.expose();
    std::string plain;
    plain.reserve(credentials.client_id.size() + 1 + secret.size());
    plain += credentials.client_id;
    plain += ':';
    plain += secret;
    const WipeOnExit wipe_plain(plain);
    std::string encoded = base64_encode(plain);
    const WipeOnExit wipe_encoded(encoded);
    std::string header;
    header.reserve(6 + encoded.size());
    header += "Basic ";
    header += encoded;
    return header;
}

boost::asio::awaitable<Result<SecretAccessToken, TokenError>> request_refresh_token_grant(
    RefreshToken& refresh_token, AuthServer auth_server, HttpTransport transport) {
    if (refresh_token.refresh_token.empty())
        co_return err(TokenError(TokenError::NoRefreshToken{}));
    auto prepare = transport_and_discovery(std::move(transport), auth_server.issuer);
    auto prepared = co_await std::move(prepare);
    if (!prepared) co_return err(std::move(prepared).error());
    auto& [sender, discovery] = *prepared;
    const FormFields form = refresh_token_form(refresh_token, auth_server);
    HttpRequest request = token_request(discovery, form);
    auto post = post_form(sender, std::move(request));
    auto response = co_await std::move(post);
    if (!response) co_return err(std::move(response).error());
    auto parsed = parse_refresh_token_response(response->body);
    if (!parsed) co_return err(decode_error(*response, parsed.error()));
    if (parsed->refresh_token) refresh_token.refresh_token = std::move(*parsed->refresh_token);
    co_return std::move(parsed->access_token);
}

boost::asio::awaitable<Result<SecretAccessToken, TokenError>> request_client_credentials_grant(
    ClientCredentials credentials, AuthServer auth_server, HttpTransport transport) {
    auto prepare = transport_and_discovery(std::move(transport), auth_server.issuer);
    auto prepared = co_await std::move(prepare);
    if (!prepared) co_return err(std::move(prepared).error());
    auto& [sender, discovery] = *prepared;
    HttpRequest request = token_request(discovery, client_credentials_form());
    request.headers.emplace_back("Authorization", basic_authorization(credentials));
    auto post = post_form(sender, std::move(request));
    auto response = co_await std::move(post);
    if (!response) co_return err(std::move(response).error());
    auto parsed = parse_client_credentials_response(response->body);
    if (!parsed) co_return err(decode_error(*response, parsed.error()));
    co_return std::move(parsed->access_token);
}

boost::asio::awaitable<Result<SecretAccessToken, TokenError>> OAuthSession::refresh_access_token() {
    std::optional<Result<SecretAccessToken, TokenError>> outcome;
    switch (oauth_grant_kind(payload)) {
        case OAuthGrantKind::RefreshToken: {
            RefreshToken& record = std::get<RefreshToken>(payload);
            auto task = request_refresh_token_grant(record, auth_server);
            outcome.emplace(co_await std::move(task));
            break;
        }
        case OAuthGrantKind::ClientCredentials: {
            ClientCredentials credentials = std::get<ClientCredentials>(payload);
            auto task = request_client_credentials_grant(std::move(credentials), auth_server);
            outcome.emplace(co_await std::move(task));
            break;
        }
        case OAuthGrantKind::ExternallyManaged: {
            const RefreshFunction function = std::get<ExternallyManaged>(payload).refresh_function;
            if (!function) invariant_violated("an ExternallyManaged grant without its callable");
            AuthServer server = auth_server;
            auto task = (*function)(std::move(server));
            RefreshResult result = co_await std::move(task);
            if (result) {
                outcome.emplace(SecretAccessToken(std::move(*result)));
            } else {
                outcome.emplace(err(TokenError(
                    TokenError::ExternallyManaged{result.error().message, result.error().raised})));
            }
            break;
        }
        case OAuthGrantKind::InteractiveLogin: {
            AuthTokens& tokens = std::get<AuthTokens>(payload);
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
            if (refreshed) tokens.access_token = *refreshed;
            outcome.emplace(std::move(refreshed));
            break;
        }
    }
    if (!outcome) invariant_violated("OAuthGrant holds no variant");
    if (*outcome) access_token = outcome->value();
    co_return std::move(*outcome);
}

}  // namespace kiv
