// The builder's defaults and precedence, and the plain loader.
#include <gtest/gtest.h>

#include "auth/session.hpp"
#include "client/builder.hpp"
#include "client/loader.hpp"
#include "config/load.hpp"
#include "rt/task.hpp"
#include "support/test_util.hpp"

namespace kiv {
namespace {

// Tests how a client configuration is assembled from a builder, environment variables and built-in
// defaults, and how the loader turns a settings file and a secrets file into configurations. The
// Builder fixture unsets every variable in this list before each test. It then builds through
// build_client_configuration_with_defaults. The Loader fixture also points HOME and the two path
// variables at a temporary directory. Session sharing is checked with shares_state_with. Stored
// sessions are read by blocking on a dispatcher's read_session task.
const char* const kVars[] = {kProfileNameVar, kApiUrlVar,       kGrpcUrlVar,    kTarskcUrlVar,
                             kJyxUrlVar,      kSettingsPathVar, kSecretsPathVar};

// Builds a refresh-token session whose access token is present only when one is passed. It always
// uses the same auth server, client "cid", that issuer and no scopes, so the debug strings below
// can spell it out in full.
OAuthSession refresh_session(std::string refresh, std::optional<std::string> access) {
    std::optional<SecretAccessToken> token;
    if (access) token.emplace(*access);
    return OAuthSession{RefreshToken{SecretRefreshToken(std::move(refresh))}, std::move(token),
                        AuthServer{"cid", "https://issuer.example", std::nullopt}};
}

// Expected text fields in aggregate order. Each case's want list must follow this order: profile,
// credentials_name, api_url, grpc_api_url, tarskc_url, jyx_url.
struct Built {
    std::string profile, credentials_name, api_url, grpc_api_url, tarskc_url, jyx_url;
};

// Runs the dispatcher's read task to completion on the calling thread, so the tests can inspect
// the stored session synchronously.
OAuthSession current_session(const TokenDispatcher& d) {
    auto task = d.read_session();
    return rt::block_on(std::move(task));
}

class Builder : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clearing every variable first makes the "nothing set" expectations independent of the
        // runner's own environment.
        for (const char* v : kVars) env.unset(v);
    }
    ClientConfiguration build(const ClientConfigurationBuilder& b) {
        auto r = build_client_configuration_with_defaults(b);
        // ADD_FAILURE records the error but lets the test go on. The returned default
        // configuration then shows up as field mismatches rather than a crash.
        if (!r) ADD_FAILURE() << r.error().message();
        return r ? std::move(*r) : ClientConfiguration{};
    }
    test::ScopedEnv env;
};

TEST_F(Builder, DefaultsAndPrecedence) {
    using Vars = std::vector<std::pair<const char*, std::string>>;
    // Each case pairs environment values and builder texts with the six expected fields. A
    // variable fills only a name the builder leaves unset: profile "p" with the variable "env"
    // gives profile "p" and credentials_name "env". Text set on the builder, even "", beats a
    // variable. A variable that is not valid UTF-8 is treated as absent.
    struct Case {
        std::string name;
        Vars vars;
        OptionalConfigurationTexts builder;
        Built want;
    } cases[] = {
        {"nothing set",
         {},
         {},
         {"default", "default", kDefaultApiUrl, kDefaultGrpcApiUrl, "tcp://127.0.0.1:5555",
          "http://127.0.0.1:5000"}},
        {"profile never feeds credentials_name",
         {},
         {.profile = "work"},
         {"work", "default", kDefaultApiUrl, kDefaultGrpcApiUrl, "tcp://127.0.0.1:5555",
          "http://127.0.0.1:5000"}},
        {"empty KIV_PROFILE_NAME fills both names",
         {{kProfileNameVar, ""}},
         {},
         {"", "", kDefaultApiUrl, kDefaultGrpcApiUrl, "tcp://127.0.0.1:5555",
          "http://127.0.0.1:5000"}},
        {"KIV_PROFILE_NAME only for the unset one",
         {{kProfileNameVar, "env"}},
         {.profile = "p"},
         {"p", "env", kDefaultApiUrl, kDefaultGrpcApiUrl, "tcp://127.0.0.1:5555",
          "http://127.0.0.1:5000"}},
        {"variables kept verbatim",
         {{kApiUrlVar, "https://api.env/"},
          {kGrpcUrlVar, " grpc "},
          {kTarskcUrlVar, "tcp://t/"},
          {kJyxUrlVar, ""}},
         {},
         {"default", "default", "https://api.env/", " grpc ", "tcp://t/", ""}},
        {"set values win, the empty text included",
         {{kApiUrlVar, "https://api.env"}, {kJyxUrlVar, "http://jyx.env"}},
         {.credentials_name = "creds", .api_url = "", .jyx_url = " j/ "},
         {"default", "creds", "", kDefaultGrpcApiUrl, "tcp://127.0.0.1:5555", " j/ "}},
        {"variables that are not UTF-8 give the defaults",
         {{kProfileNameVar, "p\xff"},
          {kApiUrlVar, "a\xff"},
          {kGrpcUrlVar, "g\xff"},
          {kTarskcUrlVar, "t\xff"},
          {kJyxUrlVar, "j\xff"}},
         {},
         {"default", "default", kDefaultApiUrl, kDefaultGrpcApiUrl, "tcp://127.0.0.1:5555",
          "http://127.0.0.1:5000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own ScopedEnv, created and destroyed within one pass of the loop.
        test::ScopedEnv scoped;
        for (const auto& [name, value] : c.vars) scoped.set(name, value);
        ClientConfigurationBuilder builder;
        // Assigning through the base-class reference copies only the case's optional texts into
        // the builder. Its other members stay as default-constructed.
        static_cast<OptionalConfigurationTexts&>(builder) = c.builder;
        ClientConfiguration got = build(builder);
        EXPECT_EQ(got.profile, c.want.profile);
        EXPECT_EQ(got.credentials_name, c.want.credentials_name);
        EXPECT_EQ(got.api_url, c.want.api_url);
        EXPECT_EQ(got.grpc_api_url, c.want.grpc_api_url);
        EXPECT_EQ(got.tarskc_url, c.want.tarskc_url);
        EXPECT_EQ(got.jyx_url, c.want.jyx_url);
        // With no session given and no source set, the result has no dispatcher and its source is
        // Builder.
        EXPECT_FALSE(got.oauth_session);
        EXPECT_EQ(got.source, ConfigurationSource{ConfigurationSource::Builder{}});
    }
}

TEST_F(Builder, EachBuildReadsTheEnvironmentAndLeavesTheBuilderUnchanged) {
    ClientConfigurationBuilder b;
    b.tarskc_url = "tcp://set";
    env.set(kApiUrlVar, "https://one");
    ClientConfiguration first = build(b);
    env.set(kApiUrlVar, "https://two");
    ClientConfiguration second = build(b);
    EXPECT_EQ(first.api_url, "https://one");
    EXPECT_EQ(second.api_url, "https://two");
    EXPECT_EQ(second.tarskc_url, "tcp://set");
    EXPECT_FALSE(b.api_url);
    EXPECT_EQ(b.tarskc_url, "tcp://set");
}

TEST_F(Builder, OauthSessionStatesAndSharing) {
    ClientConfigurationBuilder b;
    EXPECT_FALSE(build(b).oauth_session);  // unset
    // The builder's session is three-state: unset, set to none, or set to a session. Both of the
    // first two build without a dispatcher.
    set_builder_oauth_session(b, std::nullopt);
    ASSERT_TRUE(b.oauth_session);
    EXPECT_FALSE(*b.oauth_session);  // set to none
    EXPECT_FALSE(build(b).oauth_session);

    // set_builder_oauth_session returns the builder, which lets the api_url assignment chain onto
    // it.
    set_builder_oauth_session(b, refresh_session("r", std::nullopt)).api_url = "chained";
    ClientConfiguration one = build(b);
    ClientConfiguration two = build(b);
    ASSERT_TRUE(one.oauth_session && two.oauth_session);
    EXPECT_EQ(one.api_url, "chained");
    // Builds from one builder share its dispatcher until the session is set again.
    EXPECT_TRUE(one.oauth_session->shares_state_with(*two.oauth_session));
    // Setting the session again, even with identical contents, makes later builds use state that
    // is not shared with earlier ones.
    set_builder_oauth_session(b, refresh_session("r", std::nullopt));
    ClientConfiguration three = build(b);
    EXPECT_FALSE(three.oauth_session->shares_state_with(*one.oauth_session));

    // A clone keeps the same dispatcher state as the configuration it was cloned from.
    ClientConfiguration copy = client_configuration_clone(one);
    EXPECT_TRUE(copy.oauth_session->shares_state_with(*one.oauth_session));
}

TEST_F(Builder, SourceIsCopied) {
    ClientConfigurationBuilder b;
    b.source =
        ConfigurationSource{ConfigurationSource::File{"/s/settings.toml", "/s/secrets.toml"}};
    // Building copies the file source into the configuration; the builder still holds its own.
    ClientConfiguration c = build(b);
    ASSERT_TRUE(c.source.is_file());
    EXPECT_EQ(c.source.file()->secrets_path, "/s/secrets.toml");
    EXPECT_TRUE(b.source->is_file());
}

TEST_F(Builder, DebugForm) {
    ClientConfigurationBuilder b;
    b.profile = "p\"q";
    b.credentials_name = "c";
    b.api_url = "a";
    b.grpc_api_url = "g";
    b.tarskc_url = "t";
    b.jyx_url = "j";
    // The debug form escapes the quote in profile as \" inside the quoted value.
    EXPECT_EQ(client_configuration_debug(build(b)),
              "ClientConfiguration { profile: \"p\\\"q\", credentials_name: \"c\", api_url: \"a\", "
              "grpc_api_url: \"g\", tarskc_url: \"t\", jyx_url: \"j\", oauth_session: None, "
              "source: Builder }");

    set_builder_oauth_session(b, refresh_session("refresh-secret", "access-secret"));
    b.source =
        ConfigurationSource{ConfigurationSource::File{"/x/settings.toml", "/x/secrets.toml"}};
    // Secrets are hidden: the payload shows only its variant name, and the access token shows only
    // as Some(()).
    EXPECT_EQ(client_configuration_debug(build(b)),
              "ClientConfiguration { profile: \"p\\\"q\", credentials_name: \"c\", api_url: \"a\", "
              "grpc_api_url: \"g\", tarskc_url: \"t\", jyx_url: \"j\", oauth_session: "
              "Some(TokenDispatcher { lock: RwLock { data: OAuthSession { payload: RefreshToken, "
              "access_token: Some(()), auth_server: AuthServer { client_id: \"cid\", issuer: "
              "\"https://issuer.example\", scopes: None } } }, refreshing: Mutex { data: false }, "
              "notify_refreshed: Notify { .. } }), source: File { settings_path: "
              "\"/x/settings.toml\", secrets_path: \"/x/secrets.toml\" } }");
}

class Loader : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : kVars) env.unset(v);
        // HOME points at the temporary directory, so the tests do not depend on the runner's home.
        env.set("HOME", dir.path().string());
    }
    // Writes both files and sets the path variables to them; call this before any load.
    void files(const std::string& settings, const std::string& secrets) {
        settings_path = dir.write("settings.toml", settings);
        secrets_path = dir.write("secrets.toml", secrets);
        env.set(kSettingsPathVar, settings_path.string());
        env.set(kSecretsPathVar, secrets_path.string());
    }
    test::TempDir dir;
    test::ScopedEnv env;
    std::filesystem::path settings_path, secrets_path;
};

// Three profiles share auth server s. main is the default; cc names a client-credentials entry;
// none names a credential absent from the secrets.
const char* const kSettings = R"(
default_profile_name = "main"
[profiles.main]
api_url = "https://api.example.com/"
credentials_name = "tok"
auth_server_name = "s"
[profiles.cc]
credentials_name = "client"
auth_server_name = "s"
[profiles.none]
credentials_name = "missing"
auth_server_name = "s"
[auth_servers.s]
client_id = "cid"
issuer = "http://127.0.0.1:9/issuer"
)";

// tok stores only an access token, which is why the loaded refresh token below is empty.
const char* const kSecrets = R"(
[credentials.tok.token_payload]
access_token = "expired.not.checked"
[credentials.client.client_credentials]
client_id = "x"
client_secret = "y"
)";

TEST_F(Loader, LoadsProfilesIntoConfigurations) {
    files(kSettings, kSecrets);
    auto main = load_client_configuration(std::nullopt);
    ASSERT_TRUE(main) << main.error().message();
    EXPECT_EQ(main->profile, "main");
    EXPECT_EQ(main->credentials_name, "tok");
    EXPECT_EQ(main->api_url, "https://api.example.com");  // the loader trims, the builder not
    EXPECT_EQ(main->source,
              (ConfigurationSource{ConfigurationSource::File{settings_path, secrets_path}}));
    ASSERT_TRUE(main->oauth_session);
    // The stored token is taken as it stands; nothing is checked or fetched.
    OAuthSession s = current_session(*main->oauth_session);
    EXPECT_EQ(s.access_token->expose(), "expired.not.checked");
    // No refresh token is stored for tok, so the payload carries an empty one.
    EXPECT_EQ(std::get<RefreshToken>(s.payload).refresh_token.expose(), "");
    EXPECT_EQ(s.auth_server, (AuthServer{"cid", "http://127.0.0.1:9/issuer", std::nullopt}));

    // A named profile whose secret is client credentials loads with that payload and no access
    // token.
    auto cc = load_client_configuration("cc");
    ASSERT_TRUE(cc);
    EXPECT_EQ(cc->profile, "cc");
    OAuthSession c = current_session(*cc->oauth_session);
    EXPECT_TRUE(std::holds_alternative<ClientCredentials>(c.payload));
    EXPECT_FALSE(c.access_token);

    // A profile whose credential is missing loads without a dispatcher.
    auto none = load_client_configuration("none");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->oauth_session);
    EXPECT_NE(client_configuration_debug(*none).find("oauth_session: None"), std::string::npos);
}

TEST_F(Loader, TwoLoadsDoNotShareAndDebugHidesSecrets) {
    files(kSettings, kSecrets);
    auto a = load_client_configuration(std::nullopt);
    auto b = load_client_configuration(std::nullopt);
    ASSERT_TRUE(a && b);
    // Unlike two builds from one builder, two loads each get their own dispatcher state.
    EXPECT_FALSE(a->oauth_session->shares_state_with(*b->oauth_session));
    std::string form = client_configuration_debug(*load_client_configuration("cc"));
    // The client secret "y" must not appear anywhere in the debug form.
    EXPECT_EQ(form.find("\"y\""), std::string::npos);
    EXPECT_NE(form.find("payload: ClientCredentials"), std::string::npos);
    EXPECT_NE(form.find("source: File { settings_path: "), std::string::npos);
}

TEST_F(Loader, ErrorsPassUnchanged) {
    files(kSettings, kSecrets);
    auto r = load_client_configuration("nope");
    ASSERT_FALSE(r);
    // The loader's error for an unknown profile reaches the caller with its message intact.
    EXPECT_EQ(r.error().message(),
              "Expected profile nope in settings.profiles but it does not exist");
}

}  // namespace
}  // namespace kiv
