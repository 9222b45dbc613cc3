// The scopes an interactive login requests.
#pragma once

#include <optional>

#include "config/settings.hpp"

namespace kiv {

// The AuthServer's scopes when it has any set (even empty); otherwise the standard OpenID Connect
// scopes among the discovery document's `scopes_supported`; "openid" always added.
ScopeSet resolve_scopes(std::optional<ScopeSet> auth_server_scopes,
                        std::optional<ScopeSet> scopes_supported);

}  // namespace kiv
