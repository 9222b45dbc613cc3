/*
 * Finds and reads the settings and secrets files and turns them into one LoadedProfile. Each path
 * comes from its environment variable, with references to other variables expanded, or else from a
 * default path whose leading ~/ is taken from the home directory; either must exist and be a
 * regular file. The profile is then chosen, its auth server looked up, its credential taken from
 * the secrets, URL overrides applied, and a warning added when the secrets file is open to other
 * users.
 */
#include "config/load.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "config/atomic_file.hpp"
#include "config/file_readers.hpp"
#include "util/env.hpp"
#include "util/expand.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

std::string not_unicode_message(const std::string& raw) {
    return "environment variable was not valid unicode: " + debug_quote(raw);
}

// stat follows symbolic links, so a link counts when its target exists and a dangling link reads
// as missing.
bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// What stands at an existing path when it is no regular file ("a directory"), else none. Such a
// path used to read as an empty file: every default, silently.
std::optional<std::string> not_regular_kind(const std::string& path) {
    struct stat st;
    // A path stat cannot read, or a regular file, reports nothing; callers check existence before
    // this.
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "a special file";
}

void trim_trailing_slashes(std::string& url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
}

void override_from_env(const char* variable, std::string& value) {
    if (auto v = env_text(variable)) value = std::move(*v);
}

}  // namespace

std::optional<std::string> home_directory() {
    // HOME wins when set and non-empty; otherwise the password entry of the real user ID is asked.
    // sysconf may give -1 for no limit, hence the 16384-byte fallback buffer.
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
        result->pw_dir) {
        return std::string(result->pw_dir);
    }
    return std::nullopt;
}

Result<std::string, LoadError> resolve_config_file_path(const std::string& variable,
                                                        const std::string& default_path) {
    EnvValue value = read_env(variable);
    switch (value.state) {
        case EnvValue::State::NotUnicode:
            return err(LoadError::EnvVar{variable, not_unicode_message(value.value)});
        case EnvValue::State::Set: {
            auto expanded = expand_env_refs(value.value);
            if (!expanded) {
                const ExpandError& e = expanded.error();
                // The failing reference may name a variable that is unset or one that is not valid
                // unicode; each gets its own message, naming that variable rather than the one
                // being resolved.
                std::string message = e.value.state == EnvValue::State::NotUnicode
                                          ? not_unicode_message(e.value.value)
                                          : "environment variable not found";
                return err(LoadError::EnvVar{e.name, std::move(message)});
            }
            if (!path_exists(*expanded)) {
                // The expanded path is checked, while the message quotes the variable's raw value
                // as written.
                return err(LoadError::FilePath{*expanded,
                                               "The given path does not exist: " + value.value});
            }
            if (auto kind = not_regular_kind(*expanded)) {
                return err(LoadError::FilePath{
                    *expanded,
                    "The given path is " + *kind + ", not a regular file: " + value.value});
            }
            return std::move(expanded).value();
        }
        case EnvValue::State::Unset:
            break;
    }
    std::string path = default_path;
    // Only a leading ~/ is expanded; without a home directory the path keeps its ~ and is checked
    // as written. With home /home/u/ and ~/kiv.toml, rest is /kiv.toml, its slash is dropped and
    // the result is /home/u/kiv.toml.
    if (path.rfind("~/", 0) == 0) {
        if (auto home = home_directory()) {
            std::string rest = path.substr(1);
            if (!home->empty() && home->back() == '/') rest.erase(0, 1);
            path = *home + rest;
        }
    }
    if (!path_exists(path)) {
        return err(LoadError::FilePath{
            path, "Could not find a KIV configuration at the default path: " + default_path});
    }
    if (auto kind = not_regular_kind(path)) {
        return err(LoadError::FilePath{
            path, "The default path is " + *kind + ", not a regular file: " + default_path});
    }
    return path;
}

Result<LoadedProfile, LoadError> load_settings_and_secrets(
    std::optional<std::string> profile_name) {
    auto settings_path = resolve_config_file_path(kSettingsPathVar, kDefaultSettingsPath);
    if (!settings_path) return err(std::move(settings_path).error());
    auto settings = read_settings_file(*settings_path);
    if (!settings) return err(LoadError::LoadSettings{std::move(settings).error()});

    auto secrets_path = resolve_config_file_path(kSecretsPathVar, kDefaultSecretsPath);
    if (!secrets_path) return err(std::move(secrets_path).error());
    auto secrets = read_secrets_file(*secrets_path);
    if (!secrets) return err(LoadError::LoadSettings{std::move(secrets).error()});

    std::string name;
    // Precedence: the argument, then the profile-name variable, then the settings file's default
    // profile.
    if (profile_name) {
        name = std::move(*profile_name);
    } else if (auto from_env = env_text(kProfileNameVar)) {
        name = std::move(*from_env);
    } else {
        name = settings->default_profile_name;
    }

    auto profile_it = settings->profiles.find(name);
    if (profile_it == settings->profiles.end()) {
        return err(LoadError::ProfileNotFound{std::move(name)});
    }
    Profile& profile = profile_it->second;

    auto server_it = settings->auth_servers.find(profile.auth_server_name);
    if (server_it == settings->auth_servers.end()) {
        return err(LoadError::AuthServerNotFound{profile.auth_server_name});
    }

    std::optional<Credential> credential;
    // The credential is moved out of the secrets map; a profile whose credentials name has no
    // entry loads with no credential rather than failing.
    if (auto node = secrets->credentials.extract(profile.credentials_name)) {
        credential = std::move(node.mapped());
    }

    override_from_env(kApiUrlVar, profile.api_url);
    trim_trailing_slashes(profile.api_url);
    override_from_env(kTarskcUrlVar, profile.applications.pytarsk.tarskc_url);
    override_from_env(kJyxUrlVar, profile.applications.pytarsk.jyx_url);
    override_from_env(kGrpcUrlVar, profile.grpc_api_url);
    trim_trailing_slashes(profile.grpc_api_url);

    LoadedProfile loaded;
    loaded.profile = std::move(name);
    // Each configuration text the profile holds is moved into the loaded result through the
    // table's member pointer; entries without an in_profile accessor are skipped.
    for (const ConfigurationText& text : kConfigurationTexts) {
        if (text.in_profile) loaded.*text.value = std::move(*text.in_profile(profile));
    }
    std::error_code cwd_error;
    std::filesystem::path write_path = std::filesystem::absolute(*secrets_path, cwd_error);
    // Kept only where it differs; without a working directory the path stands as it is.
    if (cwd_error || write_path == *secrets_path) write_path.clear();
    loaded.source = ConfigurationSource{ConfigurationSource::File{
        std::move(settings_path).value(), std::move(secrets_path).value(), std::move(write_path)}};
    loaded.auth_server = std::move(server_it->second);
    loaded.credential = std::move(credential);
    // The trust check runs on the path new tokens would be written to; any reason found becomes a
    // warning, not a failure.
    if (auto reason = untrusted_file_reason(loaded.source.file()->write_back_path())) {
        loaded.warnings.push_back("The secrets file " +
                                  utf8_lossy(loaded.source.file()->secrets_path.native()) +
                                  " is not protected from other users: " + reason->text +
                                  ". New tokens are not written back into it.");
    }
    return loaded;
}

}  // namespace kiv
