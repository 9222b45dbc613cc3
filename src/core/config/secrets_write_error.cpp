/*
 * Formats the failures of the secrets write-back as text. A file operation gets a debug form, an
 * I/O error is built from an errno or error code with the system's text, and each
 * SecretsWriteError variant becomes one sentence naming its path or cause.
 */
#include "config/secrets_write_error.hpp"

#include "util/os_error.hpp"
#include "util/text.hpp"

namespace kiv {

// Only Rename carries data; its destination goes through debug_quote, while the others print just
// their names.
std::string FileOperation::debug() const {
    return visit_text(v, Overload{
                             [](const Read&) { return "Read"; },
                             [](const Write&) { return "Write"; },
                             [](const Rename& r) {
                                 return "Rename { dest: " + debug_quote(r.dest.native()) + " }";
                             },
                             [](const GetMetadata&) { return "GetMetadata"; },
                             [](const SetPermissions&) { return "SetPermissions"; },
                             [](const Flush&) { return "Flush"; },
                         });
}

// An errno value goes through the generic category, so the resulting code compares equal to
// std::errc values such as no_such_file_or_directory.
IoError IoError::from_errno(int err) {
    return from_code(std::error_code(err, std::generic_category()));
}

// The text is taken from os_error_text once, at construction, and message() returns it as stored.
IoError IoError::from_code(std::error_code code) { return IoError{code, os_error_text(code)}; }

std::string SecretsWriteError::message() const {
    return visit_text(Overload{
        [](const Io& e) {
            return "Io error while error performing " + e.operation.debug() + " on " +
                   utf8_lossy(e.path.native()) + ": " + e.source.message();
        },
        [](const Toml& e) { return "File could not be read as TOML: " + e.parse_message; },
        [](const MissingTable& e) { return "The table `" + e.key_path + "` does not exist."; },
        [](const TimeFormat& e) { return "Error formatting time: " + e.formatter_message + "."; },
        [](const TempFile& e) {
            return "Error writing or persisting temporary secrets file during access token "
                   "refresh: " +
                   e.facility_message;
        },
        [](const Untrusted& e) {
            return "Refused to write tokens into the secrets file " + utf8_lossy(e.path.native()) +
                   ": " + e.reason;
        },
    });
}

}  // namespace kiv
