/*
 * Picks the scopes a login requests: the AuthServer's own set wins even when empty; otherwise the
 * standard OpenID Connect scopes the discovery document lists; "openid" is always added.
 */
#include "login/scopes.hpp"

#include <string_view>

namespace kiv {

ScopeSet resolve_scopes(std::optional<ScopeSet> auth_server_scopes,
                        std::optional<ScopeSet> scopes_supported) {
    ScopeSet result;
    if (auth_server_scopes) {
        result = std::move(*auth_server_scopes);
    } else if (scopes_supported) {
        for (std::string_view standard : {"openid", "profile", "email", "offline_access"}) {
            if (scopes_supported->count(std::string(standard))) result.emplace(standard);
        }
    }
    result.emplace("openid");
    return result;
}

}  // namespace kiv
