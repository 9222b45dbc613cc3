// Writing new tokens back into the secrets file: the decision whether to write at all, the edit
// of one credential's `token_payload` table that keeps the rest of the file as the user wrote
// it, and the atomic replacement of the file when something changed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/secrets_write_error.hpp"
#include "config/source.hpp"
#include "util/result.hpp"
#include "util/rfc3339.hpp"
#include "util/secret.hpp"
#include "util/wipe.hpp"

namespace kiv {

inline constexpr const char* kSecretsReadOnlyVariable = "KIV_SECRETS_READ_ONLY";

// True when KIV_SECRETS_READ_ONLY is "1", "yes" or "true" in any letter case (not trimmed).
bool secrets_read_only_switch_on();

// Whether the nearest existing one of the path and its ancestors has a write bit (0o222) set.
// A status query that fails other than "not found" is an error on the path itself and means "not
// writable" on an ancestor.
Result<bool, SecretsWriteError> secrets_path_is_writable(const std::filesystem::path& secrets_path);

// The current system time in UTC, with nanoseconds.
OffsetDateTime utc_now();

// The most of the secrets file that the write-back reads (as the loader does).
inline constexpr std::size_t kSecretsFileSizeLimit = kConfigFileSizeLimit;

// The whole secrets file as UTF-8 text (a failure, invalid UTF-8 included, is an Io Read error).
// Only a regular file of at most kSecretsFileSizeLimit bytes is read.
Result<WipedString, SecretsWriteError> read_secrets_file_text(const std::filesystem::path& path);

// The edit itself, on the file's text: sets `access_token` and `updated_at` (unless the stored
// `updated_at` is not earlier than `now`) and `refresh_token` (when given and different) in
// `credentials.<credentials_name>.token_payload`. The new text, or none when nothing changed.
// `utf8_checked`: the text is known to be UTF-8 (read_secrets_file_text has checked it).
Result<std::optional<WipedString>, SecretsWriteError> edit_secrets_text(
    std::string_view text, OffsetDateTime now, std::string_view credentials_name,
    const SecretAccessToken& access_token, const std::optional<SecretRefreshToken>& refresh_token,
    bool utf8_checked = false);

// Reads the secrets file, edits it and replaces it when something changed. Each file operation
// runs on the runtime's blocking-task pool.
boost::asio::awaitable<Status<SecretsWriteError>> write_tokens_to_secrets_file(
    OffsetDateTime now, std::filesystem::path secrets_path, std::string credentials_name,
    SecretAccessToken access_token, std::optional<SecretRefreshToken> refresh_token);

// Writes the tokens into the secrets file the configuration was loaded from, unless it does not
// come from the files, KIV_SECRETS_READ_ONLY switches writing off, the file's location is not
// writable, or there is no access token.
boost::asio::awaitable<Status<SecretsWriteError>> write_tokens_unless_read_only(
    ConfigurationSource source, std::string credentials_name,
    std::optional<SecretAccessToken> access_token, std::optional<SecretRefreshToken> refresh_token);

// An error about the write-back path `written`, shown with the path as the user gave it.
SecretsWriteError shown_with_path(SecretsWriteError error, const std::filesystem::path& written,
                                  const std::filesystem::path& shown);

}  // namespace kiv
