/*
 * Tests how one credential's new tokens are written back into a TOML secrets file. Only the keys
 * under `credentials.<name>.token_payload` may change, and comments, layout and line endings must
 * stay as they were. The helpers run each asynchronous write-back to its end through
 * `rt::block_on`. The table-driven cases check the exact text of the file afterwards, then parse
 * the before and after texts with toml++ and check that nothing but the written keys differs.
 * Further tests cover the read-only environment switch, the writability walk up a path's
 * ancestors, the decision of when a session's tokens get persisted, the refusal of special or
 * oversized files, relative paths, and the message text of each error variant.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "auth/token_persistence.hpp"
#include "config/atomic_file.hpp"
#include "config/load.hpp"
#include "config/write_back.hpp"
#include "rt/task.hpp"
#include "support/test_util.hpp"
#include "support/variant_coverage.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

// 2024-06-01T12:00:00Z
constexpr std::int64_t kNow = 1717243200;
// The reference instant for every case that does not set its own `at`; `kNowText` below is the
// exact `updated_at` text the write-back is expected to produce for it.
const OffsetDateTime now{kNow, 0, 0};
const char* const kNowText = "2024-06-01T12:00:00Z";

// Uses stat, which follows links, so for a symlink this gives the target's bits. The 07777 mask
// keeps the permission bits plus setuid, setgid and sticky. If stat fails, a test failure is
// recorded and 0 comes back from the zeroed struct.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Temporary files of the atomic writer start with "atmp_" (the Rename error case below shows one),
// so any such name means a write left debris. The check is a prefix test through rfind at position
// 0, and it looks only at direct entries, not subdirectories.
bool has_leftovers(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("atmp_", 0) == 0) return true;
    }
    return false;
}

// The write-back of one credential's tokens into `path`, run to its end on the runtime.
Status<SecretsWriteError> write_tokens(OffsetDateTime at, const fs::path& path,
                                       const std::string& credential, const std::string& access,
                                       const std::optional<std::string>& refresh) {
    // Keeps the difference between no refresh token (nullopt, so the stored one stays) and an
    // empty one, which is still written as "".
    std::optional<SecretRefreshToken> refresh_token;
    if (refresh) refresh_token.emplace(*refresh);
    // Waits for the write-back task and hands back its Status unchanged, error included.
    return rt::block_on(write_tokens_to_secrets_file(
        at, path, credential, SecretAccessToken(access), std::move(refresh_token)));
}

// The decision and the write-back of a session's tokens, run to its end on the runtime.
Status<SecretsWriteError> persist(const OAuthSession& session, const ConfigurationSource& source,
                                  const std::string& credential) {
    // The callee is given its own clone, so the caller's session stays usable; the relative-path
    // test below persists the same session twice.
    return rt::block_on(
        persist_tokens_unless_read_only(oauth_session_clone(session), source, credential));
}

// Removes the written keys (and the levels the write created) so that the rest can be compared.
void strip_written_keys(toml::table& doc, const toml::table& before, const std::string& name) {
    // If the credentials table or the entry is absent, nothing was written at that level and the
    // document is left as it is.
    auto* creds = doc["credentials"].as_table();
    if (!creds) return;
    auto* entry = (*creds)[name].as_table();
    if (!entry) return;
    if (auto* target = (*entry)["token_payload"].as_table()) {
        for (const char* k : {"access_token", "updated_at", "refresh_token"}) target->erase(k);
        // An emptied token_payload is dropped only when `before` had none, as in the case where
        // the entry gets one. A payload that existed before stays, even if empty, so both sides
        // keep it.
        if (target->empty() && !before.at_path("credentials." + name + ".token_payload")) {
            entry->erase("token_payload");
        }
    }
    // Drops an entry the write created from nothing, as in the nested-inline-table case, where `c`
    // is new under `[credentials]`.
    if (entry->empty() && !before["credentials"][name]) creds->erase(name);
}

// One table-driven write-back case; the defaults give a credential `c`, a new access token, a new
// refresh token and the reference time.
struct WriteCase {
    std::string name;
    std::string input;
    std::string credential = "c";
    std::string access = "new-access";
    std::optional<std::string> refresh = std::string("new-refresh");
    OffsetDateTime at = now;
    // The exact file afterwards; empty when the file must stay as it was.
    std::string expected;
    // The error message, when the write fails.
    std::string error = {};
};

// Rules the cases pin down: existing keys are replaced in place and keep trailing comments.
// Missing keys are appended at the end of the table in the order access_token, updated_at,
// refresh_token, and new lines use the file's own line ending. A stored updated_at at or after
// `at`, compared as instants across offsets, leaves access_token and updated_at alone, and only a
// different refresh token is written. A stored native date-time does not block the write. A
// token_payload, entry or credentials value that is not a plain or inline table reports
// MissingTable.
std::vector<WriteCase> write_cases() {
    // The updated_at line for `now`, reused by cases whose new keys include it.
    const std::string t = "updated_at = \"" + std::string(kNowText) + "\"\n";
    // A case with neither `expected` nor `error` requires the file to stay byte for byte as it was
    // and not be replaced at all.
    return {
        {.name = "comments, blank lines and other credentials kept; keys replaced in a table",
         .input = "# My secrets\n\n[credentials.other.client_credentials]\nclient_id = \"x\"\n"
                  "client_secret = \"y\" # sh\n\n[credentials.c.token_payload]\n"
                  "refresh_token = \"old-refresh\"  # rt\n\n"
                  "access_token = 'old-access'\nupdated_at = \"2020-01-01T00:00:00Z\"\n"
                  "scope = \"openid\"\n\n# end\n",
         .expected = "# My secrets\n\n[credentials.other.client_credentials]\nclient_id = \"x\"\n"
                     "client_secret = \"y\" # sh\n\n[credentials.c.token_payload]\n"
                     "refresh_token = \"new-refresh\"  # rt\n\n"
                     "access_token = \"new-access\"\nupdated_at = \"2024-06-01T12:00:00Z\"\n"
                     "scope = \"openid\"\n\n# end\n"},
        {.name = "keys added at the end of the table",
         .input = "[credentials.c.token_payload]\nscope = \"s\"\n\n[profiles.p]\nx = 1\n",
         .expected =
             "[credentials.c.token_payload]\nscope = \"s\"\naccess_token = \"new-access\"\n" + t +
             "refresh_token = \"new-refresh\"\n\n[profiles.p]\nx = 1\n"},
        {.name = "inline table",
         .input =
             "[credentials]\nc = { token_payload = { access_token = \"a\", expires_in = 5 } }\n",
         .expected = "[credentials]\nc = { token_payload = { access_token = \"new-access\", "
                     "expires_in = 5, updated_at = \"2024-06-01T12:00:00Z\", refresh_token = "
                     "\"new-refresh\" } }\n"},
        {.name = "missing entry created as nested inline tables on its own line",
         .input = "[credentials]\nother = { token_payload = {} }\n",
         .expected = "[credentials]\nother = { token_payload = {} }\nc = { token_payload = { "
                     "access_token = \"new-access\", updated_at = \"2024-06-01T12:00:00Z\", "
                     "refresh_token = \"new-refresh\" } }\n"},
        {.name = "entry without token_payload gets one",
         .input = "[credentials.c]\n",
         .refresh = std::nullopt,
         .expected = "[credentials.c]\ntoken_payload = { access_token = \"new-access\", "
                     "updated_at = \"2024-06-01T12:00:00Z\" }\n"},
        {.name = "token_payload given as an array",
         .input = "[credentials.c]\ntoken_payload = [\"r\", \"a\"]\n",
         .error = "The table `credentials.c.token_payload` does not exist."},
        {.name = "token_payload as an array of tables",
         .input = "[[credentials.c.token_payload]]\naccess_token = \"a\"\n",
         .error = "The table `credentials.c.token_payload` does not exist."},
        {.name = "credential entry that is a string",
         .input = "[credentials]\nc = \"token_payload\"\n",
         .error = "The table `credentials.c.token_payload` does not exist."},
        {.name = "no credentials table",
         .input = "# empty\n",
         .credential = "default",
         .error = "The table `credentials.default.token_payload` does not exist."},
        {.name = "credentials that is not a table",
         .input = "credentials = 1\n",
         .error = "The table `credentials.c.token_payload` does not exist."},
        {.name = "not TOML",
         .input = "[credentials\n",
         .error = "File could not be read as TOML: "},
        {.name = "stored updated_at later than now, same refresh token: not rewritten",
         .input = "[credentials.c.token_payload]\naccess_token = \"old\"\n"
                  "updated_at = \"2024-06-01T13:00:00Z\"\nrefresh_token = \"new-refresh\"\n"},
        {.name = "stored updated_at equal to now, in another offset: not rewritten",
         .input = "[credentials.c.token_payload]\naccess_token = \"old\"\n"
                  "updated_at = \"2024-06-01T14:00:00+02:00\"\n",
         .refresh = std::nullopt},
        {.name = "stored updated_at later, refresh token differs: only it is written",
         .input = "[credentials.c.token_payload]\naccess_token = \"old\"\n"
                  "updated_at = \"2024-06-01T13:00:00Z\"\nrefresh_token = \"old-refresh\"\n",
         .expected = "[credentials.c.token_payload]\naccess_token = \"old\"\n"
                     "updated_at = \"2024-06-01T13:00:00Z\"\nrefresh_token = \"new-refresh\"\n"},
        {.name = "stored updated_at one nanosecond earlier: updated",
         .input =
             "[credentials.c.token_payload]\nupdated_at = \"2024-06-01T11:59:59.999999999Z\"\n",
         .refresh = std::nullopt,
         .expected = "[credentials.c.token_payload]\nupdated_at = \"2024-06-01T12:00:00Z\"\n"
                     "access_token = \"new-access\"\n"},
        {.name = "native date-time and unparsable updated_at are overwritten",
         .input = "[credentials.c.token_payload]\nupdated_at = 2030-01-01T00:00:00Z\n"
                  "[credentials.d.token_payload]\nupdated_at = \"tomorrow\"\n",
         .refresh = std::nullopt,
         .expected = "[credentials.c.token_payload]\nupdated_at = \"2024-06-01T12:00:00Z\"\n"
                     "access_token = \"new-access\"\n"
                     "[credentials.d.token_payload]\nupdated_at = \"tomorrow\"\n"},
        {.name = "empty refresh token is added",
         .input = "[credentials.c.token_payload]\naccess_token = \"a\"\n",
         .refresh = std::string(),
         .expected = "[credentials.c.token_payload]\naccess_token = \"new-access\"\n" + t +
                     "refresh_token = \"\"\n"},
        {.name = "no refresh token: the stored one stays",
         .input = "[credentials.c.token_payload]\nrefresh_token = \"keep\"\n",
         .refresh = std::nullopt,
         .expected = "[credentials.c.token_payload]\nrefresh_token = \"keep\"\n"
                     "access_token = \"new-access\"\n" +
                     t},
        {.name = "nanoseconds written without trailing zeros",
         .input = "[credentials.c.token_payload]\n",
         .refresh = std::nullopt,
         .at = OffsetDateTime{kNow, 120'000'000, 0},
         .expected = "[credentials.c.token_payload]\naccess_token = \"new-access\"\n"
                     "updated_at = \"2024-06-01T12:00:00.12Z\"\n"},
        {.name = "a time before 1970",
         .input = "[credentials.c.token_payload]\n",
         .refresh = std::nullopt,
         .at = OffsetDateTime{-1, 5, 0},
         .expected = "[credentials.c.token_payload]\naccess_token = \"new-access\"\n"
                     "updated_at = \"1969-12-31T23:59:59.000000005Z\"\n"},
        {.name = "a year that cannot be formatted",
         .input = "[credentials.c.token_payload]\n",
         .at = OffsetDateTime{253402300800, 0, 0},
         .error = "Error formatting time: "},
        {.name = "CRLF file",
         .input = "[credentials.c.token_payload]\r\naccess_token = \"a\"\r\n",
         .refresh = std::nullopt,
         .expected = "[credentials.c.token_payload]\r\naccess_token = \"new-access\"\r\n"
                     "updated_at = \"2024-06-01T12:00:00Z\"\r\n"},
    };
}

TEST(WriteBack, EditsTheSecretsFile) {
    for (const auto& c : write_cases()) {
        // Tags every failure inside the loop with the case's name.
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.write("secrets.toml", c.input);
        // An old time stamp shows whether the file was replaced.
        const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
        // Setting the modification time an hour back lets a rewrite with identical content still
        // be told apart from no write at all.
        fs::last_write_time(path, old_time);
        auto r = write_tokens(c.at, path, c.credential, c.access, c.refresh);
        // Only the message prefix is compared, since parser and time-formatter errors append their
        // own text after it.
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message();
        }
        // Error cases also reach this point: their `expected` is empty, so a failed write must
        // leave the file and its time stamp untouched.
        const std::string out = read_file(path);
        // Whether the write succeeded or failed, no temporary file may remain.
        EXPECT_FALSE(has_leftovers(dir.path()));
        if (c.expected.empty()) {
            EXPECT_EQ(out, c.input);
            EXPECT_EQ(fs::last_write_time(path), old_time);
            continue;
        }
        EXPECT_EQ(out, c.expected);
        // toml++ reads the result, and only the written keys differ.
        auto before = toml::parse(c.input);
        auto after = toml::parse(out);
        const std::string target = "credentials." + c.credential + ".token_payload";
        // Reading the value back through toml++ checks that it round-trips as a string, including
        // the empty refresh token.
        if (c.refresh) {
            EXPECT_EQ(after.at_path(target + ".refresh_token").value<std::string>(), *c.refresh);
        }
        // A copy is taken first because strip_written_keys needs the original structure to tell
        // which levels existed before the write. Both documents are then stripped against that
        // same copy.
        const auto before_copy = before;
        strip_written_keys(before, before_copy, c.credential);
        strip_written_keys(after, before_copy, c.credential);
        EXPECT_EQ(after, before);
    }
}

// The stored updated_at is later than `now`, so the access token "b" is not written. A refresh
// token equal to the stored one, or none at all, then leaves nothing to change, and
// edit_secrets_text reports that no edit is needed.
TEST(WriteBack, UnchangedFileIsNotRewritten) {
    TempDir dir;
    const std::string text =
        "[credentials.c.token_payload]\naccess_token = \"a\"\nupdated_at = "
        "\"2030-01-01T00:00:00Z\"\n"
        "refresh_token = \"r\"\n";
    const SecretAccessToken access("b");
    auto edited = edit_secrets_text(text, now, "c", access, SecretRefreshToken("r"));
    ASSERT_TRUE(edited);
    EXPECT_FALSE(*edited);
    edited = edit_secrets_text(text, now, "c", access, std::nullopt);
    ASSERT_TRUE(edited);
    EXPECT_FALSE(*edited);
}

// A failed read reports the Read operation with the path and the OS error text. The write-back
// never creates a missing file, which the last check confirms.
TEST(WriteBack, ReadFailures) {
    TempDir dir;
    const auto missing = dir.path() / "missing.toml";
    auto r = write_tokens(now, missing, "c", "a", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Io error while error performing Read on " + missing.string() +
                                       ": No such file or directory (os error 2)");
    // The read rejects bytes that are not UTF-8 before any TOML parsing happens.
    const auto bad = dir.write("bad.toml", "a = \"\xff\"\n");
    r = write_tokens(now, bad, "c", "a", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Io error while error performing Read on " + bad.string() +
                                       ": stream did not contain valid UTF-8");
    EXPECT_FALSE(fs::exists(missing));
}

// The secrets path is a symlink into a subdirectory. The new content must land in the target, the
// link must remain a link, and the target's mode must survive for both a private and a
// group-readable setting.
TEST(WriteBack, KeepsModeAndFollowsSymlinks) {
    for (mode_t mode : {0600, 0640}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const auto target = dir.write("store/secrets.toml", "[credentials.c.token_payload]\n");
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        const auto link = dir.path() / "secrets.toml";
        fs::create_symlink(target, link);
        ASSERT_TRUE(write_tokens(now, link, "c", "a", std::nullopt));
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(read_file(target),
                  "[credentials.c.token_payload]\naccess_token = \"a\"\n"
                  "updated_at = \"2024-06-01T12:00:00Z\"\n");
        EXPECT_EQ(mode_of(target), mode);
    }
}

// The switch is on only for the exact values listed as true. Surrounding blanks, "on", "0", the
// empty string, non-ASCII text and invalid bytes all leave it off, as does an unset variable.
TEST(WriteBack, ReadOnlySwitch) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    } cases[] = {
        {std::nullopt, false}, {"1", true},    {"yes", true},    {"YES", true},
        {"True", true},        {"TRUE", true}, {" true", false}, {"true ", false},
        {"on", false},         {"0", false},   {"", false},      {"\xef\xbd\x94rue", false},
        {"\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        // Each case gets its own ScopedEnv and then either sets or unsets the variable.
        ScopedEnv env;
        if (c.value) {
            env.set(kSecretsReadOnlyVariable, *c.value);
        } else {
            env.unset(kSecretsReadOnlyVariable);
        }
        EXPECT_EQ(secrets_read_only_switch_on(), c.on);
    }
}

// Writability is decided by the write bits in the mode: those of the file if it exists, otherwise
// those of the nearest existing ancestor. A missing chain such as a/b/c.toml is therefore judged
// by `dir`.
TEST(WriteBack, WritabilityWalk) {
    TempDir dir;
    const auto rw = dir.write("rw.toml", "");
    const auto ro = dir.write("ro.toml", "");
    ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
    const auto group_only = dir.write("g.toml", "");
    // Only the group write bit is set, and the owner has none; the case marks this as enough.
    ASSERT_EQ(::chmod(group_only.c_str(), 0424), 0);
    fs::create_directory(dir.path() / "ro_dir");
    // A directory without write bits makes every path below it unwritable, even through a missing
    // intermediate directory.
    ASSERT_EQ(::chmod((dir.path() / "ro_dir").c_str(), 0555), 0);
    // A regular file used as a directory component makes the status query fail with ENOTDIR. That
    // is not "not found", so the walk stops with an error instead of moving up.
    const auto plain = dir.write("plain", "");
    struct Case {
        fs::path path;
        bool writable;
    } cases[] = {
        {rw, true},
        {ro, false},
        {group_only, true},                         // any write bit counts
        {dir.path() / "missing.toml", true},        // the directory decides
        {dir.path() / "a" / "b" / "c.toml", true},  // the nearest existing ancestor decides
        {dir.path() / "ro_dir" / "s.toml", false},
        {dir.path() / "ro_dir" / "x" / "s.toml", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = secrets_path_is_writable(c.path);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.writable);
    }
    // A status query that fails other than "not found" on the path itself.
    auto r = secrets_path_is_writable(plain / "s.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Io error while error performing GetMetadata on " +
                                       (plain / "s.toml").string() +
                                       ": Not a directory (os error 20)");
    // A relative name of one component ends the walk at the empty path: not writable.
    test::ScopedCwd cwd(dir.path());
    // The working directory is writable, but the walk ends at the empty parent and never looks at
    // it, so the result is false.
    r = secrets_path_is_writable("missing.toml");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

// Builds a session with the given grant and an AuthServer for client "client". The access token is
// set only when one is given, so a case can test a session without one.
OAuthSession session_with(OAuthGrant grant, std::optional<std::string> access) {
    OAuthSession s{std::move(grant), std::nullopt, AuthServer{"client", "https://issuer", {}}};
    if (access) s.access_token = SecretAccessToken(*access);
    return s;
}

// Persisting writes only for a refresh-token grant or a login with tokens, a File source, a
// session that has an access token, the switch off and a writable file. In every other case the
// call still succeeds and the file stays byte for byte as it was. A login without a refresh token
// keeps the stored one.
TEST(WriteBack, PersistDecision) {
    const std::string input =
        "[credentials.c.token_payload]\naccess_token = \"old\"\nrefresh_token = \"old-r\"\n";
    auto refreshed = [](std::string r) { return OAuthGrant(RefreshToken{SecretRefreshToken(r)}); };
    struct Case {
        std::string name;
        OAuthGrant grant;
        std::optional<std::string> access;
        std::optional<std::string> read_only;
        bool from_file;
        mode_t mode;
        // The access and refresh tokens in the file afterwards.
        std::string access_after, refresh_after;
    };
    Case cases[] = {
        {"refresh-token grant", refreshed("r2"), "a2", {}, true, 0600, "a2", "r2"},
        {"empty refresh token written", refreshed(""), "a2", {}, true, 0600, "a2", ""},
        {"login with refresh token",
         AuthTokens{SecretAccessToken("a2"), RefreshToken{SecretRefreshToken("r2")}},
         "a2",
         {},
         true,
         0600,
         "a2",
         "r2"},
        {"login without refresh token keeps the stored one",
         AuthTokens{SecretAccessToken("a2"), std::nullopt},
         "a2",
         {},
         true,
         0600,
         "a2",
         "old-r"},
        {"client credentials",
         ClientCredentials{"id", ClientSecret("s")},
         "a2",
         {},
         true,
         0600,
         "old",
         "old-r"},
        {"externally managed", ExternallyManaged{nullptr}, "a2", {}, true, 0600, "old", "old-r"},
        {"built with the builder", refreshed("r2"), "a2", {}, false, 0600, "old", "old-r"},
        {"no access token", refreshed("r2"), std::nullopt, {}, true, 0600, "old", "old-r"},
        {"read-only switch", refreshed("r2"), "a2", "TRUE", true, 0600, "old", "old-r"},
        {"read-only switch with a blank does not count", refreshed("r2"), "a2", " true", true, 0600,
         "a2", "r2"},
        {"read-only file", refreshed("r2"), "a2", {}, true, 0444, "old", "old-r"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.write("secrets.toml", input);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        ScopedEnv env;
        if (c.read_only) {
            env.set(kSecretsReadOnlyVariable, *c.read_only);
        } else {
            env.unset(kSecretsReadOnlyVariable);
        }
        const ConfigurationSource source =
            c.from_file
                ? ConfigurationSource{ConfigurationSource::File{dir.path() / "settings.toml", path}}
                : ConfigurationSource{ConfigurationSource::Builder{}};
        // The grant is moved out of the case, which is why the loop takes the cases by non-const
        // reference.
        auto r = persist(session_with(std::move(c.grant), c.access), source, "c");
        ASSERT_TRUE(r) << r.error().message();
        const auto after = toml::parse(read_file(path));
        EXPECT_EQ(after["credentials"]["c"]["token_payload"]["access_token"].value<std::string>(),
                  c.access_after);
        EXPECT_EQ(after["credentials"]["c"]["token_payload"]["refresh_token"].value<std::string>(),
                  c.refresh_after);
        // An unchanged access token marks the cases that must not write, so the whole text must
        // equal the input.
        if (c.access_after == "old") {
            EXPECT_EQ(read_file(path), input);
        }
        // The mode is kept whether or not a write happened, including the 0444 file that is
        // skipped without an error.
        EXPECT_EQ(mode_of(path), c.mode);
    }
}

// What stands at the secrets path by the time of the write-back is read only when it is a regular
// file of bounded size: a FIFO would hold the refresh for ever, a link to /dev/zero fill memory.
TEST(WriteBack, OnlyABoundedRegularFileIsReadAndWritten) {
    TempDir dir;
    const auto fifo = dir.path() / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto device = dir.path() / "device.toml";
    // A link to /dev/null leads to a character device, so the check applies to what the link
    // points at.
    fs::create_symlink("/dev/null", device);
    const auto directory = dir.path() / "directory.toml";
    fs::create_directory(directory);
    const auto huge = dir.path() / "huge.toml";
    dir.write("huge.toml", "");
    // One byte over the limit is enough to be refused before any reading.
    fs::resize_file(huge, kSecretsFileSizeLimit + 1);  // sparse: no disk space taken
    struct Case {
        fs::path path;
        std::string error;
    } cases[] = {
        {fifo, "the secrets path is not a regular file"},
        {device, "the secrets path is not a regular file"},
        {directory, "Is a directory (os error 21)"},
        {huge, "the secrets file is larger than 16777216 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        // The write-back runs on another thread, so a read that blocks on the FIFO cannot hang the
        // test; it gets ten seconds.
        auto pending = std::async(std::launch::async,
                                  [&] { return write_tokens(now, c.path, "c", "a", "r"); });
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Unblock the reader (a writer opens and closes the FIFO) before failing.
            const int fd = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            ADD_FAILURE() << "the write-back did not return";
        }
        // After the FIFO has been unblocked, get returns instead of waiting for ever, and the
        // error is still checked.
        auto r = pending.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "Io error while error performing Read on " + c.path.string() + ": " + c.error);
    }
    // Rejected special files stay as they were: the FIFO is not replaced by a regular file, and
    // the link stays a link.
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_symlink(device));
    EXPECT_FALSE(has_leftovers(dir.path()));
}

// The file loaded is the file written, whatever the working directory is at the time of the
// refresh; the path is still shown as the user gave it.
TEST(WriteBack, RelativeSecretsPathIsTheFileThatWasLoaded) {
    // Two directories hold the same secrets file, and the environment gives only relative names.
    // The working directory at load time must decide which file is written.
    TempDir a;
    TempDir b;
    const std::string input = "[credentials.c.token_payload]\nrefresh_token = \"old-r\"\n";
    a.write("settings.toml", "");
    a.write("secrets.toml", input);
    b.write("secrets.toml", input);
    ScopedEnv env;
    env.unset(kSecretsReadOnlyVariable);
    env.set("KIV_SETTINGS_FILE_PATH", "settings.toml");
    env.set("KIV_SECRETS_FILE_PATH", "secrets.toml");
    env.set("KIV_PROFILE_NAME", "p");
    std::optional<LoadedProfile> loaded;
    {
        test::ScopedCwd in_a(a.path());
        a.write("settings.toml",
                "[profiles.p]\nauth_server_name = \"s\"\ncredentials_name = \"c\"\n"
                "[auth_servers.s]\nclient_id = \"id\"\nissuer = \"https://i\"\n");
        // With no explicit path, load_settings_and_secrets reads the paths from the environment
        // and resolves them against the current directory, here `a`.
        auto r = load_settings_and_secrets(std::nullopt);
        ASSERT_TRUE(r) << r.error().message();
        loaded.emplace(std::move(*r));
    }
    // The source keeps the relative names as the user gave them, while writing still targets `a`.
    EXPECT_EQ(loaded->source.debug(),
              "File { settings_path: \"settings.toml\", secrets_path: \"secrets.toml\" }");
    // From here on the working directory is `b`, which has its own secrets.toml that must never be
    // touched.
    test::ScopedCwd in_b(b.path());
    const auto session = session_with(RefreshToken{SecretRefreshToken("new-r")}, "new-a");
    auto written = persist(session, loaded->source, "c");
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_NE(read_file(a.path() / "secrets.toml").find("new-r"), std::string::npos);
    EXPECT_EQ(read_file(b.path() / "secrets.toml"), input);
    // A second write after the first replacement of a's file still lands in a's file.
    written = persist(session_with(RefreshToken{SecretRefreshToken("newer-r")}, "newer-a"),
                      loaded->source, "c");
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_NE(read_file(a.path() / "secrets.toml").find("newer-r"), std::string::npos);
    EXPECT_EQ(read_file(b.path() / "secrets.toml"), input);

    // A failure names the path as given.
    fs::remove(a.path() / "secrets.toml");
    written = persist(session, loaded->source, "c");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              "Io error while error performing Read on secrets.toml: No such file or directory "
              "(os error 2)");
    EXPECT_EQ(read_file(b.path() / "secrets.toml"), input);
}

// Unlike the read-only-file case, these failures surface as errors from persist.
TEST(WriteBack, PersistErrors) {
    TempDir dir;
    ScopedEnv env;
    env.unset(kSecretsReadOnlyVariable);
    auto session = session_with(RefreshToken{SecretRefreshToken("r")}, "a");
    // Missing file in a writable directory.
    const auto missing = dir.path() / "secrets.toml";
    // A missing file in a writable directory passes the writability walk, so the read is attempted
    // and its error returned.
    auto r = persist(session, ConfigurationSource{ConfigurationSource::File{"s", missing}}, "c");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Io error while error performing Read on " + missing.string() +
                                       ": No such file or directory (os error 2)");
    // The status query of the path fails.
    const auto plain = dir.write("plain", "");
    // The status query fails with ENOTDIR during the writability check, and that error is returned
    // with the GetMetadata operation.
    r = persist(session, ConfigurationSource{ConfigurationSource::File{"s", plain / "x"}}, "c");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("GetMetadata"), std::string::npos);
    // No credentials table.
    const auto empty = dir.write("empty.toml", "");
    r = persist(session, ConfigurationSource{ConfigurationSource::File{"s", empty}}, "default");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The table `credentials.default.token_payload` does not exist.");
    // A failed edit leaves the empty file empty.
    EXPECT_EQ(read_file(empty), "");
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Every SecretsWriteError alternative, and every FileOperation of the Io one, is checked against
// its exact message. The Rename destination is printed quoted with escaped quotes and newline, and
// path bytes that are not UTF-8 come out replaced, as the expected text shows.
TEST(WriteBack, ErrorMessagesOfEveryVariant) {
    const IoError denied = IoError::from_errno(EACCES);
    struct Case {
        SecretsWriteError error;
        std::string want;
    } cases[] = {
        {SecretsWriteError::Io{FileOperation{FileOperation::Read{}}, "/s.toml", denied},
         "Io error while error performing Read on /s.toml: Permission denied (os error 13)"},
        {SecretsWriteError::Io{FileOperation{FileOperation::Write{}}, "/d", denied},
         "Io error while error performing Write on /d: Permission denied (os error 13)"},
        {SecretsWriteError::Io{FileOperation{FileOperation::Rename{"/a \"b\"\n"}}, "/atmp_x",
                               denied},
         "Io error while error performing Rename { dest: \"/a \\\"b\\\"\\n\" } on /atmp_x: "
         "Permission denied (os error 13)"},
        {SecretsWriteError::Io{FileOperation{FileOperation::GetMetadata{}}, "/bad\xff.toml",
                               denied},
         "Io error while error performing GetMetadata on /bad\xef\xbf\xbd.toml: Permission denied "
         "(os error 13)"},
        {SecretsWriteError::Io{FileOperation{FileOperation::SetPermissions{}}, "/t", denied},
         "Io error while error performing SetPermissions on /t: Permission denied (os error 13)"},
        {SecretsWriteError::Io{FileOperation{FileOperation::Flush{}}, "/t", denied},
         "Io error while error performing Flush on /t: Permission denied (os error 13)"},
        {SecretsWriteError::Toml{"expected '='"}, "File could not be read as TOML: expected '='"},
        {SecretsWriteError::MissingTable{"credentials.x.token_payload"},
         "The table `credentials.x.token_payload` does not exist."},
        {SecretsWriteError::TimeFormat{"year out of range"},
         "Error formatting time: year out of range."},
        {SecretsWriteError::TempFile{"too many temporary files exist"},
         "Error writing or persisting temporary secrets file during access token refresh: too "
         "many temporary files exist"},
        {SecretsWriteError::Untrusted{"/home/u/.kiv/secrets\xff.toml",
                                      "the file is owned by another user (1001)"},
         "Refused to write tokens into the secrets file /home/u/.kiv/secrets\xef\xbf\xbd.toml: "
         "the file is owned by another user (1001)"},
    };
    // The operations of the Io cases are gathered so the same coverage helper can run over
    // FileOperation's variant as over the error's.
    std::vector<FileOperation::Variant> operations;
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.want);
        if (const auto* io = c.error.get_if<SecretsWriteError::Io>()) {
            operations.push_back(io->operation.v);
        }
    }
    test::expect_every_alternative(cases,
                                   [](const Case& c) -> const auto& { return c.error.variant(); });
    test::expect_every_alternative(
        operations, [](const FileOperation::Variant& v) -> const auto& { return v; });
    // The time formatter's own text, as the write-back reports it.
    auto r =
        edit_secrets_text("[credentials.c.token_payload]\n", OffsetDateTime{253402300800, 0, 0},
                          "c", SecretAccessToken("a"), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Error formatting time: year out of range: 10000.");
}

}  // namespace
}  // namespace kiv
