/*
 * Turns each LoadError variant into one user-facing sentence, and exposes a deeper cause for login
 * failures only.
 */
#include "config/load_error.hpp"

#include "util/text.hpp"

namespace kiv {

// Only a Login variant that holds a non-null error yields a cause. Every other variant, and a
// Login without an error, gives none.
OptionalCause LoadError::cause() const {
    if (const auto* login = get_if<Login>(); login && login->error) return login->error->cause();
    return std::nullopt;
}

std::string LoadError::message() const {
    return visit_text(Overload{
        [](const LoadSettings& e) { return "Failed to load settings: " + e.error->message(); },
        [](const EnvVar& e) {
            return "Failed to load value from the environment variable " + e.name + ": " +
                   e.message;
        },
        [](const FilePath& e) {
            // utf8_lossy turns the native path into text, so a path that is not UTF-8 still yields
            // a printable message.
            return "Failed to load file from path " + utf8_lossy(e.path.native()) + ": " +
                   e.message;
        },
        [](const Builder& e) {
            return "Failed to build the ClientConfiguration: " + e.error.message();
        },
        [](const ProfileNotFound& e) {
            return "Expected profile " + e.profile + " in settings.profiles but it does not exist";
        },
        [](const AuthServerNotFound& e) {
            return "Expected auth server " + e.auth_server +
                   " in settings.auth_servers but it does not exist";
        },
        [](const Login& e) { return "Failed to complete login: " + e.error->message(); },
    });
}

}  // namespace kiv
