// Loading a profile: path resolution, profile selection, URL overrides and every LoadError text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "config/load.hpp"
#include "support/test_util.hpp"
#include "support/variant_coverage.hpp"
#include "toml/reader.hpp"
#include "util/wipe.hpp"

namespace kiv {
namespace {

class Load : public ::testing::Test {
  protected:
    // Clears all seven configuration variables, so values from the surrounding shell cannot change
    // which files or URLs a test sees, then points HOME at a fresh directory so the default ~/.kiv
    // paths resolve inside it.
    void SetUp() override {
        for (const char* v : {kSettingsPathVar, kSecretsPathVar, kProfileNameVar, kApiUrlVar,
                              kGrpcUrlVar, kJyxUrlVar, kTarskcUrlVar}) {
            env.unset(v);
        }
        env.set("HOME", home.path().string());
    }

    // Points both path variables at files with these contents.
    void files(const std::string& settings, const std::string& secrets) {
        // dir.write returns the path of the file it wrote, so each path variable names an absolute
        // file in the test directory.
        env.set(kSettingsPathVar, dir.write("settings.toml", settings).string());
        env.set(kSecretsPathVar, dir.write("secrets.toml", secrets).string());
    }

    // Expects the load to fail and returns its message; on an unexpected success the failure is
    // already recorded and the empty string also makes the caller's comparison fail.
    std::string error(std::optional<std::string> profile = std::nullopt) {
        auto r = load_settings_and_secrets(std::move(profile));
        EXPECT_FALSE(r);
        return r ? std::string() : r.error().message();
    }

    // dir holds files named through the path variables, and home is the directory HOME points at,
    // so the default-path tests never touch the real home directory.
    test::TempDir dir, home;
    test::ScopedEnv env;
};

// The settings file is looked for before the secrets file: with neither present the settings path
// is reported, and only after an empty settings file exists does the secrets path fail.
TEST_F(Load, DefaultPathsUnderHome) {
    // The message gives the resolved absolute path first and the ~ form after the colon.
    EXPECT_EQ(error(), "Failed to load file from path " + home.path().string() +
                           "/.kiv/settings.toml: Could not find a KIV configuration at the "
                           "default path: ~/.kiv/settings.toml");
    home.write(".kiv/settings.toml", "");
    EXPECT_EQ(error(), "Failed to load file from path " + home.path().string() +
                           "/.kiv/secrets.toml: Could not find a KIV configuration at the "
                           "default path: ~/.kiv/secrets.toml");
    home.write(".kiv/secrets.toml", "");
    // With both files present but empty, every field takes its default, including the built-in
    // auth server because no auth_servers table exists.
    auto r = load_settings_and_secrets(std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->profile, "default");
    EXPECT_EQ(r->credentials_name, "default");
    EXPECT_EQ(r->api_url, kDefaultApiUrl);
    EXPECT_EQ(r->grpc_api_url, kDefaultGrpcApiUrl);
    EXPECT_EQ(r->jyx_url, "http://127.0.0.1:5000");
    EXPECT_EQ(r->tarskc_url, "tcp://127.0.0.1:5555");
    EXPECT_EQ(r->auth_server, builtin_auth_server());
    // Even empty secrets yield a credential: a token payload holding neither token.
    ASSERT_TRUE(r->credential);
    const auto& payload = std::get<TokenPayload>(*r->credential);
    EXPECT_FALSE(payload.access_token || payload.refresh_token);
    ASSERT_TRUE(r->source.is_file());
    EXPECT_EQ(r->source.file()->settings_path, home.path() / ".kiv/settings.toml");
    EXPECT_EQ(r->source.file()->secrets_path, home.path() / ".kiv/secrets.toml");
}

// Only the settings path variable is set in each case; each error comes from resolving that path
// before anything is read.
TEST_F(Load, PathVariableErrors) {
    dir.write("s.toml", "");
    // set and unset return the scoped environment, so calls chain.
    env.set("KIV_T_DIR", dir.path().string()).unset("KIV_T_NONE");
    struct Case {
        std::string settings_value, message;
    } cases[] = {
        {"$KIV_T_NONE/s.toml",
         "Failed to load value from the environment variable KIV_T_NONE: environment variable "
         "not found"},
        {"${KIV_T_NONE}/s.toml",
         "Failed to load value from the environment variable KIV_T_NONE: environment variable "
         "not found"},
        {"x\xff",
         "Failed to load value from the environment variable KIV_SETTINGS_FILE_PATH: environment "
         "variable was not valid unicode: \"x\\xFF\""},
        {"~/s.toml",
         "Failed to load file from path ~/s.toml: The given path does not exist: ~/s.toml"},
        {"$KIV_T_DIR/missing.toml", "Failed to load file from path " + dir.path().string() +
                                        "/missing.toml: The given path does not exist: "
                                        "$KIV_T_DIR/missing.toml"},
        {"", "Failed to load file from path : The given path does not exist: "},
    };
    // Case by case: an unset reference fails in both $NAME and ${NAME} forms; a non-UTF-8 value
    // names the path variable and escapes the byte as \xFF; a leading ~ is not expanded, since the
    // reported path keeps it; a $ reference is expanded in the first path while the raw value
    // follows the colon; an empty value is not treated as unset but as the empty path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings_value);
        env.set(kSettingsPathVar, c.settings_value);
        EXPECT_EQ(error(), c.message);
    }
    // The referenced variable not being UTF-8 names that variable.
    env.set("KIV_T_BADREF", "\xfe").set(kSettingsPathVar, "$KIV_T_BADREF");
    // When the referenced variable holds bad bytes, the error names that variable rather than the
    // path variable.
    EXPECT_EQ(error(),
              "Failed to load value from the environment variable KIV_T_BADREF: environment "
              "variable was not valid unicode: \"\\xFE\"");
    // With a fallback the load goes on.
    env.set(kSettingsPathVar, "${KIV_T_NONE:-" + dir.path().string() + "}/s.toml");
    env.set(kSecretsPathVar, "");
    // The failure now comes from the empty secrets path, showing the settings path with a fallback
    // was accepted.
    EXPECT_EQ(error(), "Failed to load file from path : The given path does not exist: ");
}

// A path naming anything but a regular file (directly or through a link) fails the load: read
// as an empty file it would load every default without a word.
TEST_F(Load, PathNamingNoRegularFileFails) {
    namespace fs = std::filesystem;
    const auto fifo = dir.path() / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero = dir.path() / "zero.toml";
    // The link is followed, so the kind reported is that of /dev/zero, not of the link.
    fs::create_symlink("/dev/zero", zero);
    const auto folder = dir.path() / "folder";
    fs::create_directory(folder);
    const auto empty = dir.write("empty.toml", "");
    struct Case {
        fs::path path;
        std::string kind;
    } cases[] = {
        {folder, "a directory"},
        {fifo, "a FIFO"},
        {zero, "a character device"},
    };
    // Each non-regular path is tried as the settings file and then as the secrets file, the other
    // being an empty regular file; both positions must give the same message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const std::string want = "Failed to load file from path " + c.path.string() +
                                 ": The given path is " + c.kind +
                                 ", not a regular file: " + c.path.string();
        env.set(kSettingsPathVar, c.path.string()).set(kSecretsPathVar, empty.string());
        EXPECT_EQ(error(), want);
        env.set(kSettingsPathVar, empty.string()).set(kSecretsPathVar, c.path.string());
        EXPECT_EQ(error(), want);
    }
    // The default path too.
    env.unset(kSettingsPathVar).unset(kSecretsPathVar);
    // create_directories makes settings.toml itself a directory, so the default-path form of the
    // message is checked, which says "The default path" and shows ~.
    fs::create_directories(home.path() / ".kiv" / "settings.toml");
    EXPECT_EQ(error(), "Failed to load file from path " + home.path().string() +
                           "/.kiv/settings.toml: The default path is a directory, not a regular "
                           "file: ~/.kiv/settings.toml");
}

// Neither file is read unless it is of bounded size: /dev/zero through a link put in its place
// after the check would fill memory.
TEST_F(Load, OnlyABoundedRegularFileIsRead) {
    namespace fs = std::filesystem;
    const auto huge = dir.write("huge.toml", "");
    // One byte over the limit; the expected text shows the limit is 16777216 bytes.
    fs::resize_file(huge, kConfigFileSizeLimit + 1);  // sparse: no disk space taken
    const auto empty = dir.write("empty.toml", "");
    const std::string too_large =
        "Failed to load settings: could not read the file: the file is "
        "larger than 16777216 bytes in " +
        huge.string();
    // Both orders give a LoadSettings error, so that variant covers a too-large secrets file as
    // well.
    const std::pair<fs::path, fs::path> cases[] = {{huge, empty}, {empty, huge}};
    for (const auto& [settings, secrets] : cases) {
        SCOPED_TRACE(settings.filename().string() + ", " + secrets.filename().string());
        env.set(kSettingsPathVar, settings.string()).set(kSecretsPathVar, secrets.string());
        EXPECT_EQ(error(), too_large);
    }
    // A FIFO put in the place of a located file after the lookup is not read either.
    const auto fifo = dir.path() / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string text = "kept";
    // slurp is called directly because a FIFO at a looked-up path is refused at open time as well;
    // it returns a failure, empty on success.
    const auto failure = toml_reader::detail::slurp(fifo, text);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(),
              "could not read the file: the path is not a regular file in " + fifo.string());
    // On failure the output string is left as it was, neither cleared nor partly filled.
    EXPECT_EQ(text, "kept");
}

// Parse and type errors in either file are LoadSettings errors and name the file they came from.
TEST_F(Load, ReaderErrorsAreLoadSettings) {
    files("", "[credentials\n");
    const std::string msg = error();
    // rfind at position 0 is a prefix test, so the line and column of the parse error are not
    // pinned.
    EXPECT_EQ(msg.rfind("Failed to load settings: TOML parse error at line ", 0), 0u) << msg;
    EXPECT_NE(msg.find((dir.path() / "secrets.toml").string()), std::string::npos);
    // The settings file is read (and fails) before the secrets path is even resolved.
    env.set(kSettingsPathVar, dir.write("bad.toml", "profiles = 1").string());
    // This secrets path does not exist, yet the error is the settings type error, which proves the
    // order.
    env.set(kSecretsPathVar, "/nonexistent/secrets.toml");
    EXPECT_EQ(error(),
              "Failed to load settings: invalid type: integer `1`, expected a map for key "
              "`profiles` in " +
                  (dir.path() / "bad.toml").string());
    // An auth server table lacking client_id fails while deserializing, naming the dotted key.
    files("[auth_servers.x]\nissuer = \"i\"", "");
    EXPECT_EQ(error(),
              "Failed to load settings: missing field `client_id` for key "
              "`auth_servers.x` in " +
                  (dir.path() / "settings.toml").string());
}

// Precedence is the argument, then the profile variable, then default_profile_name; a profile
// named by the empty string is declared so it can be selected.
TEST_F(Load, ProfileSelection) {
    files(R"(
default_profile_name = "file"
[profiles.file]
[profiles.env]
[profiles.arg]
[profiles.""]
)",
          "[credentials]");
    // Returns the chosen profile name, or "<error>" after recording the failure.
    auto pick = [&](std::optional<std::string> arg) {
        auto r = load_settings_and_secrets(std::move(arg));
        EXPECT_TRUE(r) << r.error().message();
        return r ? r->profile : std::string("<error>");
    };
    EXPECT_EQ(pick(std::nullopt), "file");
    // A non-UTF-8 profile variable is ignored rather than failing, so the file's default still
    // wins.
    env.set(kProfileNameVar, "\xff");  // not UTF-8: passed over
    EXPECT_EQ(pick(std::nullopt), "file");
    env.set(kProfileNameVar, "env");
    EXPECT_EQ(pick(std::nullopt), "env");
    EXPECT_EQ(pick("arg"), "arg");
    // An empty value is not ignored: it selects the profile whose name is the empty string.
    env.set(kProfileNameVar, "");  // empty counts
    EXPECT_EQ(pick(std::nullopt), "");
    EXPECT_EQ(pick(""), "");
    // No credential of that name: loads without one.
    EXPECT_FALSE(load_settings_and_secrets("arg")->credential);
}

// Profiles and auth servers that are named but absent give their own errors, with the missing name
// quoted bare.
TEST_F(Load, NotFoundErrors) {
    files(R"(
[profiles.p]
auth_server_name = "nope"
[profiles.q]
[auth_servers.other]
client_id = "c"
issuer = "i"
)",
          "");
    EXPECT_EQ(error("missing"),
              "Expected profile missing in settings.profiles but it does not exist");
    // The empty name leaves two spaces between "profile" and "in".
    EXPECT_EQ(error(""), "Expected profile  in settings.profiles but it does not exist");
    EXPECT_EQ(error("p"),
              "Expected auth server nope in settings.auth_servers but it does not exist");
    // auth_servers without "default" and a profile that leaves auth_server_name out.
    EXPECT_EQ(error("q"),
              "Expected auth server default in settings.auth_servers but it does not exist");
    // No profiles table and no default name: the built-in profile, whose server is missing here.
    files("[auth_servers.other]\nclient_id = \"c\"\nissuer = \"i\"", "");
    // Without a profiles table the built-in profile is used; it names auth server "default", which
    // this auth_servers table lacks, whereas with no auth_servers table at all the built-in server
    // applies.
    EXPECT_EQ(error(),
              "Expected auth server default in settings.auth_servers but it does not exist");
}

// Trailing slashes, however many, are trimmed from api_url and grpc_api_url only; the jyx and
// tarskc URLs are kept exactly as written.
TEST_F(Load, UrlOverridesAndTrailingSlashes) {
    files(R"(
[profiles.default]
api_url = "https://api.example.com///"
grpc_api_url = "https://grpc.example.com/"
auth_server_name = "s"
credentials_name = "c"
applications.pytarsk = { jyx_url = "http://jyx/", tarskc_url = "tcp://t/" }
[auth_servers.s]
client_id = "cid"
issuer = "https://issuer"
scopes = ["b", "a"]
)",
          "[credentials.c.client_credentials]\nclient_id = \"x\"\nclient_secret = \"y\"");
    auto r = load_settings_and_secrets(std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->api_url, "https://api.example.com");
    EXPECT_EQ(r->grpc_api_url, "https://grpc.example.com");
    EXPECT_EQ(r->jyx_url, "http://jyx/");
    EXPECT_EQ(r->tarskc_url, "tcp://t/");
    EXPECT_EQ(r->credentials_name, "c");
    // The scopes were written as ["b", "a"], yet compare equal to a set built as {"a", "b"}.
    EXPECT_EQ(r->auth_server, (AuthServer{"cid", "https://issuer", ScopeSet{"a", "b"}}));
    EXPECT_TRUE(std::holds_alternative<ClientCredentials>(*r->credential));

    // Environment values override the profile and are trimmed the same way: "/" becomes empty, and
    // an empty jyx value still replaces the profile's.
    env.set(kApiUrlVar, "https://env-api/").set(kGrpcUrlVar, "/").set(kJyxUrlVar, "");
    env.set(kTarskcUrlVar, "\xff");  // not UTF-8: the profile's value stays
    r = load_settings_and_secrets(std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->api_url, "https://env-api");
    EXPECT_EQ(r->grpc_api_url, "");
    EXPECT_EQ(r->jyx_url, "");
    EXPECT_EQ(r->tarskc_url, "tcp://t/");
}

// The default URLs are not cached: each call reads the environment again, and a non-UTF-8 value
// falls back to the built-in URL.
TEST(DefaultUrls, ReadTheEnvironmentAtEveryCall) {
    test::ScopedEnv env;
    env.unset(kJyxUrlVar).unset(kTarskcUrlVar);
    EXPECT_EQ(default_jyx_url(), "http://127.0.0.1:5000");
    EXPECT_EQ(default_tarskc_url(), "tcp://127.0.0.1:5555");
    env.set(kJyxUrlVar, "http://j").set(kTarskcUrlVar, "\xff");
    EXPECT_EQ(default_jyx_url(), "http://j");
    EXPECT_EQ(default_tarskc_url(), "tcp://127.0.0.1:5555");
}

// One case per LoadError alternative, and one per builder error alternative, with its exact
// message.
TEST(LoadErrorText, MessagesOfEveryVariant) {
    using B = ClientConfigurationBuilderError;
    struct Case {
        LoadError error;
        std::string want;
    } cases[] = {
        {LoadError::LoadSettings{text_error("expected `=`")},
         "Failed to load settings: expected `=`"},
        {LoadError::EnvVar{"KIV_HOME", "environment variable not found"},
         "Failed to load value from the environment variable KIV_HOME: environment variable not "
         "found"},
        {LoadError::FilePath{std::string("/a\xff"), "m"},
         "Failed to load file from path /a\xef\xbf\xbd: m"},
        {LoadError::Builder{B::UninitializedField{"api_url"}},
         "Failed to build the ClientConfiguration: `api_url` must be initialized"},
        {LoadError::Builder{B::ValidationError{"`api_url` must not be empty"}},
         "Failed to build the ClientConfiguration: `api_url` must not be empty"},
        {LoadError::ProfileNotFound{""},
         "Expected profile  in settings.profiles but it does not exist"},
        {LoadError::AuthServerNotFound{"default"},
         "Expected auth server default in settings.auth_servers but it does not exist"},
        {LoadError::Login{text_error("cancelled")}, "Failed to complete login: cancelled"},
    };
    // Builder errors found among the cases are collected so their own variant is checked for every
    // alternative too.
    std::vector<B::Variant> builder_errors;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.error.message(), c.want);
        if (const auto* builder = c.error.get_if<LoadError::Builder>()) {
            builder_errors.push_back(builder->error.variant());
        }
    }
    // The projection hands each case's variant to expect_every_alternative; the builder errors are
    // passed the same way below.
    test::expect_every_alternative(cases,
                                   [](const Case& c) -> const auto& { return c.error.variant(); });
    test::expect_every_alternative(builder_errors,
                                   [](const B::Variant& v) -> const auto& { return v; });
}

}  // namespace
}  // namespace kiv
