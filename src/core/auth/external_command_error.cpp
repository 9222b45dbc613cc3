// ExternalCommandError: messages, debug form and source; kept apart from the Asio-heavy runner.
#include <utility>

#include "auth/external_command.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

// A timeout of zero prints as "0ns" and any other count as whole seconds, so 30 gives "30s". Both
// message() and debug() use this for Timeout.
std::string duration_text(std::uint64_t seconds) {
    return seconds == 0 ? "0ns" : std::to_string(seconds) + "s";
}

// Gives the numeric value and the quoted message of the code in a struct-like form, so code 2
// gives "Os { code: 2, message: <quoted text> }". Only the debug arms of Spawn and Read use it.
std::string io_error_debug(const std::error_code& ec) {
    return "Os { code: " + std::to_string(ec.value()) + ", message: " + debug_quote(ec.message()) +
           " }";
}

}  // namespace

// Each named constructor pairs the program with a single alternative, through the private template
// constructor that builds the variant in place.
ExternalCommandError ExternalCommandError::spawn(std::string program, std::error_code source) {
    return ExternalCommandError(std::move(program), Spawn{source});
}

ExternalCommandError ExternalCommandError::read(std::string program, std::error_code source) {
    return ExternalCommandError(std::move(program), Read{source});
}

ExternalCommandError ExternalCommandError::timeout(std::string program,
                                                   std::uint64_t timeout_seconds) {
    return ExternalCommandError(std::move(program), Timeout{timeout_seconds});
}

// judge in the runner passes standard error already trimmed, and empty when reading it failed.
// This constructor stores both texts as given.
ExternalCommandError ExternalCommandError::exit_status(std::string program, std::string status,
                                                       std::string stderr_text) {
    return ExternalCommandError(std::move(program),
                                ExitStatus{std::move(status), std::move(stderr_text)});
}

ExternalCommandError ExternalCommandError::output_too_large(std::string program,
                                                            std::size_t limit) {
    return ExternalCommandError(std::move(program), OutputTooLarge{limit});
}

ExternalCommandError ExternalCommandError::invalid_utf8(std::string program) {
    return ExternalCommandError(std::move(program), InvalidUtf8{});
}

ExternalCommandError ExternalCommandError::empty_output(std::string program) {
    return ExternalCommandError(std::move(program), EmptyOutput{});
}

// The program is quoted once, and each arm builds one sentence around it. ExitStatus always puts a
// colon before the standard error text, so an empty stderr leaves the message ending in ": ".
std::string ExternalCommandError::message() const {
    const std::string program = debug_quote(program_);
    return visit_text(Overload{
        [&](const Spawn& e) { return "failed to run " + program + ": " + os_error_text(e.source); },
        [&](const Read& e) {
            return "failed to read the output of " + program + ": " + os_error_text(e.source);
        },
        [&](const Timeout& e) {
            return program + " did not produce an access token within " +
                   duration_text(e.timeout_seconds);
        },
        [&](const ExitStatus& e) {
            return program + " failed with " + e.status + ": " + e.stderr_text;
        },
        [&](const OutputTooLarge& e) {
            return program + " wrote more than " + std::to_string(e.limit) + " bytes to stdout";
        },
        [&](const InvalidUtf8&) {
            return program + " did not write a valid UTF-8 access token to stdout";
        },
        [&](const EmptyOutput&) { return program + " did not write an access token to stdout"; },
    });
}

// The shared prefix opens the brace with the quoted program, so every arm adds its own fields and
// closes it. Timeout with 5 seconds gives "Timeout { program: <quoted>, timeout: 5s }".
std::string ExternalCommandError::debug() const {
    const std::string program = "{ program: " + debug_quote(program_);
    return visit_text(Overload{
        [&](const Spawn& e) {
            return "Spawn " + program + ", source: " + io_error_debug(e.source) + " }";
        },
        [&](const Read& e) {
            return "Read " + program + ", source: " + io_error_debug(e.source) + " }";
        },
        [&](const Timeout& e) {
            return "Timeout " + program + ", timeout: " + duration_text(e.timeout_seconds) + " }";
        },
        [&](const ExitStatus& e) {
            return "ExitStatus " + program + ", status: " + debug_quote(e.status) +
                   ", stderr: " + debug_quote(e.stderr_text) + " }";
        },
        [&](const OutputTooLarge& e) {
            return "OutputTooLarge " + program + ", limit: " + std::to_string(e.limit) + " }";
        },
        [&](const InvalidUtf8&) { return "InvalidUtf8 " + program + " }"; },
        [&](const EmptyOutput&) { return "EmptyOutput " + program + " }"; },
    });
}

// Only Spawn and Read carry an error code. Every other alternative gives none.
std::optional<std::error_code> ExternalCommandError::source() const {
    if (const auto* spawn = get_if<Spawn>()) return spawn->source;
    if (const auto* read = get_if<Read>()) return read->source;
    return std::nullopt;
}

// Free-function forms that only forward to the members above.
std::string external_command_error_display(const ExternalCommandError& e) { return e.message(); }
std::string external_command_error_debug(const ExternalCommandError& e) { return e.debug(); }
std::optional<std::error_code> external_command_error_source(const ExternalCommandError& e) {
    return e.source();
}

}  // namespace kiv
