// The settings file's records, their built-in defaults, and the two environment-aware URLs.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

namespace kiv {

// Deployment values, fixed at build time.
inline constexpr const char* kDefaultApiUrl = KIV_DEFAULT_API_URL;
inline constexpr const char* kDefaultGrpcApiUrl = KIV_DEFAULT_GRPC_API_URL;
inline constexpr const char* kDefaultClientId = KIV_DEFAULT_CLIENT_ID;
inline constexpr const char* kDefaultIssuer = KIV_DEFAULT_ISSUER;

inline constexpr const char* kDefaultJyxUrl = "http://127.0.0.1:5000";
inline constexpr const char* kDefaultTarskcUrl = "tcp://127.0.0.1:5555";
inline constexpr const char* kDefaultProfileName = "default";

inline constexpr const char* kJyxUrlVar = "KIV_SETTINGS_APPLICATIONS_JYX_URL";
inline constexpr const char* kTarskcUrlVar = "KIV_SETTINGS_APPLICATIONS_TARSKC_URL";
inline constexpr const char* kApiUrlVar = "KIV_SETTINGS_APPLICATIONS_API_URL";
inline constexpr const char* kGrpcUrlVar = "KIV_SETTINGS_APPLICATIONS_GRPC_URL";

// Sorted byte-wise, duplicates merged (std::string compares as unsigned bytes).
using ScopeSet = std::set<std::string>;

// The scopes as the value of an OAuth `scope` parameter: separated by single spaces.
std::string join_scopes(const ScopeSet& scopes);

struct AuthServer {
    std::string client_id;
    std::string issuer;
    std::optional<ScopeSet> scopes;

    friend bool operator==(const AuthServer&, const AuthServer&) = default;
};

struct Pytarsk {
    std::string jyx_url;
    std::string tarskc_url;

    friend bool operator==(const Pytarsk&, const Pytarsk&) = default;
};

struct Applications {
    Pytarsk pytarsk;

    friend bool operator==(const Applications&, const Applications&) = default;
};

struct Profile {
    std::string api_url;
    std::string grpc_api_url;
    std::string auth_server_name;
    std::string credentials_name;
    Applications applications;

    friend bool operator==(const Profile&, const Profile&) = default;
};

struct Settings {
    std::string default_profile_name;
    std::map<std::string, Profile> profiles;
    std::map<std::string, AuthServer> auth_servers;
};

// KIV_SETTINGS_APPLICATIONS_JYX_URL when set and UTF-8, else "http://127.0.0.1:5000".
std::string default_jyx_url();
// KIV_SETTINGS_APPLICATIONS_TARSKC_URL when set and UTF-8, else "tcp://127.0.0.1:5555".
std::string default_tarskc_url();

// The literal local URLs, used where a whole `applications` or `pytarsk` table is absent.
Applications builtin_applications();
Profile builtin_profile();
AuthServer builtin_auth_server();
Settings builtin_settings();

std::string auth_server_debug(const AuthServer& server);

}  // namespace kiv
