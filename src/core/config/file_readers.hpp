// Reading the settings file into Settings and the secrets file into Secrets.
#pragma once

#include <filesystem>
#include <string>

#include "config/secrets.hpp"
#include "config/settings.hpp"
#include "util/dyn_error.hpp"
#include "util/result.hpp"

namespace kiv {

// The file located by `path` (a relative path is searched in the working directory and its
// ancestors; no regular file reads as an empty document), with every default applied.
Result<Settings, DynErrorPtr> read_settings_file(const std::filesystem::path& path);
Result<Secrets, DynErrorPtr> read_secrets_file(const std::filesystem::path& path);

// The same for a text; `file` names it in error messages.
Result<Settings, DynErrorPtr> parse_settings_text(const std::string& text, const std::string& file);
Result<Secrets, DynErrorPtr> parse_secrets_text(const std::string& text, const std::string& file);

}  // namespace kiv
