// The write-back's steps that touch files, each file operation handed to the runtime's
// blocking-task pool while the task suspends.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "config/atomic_file.hpp"
#include "config/write_back.hpp"
#include "rt/blocking.hpp"
#include "util/secret.hpp"
#include "util/wipe.hpp"

namespace kiv {
namespace {

// What a file operation reports when its worker failed before completing.
IoError background_failure() {
    return IoError{std::make_error_code(std::errc::io_error), "background task failed"};
}

SecretsWriteError io(FileOperation::Variant op, std::filesystem::path path, IoError e) {
    return SecretsWriteError::Io{FileOperation{std::move(op)}, std::move(path), std::move(e)};
}

// Runs one operation of the temporary file on the pool. The operation takes its own handle and
// lets go of it before the task resumes, so that a dropped task's temporary file is gone by the
// time the task has ended.
template <class Op>
boost::asio::awaitable<Status<IoError>> on_temp_file(TempFile temp, Op op) {
    auto run = [temp = std::move(temp), op = std::move(op)]() mutable {
        TempFile held = std::move(temp);
        return op(held);
    };
    auto r = co_await rt::run_blocking(std::move(run));
    if (!r) co_return err(background_failure());
    co_return std::move(*r);
}

}  // namespace

boost::asio::awaitable<Status<SecretsWriteError>> write_atomically(std::filesystem::path path,
                                                                   WipedString contents) {
    auto open = [path] { return open_write_destination(path); };
    auto opened = co_await rt::run_blocking(std::move(open));
    if (!opened) co_return err(io(FileOperation::GetMetadata{}, path, background_failure()));
    if (!*opened) co_return err(std::move(*opened).error());
    const WriteDestination destination = std::move(**opened);

    auto create = [destination] {
        return TempFile::create_in(destination.directory, destination.directory_path, "atmp_");
    };
    auto created = co_await rt::run_blocking(std::move(create));
    if (!created) co_return err(SecretsWriteError::TempFile{"background task failed"});
    if (!*created) co_return err(SecretsWriteError::TempFile{std::move(*created).error()});
    // Removed with the last handle: on every failure below and when the task is dropped.
    const TempFile temp = std::move(**created);

    // The group first: a change of group may clear set-user-ID and set-group-ID bits.
    const mode_t bits = destination.mode;
    const std::optional<gid_t> group = destination.group;
    auto give = [bits, group](const TempFile& t) -> Status<IoError> {
        if (group) {
            if (auto r = t.set_group(*group); !r) return r;
        }
        return t.set_permissions(bits);
    };
    auto set = co_await on_temp_file(temp, std::move(give));
    if (!set)
        co_return err(io(FileOperation::SetPermissions{}, temp.path(), std::move(set).error()));

    // The frame outlives the operation (a blocking operation always runs to its end before the
    // task resumes), so the text is not copied again.
    const std::string_view text = contents;
    auto write = [text](const TempFile& t) { return t.write_all(text); };
    auto written = co_await on_temp_file(temp, std::move(write));
    if (!written)
        co_return err(io(FileOperation::Write{}, temp.path(), std::move(written).error()));

    auto flush = [](const TempFile& t) { return t.flush(); };
    auto flushed = co_await on_temp_file(temp, std::move(flush));
    if (!flushed)
        co_return err(io(FileOperation::Flush{}, temp.path(), std::move(flushed).error()));

    const std::string name = destination.name;
    auto rename = [name](const TempFile& t) { return t.rename_to(name); };
    auto renamed = co_await on_temp_file(temp, std::move(rename));
    if (!renamed) {
        co_return err(
            io(FileOperation::Rename{destination.path()}, temp.path(), std::move(renamed).error()));
    }
    co_return Unit{};
}

boost::asio::awaitable<Status<SecretsWriteError>> write_tokens_to_secrets_file(
    OffsetDateTime now, std::filesystem::path secrets_path, std::string credentials_name,
    SecretAccessToken access_token, std::optional<SecretRefreshToken> refresh_token) {
    auto read = [secrets_path] { return read_secrets_file_text(secrets_path); };
    auto text = co_await rt::run_blocking(std::move(read));
    if (!text) co_return err(io(FileOperation::Read{}, secrets_path, background_failure()));
    if (!*text) co_return err(std::move(*text).error());
    const WipedString original = std::move(**text);
    auto edited =
        edit_secrets_text(original, now, credentials_name, access_token, refresh_token, true);
    if (!edited) co_return err(std::move(edited).error());
    if (!*edited) co_return Unit{};
    WipedString contents = std::move(**edited);
    auto written = co_await write_atomically(secrets_path, std::move(contents));
    co_return written;
}

boost::asio::awaitable<Status<SecretsWriteError>> write_tokens_unless_read_only(
    ConfigurationSource source, std::string credentials_name,
    std::optional<SecretAccessToken> access_token,
    std::optional<SecretRefreshToken> refresh_token) {
    const auto* file = source.file();
    if (file == nullptr || secrets_read_only_switch_on()) co_return Unit{};
    const std::filesystem::path secrets_path = file->write_back_path();
    const std::filesystem::path shown = file->secrets_path;
    auto check = [secrets_path] { return secrets_path_is_writable(secrets_path); };
    auto writable = co_await rt::run_blocking(std::move(check));
    if (!writable) co_return err(io(FileOperation::GetMetadata{}, shown, background_failure()));
    if (!*writable) {
        co_return err(shown_with_path(std::move(*writable).error(), secrets_path, shown));
    }
    if (!**writable || !access_token) co_return Unit{};
    const OffsetDateTime now = utc_now();
    auto written =
        co_await write_tokens_to_secrets_file(now, secrets_path, std::move(credentials_name),
                                              std::move(*access_token), std::move(refresh_token));
    if (!written) co_return err(shown_with_path(std::move(written).error(), secrets_path, shown));
    co_return written;
}

}  // namespace kiv
