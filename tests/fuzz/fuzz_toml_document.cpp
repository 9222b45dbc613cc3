// The lossless TOML document. Oracles: its verdict is toml++'s; an unedited document renders
// back byte for byte; after an edit (a value replaced, or a key added to a table) the output
// reads back with toml++ as the original tree with exactly that change; the write-back's edit
// gives text that the secrets reader reads with the new tokens in place.
#include <toml++/toml.h>

#include <functional>

#include "config/file_readers.hpp"
#include "config/write_back.hpp"
#include "support.hpp"
#include "toml/document.hpp"

namespace {

using kiv::fuzz::check;
using kiv::fuzz::fail;
using Path = std::vector<std::string>;

struct Target {
    Path path;
    bool table = false;  // add a key to it; otherwise replace the value
};

// Tables (including inline tables and dotted-key tables) and scalar values, not inside arrays.
void targets(const toml::table& t, Path& path, std::vector<Target>& out) {
    out.push_back({path, true});
    for (const auto& [k, v] : t) {
        path.emplace_back(k.str());
        if (const auto* sub = v.as_table()) {
            targets(*sub, path, out);
        } else if (!v.is_array()) {
            out.push_back({path, false});
        }
        path.pop_back();
    }
}

// A string value made of the input's last bytes: quotes, backslashes and control characters
// test the writer's escaping. Kept valid UTF-8 by mapping high bytes to a fixed letter.
std::string new_value(std::string_view text) {
    std::string out;
    const std::string_view tail = text.substr(text.size() > 12 ? text.size() - 12 : 0);
    for (unsigned char c : tail) out += c < 0x80 ? static_cast<char>(c) : 'e';
    out += "\xc3\xa9";  // é
    return out;
}

// Value equality, with NaN equal to NaN (toml++'s own == says no).
bool same(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;
    if (const auto* ta = a.as_table()) {
        const auto* tb = b.as_table();
        if (ta->size() != tb->size()) return false;
        for (const auto& [k, v] : *ta) {
            const toml::node* other = tb->get(k.str());
            if (!other || !same(v, *other)) return false;
        }
        return true;
    }
    if (const auto* aa = a.as_array()) {
        const auto* ab = b.as_array();
        if (aa->size() != ab->size()) return false;
        for (std::size_t i = 0; i < aa->size(); ++i) {
            if (!same(*aa->get(i), *ab->get(i))) return false;
        }
        return true;
    }
    if (const auto* fa = a.as_floating_point()) {
        const double x = fa->get(), y = b.as_floating_point()->get();
        return x == y || (x != x && y != y);
    }
    if (const auto* s = a.as_string()) return s->get() == b.as_string()->get();
    if (const auto* i = a.as_integer()) return i->get() == b.as_integer()->get();
    if (const auto* x = a.as_boolean()) return x->get() == b.as_boolean()->get();
    if (const auto* d = a.as_date()) return d->get() == b.as_date()->get();
    if (const auto* t = a.as_time()) return t->get() == b.as_time()->get();
    if (const auto* dt = a.as_date_time()) return dt->get() == b.as_date_time()->get();
    return false;
}

std::string path_text(const Path& p) {
    std::string out;
    for (const auto& s : p) out += (out.empty() ? "" : ".") + s;
    return out;
}

void check_edit(const std::string& text, const toml::table& original) {
    std::vector<Target> all;
    Path scratch;
    targets(original, scratch, all);
    const Target& target = all[std::hash<std::string>{}(text) % all.size()];
    const std::string value = new_value(text);
    const std::string added_key = "kiv fuzz \"key\"";

    auto doc = kiv::TomlDocument::parse(text);
    std::optional<kiv::TomlItem> item = doc->root();
    for (const auto& key : target.path) {
        item = item->index_mut(key);
        if (!item) fail("index_mut refused an existing key", path_text(target.path));
    }
    if (target.table) {
        auto fresh = item->index_mut(added_key);
        if (!fresh) fail("index_mut refused a new key in a table", path_text(target.path));
        fresh->set_string(value);
    } else {
        item->set_string(value);
    }
    const std::string out = doc->render();

    toml::table expected = original;
    toml::table* parent = &expected;
    for (std::size_t i = 0; i + 1 < target.path.size(); ++i) {
        parent = parent->get(target.path[i])->as_table();
    }
    if (target.table) {
        if (!target.path.empty()) parent = parent->get(target.path.back())->as_table();
        parent->insert_or_assign(added_key, value);
    } else {
        parent->insert_or_assign(target.path.back(), value);
    }
    toml::table reread;
    try {
        reread = toml::parse(out);
    } catch (const toml::parse_error& e) {
        fail("an edited document does not read back", std::string(e.description()) + "\n" + out);
    }
    check(same(reread, expected), "an edited document reads back with other changes",
          path_text(target.path) + "\n" + out);
    auto again = kiv::TomlDocument::parse(out);
    check(again && again->render() == out, "an edited document does not render back itself", out);
}

void check_write_back(const std::string& text) {
    const kiv::OffsetDateTime now{1'700'000'000, 5, 0};
    const kiv::SecretAccessToken access("new-access\"\\\n");
    const std::optional<kiv::SecretRefreshToken> refresh(kiv::SecretRefreshToken("new\trefresh"));
    auto edited = kiv::edit_secrets_text(text, now, "default", access, refresh);
    if (!edited || !*edited) return;
    // Only a file the reader accepted says what the edit must keep readable.
    auto before = kiv::parse_secrets_text(text, "secrets.toml");
    if (!before) return;
    auto after = kiv::parse_secrets_text(**edited, "secrets.toml");
    check(after.has_value(), "the write-back made a readable secrets file unreadable",
          (after ? std::string() : after.error()->message()) + "\n" + **edited);
    // A credential of another kind gets its token_payload beside it, by the write-back's rules,
    // and is still read as that kind.
    bool access_due = true;  // unless the stored updated_at is not earlier than now
    if (auto old = before->credentials.find("default"); old != before->credentials.end()) {
        const auto* p = std::get_if<kiv::TokenPayload>(&old->second);
        if (!p) return;
        access_due = !p->updated_at || *p->updated_at < now;
    }
    const auto it = after->credentials.find("default");
    check(it != after->credentials.end(), "the written credential is missing", **edited);
    const auto* payload = std::get_if<kiv::TokenPayload>(&it->second);
    check(payload && payload->refresh_token && payload->refresh_token->expose() == "new\trefresh" &&
              (!access_due ||
               (payload->access_token && payload->access_token->expose() == "new-access\"\\\n")),
          "the written tokens do not read back", **edited);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(kiv::fuzz::as_text(data, size));
    auto doc = kiv::TomlDocument::parse(text);
    const std::optional<toml::table> reference = kiv::fuzz::toml_reference(text);
    check(doc.has_value() == reference.has_value(), "verdict differs from toml++",
          doc ? "document accepted" : doc.error().message());
    if (!doc) return 0;
    check(doc->render() == text, "an unedited document does not render back byte for byte");
    check_edit(text, *reference);
    check_write_back(text);
    return 0;
}
