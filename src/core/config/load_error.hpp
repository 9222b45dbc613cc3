// LoadError: the failures of loading a configuration.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "config/builder_error.hpp"
#include "util/dyn_error.hpp"
#include "util/variant_error.hpp"

namespace kiv {

// The variants of LoadError.
struct LoadErrorVariants {
    struct LoadSettings {
        DynErrorPtr error;  // the TOML reader's error
    };
    struct EnvVar {
        std::string name;
        std::string message;
    };
    struct FilePath {
        std::filesystem::path path;
        std::string message;
    };
    struct Builder {
        ClientConfigurationBuilderError error;
    };
    struct ProfileNotFound {
        std::string profile;
    };
    struct AuthServerNotFound {
        std::string auth_server;
    };
    struct Login {
        DynErrorPtr error;  // a LoginError
    };
    using Variant = std::variant<LoadSettings, EnvVar, FilePath, Builder, ProfileNotFound,
                                 AuthServerNotFound, Login>;
};

class LoadError : public VariantError<LoadErrorVariants> {
  public:
    using VariantError::VariantError;
    std::string message() const;
    // What lies beneath the message of a failed login: the transport's or the server's account.
    OptionalCause cause() const;
};

}  // namespace kiv
