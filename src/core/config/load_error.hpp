// LoadError: the failures of loading a configuration.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "config/builder_error.hpp"
#include "util/dyn_error.hpp"

namespace kiv {

class LoadError {
public:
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

    template <class V>
    LoadError(V v) : v_(std::move(v)) {}

    const Variant& variant() const { return v_; }
    std::string message() const;

private:
    Variant v_;
};

}  // namespace kiv
