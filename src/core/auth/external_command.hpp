// The external-command credential: a program whose standard output is the access token.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "auth/refresh_function.hpp"
#include "config/secrets.hpp"
#include "util/result.hpp"
#include "util/variant_error.hpp"

namespace kiv {

// The most kept of the command's standard output, and of its standard error.
inline constexpr std::size_t kExternalCommandOutputLimit = 4096;
// Size of each read from a pipe.
inline constexpr std::size_t kExternalCommandReadChunk = 1024;
// The time limit used when now plus the configured one cannot be represented (30 years).
inline constexpr std::uint64_t kExternalCommandFarDeadlineSeconds = 946080000;

// The variants of ExternalCommandError.
struct ExternalCommandErrorVariants {
    struct Spawn {
        std::error_code source;
    };
    struct Read {
        std::error_code source;
    };
    struct Timeout {
        std::uint64_t timeout_seconds;
    };
    struct ExitStatus {
        std::string status;  // how it ended, such as "exit status: 1"
        std::string stderr_text;
    };
    struct OutputTooLarge {
        std::size_t limit;
    };
    struct InvalidUtf8 {};
    struct EmptyOutput {};
    using Variant =
        std::variant<Spawn, Read, Timeout, ExitStatus, OutputTooLarge, InvalidUtf8, EmptyOutput>;
};

// The failures of one run of the command; every variant names the configured program.
class ExternalCommandError : public VariantError<ExternalCommandErrorVariants> {
  public:
    static ExternalCommandError spawn(std::string program, std::error_code source);
    static ExternalCommandError read(std::string program, std::error_code source);
    static ExternalCommandError timeout(std::string program, std::uint64_t timeout_seconds);
    static ExternalCommandError exit_status(std::string program, std::string status,
                                            std::string stderr_text);
    static ExternalCommandError output_too_large(std::string program, std::size_t limit);
    static ExternalCommandError invalid_utf8(std::string program);
    static ExternalCommandError empty_output(std::string program);

    const std::string& program() const { return program_; }

    // "failed to run \"prog\": No such file or directory (os error 2)" and so on.
    std::string message() const;
    // Structural: the variant name, then each field name and value.
    std::string debug() const;
    // The I/O error beneath Spawn and Read; none for the other variants.
    std::optional<std::error_code> source() const;

  private:
    // From the alternative itself: the variant is made in place (GCC 12 misreads moving a
    // whole variant of empty alternatives as reading uninitialized storage).
    template <class Alternative>
    ExternalCommandError(std::string program, Alternative alternative)
        : VariantError(std::move(alternative)), program_(std::move(program)) {}

    std::string program_;
};

std::string external_command_error_display(const ExternalCommandError& e);
std::string external_command_error_debug(const ExternalCommandError& e);
std::optional<std::error_code> external_command_error_source(const ExternalCommandError& e);

// Runs the command once (see make_external_command_refresh_function) and returns the trimmed
// access token. Dropping the awaiting task kills a still running command.
boost::asio::awaitable<Result<std::string, ExternalCommandError>> run_external_command_for_token(
    ExternallyManagedCredential command);

// Takes the credential over; the returned callable ignores its AuthServer argument. Each call
// returns a task that starts its own process only when awaited.
RefreshFunction make_external_command_refresh_function(ExternallyManagedCredential credential);

}  // namespace kiv
