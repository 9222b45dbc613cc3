// The loader with login: a configuration from the settings and secrets files whose credential
// comes with a usable access token: a stored one that passes the check, else one refreshed with
// the stored refresh token, else one from an interactive login; new tokens are written back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "client/configuration.hpp"
#include "config/load_error.hpp"
#include "login/interactive_login.hpp"
#include "rt/sync.hpp"
#include "util/result.hpp"

namespace kiv {

// Reads KIV_LOGIN_FLOW first, then loads the profile (a load error comes before any request or
// prompt). A client_credentials or externally_managed credential is used as it is. A failed
// refresh is silent and leads to one interactive login on port 8484; a failed login is
// LoadError::Login. A failed write-back is ignored. The token is handed to the login and never
// cancelled here. `io` replaces the console and the browser in tests.
boost::asio::awaitable<Result<ClientConfiguration, LoadError>> load_client_configuration_with_login(
    std::optional<std::string> profile_name, rt::CancellationToken token,
    InteractiveLoginIo io = {});

}  // namespace kiv
