// The external-command credential: a program whose standard output is the access token.
#pragma once

#include "auth/refresh_function.hpp"
#include "config/secrets.hpp"

namespace kiv {

// Takes the credential over; the returned callable ignores its AuthServer argument.
RefreshFunction make_external_command_refresh_function(ExternallyManagedCredential credential);

}  // namespace kiv
