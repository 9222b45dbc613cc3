// The loader with login against a loopback HTTPS authorization server: which of the stored token,
// a refresh or a device login gives the session, what goes back into the secrets file, and that a
// load error comes before any request or prompt.
#include <gtest/gtest.h>

#include <chrono>

#include "auth/dispatcher.hpp"
#include "client/loader_with_login.hpp"
#include "config/load.hpp"
#include "config/write_back.hpp"
#include "rt/task.hpp"
#include "support/https_server.hpp"
#include "support/test_ca.hpp"
#include "support/test_util.hpp"
#include "util/base64.hpp"

namespace kiv {
namespace {

using test::ScriptedResponse;

// The discovery path. Every load that reaches the server asks for it first, as the path lists
// below show; the failure test makes it answer 500.
constexpr const char* kWellKnown = "/.well-known/openid-configuration";

// Builds a three-part token whose middle part holds only an exp claim of now plus offset seconds,
// with a placeholder signature. Offset 600 gives a token that expires ten minutes after the test
// starts, which the loader keeps as still valid.
std::string make_jwt(std::int64_t offset) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return base64url_encode_nopad(R"({"alg":"RS256"})") + "." +
           base64url_encode_nopad(R"({"exp":)" + std::to_string(now + offset) + "}") + ".sig";
}

class LoaderWithLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clearing these keeps the caller's environment out of which profile loads and whether
        // secrets get written back. The device flow is the one that the /device and /token replies
        // script.
        env_.unset(kSecretsReadOnlyVariable).unset(kProfileNameVar).set(kLoginFlowVar, "device");
        // Two profiles, where "cc" reads the credential named cc, and one auth server whose issuer
        // is the loopback server, so discovery goes there.
        env_.set(kSettingsPathVar,
                 dir_.write("settings.toml",
                            "[profiles.default]\n[profiles.cc]\ncredentials_name = \"cc\"\n"
                            "[auth_servers.default]\nclient_id = \"cid\"\n"
                            "issuer = \"" +
                                server_.url() + "\"\n")
                     .string());
        // Every endpoint points at the same server. The text is kept in doc_ so a test that breaks
        // discovery can serve it again afterwards.
        doc_ = R"({"issuer":")" + server_.url() + R"(","authorization_endpoint":")" +
               server_.url("/authorize") + R"(","token_endpoint":")" + server_.url("/token") +
               R"(","device_authorization_endpoint":")" + server_.url("/device") +
               R"(","jwks_uri":")" + server_.url("/jwks") + "\"}";
        server_.respond(kWellKnown, {.body = doc_});
        // An interval of 0 keeps the device login's polling from slowing the tests. The
        // verification URI and user code reappear in the expected prompt.
        server_.respond("/device", {.body = R"({"device_code":"dc","user_code":"U-1",
            "verification_uri":"https://e.example/device","expires_in":600,"interval":0})"});
    }

    void secrets(const std::string& text) {
        // Each call overwrites the same secrets.toml and repoints the variable, so one test can
        // load several texts in turn.
        secrets_path_ = dir_.write("secrets.toml", text);
        env_.set(kSecretsPathVar, secrets_path_.string());
    }

    Result<ClientConfiguration, LoadError> load(std::optional<std::string> profile = {}) {
        // The browser opener only records the URL it is given, so a login runs with no browser.
        // The captured console collects the prompt for out_text.
        InteractiveLoginIo io{LoginIo{console_,
                                      [this](const std::string& url) {
                                          opened_.push_back(url);
                                          return Status<BrowserError>(Unit{});
                                      }},
                              PollClock{}};
        // Runs the loader to its end on the runtime with the fixture's token_, which the failure
        // test cancels before its last load.
        return rt::block_on(
            load_client_configuration_with_login(std::move(profile), token_, std::move(io)));
    }

    static OAuthSession session_of(const ClientConfiguration& config) {
        // Reads the session that the loaded configuration holds. With client credentials, its
        // access_token is empty.
        return rt::block_on(config.oauth_session->read_session());
    }

    // The paths requested since the previous call.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        auto all = server_.requests();
        // Starting at seen_ and then moving seen_ to the total means each call reports only new
        // requests. For example, with 2 earlier requests and 3 new ones, it returns just the 3.
        for (std::size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].path());
        seen_ = all.size();
        return out;
    }

    test::TempDir dir_;
    test::ScopedEnv env_;
    test::TestCa ca_;
    // Members initialise in declaration order, so ca_ exists before trust_ and server_ take it.
    // Trusting it lets HTTPS to the loopback server verify.
    test::TrustTestCa trust_{ca_};
    test::HttpsServer server_{ca_};
    std::string doc_;
    std::size_t seen_ = 0;
    std::filesystem::path secrets_path_;
    Console console_ = Console::capture();
    std::vector<std::string> opened_;
    rt::CancellationToken token_;
};

// A stored token with exp ten minutes ahead, plus a refresh token. Nothing is requested, not even
// discovery, and the secrets file stays byte for byte the same.
TEST_F(LoaderWithLogin, AValidStoredTokenIsKeptWithoutRequestOrWrite) {
    const std::string valid = make_jwt(600);
    const std::string text = "[credentials.default.token_payload]\naccess_token = \"" + valid +
                             "\"\nrefresh_token = \"r\"\n";
    secrets(text);
    auto config = load();
    ASSERT_TRUE(config) << config.error().message();
    OAuthSession s = session_of(*config);
    EXPECT_EQ(s.access_token->expose(), valid);
    ASSERT_EQ(oauth_grant_kind(s.payload), OAuthGrantKind::RefreshToken);
    EXPECT_EQ(std::get<RefreshToken>(s.payload).refresh_token.expose(), "r");
    EXPECT_TRUE(paths().empty());
    EXPECT_EQ(test::read_file(secrets_path_), text);
    EXPECT_TRUE(config->source.is_file());
}

TEST_F(LoaderWithLogin, AnExpiredTokenIsRefreshedOnceAndWrittenBack) {
    const std::string fresh = make_jwt(600);
    server_.respond("/token", {.body = R"({"access_token":")" + fresh +
                                       R"(","token_type":"Bearer","refresh_token":"r2"})"});
    // "not a jwt" yields no expiry, so the token counts as unusable and refresh token r1 is sent.
    // The leading comment line shows that write-back keeps the rest of the file.
    secrets(
        "# keep me\n[credentials.default.token_payload]\naccess_token = \"not a jwt\"\n"
        "refresh_token = \"r1\"\n");
    auto config = load();
    ASSERT_TRUE(config) << config.error().message();
    OAuthSession s = session_of(*config);
    EXPECT_EQ(s.access_token->expose(), fresh);
    EXPECT_EQ(std::get<RefreshToken>(s.payload).refresh_token.expose(), "r2");
    // Discovery, then one token request: a single refresh and no device login.
    EXPECT_EQ(paths(), (std::vector<std::string>{kWellKnown, "/token"}));
    // Request 1 is the /token call, whose form body carries the stored refresh token.
    EXPECT_NE(server_.requests().at(1).body.find("refresh_token=r1"), std::string::npos);
    const std::string written = test::read_file(secrets_path_);
    // rfind at 0 checks that the comment is still the first line after write-back.
    EXPECT_EQ(written.rfind("# keep me\n", 0), 0u);
    EXPECT_NE(written.find(fresh), std::string::npos);
    EXPECT_NE(written.find("refresh_token = \"r2\""), std::string::npos);
    // No prompt was printed, so no login ran.
    EXPECT_TRUE(console_.out_text().empty());
}

TEST_F(LoaderWithLogin, ARejectedRefreshLeadsToOneLoginWhoseTokensAreWrittenBack) {
    const std::string fresh = make_jwt(600);
    // Refresh grants get a 400 invalid_grant, and any other grant gets fresh tokens with refresh
    // token "new". The == 0 test requires grant_type to be the body's first field.
    server_.handle("/token", [fresh](const test::RecordedRequest& r) {
        if (r.body.find("grant_type=refresh_token") == 0) {
            return ScriptedResponse{.status = 400, .body = R"({"error":"invalid_grant"})"};
        }
        return ScriptedResponse{.body = R"({"access_token":")" + fresh +
                                        R"(","token_type":"Bearer","refresh_token":"new"})"};
    });
    secrets("[credentials.default.token_payload]\nrefresh_token = \"old\"\n");
    auto config = load();
    ASSERT_TRUE(config) << config.error().message();
    OAuthSession s = session_of(*config);
    ASSERT_EQ(oauth_grant_kind(s.payload), OAuthGrantKind::InteractiveLogin);
    EXPECT_EQ(s.access_token->expose(), fresh);
    EXPECT_EQ(std::get<AuthTokens>(s.payload).access_token.expose(), fresh);
    // Discovery and the rejected refresh come first. The device login then does its own discovery
    // before /device and the polling /token.
    EXPECT_EQ(paths(),
              (std::vector<std::string>{kWellKnown, "/token", kWellKnown, "/device", "/token"}));
    // The only prompt, built from the verification URI and user code of the /device reply set in
    // SetUp.
    EXPECT_EQ(console_.out_text(),
              "Login to KIV by going to https://e.example/device and entering the code: U-1\n");
    const std::string written = test::read_file(secrets_path_);
    EXPECT_NE(written.find(fresh), std::string::npos);
    EXPECT_NE(written.find("refresh_token = \"new\""), std::string::npos);
}

TEST_F(LoaderWithLogin, NoCredentialOrAnEmptyRefreshTokenLogsInWithoutRefresh) {
    server_.respond("/token", {.body = R"({"access_token":"a","token_type":"Bearer"})"});
    // Neither text leaves a usable refresh token. The first has no "default" entry at all, and the
    // second has an empty refresh token; either goes straight to a device login.
    for (const char* text : {"[credentials.other.token_payload]\n",
                             "[credentials.default.token_payload]\nrefresh_token = \"\"\n"}) {
        SCOPED_TRACE(text);
        secrets(text);
        auto config = load();
        ASSERT_TRUE(config) << config.error().message();
        EXPECT_EQ(oauth_grant_kind(session_of(*config).payload), OAuthGrantKind::InteractiveLogin);
        // paths() reports only requests since its last call, so each iteration sees just its own
        // three.
        EXPECT_EQ(paths(), (std::vector<std::string>{kWellKnown, "/device", "/token"}));
        // The entry exists afterwards, with the login's token.
        EXPECT_NE(test::read_file(secrets_path_).find("access_token = \"a\""), std::string::npos);
    }
}

TEST_F(LoaderWithLogin, ClientCredentialsAreUsedWithoutARequest) {
    // Profile "cc" names these credentials, a client id and a secret.
    secrets("[credentials.cc.client_credentials]\nclient_id = \"i\"\nclient_secret = \"s\"\n");
    auto config = load("cc");
    ASSERT_TRUE(config) << config.error().message();
    OAuthSession s = session_of(*config);
    EXPECT_EQ(oauth_grant_kind(s.payload), OAuthGrantKind::ClientCredentials);
    // For client credentials, no token is fetched at load time: the session has no access token
    // and the server saw no request.
    EXPECT_FALSE(s.access_token);
    EXPECT_TRUE(paths().empty());
}

TEST_F(LoaderWithLogin, FailuresBeforeAndDuringTheLogin) {
    // An empty token payload for default, so the later loads of that profile need a login.
    secrets("[credentials.default.token_payload]\n");
    // A missing profile: the load error, before any request or prompt.
    auto missing = load("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Expected profile nope in settings.profiles but it does not exist");
    // The profile lookup failed before discovery, so nothing reached the server.
    EXPECT_TRUE(paths().empty());

    // A discovery failure is the login's failure, reported unchanged after the prefix.
    server_.respond(kWellKnown, {.status = 500, .body = "no"});
    auto discovery = load();
    ASSERT_FALSE(discovery);
    EXPECT_EQ(discovery.error().message().rfind("Failed to complete login: ", 0), 0u)
        << discovery.error().message();
    // The failure came before any prompt was printed or any browser was opened.
    EXPECT_TRUE(console_.out_text().empty());
    EXPECT_TRUE(opened_.empty());

    // A login cancelled through its token (as Ctrl-C cancels it).
    server_.respond(kWellKnown, {.body = doc_});
    // The token endpoint only answers authorization_pending, so no poll can succeed. The expected
    // result then comes from the cancelled token alone.
    server_.respond("/token", {.status = 400, .body = R"({"error":"authorization_pending"})"});
    // Discovery is served normally again, so the cancellation, not a discovery error, is what ends
    // this login.
    token_.cancel();
    auto cancelled = load();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(),
              "Failed to complete login: The device authorization login was cancelled");
}

}  // namespace
}  // namespace kiv
