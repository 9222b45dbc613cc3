// The settings and secrets readers on arbitrary file text. Oracles: no crash; a secrets file's
// values never appear in its error message.
#include <toml++/toml.h>

#include "config/file_readers.hpp"
#include "support.hpp"

namespace {

// Fixed texts the readers' messages are made of: a value that matches one of them is not
// evidence of an echo.
const std::vector<std::string_view> kVocabulary = {
    "unknown variant `",
    "unknown variant: a string",
    "`, expected one of `token_payload`, `externally_managed`, "
    "`client_credentials`",
    "invalid type: unit variant, expected newtype variant",
    "invalid type: ",
    "invalid value: ",
    "invalid length ",
    ", expected ",
    "missing field `",
    "missing field `command`",
    "missing field `client_id`",
    "missing field `client_secret`",
    "struct TokenPayload with 7 elements",
    "struct ExternallyManagedCredential with 3 elements",
    "struct ClientCredentials with 2 elements",
    "an RFC 3339 date-time",
    "a sequence",
    "a string",
    "a map",
    "enum Credential",
    "sequence",
    "string",
    "integer",
    "floating point",
    "boolean",
    "datetime",
    "map",
    "unit",
    " for key `credentials.",
    "` for key `credentials.",
    " in secrets.toml",
    "` in secrets.toml",
    "TOML parse error at line ",
    ", column ",
};

// Every value of the document (strings decoded, other scalars as the reader would print them),
// and every key with its dotted path: messages name keys by their paths, so a value equal to a
// piece of a path proves nothing.
void collect(const toml::node& n, const std::string& path, std::vector<std::string>& values,
             std::vector<std::string>& keys) {
    if (const auto* t = n.as_table()) {
        for (const auto& [k, v] : *t) {
            const std::string key(k.str());
            keys.push_back(key);
            const std::string inner = path.empty() ? key : path + "." + key;
            if (!path.empty()) keys.push_back(inner);
            collect(v, inner, values, keys);
        }
    } else if (const auto* a = n.as_array()) {
        for (const auto& v : *a) collect(v, path, values, keys);
    } else if (const auto* s = n.as_string()) {
        values.push_back(s->get());
    } else if (const auto* i = n.as_integer()) {
        values.push_back(std::to_string(i->get()));
    }
}

void check_no_secret_echo(const std::string& text, const std::string& message) {
    auto reference = kiv::fuzz::toml_reference(text);
    if (!reference) return;  // nothing was read as a value
    const toml::table& root = *reference;
    std::vector<std::string> values, keys;
    collect(root, "", values, keys);
    std::vector<std::string_view> vocabulary = kVocabulary;
    for (const auto& k : keys) vocabulary.emplace_back(k);
    for (const auto& v : values) {
        const std::string piece = kiv::fuzz::echoed_piece(message, v, vocabulary);
        if (!piece.empty()) kiv::fuzz::fail("secrets file value echoed in its error", message);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(kiv::fuzz::as_text(data, size));
    (void)kiv::parse_settings_text(text, "settings.toml");
    auto secrets = kiv::parse_secrets_text(text, "secrets.toml");
    if (!secrets && kiv::fuzz::enabled("secret-echo")) {
        check_no_secret_echo(text, secrets.error()->message());
    }
    return 0;
}
