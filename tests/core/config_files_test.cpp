// The settings and secrets file readers: defaults, positional forms and error texts.
#include <gtest/gtest.h>

#include "config/file_readers.hpp"
#include "support/test_util.hpp"

namespace kiv {
namespace {

// Returns the error text. When the text parsed, the failure is already recorded and an empty
// string is returned, so the caller's comparison fails as well. The path given ends every message,
// as " in /cfg/settings.toml" in the cases below.
std::string settings_error(const std::string& text) {
    auto r = parse_settings_text(text, "/cfg/settings.toml");
    EXPECT_FALSE(r) << "expected a failure for: " << text;
    return r ? std::string() : r.error()->message();
}

// Same as settings_error, for the secrets reader, with " in /cfg/secrets.toml" ending each
// message.
std::string secrets_error(const std::string& text) {
    auto r = parse_secrets_text(text, "/cfg/secrets.toml");
    EXPECT_FALSE(r) << "expected a failure for: " << text;
    return r ? std::string() : r.error()->message();
}

// With both URL variables cleared, an empty file gives exactly one profile and one auth server.
// Each is named default, equals the built-in one, and has the local pytarsk URLs.
TEST(SettingsFile, EmptyFileGivesBuiltInProfileAndServer) {
    test::ScopedEnv env;
    env.unset(kJyxUrlVar).unset(kTarskcUrlVar);
    auto s = parse_settings_text("", "x");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->default_profile_name, "default");
    ASSERT_EQ(s->profiles.size(), 1u);
    EXPECT_EQ(s->profiles.at("default"), builtin_profile());
    EXPECT_EQ(s->profiles.at("default").applications.pytarsk.jyx_url, "http://127.0.0.1:5000");
    EXPECT_EQ(s->profiles.at("default").applications.pytarsk.tarskc_url, "tcp://127.0.0.1:5555");
    ASSERT_EQ(s->auth_servers.size(), 1u);
    EXPECT_EQ(s->auth_servers.at("default"), builtin_auth_server());
}

TEST(SettingsFile, BuiltInValuesHaveTheDeploymentForms) {
    // Checks only lengths and shapes, never the values. For example, the issuer is an https URL
    // with exactly 20 characters after "/oauth2/": find's position plus 8 plus 20 equals the
    // length.
    EXPECT_EQ(std::string(kDefaultApiUrl).size(), 27u);
    EXPECT_EQ(std::string(kDefaultGrpcApiUrl).size(), 28u);
    EXPECT_EQ(std::string(kDefaultClientId).size(), 20u);
    const std::string issuer = kDefaultIssuer;
    EXPECT_EQ(issuer.size(), 56u);
    EXPECT_EQ(issuer.rfind("https://", 0), 0u);
    EXPECT_EQ(issuer.find("/oauth2/") + 8 + 20, issuer.size());
    for (const std::string url : {kDefaultApiUrl, kDefaultGrpcApiUrl}) {
        EXPECT_EQ(url.rfind("https://", 0), 0u);
        EXPECT_EQ(url.find('/', 8), std::string::npos) << url;
    }
}

TEST(SettingsFile, PartialProfileTakesDefaults) {
    test::ScopedEnv env;
    // jyx_url has an environment value while tarskc_url has none, so the two kinds of default can
    // be told apart.
    env.set(kJyxUrlVar, "http://jyx.env").unset(kTarskcUrlVar);
    auto s = parse_settings_text(R"(
[profiles.p]
api_url = "https://a"
unknown_key = [1, {x = 2}]
[profiles.q.applications.pytarsk]
tarskc_url = "tcp://t"
[profiles.r]
applications = {}
)",
                                 "x");
    ASSERT_TRUE(s) << s.error()->message();
    // unknown_key, even with nested values, is ignored rather than failing the profile.
    const Profile& p = s->profiles.at("p");
    EXPECT_EQ(p.api_url, "https://a");
    // Missing fields take built-in values: the gRPC URL, and "default" for both the auth server
    // and credentials names.
    EXPECT_EQ(p.grpc_api_url, kDefaultGrpcApiUrl);
    EXPECT_EQ(p.auth_server_name, "default");
    EXPECT_EQ(p.credentials_name, "default");
    // A whole absent applications table uses the literal local URLs, not the environment.
    EXPECT_EQ(p.applications, builtin_applications());
    // A pytarsk table without jyx_url takes the environment's value.
    EXPECT_EQ(s->profiles.at("q").applications.pytarsk.jyx_url, "http://jyx.env");
    EXPECT_EQ(s->profiles.at("q").applications.pytarsk.tarskc_url, "tcp://t");
    EXPECT_EQ(s->profiles.at("r").applications, builtin_applications());
    // profiles present: no built-in "default" profile, but auth_servers still defaults.
    EXPECT_EQ(s->profiles.count("default"), 0u);
    EXPECT_EQ(s->auth_servers.count("default"), 1u);
}

TEST(SettingsFile, PositionalForms) {
    test::ScopedEnv env;
    env.unset(kJyxUrlVar).unset(kTarskcUrlVar);
    // Profiles and auth servers may be arrays in field order: api_url, grpc_api_url,
    // auth_server_name, credentials_name, applications; and client_id, issuer, scopes. A shorter
    // array leaves the later fields to defaults.
    auto s = parse_settings_text(R"(
profiles.a = ["https://api", "https://grpc", "srv", "cred", [["http://j", "tcp://t"]]]
profiles.b = ["https://api"]
profiles.c = ["https://api", "https://grpc", "srv", "cred", [["http://j"]]]
auth_servers.srv = ["cid", "https://issuer", ["openid", "email", "openid"]]
auth_servers.t = { client_id = "c", issuer = "i", scopes = [] }
auth_servers.u = { client_id = "c", issuer = "i" }
)",
                                 "x");
    ASSERT_TRUE(s) << s.error()->message();
    EXPECT_EQ(s->profiles.at("a"), (Profile{"https://api", "https://grpc", "srv", "cred",
                                            Applications{Pytarsk{"http://j", "tcp://t"}}}));
    Profile b = builtin_profile();
    b.api_url = "https://api";
    // Only api_url was given, so every other field equals the built-in profile's.
    EXPECT_EQ(s->profiles.at("b"), b);
    // A one-element pytarsk array leaves tarskc_url at the local default, since its variable is
    // cleared.
    EXPECT_EQ(s->profiles.at("c").applications.pytarsk.tarskc_url, "tcp://127.0.0.1:5555");
    // Scopes form a set: the repeated openid collapses, and the order becomes email then openid.
    EXPECT_EQ(s->auth_servers.at("srv"),
              (AuthServer{"cid", "https://issuer", ScopeSet{"email", "openid"}}));
    // An explicit empty scope list stays apart from an absent one, which reads as nullopt.
    ASSERT_TRUE(s->auth_servers.at("t").scopes);
    EXPECT_TRUE(s->auth_servers.at("t").scopes->empty());
    EXPECT_FALSE(s->auth_servers.at("u").scopes);
}

TEST(SettingsFile, ErrorTexts) {
    const std::string in = " in /cfg/settings.toml";
    // Settings messages quote the value seen, such as integer `5`. A key containing a dot is
    // quoted in the key path, and an array element is named by its index, as in profiles.p.1.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"profiles = 5", "invalid type: integer `5`, expected a map for key `profiles`" + in},
        {"auth_servers = \"x\"",
         "invalid type: string \"x\", expected a map for key `auth_servers`" + in},
        {"default_profile_name = true",
         "invalid type: boolean `true`, expected a string for key `default_profile_name`" + in},
        {"profiles.p = 1.5",
         "invalid type: floating point `1.5`, expected struct Profile for key "
         "`profiles.p`" +
             in},
        {"profiles.p.api_url = 3",
         "invalid type: integer `3`, expected a string for key `profiles.p.api_url`" + in},
        {"profiles.p.applications = 3",
         "invalid type: integer `3`, expected struct Applications for key "
         "`profiles.p.applications`" +
             in},
        {"profiles.p.applications.pytarsk = 3",
         "invalid type: integer `3`, expected struct Pytarsk for key "
         "`profiles.p.applications.pytarsk`" +
             in},
        {"[profiles.\"my.p\"]\ngrpc_api_url = []",
         "invalid type: sequence, expected a string for key `profiles.\"my.p\".grpc_api_url`" + in},
        {"profiles.p = [\"a\", 2]",
         "invalid type: integer `2`, expected a string for key `profiles.p.1`" + in},
        {"auth_servers.s = { issuer = \"i\" }",
         "missing field `client_id` for key `auth_servers.s`" + in},
        {"auth_servers.s = {}", "missing field `client_id` for key `auth_servers.s`" + in},
        {"auth_servers.s = { client_id = \"c\" }",
         "missing field `issuer` for key `auth_servers.s`" + in},
        {"auth_servers.s = [\"c\"]",
         "invalid length 1, expected struct AuthServer with 3 elements for key `auth_servers.s`" +
             in},
        // An array longer than the record.
        {"profiles.p = [\"a\", \"g\", \"s\", \"c\", [], \"x\"]",
         "invalid length 6, expected struct Profile with 5 elements for key `profiles.p`" + in},
        {"profiles.p.applications = [[], 1]",
         "invalid length 2, expected struct Applications with 1 elements for key "
         "`profiles.p.applications`" +
             in},
        {"profiles.p.applications.pytarsk = [\"j\", \"t\", \"x\"]",
         "invalid length 3, expected struct Pytarsk with 2 elements for key "
         "`profiles.p.applications.pytarsk`" +
             in},
        {"auth_servers.s = [\"c\", \"i\", [], 4]",
         "invalid length 4, expected struct AuthServer with 3 elements for key `auth_servers.s`" +
             in},
        {"auth_servers.s = { client_id = \"c\", issuer = \"i\", scopes = [\"a\", 1] }",
         "invalid type: integer `1`, expected a string for key `auth_servers.s.scopes.1`" + in},
        {"auth_servers.s = { client_id = \"c\", issuer = \"i\", scopes = \"openid\" }",
         "invalid type: string \"openid\", expected a sequence for key `auth_servers.s.scopes`" +
             in},
        {"a = 1\na = 2", "TOML parse error at line 2, column "},
        {"x = ", "TOML parse error at line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string msg = settings_error(c.text);
        if (c.message.rfind("TOML parse error", 0) == 0) {
            EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
            EXPECT_NE(msg.find(in), std::string::npos) << msg;
        } else {
            EXPECT_EQ(msg, c.message);
        }
    }
}

TEST(SecretsFile, DefaultsAndKinds) {
    // An empty file gives one credential, default, as a token payload with every field absent.
    auto empty = parse_secrets_text("", "x");
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->credentials.size(), 1u);
    const auto& d = std::get<TokenPayload>(empty->credentials.at("default"));
    EXPECT_FALSE(d.refresh_token || d.access_token || d.updated_at || d.scope || d.expires_in ||
                 d.id_token || d.token_type);

    // An explicit but empty credentials table gives no credentials. The default entry appears only
    // when the table is missing.
    auto none = parse_secrets_text("[credentials]", "x");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->credentials.empty());

    auto s = parse_secrets_text(R"(
[credentials.tok.token_payload]
access_token = ""
refresh_token = "r"
updated_at = "2024-05-01T10:00:00.25+02:00"
expires_in = 4294967295
scope = "openid"
id_token = "id"
token_type = "Bearer"
extra = 1
[credentials.ext.externally_managed]
command = "printf"
[credentials.cc]
client_credentials = ["id", "secret"]
[credentials.both]
token_payload = { access_token = "ignored" }
client_credentials = { client_id = "i", client_secret = "s" }
[credentials.arr]
token_payload = ["r", "a", "2024-01-01T00:00:00Z", "s", 5, "i", "t"]
[credentials.ext2]
externally_managed = ["cmd", ["a", "b"], 7]
)",
                                "x");
    ASSERT_TRUE(s) << s.error()->message();
    const auto& tok = std::get<TokenPayload>(s->credentials.at("tok"));
    ASSERT_TRUE(tok.access_token);
    EXPECT_EQ(tok.access_token->expose(), "");  // present, empty
    EXPECT_EQ(tok.refresh_token->expose(), "r");
    // unix_seconds is the UTC instant in whole seconds: 10:00 at +02:00 is 08:00 UTC, and the .25
    // fraction is not in it. The offset is kept apart, as 7200 seconds.
    EXPECT_EQ(tok.updated_at->unix_seconds, 1714550400);
    EXPECT_EQ(tok.updated_at->offset_seconds, 7200);
    // 4294967295 is the largest u32 and is accepted; one more is rejected in ErrorTexts.
    EXPECT_EQ(*tok.expires_in, 4294967295u);
    EXPECT_EQ(*tok.token_type, "Bearer");

    const auto& ext = std::get<ExternallyManagedCredential>(s->credentials.at("ext"));
    EXPECT_EQ(ext.command, "printf");
    EXPECT_TRUE(ext.args.empty());
    // An absent args list reads as empty, and the timeout defaults to 30 seconds.
    EXPECT_EQ(ext.timeout_seconds, 30u);
    const auto& ext2 = std::get<ExternallyManagedCredential>(s->credentials.at("ext2"));
    EXPECT_EQ(ext2.args, (std::vector<std::string>{"a", "b"}));
    // Positional form: command, args, then timeout_seconds.
    EXPECT_EQ(ext2.timeout_seconds, 7u);

    // The array form of client credentials is client_id, then client_secret.
    EXPECT_EQ(std::get<ClientCredentials>(s->credentials.at("cc")),
              (ClientCredentials{"id", ClientSecret("secret")}));
    // The kind is the first key in byte order.
    EXPECT_TRUE(std::holds_alternative<ClientCredentials>(s->credentials.at("both")));
    // The positional payload follows the field order refresh_token, access_token, updated_at,
    // scope, expires_in, id_token, token_type, so the fifth element, 5, is expires_in.
    EXPECT_EQ(std::get<TokenPayload>(s->credentials.at("arr")).expires_in, 5u);
}

TEST(SecretsFile, ErrorTexts) {
    const std::string in = " in /cfg/secrets.toml";
    const std::string kinds =
        "expected one of `token_payload`, `externally_managed`, `client_credentials`";
    // Unlike the settings messages, these name a value only by its kind, such as integer rather
    // than integer `5`. This keeps the file's contents out of the text.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"credentials = 1", "invalid type: integer, expected a map for key `credentials`" + in},
        {"credentials.x = {}", "invalid type: map, expected enum for key `credentials.x`" + in},
        {"credentials.x = 5",
         "invalid type: integer, expected enum Credential for key `credentials.x`" + in},
        {"credentials.x = [1]",
         "invalid type: sequence, expected enum Credential for key `credentials.x`" + in},
        {"credentials.x = \"token_payload\"",
         "invalid type: unit variant, expected newtype variant for key `credentials.x`" + in},
        // A value (a token pasted as the credential, say) is named by its kind only; a key is
        // part of the key path anyway.
        {"credentials.x = \"eyWuuKaoJkTMEjF1JxO8.e30.c2ln\"",
         "unknown variant: a string, " + kinds + " for key `credentials.x`" + in},
        {"credentials.x.tokens = {}",
         "unknown variant `tokens`, " + kinds + " for key `credentials.x`" + in},
        {"credentials.x.client_credentials = { client_id = \"i\" }",
         "missing field `client_secret` for key `credentials.x.client_credentials`" + in},
        {"credentials.x.client_credentials = [\"i\"]",
         "invalid length 1, expected struct ClientCredentials with 2 elements for key "
         "`credentials.x.client_credentials`" +
             in},
        {"credentials.x.client_credentials = 3",
         "invalid type: integer, expected struct ClientCredentials for key "
         "`credentials.x.client_credentials`" +
             in},
        {"credentials.x.token_payload = [\"r\"]",
         "invalid length 1, expected struct TokenPayload with 7 elements for key "
         "`credentials.x.token_payload`" +
             in},
        {"credentials.x.token_payload = true",
         "invalid type: boolean, expected struct TokenPayload for key "
         "`credentials.x.token_payload`" +
             in},
        {"credentials.x.externally_managed = [\"c\"]",
         "invalid length 1, expected struct ExternallyManagedCredential with 3 elements for key "
         "`credentials.x.externally_managed`" +
             in},
        {"credentials.x.externally_managed = { args = [] }",
         "missing field `command` for key `credentials.x.externally_managed`" + in},
        {"credentials.x.externally_managed = { command = \"c\", timeout_seconds = -1 }",
         "invalid value: integer, expected u64 for key "
         "`credentials.x.externally_managed.timeout_seconds`" +
             in},
        {"credentials.x.token_payload = { expires_in = -1 }",
         "invalid value: integer, expected u32 for key "
         "`credentials.x.token_payload.expires_in`" +
             in},
        {"credentials.x.token_payload = { expires_in = 4294967296 }",
         "invalid value: integer, expected u32 for key "
         "`credentials.x.token_payload.expires_in`" +
             in},
        // String values of the secrets file never appear in messages.
        {"credentials.x.token_payload = { updated_at = \"yesterday\" }",
         "invalid value: string, expected an RFC 3339 date-time for key "
         "`credentials.x.token_payload.updated_at`" +
             in},
        {"credentials.x.token_payload = { updated_at = 2024-01-01T00:00:00Z }",
         "invalid type: datetime, expected an RFC 3339 date-time for key "
         "`credentials.x.token_payload.updated_at`" +
             in},
        {"credentials.x.token_payload = { access_token = 5 }",
         "invalid type: integer, expected a string for key "
         "`credentials.x.token_payload.access_token`" +
             in},
        {"credentials.x.client_credentials = { client_id = \"i\", client_secret = 12345 }",
         "invalid type: integer, expected a string for key "
         "`credentials.x.client_credentials.client_secret`" +
             in},
        {"credentials.x.client_credentials = { client_id = \"i\", client_secret = 1.5e3 }",
         "invalid type: floating point, expected a string for key "
         "`credentials.x.client_credentials.client_secret`" +
             in},
        // What the TOML parser saw is not quoted: the line and column say where.
        {"[credentials.x.token_payload]\naccess_token = tokenXYZ\n",
         "TOML parse error at line 2, column 17: Error while parsing boolean: expected 'true'" +
             in},
        {"[credentials.x.token_payload]\naccess_token = \"eyWuuKaoJkTMEjF1JxO8\" x\n",
         "TOML parse error at line 2, column 39: Error while parsing key-value pair: expected a "
         "comment or whitespace" +
             in},
        {"[credentials.x.token_payload]\nrefresh_token = \"abc\\qdef\"\n",
         "TOML parse error at line 2, column 22: Error while parsing string: unknown escape "
         "sequence" +
             in},
        {"credentials.x.client_credentials = [\"id\", \"s3cr3t\", \"extra\"]",
         "invalid length 3, expected struct ClientCredentials with 2 elements for key "
         "`credentials.x.client_credentials`" +
             in},
    };
    // Each message must match in full, including the file name at its end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(secrets_error(c.text), c.message);
    }
    // A bad value fails the whole file, also in a credential no profile uses.
    EXPECT_FALSE(
        parse_secrets_text("[credentials.a.token_payload]\n"
                           "[credentials.unused.token_payload]\nupdated_at = \"x\"",
                           "x"));
}

// A relative name is looked for in the working directory and then in its ancestors, so from a/b/c
// the top-level settings.toml is found.
TEST(TomlFiles, LocatedInWorkingDirectoryOrAncestors) {
    test::TempDir dir;
    dir.write("settings.toml", "default_profile_name = \"top\"");
    dir.write("a/b/c/.keep", "");
    {
        test::ScopedCwd cwd(dir.path() / "a" / "b" / "c");
        auto s = read_settings_file("settings.toml");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->default_profile_name, "top");
        // A name found nowhere reads as an empty document.
        auto missing = read_settings_file("nothing-here.toml");
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->default_profile_name, "default");
    }
    // An absolute path naming a directory is an empty document too.
    auto d = read_settings_file(dir.path() / "a");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->profiles.count("default"), 1u);
    // Errors name the file that was read.
    dir.write("a/bad.toml", "profiles = 1");
    auto bad = read_settings_file(dir.path() / "a" / "bad.toml");
    ASSERT_FALSE(bad);
    // The message ends with the full path of the file that was read.
    EXPECT_EQ(bad.error()->message(),
              "invalid type: integer `1`, expected a map for key `profiles` in " +
                  (dir.path() / "a" / "bad.toml").string());
}

}  // namespace
}  // namespace kiv
