// The settings file's records, their built-in defaults, the environment-aware defaults, and the
// texts a configuration carries. Each record lists its fields once, in a table next to it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "config/fields.hpp"
#include "util/scopes.hpp"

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
inline constexpr const char* kProfileNameVar = "KIV_PROFILE_NAME";

// Each the variable's value when set and UTF-8 (unchanged, even empty), else the built-in value;
// the environment is read at every call.
std::string default_jyx_url();               // KIV_SETTINGS_APPLICATIONS_JYX_URL
std::string default_tarskc_url();            // KIV_SETTINGS_APPLICATIONS_TARSKC_URL
std::string default_api_url();               // KIV_SETTINGS_APPLICATIONS_API_URL
std::string default_grpc_api_url();          // KIV_SETTINGS_APPLICATIONS_GRPC_URL
std::string resolve_default_profile_name();  // KIV_PROFILE_NAME

struct AuthServer {
    std::string client_id;
    std::string issuer;
    std::optional<ScopeSet> scopes;

    friend bool operator==(const AuthServer&, const AuthServer&) = default;
};

constexpr auto fields_of(std::type_identity<AuthServer>) {
    return record_fields<AuthServer>(
        "AuthServer", Positional::Complete, required_field("client_id", &AuthServer::client_id),
        required_field("issuer", &AuthServer::issuer), field("scopes", &AuthServer::scopes));
}

// A default-made record holds the literal local URLs, used where a whole `applications` or
// `pytarsk` table is absent; a table that leaves a key out takes the environment-aware default.
struct Pytarsk {
    std::string jyx_url = kDefaultJyxUrl;
    std::string tarskc_url = kDefaultTarskcUrl;

    friend bool operator==(const Pytarsk&, const Pytarsk&) = default;
};

constexpr auto fields_of(std::type_identity<Pytarsk>) {
    return record_fields<Pytarsk>("Pytarsk", Positional::Prefix,
                                  field_or("jyx_url", &Pytarsk::jyx_url, default_jyx_url),
                                  field_or("tarskc_url", &Pytarsk::tarskc_url, default_tarskc_url));
}

struct Applications {
    Pytarsk pytarsk;

    friend bool operator==(const Applications&, const Applications&) = default;
};

constexpr auto fields_of(std::type_identity<Applications>) {
    return record_fields<Applications>("Applications", Positional::Prefix,
                                       field("pytarsk", &Applications::pytarsk));
}

// A default-made record is the built-in profile "default".
struct Profile {
    std::string api_url = kDefaultApiUrl;
    std::string grpc_api_url = kDefaultGrpcApiUrl;
    std::string auth_server_name = "default";
    std::string credentials_name = "default";
    Applications applications;

    friend bool operator==(const Profile&, const Profile&) = default;
};

constexpr auto fields_of(std::type_identity<Profile>) {
    return record_fields<Profile>("Profile", Positional::Prefix,
                                  field("api_url", &Profile::api_url),
                                  field("grpc_api_url", &Profile::grpc_api_url),
                                  field("auth_server_name", &Profile::auth_server_name),
                                  field("credentials_name", &Profile::credentials_name),
                                  field("applications", &Profile::applications));
}

struct Settings {
    std::string default_profile_name;
    std::map<std::string, Profile> profiles;
    std::map<std::string, AuthServer> auth_servers;
};

Applications builtin_applications();
Profile builtin_profile();
AuthServer builtin_auth_server();
Settings builtin_settings();

std::string auth_server_debug(const AuthServer& server);

// ---- the texts of a configuration ----

template <class T>
using Plain = T;

// One record for the texts that a loaded profile, a builder (where each is unset until given)
// and a configuration carry; those three records derive from it.
template <template <class> class Slot>
struct ConfigurationTextsOf {
    Slot<std::string> profile;
    Slot<std::string> credentials_name;
    Slot<std::string> api_url;
    Slot<std::string> grpc_api_url;
    Slot<std::string> tarskc_url;
    Slot<std::string> jyx_url;
};

using ConfigurationTexts = ConfigurationTextsOf<Plain>;
using OptionalConfigurationTexts = ConfigurationTextsOf<std::optional>;

struct ConfigurationText {
    const char* name;
    std::string ConfigurationTexts::* value;
    std::optional<std::string> OptionalConfigurationTexts::* optional_value;
    // The profile's field the loader takes it from; none for `profile`, the selected name.
    std::string* (*in_profile)(Profile&);
    // A builder's value when unset.
    std::string (*fallback)();
};

// In the order of the configuration's debug form.
inline constexpr ConfigurationText kConfigurationTexts[] = {
    {"profile", &ConfigurationTexts::profile, &OptionalConfigurationTexts::profile, nullptr,
     resolve_default_profile_name},
    // Never the builder's profile: an unset credentials name is resolved like an unset profile.
    {"credentials_name", &ConfigurationTexts::credentials_name,
     &OptionalConfigurationTexts::credentials_name, [](Profile& p) { return &p.credentials_name; },
     resolve_default_profile_name},
    {"api_url", &ConfigurationTexts::api_url, &OptionalConfigurationTexts::api_url,
     [](Profile& p) { return &p.api_url; }, default_api_url},
    {"grpc_api_url", &ConfigurationTexts::grpc_api_url, &OptionalConfigurationTexts::grpc_api_url,
     [](Profile& p) { return &p.grpc_api_url; }, default_grpc_api_url},
    {"tarskc_url", &ConfigurationTexts::tarskc_url, &OptionalConfigurationTexts::tarskc_url,
     [](Profile& p) { return &p.applications.pytarsk.tarskc_url; }, default_tarskc_url},
    {"jyx_url", &ConfigurationTexts::jyx_url, &OptionalConfigurationTexts::jyx_url,
     [](Profile& p) { return &p.applications.pytarsk.jyx_url; }, default_jyx_url},
};

static_assert(sizeof(ConfigurationTexts) == std::size(kConfigurationTexts) * sizeof(std::string),
              "every text of a configuration has its line in kConfigurationTexts");

}  // namespace kiv
