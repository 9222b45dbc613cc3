// The plain loader: a configuration from the settings and secrets files for one profile. No token
// check, no network and no file write.
#pragma once

#include <optional>
#include <string>

#include "client/builder.hpp"
#include "client/configuration.hpp"
#include "config/load.hpp"
#include "config/load_error.hpp"
#include "util/result.hpp"

namespace kiv {

Result<ClientConfiguration, LoadError> load_client_configuration(
    std::optional<std::string> profile_name);

// The loaded profile's names, URLs and source moved into a builder; the session is the caller's.
ClientConfigurationBuilder builder_of_loaded_profile(LoadedProfile& p);

// The builder's configuration, a builder failure reported as a load error.
Result<ClientConfiguration, LoadError> build_loaded_configuration(
    const ClientConfigurationBuilder& builder);

}  // namespace kiv
