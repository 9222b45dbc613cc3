/*
 * Supplies the built-in settings, the environment-aware defaults, and a debug form of AuthServer.
 * The default_* functions read their variable on each call. builtin_settings assembles one profile
 * and one auth server, both named "default".
 */
#include "config/settings.hpp"

#include "util/env.hpp"
#include "util/text.hpp"

namespace kiv {

std::string default_jyx_url() { return env_text(kJyxUrlVar).value_or(kDefaultJyxUrl); }

std::string default_tarskc_url() { return env_text(kTarskcUrlVar).value_or(kDefaultTarskcUrl); }

std::string default_api_url() { return env_text(kApiUrlVar).value_or(kDefaultApiUrl); }

std::string default_grpc_api_url() { return env_text(kGrpcUrlVar).value_or(kDefaultGrpcApiUrl); }

std::string resolve_default_profile_name() {
    return env_text(kProfileNameVar).value_or(kDefaultProfileName);
}

Applications builtin_applications() { return Applications{}; }

Profile builtin_profile() { return Profile{}; }

// The braced {} leaves scopes unset rather than empty, which auth_server_debug prints as None.
AuthServer builtin_auth_server() { return AuthServer{kDefaultClientId, kDefaultIssuer, {}}; }

Settings builtin_settings() {
    Settings s;
    s.default_profile_name = kDefaultProfileName;
    s.profiles.emplace("default", builtin_profile());
    s.auth_servers.emplace("default", builtin_auth_server());
    return s;
}

// Scopes print as None when unset, else as Some({...}) with each scope quoted and separated by ",
// ", in the set's iteration order.
std::string auth_server_debug(const AuthServer& server) {
    std::string out = "AuthServer { client_id: " + debug_quote(server.client_id) +
                      ", issuer: " + debug_quote(server.issuer) + ", scopes: ";
    if (!server.scopes) {
        out += "None";
    } else {
        out += "Some({";
        bool first = true;
        for (const auto& scope : *server.scopes) {
            if (!first) out += ", ";
            first = false;
            out += debug_quote(scope);
        }
        out += "})";
    }
    out += " }";
    return out;
}

}  // namespace kiv
