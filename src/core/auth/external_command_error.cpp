// ExternalCommandError: messages, debug form and source; kept apart from the Asio-heavy runner.
#include <utility>

#include "auth/external_command.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

std::string duration_text(std::uint64_t seconds) {
    return seconds == 0 ? "0ns" : std::to_string(seconds) + "s";
}

const char* kind_name(ExternalCommandError::Kind kind) {
    using K = ExternalCommandError::Kind;
    switch (kind) {
        case K::Spawn:
            return "Spawn";
        case K::Read:
            return "Read";
        case K::Timeout:
            return "Timeout";
        case K::ExitStatus:
            return "ExitStatus";
        case K::OutputTooLarge:
            return "OutputTooLarge";
        case K::InvalidUtf8:
            return "InvalidUtf8";
        case K::EmptyOutput:
            return "EmptyOutput";
    }
    return "?";
}

std::string io_error_debug(const std::error_code& ec) {
    return "Os { code: " + std::to_string(ec.value()) + ", message: " + debug_quote(ec.message()) +
           " }";
}

}  // namespace

std::string io_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    }
    return ec.message();
}

ExternalCommandError ExternalCommandError::spawn(std::string program, std::error_code source) {
    ExternalCommandError e(Kind::Spawn, std::move(program));
    e.source_ = source;
    return e;
}

ExternalCommandError ExternalCommandError::read(std::string program, std::error_code source) {
    ExternalCommandError e(Kind::Read, std::move(program));
    e.source_ = source;
    return e;
}

ExternalCommandError ExternalCommandError::timeout(std::string program,
                                                   std::uint64_t timeout_seconds) {
    ExternalCommandError e(Kind::Timeout, std::move(program));
    e.timeout_seconds_ = timeout_seconds;
    return e;
}

ExternalCommandError ExternalCommandError::exit_status(std::string program, std::string status,
                                                       std::string stderr_text) {
    ExternalCommandError e(Kind::ExitStatus, std::move(program));
    e.status_ = std::move(status);
    e.stderr_ = std::move(stderr_text);
    return e;
}

ExternalCommandError ExternalCommandError::output_too_large(std::string program,
                                                            std::size_t limit) {
    ExternalCommandError e(Kind::OutputTooLarge, std::move(program));
    e.limit_ = limit;
    return e;
}

ExternalCommandError ExternalCommandError::invalid_utf8(std::string program) {
    return ExternalCommandError(Kind::InvalidUtf8, std::move(program));
}

ExternalCommandError ExternalCommandError::empty_output(std::string program) {
    return ExternalCommandError(Kind::EmptyOutput, std::move(program));
}

std::string ExternalCommandError::message() const {
    const std::string program = debug_quote(program_);
    switch (kind_) {
        case Kind::Spawn:
            return "failed to run " + program + ": " + io_error_text(source_);
        case Kind::Read:
            return "failed to read the output of " + program + ": " + io_error_text(source_);
        case Kind::Timeout:
            return program + " did not produce an access token within " +
                   duration_text(timeout_seconds_);
        case Kind::ExitStatus:
            return program + " failed with " + status_ + ": " + stderr_;
        case Kind::OutputTooLarge:
            return program + " wrote more than " + std::to_string(limit_) + " bytes to stdout";
        case Kind::InvalidUtf8:
            return program + " did not write a valid UTF-8 access token to stdout";
        case Kind::EmptyOutput:
            return program + " did not write an access token to stdout";
    }
    return {};
}

std::string ExternalCommandError::debug() const {
    std::string out = std::string(kind_name(kind_)) + " { program: " + debug_quote(program_);
    switch (kind_) {
        case Kind::Spawn:
        case Kind::Read:
            out += ", source: " + io_error_debug(source_);
            break;
        case Kind::Timeout:
            out += ", timeout: " + duration_text(timeout_seconds_);
            break;
        case Kind::ExitStatus:
            out += ", status: " + debug_quote(status_) + ", stderr: " + debug_quote(stderr_);
            break;
        case Kind::OutputTooLarge:
            out += ", limit: " + std::to_string(limit_);
            break;
        case Kind::InvalidUtf8:
        case Kind::EmptyOutput:
            break;
    }
    return out + " }";
}

std::optional<std::error_code> ExternalCommandError::source() const {
    if (kind_ == Kind::Spawn || kind_ == Kind::Read) return source_;
    return std::nullopt;
}

std::string external_command_error_display(const ExternalCommandError& e) { return e.message(); }
std::string external_command_error_debug(const ExternalCommandError& e) { return e.debug(); }
std::optional<std::error_code> external_command_error_source(const ExternalCommandError& e) {
    return e.source();
}

}  // namespace kiv
