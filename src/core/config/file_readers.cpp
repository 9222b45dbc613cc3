/*
 * Turns a parsed TOML document into Settings and Secrets. Each record type's field table drives
 * one generic reader: Fields opens the node as a table (fields by key) or an array (fields by
 * position), read_field reads or defaults each field through the read_as overload chosen by its
 * type, and nested records recurse the same way. extract_settings and extract_secrets walk the
 * root; the public functions hand them to toml_reader and widen its error.
 */
#include "config/file_readers.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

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
            // The array's length must lie between the least accepted length and the field count:
            // with three fields, a Prefix record takes 0 to 3 elements and a Complete one exactly
            // 3.
            if (array_->size() < required || array_->size() > count) {
                c.invalid_length(array_->size(),
                                 expecting + " with " + std::to_string(count) + " elements");
            }
            return;
        }
        c.invalid_type(n, expecting);
    }

    // In an array, an index past the end reads as absent, which is how the omitted tail of a
    // Prefix array becomes absent fields.
    const toml::node* get(std::size_t index, std::string_view key) const {
        if (table_) return table_->get(key);
        return index < array_->size() ? array_->get(index) : nullptr;
    }

    // Runs `read` on the field when it is present, with the field's key path.
    template <class F>
    bool with(std::size_t index, std::string_view key, F&& read) const {
        const toml::node* n = get(index, key);
        if (!n) return false;
        // The Key lives until read returns, so a failure inside names the field by key in a table
        // and by index in an array.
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

// ---- values, chosen by the field's type ----

template <class T>
struct As {};

std::string read_as(Cursor& c, const toml::node& n, As<std::string>) { return read_string(c, n); }

// Secrets are moved out of the reader's tree, not copied.
WipedString read_as(Cursor& c, const toml::node& n, As<WipedString>) {
    return toml_reader::take_string(c, n);
}

std::filesystem::path read_as(Cursor& c, const toml::node& n, As<std::filesystem::path>) {
    return read_string(c, n);
}

template <class Tag>
SecretText<Tag> read_as(Cursor& c, const toml::node& n, As<SecretText<Tag>>) {
    return SecretText<Tag>(toml_reader::take_string(c, n));
}

std::vector<std::string> read_as(Cursor& c, const toml::node& n, As<std::vector<std::string>>) {
    return toml_reader::read_string_array(c, n);
}

ScopeSet read_as(Cursor& c, const toml::node& n, As<ScopeSet>) {
    auto list = toml_reader::read_string_array(c, n);
    return ScopeSet(list.begin(), list.end());
}

std::uint32_t read_as(Cursor& c, const toml::node& n, As<std::uint32_t>) {
    // read_unsigned is bounded by the u32 maximum, so the narrowing cast cannot lose bits.
    return static_cast<std::uint32_t>(
        toml_reader::read_unsigned(c, n, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t read_as(Cursor& c, const toml::node& n, As<std::uint64_t>) {
    return toml_reader::read_unsigned(c, n, std::numeric_limits<std::uint64_t>::max(), "u64");
}

OffsetDateTime read_as(Cursor& c, const toml::node& n, As<OffsetDateTime>) {
    constexpr std::string_view expected = "an RFC 3339 date-time";
    const auto* s = n.as_string();
    // A non-string is a type failure; a string that parse_rfc3339 rejects is a value failure, so
    // the two give different messages.
    if (!s) c.invalid_type(n, expected);
    std::optional<OffsetDateTime> t = parse_rfc3339(s->get());
    if (!t) c.invalid_value(n, expected);
    return *t;
}

template <class T>
std::optional<T> read_as(Cursor& c, const toml::node& n, As<std::optional<T>>) {
    // Only present values reach this overload, so it never yields an empty optional; absence is
    // decided by read_field.
    return read_as(c, n, As<T>{});
}

// Declared ahead so that read_field and the optional overload can reach records nested inside
// records.
template <HasFields R>
R read_as(Cursor& c, const toml::node& n, As<R>);

// ---- records, from their field tables ----

template <class R, class T>
void read_field(Cursor& c, const Fields& f, std::size_t index, const Field<R, T>& field, R& out) {
    const bool present =
        f.with(index, field.key, [&](auto& v) { out.*field.member = read_as(c, v, As<T>{}); });
    if (present) return;
    // Absent fields: Keep leaves what R out{} set, Required reports missing_field with the key,
    // and Fallback calls fallback() now, at read time, so it is never evaluated for a field the
    // file supplies.
    switch (field.absent) {
        case WhenAbsent::Keep:
            break;
        case WhenAbsent::Required:
            c.missing_field(field.key);
        case WhenAbsent::Fallback:
            out.*field.member = field.fallback();
            break;
    }
}

// A default-made record with the file's fields read over it, in the table's order (which
// decides the message when several are wrong).
template <HasFields R>
R read_as(Cursor& c, const toml::node& n, As<R>) {
    constexpr auto table = fields_of(std::type_identity<R>{});
    Fields f(c, n, table.name, table.size, table.least_length());
    R out{};
    std::size_t index = 0;
    // The comma fold runs left to right, so index++ gives the fields 0, 1, 2 in table order; with
    // fields a, b, c an array [x, y] sets a and b and leaves c absent.
    std::apply([&](const auto&... field) { (read_field(c, f, index++, field, out), ...); },
               table.fields);
    return out;
}

template <class R>
R read_record(Cursor& c, const toml::node& n) {
    return read_as(c, n, As<R>{});
}

// ---- settings ----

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
    // Starts from the builtin settings; a key the file has replaces that whole value, so a
    // profiles table in the file replaces all builtin profiles rather than adding to them.
    Settings s = builtin_settings();
    if (const auto* n = root.get("default_profile_name")) {
        Key k(c, "default_profile_name");
        s.default_profile_name = read_string(c, *n);
    }
    if (const auto* n = root.get("profiles")) {
        Key k(c, "profiles");
        s.profiles = read_name_table<Profile>(c, *n, read_record<Profile>);
    }
    if (const auto* n = root.get("auth_servers")) {
        Key k(c, "auth_servers");
        s.auth_servers = read_name_table<AuthServer>(c, *n, read_record<AuthServer>);
    }
    return s;
}

// ---- secrets ----

template <std::size_t I = 0>
Credential read_credential_kind(Cursor& c, std::string_view kind, const toml::node& value) {
    // Compile-time search over Credential's alternatives, matching kind against kCredentialKinds
    // by the same index; the last alternative is read without a comparison, since read_credential
    // has already checked that the kind is known.
    if constexpr (I + 1 < std::variant_size_v<Credential>) {
        if (kind != kCredentialKinds[I]) return read_credential_kind<I + 1>(c, kind, value);
    }
    Key k(c, std::string(kind));
    return read_record<std::variant_alternative_t<I, Credential>>(c, value);
}

bool is_credential_kind(std::string_view s) {
    for (auto kind : kCredentialKinds) {
        if (s == kind) return true;
    }
    return false;
}

Credential read_credential(Cursor& c, const toml::node& n) {
    const std::vector<std::string_view> kinds(std::begin(kCredentialKinds),
                                              std::end(kCredentialKinds));
    if (const auto* t = n.as_table()) {
        // toml++ keeps keys sorted byte-wise: the first is the kind.
        for (auto&& [key, value] : *t) {
            // Only the first entry is looked at: it is checked against the known kinds and
            // returned at once, so any further entries are never read.
            if (!is_credential_kind(key.str())) c.unknown_variant(key.str(), kinds);
            return read_credential_kind(c, key.str(), value);
        }
        // Reached only for an empty table.
        c.invalid_type(n, "enum");
    }
    if (const auto* s = n.as_string()) {
        // A bare string naming a known kind is still refused, since each kind carries a record; an
        // unknown one is reported with the list of kinds.
        if (!is_credential_kind(s->get())) c.unknown_variant(s->get(), kinds, true);
        c.fail("invalid type: unit variant, expected newtype variant");
    }
    c.invalid_type(n, "enum Credential");
}

Secrets extract_secrets(Cursor& c, const toml::table& root) {
    Secrets s;
    const auto* n = root.get("credentials");
    if (!n) {
        // With no credentials table the defaults apply; a table present in the file replaces them
        // entirely, even when empty.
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

Result<Settings, DynErrorPtr> parse_settings_text(const std::string& text,
                                                  const std::string& file) {
    return widen(toml_reader::read_text<Settings>(text, file, true, extract_settings));
}

Result<Secrets, DynErrorPtr> parse_secrets_text(const std::string& text, const std::string& file) {
    return widen(toml_reader::read_text<Secrets>(text, file, false, extract_secrets));
}

}  // namespace kiv
