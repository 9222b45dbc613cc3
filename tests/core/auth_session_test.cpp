#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/session.hpp"
#include "auth/token_error.hpp"
#include "rt/task.hpp"

namespace kiv {
namespace {

class EchoIssuer final : public RefreshCallable {
  public:
    boost::asio::awaitable<RefreshResult> operator()(AuthServer server) const override {
        co_return "token-for-" + server.issuer;
    }
};

boost::asio::awaitable<void> call(RefreshFunction fn, AuthServer server,
                                  std::optional<RefreshResult>* out) {
    auto task = (*fn)(std::move(server));
    out->emplace(co_await std::move(task));
}

AuthServer server(std::optional<ScopeSet> scopes = std::nullopt) {
    return AuthServer{"client-1", "https://issuer.example/o", std::move(scopes)};
}

TEST(Session, DebugFormsOfRecords) {
    const std::string e3 = "\xc3\xa9\xc3\xa9\xc3\xa9";  // three two-byte characters
    RefreshFunction fn = std::make_shared<EchoIssuer>();
    struct Case {
        std::string name, got, want;
    } cases[] = {
        {"refresh token, 6 bytes", refresh_token_debug(RefreshToken{SecretRefreshToken(e3)}),
         "RefreshToken { refresh_token: SecretRefreshToken(<REDACTED len: 6>) }"},
        {"empty refresh token", refresh_token_debug(RefreshToken{}),
         "RefreshToken { refresh_token: SecretRefreshToken(<REDACTED len: 0>) }"},
        {"client credentials",
         client_credentials_debug(ClientCredentials{"id \"q\"\n", ClientSecret("s3cr3t")}),
         "ClientCredentials { client_id: \"id \\\"q\\\"\\n\", client_secret: "
         "ClientSecret(<REDACTED len: 6>) }"},
        {"externally managed", externally_managed_debug(ExternallyManaged{fn}),
         "ExternallyManaged { refresh_function: \"shared callable (AuthServer) -> "
         "awaitable<Result<access token text, TokenError>>\" }"},
        {"auth tokens without refresh token",
         auth_tokens_debug(AuthTokens{SecretAccessToken("abcd"), std::nullopt}),
         "AuthTokens { access_token: SecretAccessToken(<REDACTED len: 4>), refresh_token: None }"},
        {"auth tokens with refresh token",
         auth_tokens_debug(AuthTokens{SecretAccessToken(""), RefreshToken{SecretRefreshToken(e3)}}),
         "AuthTokens { access_token: SecretAccessToken(<REDACTED len: 0>), refresh_token: "
         "Some(RefreshToken { refresh_token: SecretRefreshToken(<REDACTED len: 6>) }) }"},
        {"auth server with scopes", auth_server_debug(server(ScopeSet{"profile", "email"})),
         "AuthServer { client_id: \"client-1\", issuer: \"https://issuer.example/o\", scopes: "
         "Some({\"email\", \"profile\"}) }"},
        {"auth server with empty scopes", auth_server_debug(server(ScopeSet{})),
         "AuthServer { client_id: \"client-1\", issuer: \"https://issuer.example/o\", scopes: "
         "Some({}) }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Session, DebugFormShowsOnlyVariantAndTokenPresence) {
    const std::string server_form =
        "AuthServer { client_id: \"client-1\", issuer: \"https://issuer.example/o\", scopes: None "
        "}";
    struct Case {
        OAuthGrant grant;
        std::optional<SecretAccessToken> token;
        std::string want;
    } cases[] = {
        {RefreshToken{SecretRefreshToken("refresh-secret")}, SecretAccessToken("access-secret"),
         "OAuthSession { payload: RefreshToken, access_token: Some(()), auth_server: " +
             server_form + " }"},
        {ClientCredentials{"cid", ClientSecret("client-secret")}, std::nullopt,
         "OAuthSession { payload: ClientCredentials, access_token: None, auth_server: " +
             server_form + " }"},
        {ExternallyManaged{std::make_shared<EchoIssuer>()}, std::nullopt,
         "OAuthSession { payload: ExternallyManaged, access_token: None, auth_server: " +
             server_form + " }"},
        {AuthTokens{SecretAccessToken("login-access"),
                    RefreshToken{SecretRefreshToken("login-refresh")}},
         SecretAccessToken(""),
         "OAuthSession { payload: InteractiveLogin, access_token: Some(()), auth_server: " +
             server_form + " }"},
    };
    for (const auto& c : cases) {
        OAuthSession session{c.grant, c.token, server()};
        SCOPED_TRACE(c.want);
        std::string form = oauth_session_debug(session);
        EXPECT_EQ(form, c.want);
        for (const char* secret : {"secret", "login-", "access-"}) {
            EXPECT_EQ(form.find(secret), std::string::npos) << secret;
        }
    }
}

TEST(Session, VariantNamesFollowGrantOrder) {
    OAuthGrant grants[] = {RefreshToken{}, ClientCredentials{}, ExternallyManaged{}, AuthTokens{}};
    const char* names[] = {"RefreshToken", "ClientCredentials", "ExternallyManaged",
                           "InteractiveLogin"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(grants[i].index(), i);
        EXPECT_STREQ(oauth_grant_variant_name(grants[i]), names[i]);
    }
}

TEST(Session, CloneIsIndependentForEveryVariant) {
    ScopeSet scopes{"openid"};
    OAuthSession original{
        AuthTokens{SecretAccessToken("a1"), RefreshToken{SecretRefreshToken("r1")}},
        SecretAccessToken("cur"), server(scopes)};
    OAuthSession copy = oauth_session_clone(original);
    std::get<AuthTokens>(copy.payload).access_token = SecretAccessToken("a2");
    std::get<AuthTokens>(copy.payload).refresh_token->refresh_token = SecretRefreshToken("r2");
    copy.access_token.reset();
    copy.auth_server.scopes->insert("email");
    copy.auth_server.issuer = "https://other";

    const auto& tokens = std::get<AuthTokens>(original.payload);
    EXPECT_EQ(tokens.access_token.expose(), "a1");
    EXPECT_EQ(tokens.refresh_token->refresh_token.expose(), "r1");
    ASSERT_TRUE(original.access_token);
    EXPECT_EQ(original.access_token->expose(), "cur");
    EXPECT_EQ(original.auth_server, server(scopes));

    OAuthGrant rt = RefreshToken{SecretRefreshToken("x")};
    OAuthGrant rt_copy = oauth_grant_clone(rt);
    std::get<RefreshToken>(rt_copy).refresh_token = SecretRefreshToken("y");
    EXPECT_EQ(std::get<RefreshToken>(rt).refresh_token.expose(), "x");

    OAuthGrant cc = ClientCredentials{"id", ClientSecret("s")};
    OAuthGrant cc_copy = oauth_grant_clone(cc);
    std::get<ClientCredentials>(cc_copy).client_secret = ClientSecret("t");
    EXPECT_EQ(std::get<ClientCredentials>(cc).client_secret.expose(), "s");
}

TEST(Session, CloneSharesRefreshFunctionThatOutlivesTheOriginal) {
    std::weak_ptr<const RefreshCallable> watch;
    std::optional<OAuthSession> copy;
    {
        RefreshFunction fn = std::make_shared<EchoIssuer>();
        watch = fn;
        OAuthSession original{ExternallyManaged{std::move(fn)}, std::nullopt, server()};
        EXPECT_EQ(watch.use_count(), 1);
        copy = oauth_session_clone(original);
        EXPECT_EQ(watch.use_count(), 2);
        OAuthGrant grant_copy = oauth_grant_clone(original.payload);
        EXPECT_EQ(watch.use_count(), 3);
        EXPECT_EQ(std::get<ExternallyManaged>(grant_copy).refresh_function,
                  std::get<ExternallyManaged>(copy->payload).refresh_function);
    }
    EXPECT_EQ(watch.use_count(), 1);

    boost::asio::io_context io;
    RefreshFunction fn = std::get<ExternallyManaged>(copy->payload).refresh_function;
    std::optional<RefreshResult> result;
    auto task = call(fn, copy->auth_server, &result);
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
    io.run();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, "token-for-https://issuer.example/o");

    fn.reset();
    copy.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(SessionFromCredential, EachKind) {
    EXPECT_FALSE(oauth_session_from_credential(std::nullopt, server()));

    struct Case {
        std::string name;
        Credential credential;
        std::size_t grant;
        std::optional<std::string> access_token;
        std::string refresh_token;  // for RefreshToken grants
    } cases[] = {
        {"token payload with both tokens",
         TokenPayload{SecretRefreshToken("r1"), SecretAccessToken("a1"), std::nullopt, "scope",
                      3600, "id", "Bearer"},
         0, "a1", "r1"},
        {"token payload without refresh token", TokenPayload{std::nullopt, SecretAccessToken("a2")},
         0, "a2", ""},
        {"empty token payload", TokenPayload{}, 0, std::nullopt, ""},
        {"client credentials", ClientCredentials{"cid", ClientSecret("cs")}, 1, std::nullopt, ""},
        {"externally managed", ExternallyManagedCredential{"/bin/echo", {"tok"}, 5}, 2,
         std::nullopt, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = oauth_session_from_credential(c.credential, server(ScopeSet{"email"}));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->payload.index(), c.grant);
        EXPECT_EQ(s->auth_server, server(ScopeSet{"email"}));
        EXPECT_EQ(s->access_token.has_value(), c.access_token.has_value());
        if (c.access_token && s->access_token) {
            EXPECT_EQ(s->access_token->expose(), *c.access_token);
        }
        if (const auto* rt = std::get_if<RefreshToken>(&s->payload)) {
            EXPECT_EQ(rt->refresh_token.expose(), c.refresh_token);
        }
        if (const auto* cc = std::get_if<ClientCredentials>(&s->payload)) {
            EXPECT_EQ(*cc, (ClientCredentials{"cid", ClientSecret("cs")}));
        }
        if (const auto* em = std::get_if<ExternallyManaged>(&s->payload)) {
            ASSERT_TRUE(em->refresh_function);
            EXPECT_EQ(em->refresh_function.use_count(), 1);
            // The stored command is what runs.
            auto task = (*em->refresh_function)(server());
            RefreshResult token = rt::block_on(std::move(task));
            ASSERT_TRUE(token) << token.error().message;
            EXPECT_EQ(*token, "tok");
        }
    }
}

}  // namespace
}  // namespace kiv
