// The plain loader: a configuration from the settings and secrets files for one profile. No token
// check, no network and no file write.
#pragma once

#include <optional>
#include <string>

#include "client/configuration.hpp"
#include "config/load_error.hpp"
#include "util/result.hpp"

namespace kiv {

Result<ClientConfiguration, LoadError> load_client_configuration(
    std::optional<std::string> profile_name);

}  // namespace kiv
