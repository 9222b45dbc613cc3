/*
 * Holds the parts of the token write-back: the read-only switch, a writability probe, the current
 * UTC time, reading the file, the TOML edit of one token_payload table, and display paths for
 * errors. read_secrets_file_text yields checked UTF-8 that edit_secrets_text can take with
 * utf8_checked set; all texts holding tokens stay WipedString.
 */
#include "config/write_back.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "config/atomic_file.hpp"
#include "toml/document.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/wipe.hpp"

namespace kiv {

// An unset or non-UTF-8 variable, for which env_text gives none, leaves writing on. For example
// "TRUE" and "Yes" switch writing off, while " yes" does not.
bool secrets_read_only_switch_on() {
    auto value = env_text(kSecretsReadOnlyVariable);
    if (!value) return false;
    // ASCII lower-casing is enough: the only characters outside ASCII whose full lower-case form
    // holds ASCII letters (U+0130 and the Kelvin sign) cannot turn a value into these words.
    const std::string lowered = ascii_lower(*value);
    return lowered == "1" || lowered == "yes" || lowered == "true";
}

// Walks up through lexical_parent until a stat succeeds, so a file not yet created is judged by
// its nearest existing ancestor. For example, for a/b/s.toml where only a exists, a's mode
// decides.
Result<bool, SecretsWriteError> secrets_path_is_writable(
    const std::filesystem::path& secrets_path) {
    std::optional<std::filesystem::path> path = secrets_path;
    // first marks the path itself, so only a failure on it becomes an error. The loop ends when
    // lexical_parent gives none.
    for (bool first = true; path; first = false, path = lexical_parent(*path)) {
        struct stat st{};
        // stat follows a link to its target, and any owner, group or other write bit counts. Only
        // the mode is read, not this process's own access.
        if (::stat(path->c_str(), &st) == 0) return (st.st_mode & 0222) != 0;
        const int e = errno;
        if (e == ENOENT) continue;
        if (first) {
            return err(SecretsWriteError::Io{FileOperation{FileOperation::GetMetadata{}},
                                             secrets_path, IoError::from_errno(e)});
        }
        return false;
    }
    return false;
}

// Splits the nanosecond count into whole seconds and a remainder in [0, 1e9), with a zero offset.
OffsetDateTime utc_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::int64_t seconds = ns / 1'000'000'000;
    std::int64_t rest = ns % 1'000'000'000;
    // Floors times before the epoch. For -1.5 s, ns is -1500000000, giving seconds -1 and rest
    // -500000000, which becomes seconds -2 and rest 500000000.
    if (rest < 0) {
        rest += 1'000'000'000;
        --seconds;
    }
    return OffsetDateTime{seconds, static_cast<std::uint32_t>(rest), 0};
}

Result<std::optional<WipedString>, SecretsWriteError> edit_secrets_text(
    std::string_view text, OffsetDateTime now, std::string_view credentials_name,
    const SecretAccessToken& access_token, const std::optional<SecretRefreshToken>& refresh_token,
    bool utf8_checked) {
    // The text outlives the document, which need not copy it.
    auto doc = TomlDocument::parse_in_place(text, utf8_checked);
    if (!doc) return err(SecretsWriteError::Toml{doc.error().message()});

    // All three lookup levels share this one MissingTable error, which names the full key path.
    const SecretsWriteError missing = SecretsWriteError::MissingTable{
        "credentials." + std::string(credentials_name) + ".token_payload"};
    auto credentials = doc->get("credentials");
    if (!credentials) return err(missing);
    auto entry = credentials->index_mut(credentials_name);
    if (!entry) return err(missing);
    auto target = entry->index_mut("token_payload");
    // A target that is neither table-like nor empty counts as missing, for example token_payload =
    // "x".
    if (!target || !(target->is_table_like() || target->is_empty())) return err(missing);

    bool changed = false;
    // update stays true unless the stored updated_at is a string that parses and is not earlier
    // than now. An unparsable or non-string stamp therefore does not stop the write.
    bool update = true;
    if (auto stored = target->get("updated_at"); stored && stored->is_string()) {
        if (auto at = parse_rfc3339(*stored->as_string()); at && *at >= now) update = false;
    }
    if (update) {
        target->index_mut("access_token")->set_string(access_token.expose());
        auto formatted = format_rfc3339_utc(now.unix_seconds, now.nanos);
        if (!formatted) return err(SecretsWriteError::TimeFormat{formatted.error()});
        target->index_mut("updated_at")->set_string(*formatted);
        changed = true;
    }
    // The refresh token is written only when given and different from the stored string. A missing
    // or non-string stored value counts as different.
    if (refresh_token) {
        auto stored = target->get("refresh_token");
        std::optional<SecretRefreshToken> old;
        if (stored) {
            if (auto value = stored->as_string()) old.emplace(std::move(*value));
        }
        const bool same = old && *old == *refresh_token;
        if (!same) {
            target->index_mut("refresh_token")->set_string(refresh_token->expose());
            changed = true;
        }
    }
    if (!changed) return std::optional<WipedString>();
    WipedString out = doc->render();
    // Never replace the user's file by one the reader would refuse. Strings written over the
    // values of an accepted text leave it accepted; a new key or table is read again.
    if (!doc->reshaped()) return std::optional<WipedString>(std::move(out));
    // The rendered text is parsed again without the UTF-8 shortcut. On failure a Toml error is
    // returned and the rendered text is dropped.
    if (auto check = TomlDocument::parse_in_place(out, false); !check) {
        return err(SecretsWriteError::Toml{check.error().message()});
    }
    return std::optional<WipedString>(std::move(out));
}

Result<WipedString, SecretsWriteError> read_secrets_file_text(const std::filesystem::path& path) {
    auto fail = [&](IoError e) -> Result<WipedString, SecretsWriteError> {
        return err(SecretsWriteError::Io{FileOperation{FileOperation::Read{}}, path, std::move(e)});
    };
    auto too_large = [] {
        return IoError{
            std::make_error_code(std::errc::file_too_large),
            "the secrets file is larger than " + std::to_string(kSecretsFileSizeLimit) + " bytes"};
    };
    // Non-blocking, so that a FIFO put in the file's place cannot hold the refresh; only a
    // regular file is read (and then written), as at load.
    auto read = read_regular_file_wiped(path, kSecretsFileSizeLimit);
    if (!read) {
        // NotRegular and TooLarge get their own codes (invalid_argument, file_too_large) and
        // texts. Os falls through to the errno the reader captured.
        switch (read.error().kind) {
            case FileReadFailure::Kind::NotRegular:
                return fail(IoError{std::make_error_code(std::errc::invalid_argument),
                                    "the secrets path is not a regular file"});
            case FileReadFailure::Kind::TooLarge:
                return fail(too_large());
            case FileReadFailure::Kind::Os:
                break;
        }
        return fail(IoError::from_errno(read.error().error));
    }
    WipedString text = std::move(*read);
    // The whole buffer is checked here, which is what lets edit_secrets_text be called with
    // utf8_checked set.
    if (!is_valid_utf8(text)) {
        return fail(IoError{std::make_error_code(std::errc::illegal_byte_sequence),
                            "stream did not contain valid UTF-8"});
    }
    return text;
}

// Rewrites only Untrusted and Io errors whose path equals written, putting shown in its place.
// Other variants and errors on other paths come back unchanged.
SecretsWriteError shown_with_path(SecretsWriteError error, const std::filesystem::path& written,
                                  const std::filesystem::path& shown) {
    if (written == shown) return error;
    if (const auto* u = std::get_if<SecretsWriteError::Untrusted>(&error.variant())) {
        if (u->path != written) return error;
        return SecretsWriteError::Untrusted{shown, u->reason};
    }
    const auto* io = std::get_if<SecretsWriteError::Io>(&error.variant());
    if (io == nullptr || io->path != written) return error;
    return SecretsWriteError::Io{io->operation, shown, io->source};
}

}  // namespace kiv
