// Loading one profile from the settings and secrets files and the environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/load_error.hpp"
#include "config/secrets.hpp"
#include "config/settings.hpp"
#include "config/source.hpp"
#include "util/result.hpp"

namespace kiv {

inline constexpr const char* kSettingsPathVar = "KIV_SETTINGS_FILE_PATH";
inline constexpr const char* kDefaultSettingsPath = "~/.kiv/settings.toml";
inline constexpr const char* kSecretsPathVar = "KIV_SECRETS_FILE_PATH";
inline constexpr const char* kDefaultSecretsPath = "~/.kiv/secrets.toml";

// The texts of the selected profile, with the environment's overrides applied.
struct LoadedProfile : ConfigurationTexts {
    ConfigurationSource source;
    AuthServer auth_server;
    std::optional<Credential> credential;
    // Findings that do not stop the load: a secrets file that another user could change.
    std::vector<std::string> warnings;
};

// The variable's value with references expanded, or else the default with "~/" replaced by the
// home directory; the path must name a regular file (a link to one is followed).
Result<std::string, LoadError> resolve_config_file_path(const std::string& variable,
                                                        const std::string& default_path);

Result<LoadedProfile, LoadError> load_settings_and_secrets(std::optional<std::string> profile_name);

// The user's home directory: $HOME, else the password database; none when neither knows it.
std::optional<std::string> home_directory();

}  // namespace kiv
