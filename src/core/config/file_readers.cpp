#include "config/file_readers.hpp"

#include <array>

#include "toml/reader.hpp"

namespace kiv {
namespace {

using toml_reader::Cursor;
using toml_reader::Key;
using toml_reader::read_string;

// A record written as a table (by key) or as an array (by position).
class Fields {
public:
    // `required` is the least array length accepted; `count` the number of fields.
    Fields(Cursor& c, const toml::node& n, std::string_view name, std::size_t count,
           std::size_t required)
        : c_(c) {
        const std::string expecting = "struct " + std::string(name);
        if ((table_ = n.as_table())) return;
        if ((array_ = n.as_array())) {
            if (array_->size() < required || array_->size() > count) {
                c.invalid_length(array_->size(),
                                 expecting + " with " + std::to_string(count) + " elements");
            }
            return;
        }
        c.invalid_type(n, expecting);
    }

    const toml::node* get(std::size_t index, std::string_view key) const {
        if (table_) return table_->get(key);
        return index < array_->size() ? array_->get(index) : nullptr;
    }

    // Runs `read` on the field when it is present, with the field's key path.
    template <class F>
    bool with(std::size_t index, std::string_view key, F&& read) const {
        const toml::node* n = get(index, key);
        if (!n) return false;
        if (table_) {
            Key k(c_, std::string(key));
            read(*n);
        } else {
            Key k(c_, index);
            read(*n);
        }
        return true;
    }

private:
    Cursor& c_;
    const toml::table* table_ = nullptr;
    const toml::array* array_ = nullptr;
};

// ---- settings ----

Pytarsk read_pytarsk(Cursor& c, const toml::node& n) {
    Fields f(c, n, "Pytarsk", 2, 0);
    Pytarsk p;
    if (!f.with(0, "jyx_url", [&](auto& v) { p.jyx_url = read_string(c, v); })) {
        p.jyx_url = default_jyx_url();
    }
    if (!f.with(1, "tarskc_url", [&](auto& v) { p.tarskc_url = read_string(c, v); })) {
        p.tarskc_url = default_tarskc_url();
    }
    return p;
}

Applications read_applications(Cursor& c, const toml::node& n) {
    Fields f(c, n, "Applications", 1, 0);
    Applications a = builtin_applications();
    f.with(0, "pytarsk", [&](auto& v) { a.pytarsk = read_pytarsk(c, v); });
    return a;
}

Profile read_profile(Cursor& c, const toml::node& n) {
    Fields f(c, n, "Profile", 5, 0);
    Profile p = builtin_profile();
    f.with(0, "api_url", [&](auto& v) { p.api_url = read_string(c, v); });
    f.with(1, "grpc_api_url", [&](auto& v) { p.grpc_api_url = read_string(c, v); });
    f.with(2, "auth_server_name", [&](auto& v) { p.auth_server_name = read_string(c, v); });
    f.with(3, "credentials_name", [&](auto& v) { p.credentials_name = read_string(c, v); });
    f.with(4, "applications", [&](auto& v) { p.applications = read_applications(c, v); });
    return p;
}

AuthServer read_auth_server(Cursor& c, const toml::node& n) {
    Fields f(c, n, "AuthServer", 3, 3);
    AuthServer s;
    if (!f.with(0, "client_id", [&](auto& v) { s.client_id = read_string(c, v); })) {
        c.missing_field("client_id");
    }
    if (!f.with(1, "issuer", [&](auto& v) { s.issuer = read_string(c, v); })) {
        c.missing_field("issuer");
    }
    f.with(2, "scopes", [&](auto& v) {
        auto list = toml_reader::read_string_array(c, v);
        s.scopes = ScopeSet(list.begin(), list.end());
    });
    return s;
}

template <class T, class F>
std::map<std::string, T> read_name_table(Cursor& c, const toml::node& n, F&& read_entry) {
    const auto* t = n.as_table();
    if (!t) c.invalid_type(n, "a map");
    std::map<std::string, T> out;
    for (const auto& [key, value] : *t) {
        Key k(c, std::string(key.str()));
        out.emplace(std::string(key.str()), read_entry(c, value));
    }
    return out;
}

Settings extract_settings(Cursor& c, const toml::table& root) {
    Settings s = builtin_settings();
    if (const auto* n = root.get("default_profile_name")) {
        Key k(c, "default_profile_name");
        s.default_profile_name = read_string(c, *n);
    }
    if (const auto* n = root.get("profiles")) {
        Key k(c, "profiles");
        s.profiles = read_name_table<Profile>(c, *n, read_profile);
    }
    if (const auto* n = root.get("auth_servers")) {
        Key k(c, "auth_servers");
        s.auth_servers = read_name_table<AuthServer>(c, *n, read_auth_server);
    }
    return s;
}

// ---- secrets ----

constexpr std::array<std::string_view, 3> kCredentialKinds = {
    "token_payload", "externally_managed", "client_credentials"};

TokenPayload read_token_payload(Cursor& c, const toml::node& n) {
    Fields f(c, n, "TokenPayload", 7, 7);
    TokenPayload p;
    f.with(0, "refresh_token",
           [&](auto& v) { p.refresh_token = SecretRefreshToken(read_string(c, v)); });
    f.with(1, "access_token",
           [&](auto& v) { p.access_token = SecretAccessToken(read_string(c, v)); });
    f.with(2, "updated_at", [&](auto& v) {
        constexpr std::string_view expected = "an RFC 3339 date-time";
        const auto* s = v.as_string();
        if (!s) c.invalid_type(v, expected);
        p.updated_at = parse_rfc3339(s->get());
        if (!p.updated_at) c.invalid_value(v, expected);
    });
    f.with(3, "scope", [&](auto& v) { p.scope = read_string(c, v); });
    f.with(4, "expires_in", [&](auto& v) {
        p.expires_in = static_cast<std::uint32_t>(
            toml_reader::read_unsigned(c, v, std::numeric_limits<std::uint32_t>::max(), "u32"));
    });
    f.with(5, "id_token", [&](auto& v) { p.id_token = read_string(c, v); });
    f.with(6, "token_type", [&](auto& v) { p.token_type = read_string(c, v); });
    return p;
}

ExternallyManagedCredential read_externally_managed(Cursor& c, const toml::node& n) {
    Fields f(c, n, "ExternallyManagedCredential", 3, 3);
    ExternallyManagedCredential e;
    if (!f.with(0, "command", [&](auto& v) { e.command = read_string(c, v); })) {
        c.missing_field("command");
    }
    f.with(1, "args", [&](auto& v) { e.args = toml_reader::read_string_array(c, v); });
    f.with(2, "timeout_seconds", [&](auto& v) {
        e.timeout_seconds = toml_reader::read_unsigned(
            c, v, std::numeric_limits<std::uint64_t>::max(), "u64");
    });
    return e;
}

ClientCredentials read_client_credentials(Cursor& c, const toml::node& n) {
    Fields f(c, n, "ClientCredentials", 2, 2);
    ClientCredentials cc;
    if (!f.with(0, "client_id", [&](auto& v) { cc.client_id = read_string(c, v); })) {
        c.missing_field("client_id");
    }
    if (!f.with(1, "client_secret",
                [&](auto& v) { cc.client_secret = ClientSecret(read_string(c, v)); })) {
        c.missing_field("client_secret");
    }
    return cc;
}

Credential read_credential_kind(Cursor& c, std::string_view kind, const toml::node& value) {
    Key k(c, std::string(kind));
    if (kind == kCredentialKinds[0]) return read_token_payload(c, value);
    if (kind == kCredentialKinds[1]) return read_externally_managed(c, value);
    return read_client_credentials(c, value);
}

bool is_credential_kind(std::string_view s) {
    for (auto kind : kCredentialKinds) {
        if (s == kind) return true;
    }
    return false;
}

Credential read_credential(Cursor& c, const toml::node& n) {
    const std::vector<std::string_view> kinds(kCredentialKinds.begin(), kCredentialKinds.end());
    if (const auto* t = n.as_table()) {
        // toml++ keeps keys sorted byte-wise: the first is the kind.
        for (auto&& [key, value] : *t) {
            if (!is_credential_kind(key.str())) c.unknown_variant(key.str(), kinds);
            return read_credential_kind(c, key.str(), value);
        }
        c.invalid_type(n, "enum");
    }
    if (const auto* s = n.as_string()) {
        if (!is_credential_kind(s->get())) c.unknown_variant(s->get(), kinds, true);
        c.fail("invalid type: unit variant, expected newtype variant");
    }
    c.invalid_type(n, "enum Credential");
}

Secrets extract_secrets(Cursor& c, const toml::table& root) {
    Secrets s;
    const auto* n = root.get("credentials");
    if (!n) {
        s.credentials = default_credentials();
        return s;
    }
    Key k(c, "credentials");
    const auto* t = n->as_table();
    if (!t) c.invalid_type(*n, "a map");
    for (const auto& [key, value] : *t) {
        Key entry(c, std::string(key.str()));
        s.credentials.emplace(std::string(key.str()), read_credential(c, value));
    }
    return s;
}

template <class T>
Result<T, DynErrorPtr> widen(Result<T, toml_reader::ReadErrorPtr> r) {
    if (!r) return err(DynErrorPtr(std::move(r).error()));
    return std::move(r).value();
}

}  // namespace

Result<Settings, DynErrorPtr> read_settings_file(const std::filesystem::path& path) {
    return widen(toml_reader::read_file<Settings>(path, true, extract_settings));
}

Result<Secrets, DynErrorPtr> read_secrets_file(const std::filesystem::path& path) {
    return widen(toml_reader::read_file<Secrets>(path, false, extract_secrets));
}

Result<Settings, DynErrorPtr> read_settings_text(const std::string& text,
                                                 const std::string& file) {
    return widen(toml_reader::read_text<Settings>(text, file, true, extract_settings));
}

Result<Secrets, DynErrorPtr> read_secrets_text(const std::string& text, const std::string& file) {
    return widen(toml_reader::read_text<Secrets>(text, file, false, extract_secrets));
}

}  // namespace kiv
