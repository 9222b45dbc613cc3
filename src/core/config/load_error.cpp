#include "config/load_error.hpp"

#include "util/text.hpp"

namespace kiv {
namespace {

struct Message {
    std::string operator()(const LoadError::LoadSettings& e) const {
        return "Failed to load settings: " + e.error->message();
    }
    std::string operator()(const LoadError::EnvVar& e) const {
        return "Failed to load value from the environment variable " + e.name + ": " + e.message;
    }
    std::string operator()(const LoadError::FilePath& e) const {
        return "Failed to load file from path " + utf8_lossy(e.path.native()) + ": " + e.message;
    }
    std::string operator()(const LoadError::Builder& e) const {
        return "Failed to build the ClientConfiguration: " + e.error.message();
    }
    std::string operator()(const LoadError::ProfileNotFound& e) const {
        return "Expected profile " + e.profile + " in settings.profiles but it does not exist";
    }
    std::string operator()(const LoadError::AuthServerNotFound& e) const {
        return "Expected auth server " + e.auth_server +
               " in settings.auth_servers but it does not exist";
    }
    std::string operator()(const LoadError::Login& e) const {
        return "Failed to complete login: " + e.error->message();
    }
};

}  // namespace

std::string LoadError::message() const { return std::visit(Message{}, v_); }

}  // namespace kiv
