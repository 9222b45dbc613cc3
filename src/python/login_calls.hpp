// The calls that may log the user in: the two loaders with login and the AuthTokens constructor.
// Each runs its login task on the runtime, driven by a new asyncio event loop of the calling
// thread that is shut down and closed before the call returns, whatever happened.
#pragma once

#include <optional>
#include <string>

#include "auth/session.hpp"
#include "client/configuration.hpp"
#include "config/settings.hpp"

namespace kiv::py {

// Need the interpreter lock; throw ErrorAlreadySet with the Python error set (the LoadError of a
// failed load or login, KeyboardInterrupt, RuntimeError inside a running loop, where nothing is
// started).
ClientConfiguration load_with_login_on_new_event_loop(std::optional<std::string> profile_name);
AuthTokens auth_tokens_login_on_new_event_loop(AuthServer auth_server);

}  // namespace kiv::py
