// Editing: the tree finds what an edit touches, and the edit changes the layout in place. What an
// edit writes goes into the document's wiped storage, and the layout's views are pointed at it.
#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "toml/document.hpp"
#include "toml/document_parser.hpp"
#include "util/invariant.hpp"
#include "util/text.hpp"
#include "util/wipe.hpp"

namespace kiv {
namespace toml_edit_detail {
namespace {

// ---- writing keys and strings

bool is_bare_key(std::string_view k) {
    // An empty key is never bare, so render_key writes it quoted.
    return !k.empty() && std::all_of(k.begin(), k.end(), is_bare_key_char);
}

// The length of one character in a basic string's form.
std::size_t escaped_length(char c) {
    switch (c) {
        case '"':
        case '\\':
        case '\b':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
            return 2;
        default:
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? 6 : 1;
    }
}

// A key that is not bare is quoted, so "a.b" is written as "\"a.b\"" and stays a single key.
std::string render_key(std::string_view k) {
    return is_bare_key(k) ? std::string(k) : basic_string(k);
}

// Joins the keys with dots, quoting each only where needed: {"tool", "my key"} gives tool."my
// key".
std::string render_path(const std::vector<std::string_view>& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out += '.';
        out += render_key(path[i]);
    }
    return out;
}

// Text written into the document's storage; the temporary it was built in is wiped.
std::string_view keep(State& st, std::string&& text) {
    // Declared before the store, so the temporary is wiped only after its bytes have been copied
    // into the document.
    const WipeOnExit wipe_text(text);
    return st.bytes.store(text);
}

ArenaVec<std::string_view> one_key(State& st, std::string_view key) {
    ArenaVec<std::string_view> path;
    path.push_back(st.parts, key);
    return path;
}

// Always writes the basic string form, whatever form the replaced value had.
Value string_value(State& st, std::string_view text) {
    Value v;
    v.kind = Value::Kind::String;
    v.raw = keep(st, basic_string(text));
    return v;
}

// ---- finding what an edit touches

bool starts_with(const ArenaVec<std::string_view>& path, const ArenaVec<std::string_view>& prefix) {
    // Strict prefix: the path must be longer than the prefix. a.b.c starts with a.b, but a.b does
    // not start with a.b.
    return path.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The place of the last of `sections` in the document, in one pass over it.
std::size_t last_section_index(const State& st, const std::vector<Section*>& sections) {
    const std::unordered_set<const Section*> wanted(sections.begin(), sections.end());
    // Counts down from the last section, so the first match is the latest one in the document.
    for (std::size_t i = st.sections.size(); i-- > 0;) {
        if (wanted.contains(st.sections[i])) return i;
    }
    invariant_violated("TOML document: a table points to a section that is gone");
}

// The sections and key-values that make up an item and everything below it.
void collect(const Node* n, std::vector<Section*>& sections,
             std::vector<std::pair<KeyValue*, Container>>& kvs) {
    // A table adds its own section only when it has a header; implicit and dotted tables reach the
    // layout through their children.
    switch (n->kind) {
        case Node::Kind::Empty:
            return;
        case Node::Kind::Value:
        case Node::Kind::InlineTable:
            kvs.emplace_back(n->kv, n->where);
            return;
        case Node::Kind::Table:
            if (n->flavour == Node::Flavour::Header && n->section) sections.push_back(n->section);
            for (const Node* c : n->children) collect(c, sections, kvs);
            return;
        case Node::Kind::ArrayOfTables:
            for (const Node* e : n->elements) collect(e, sections, kvs);
            return;
    }
}

// The full path of a table, as its header writes it.
std::vector<std::string_view> table_path(const Node* n) {
    std::vector<std::string_view> path;
    for (; n->parent; n = n->parent) {
        // Array elements have no key of their own, so a table under [[servers]] gets the path
        // servers.x. The root has no parent and adds nothing.
        if (n->parent->kind == Node::Kind::ArrayOfTables) continue;  // the element of an array
        path.insert(path.begin(), n->key);
    }
    return path;
}

bool ends_with_line_break(std::string_view s) { return !s.empty() && s.back() == '\n'; }

// The section that holds a container's key-values, which an edit there changes.
Section* section_of(Container where) {
    // A key-value sits either directly in a section's body or in an inline table, which records
    // the section it belongs to.
    return where.section ? where.section : where.inline_table->section;
}

class Editor {
  public:
    explicit Editor(State& st) : st_(st) {}

    // Writes `key = value` into `table` and returns the new key-value and its container.
    std::pair<KeyValue*, Container> insert(Node* table, std::string_view key, Value value) {
        // Inline tables take the key at their end. Header tables take it after their last
        // key-value. Dotted tables take the full dotted path.
        st_.reshaped = true;
        auto* kv = st_.parts.make<KeyValue>();
        kv->eq = " = ";
        kv->value = value;
        if (table->kind == Node::Kind::InlineTable) {
            kv->path = one_key(st_, key);
            kv->key_raw = keep(st_, render_key(key));
            InlineTable* it = table->kv->value.table;
            return {insert_inline(*it, it->entries.size(), kv), Container{nullptr, it}};
        }
        if (table->kind != Node::Kind::Table) invariant_violated("TOML document: not a table");
        // The implicit table gets a header first and then takes the header branch below.
        if (table->flavour == Node::Flavour::Implicit) give_header(table);
        if (table->flavour == Node::Flavour::Header) {
            kv->path = one_key(st_, key);
            kv->key_raw = keep(st_, render_key(key));
            Section& s = *table->section;
            // Ends at the index of the last key-value; with none it stays at the size, so the line
            // goes straight after the header. Comment and blank lines after the last key-value
            // stay after the new line.
            std::size_t after = s.body.size();
            for (std::size_t i = 0; i < s.body.size(); ++i) {
                if (s.body[i].kv) after = i;
            }
            return {insert_line(s, after, kv), Container{&s, nullptr}};
        }
        // Dotted: next to the table's other dotted keys, with the dotted path written out.
        std::vector<std::string_view> path(table->rel_path.begin(), table->rel_path.end());
        path.push_back(key);
        kv->path.reserve(st_.parts, path.size());
        for (std::string_view k : path) kv->path.push_back(st_.parts, k);
        kv->key_raw = keep(st_, render_path(path));
        if (Section* s = table->where.section) {
            std::size_t after = s->body.size();
            for (std::size_t i = 0; i < s->body.size(); ++i) {
                if (s->body[i].kv && starts_with(s->body[i].kv->path, table->rel_path)) after = i;
            }
            // If no key of this dotted table is in the body, the new key goes after the section's
            // last key-value, or after the header when there is none.
            if (after == s->body.size()) {
                for (std::size_t i = 0; i < s->body.size(); ++i) {
                    if (s->body[i].kv) after = i;
                }
            }
            return {insert_line(*s, after, kv), table->where};
        }
        InlineTable& it = *table->where.inline_table;
        std::size_t at = it.entries.size();
        // After the last entry under the dotted table's path; at the end of the inline table when
        // there is none.
        for (std::size_t i = 0; i < it.entries.size(); ++i) {
            if (starts_with(it.entries[i]->path, table->rel_path)) at = i + 1;
        }
        return {insert_inline(it, at, kv), table->where};
    }

    // Takes an item's key-values and sections out of the layout.
    void remove(const Node* n) {
        st_.reshaped = true;
        std::vector<Section*> sections;
        std::vector<std::pair<KeyValue*, Container>> kvs;
        collect(n, sections, kvs);
        // One pass over each body that loses key-values, however many it loses.
        std::unordered_set<const KeyValue*> gone;
        std::unordered_set<Section*> seen;
        std::vector<Section*> bodies;
        for (const auto& [kv, where] : kvs) {
            if (where.section) {
                gone.insert(kv);
                if (seen.insert(where.section).second) bodies.push_back(where.section);
            }
        }
        for (Section* body : bodies) {
            body->edited = true;
            body->body.erase_if([&](const Entry& e) { return gone.contains(e.kv); });
        }
        for (const auto& [kv, where] : kvs) {
            if (!where.section) {
                where.inline_table->section->edited = true;
                auto& entries = where.inline_table->entries;
                const auto it = std::find(entries.begin(), entries.end(), kv);
                // The entry may already be gone, for example with its enclosing inline table's own
                // entry.
                if (it == entries.end()) continue;
                const auto at = static_cast<std::size_t>(it - entries.begin());
                // The blanks before "}" stay with whatever is now the last entry.
                if (at + 1 == entries.size() && at > 0) entries[at - 1]->suffix = kv->suffix;
                entries.erase(at);
            }
        }
        const std::unordered_set<const Section*> dropped(sections.begin(), sections.end());
        // The header sections of the removed tables leave the document, so render() no longer
        // writes them.
        st_.sections.erase_if([&](const Section* s) { return dropped.contains(s); });
    }

  private:
    std::string_view with_line_break(std::string_view text) {
        // Uses the document's own line break, which may be "\r\n".
        return st_.bytes.concat(text, st_.newline);
    }

    KeyValue* insert_inline(InlineTable& it, std::size_t at, KeyValue* kv) {
        it.section->edited = true;
        // A nested inline table learns its section, so later edits inside it mark the right
        // section as edited.
        if (kv->value.table) kv->value.table->section = it.section;
        kv->prefix = " ";
        // An empty table `{}` becomes `{ key = "v" }`; its old inner blanks are dropped.
        if (it.entries.empty()) {
            kv->suffix = " ";
            it.empty_blanks = {};
        } else if (at == it.entries.size()) {
            // Appending takes over the blanks before "}" from the old last entry.
            kv->suffix = it.entries.back()->suffix;
            it.entries.back()->suffix = {};
        }
        it.entries.insert(st_.parts, at, kv);
        return kv;
    }

    // Inserts a line after body entry `after` (the end of the header when `after` is the size).
    KeyValue* insert_line(Section& s, std::size_t after, KeyValue* kv) {
        s.edited = true;
        if (kv->value.table) kv->value.table->section = &s;
        std::size_t at = 0;
        if (after < s.body.size()) {
            at = after + 1;
            // `after` must index a key-value entry; insert only passes such indices, or the size.
            KeyValue& prev = *s.body[after].kv;
            kv->prefix = prev.prefix;
            // Without a line break, the new key-value would follow the previous one on the same
            // line.
            if (!ends_with_line_break(prev.suffix)) prev.suffix = with_line_break(prev.suffix);
        } else if (!s.header.empty() && !ends_with_line_break(s.header)) {
            s.header = with_line_break(s.header);
        }
        kv->suffix = st_.newline;
        s.body.insert(st_.parts, at, Entry{{}, kv});
        return kv;
    }

    // A table implied by its sub-tables' headers gets a header of its own, placed after the last
    // of those sub-tables so that it stays inside the same element of any enclosing array of
    // tables.
    void give_header(Node* table) {
        std::size_t last = 0;
        // Walks up to the first ancestor whose subtree has header sections, and takes the last of
        // them. The root also counts its headerless top section, sections[0], so the walk always
        // ends there at the latest.
        for (const Node* n = table; n; n = n->parent) {
            std::vector<Section*> sections;
            std::vector<std::pair<KeyValue*, Container>> kvs;
            collect(n, sections, kvs);
            if (n->parent == nullptr) sections.push_back(st_.sections[0]);
            if (sections.empty()) continue;
            last = last_section_index(st_, sections);
            break;
        }
        Section& prev = *st_.sections[last];
        prev.edited = true;
        std::string text = render_section(prev);
        const WipeOnExit wipe_text(text);
        // A section that does not end with a line break gets one on its last body piece, or on its
        // header. `text` gets one too, so the blank-line check below sees the result.
        if (!text.empty() && !ends_with_line_break(text)) {
            if (!prev.body.empty()) {
                Entry& e = prev.body.back();
                std::string_view& piece = e.kv ? e.kv->suffix : e.trivia;
                piece = with_line_break(piece);
            } else {
                prev.header = with_line_break(prev.header);
            }
            text += st_.newline;
        }
        auto* section = st_.parts.make<Section>();
        section->edited = true;
        std::string header;
        // A blank line before the header, unless one is there already.
        std::string_view before(text);
        // Strips the final line break (and any \r) and looks at the character before it. For "x =
        // 1\n" that is '1', so a line break goes first and makes a blank line. For "x = 1\n\n" it
        // is '\n', so nothing is added.
        if (!before.empty()) {
            before.remove_suffix(1);
            if (!before.empty() && before.back() == '\r') before.remove_suffix(1);
            if (!before.empty() && before.back() != '\n') header = st_.newline;
        }
        header += "[" + render_path(table_path(table)) + "]";
        header += st_.newline;
        section->header = keep(st_, std::move(header));
        // When another section follows, a blank line ends the new one, keeping the next header
        // apart.
        if (last + 1 < st_.sections.size()) {
            section->body.push_back(st_.parts, Entry{st_.newline, nullptr});
        }
        table->flavour = Node::Flavour::Header;
        table->section = section;
        st_.sections.insert(st_.parts, last + 1, section);
    }

    State& st_;
};

}  // namespace

// utf8_lossy turns the input into valid UTF-8 first, so every character below is written as valid
// UTF-8.
std::string basic_string(std::string_view text) {
    // Text that is not UTF-8 cannot be written as TOML; the file must stay readable.
    std::string valid = utf8_lossy(text);
    const WipeOnExit wipe_valid(valid);
    // Sized once: a buffer that grew would leave a copy of a secret behind.
    std::size_t size = 2;
    for (char c : valid) size += escaped_length(c);
    std::string out;
    out.reserve(size);
    out += '"';
    for (char c : valid) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    static constexpr char kHex[] = "0123456789ABCDEF";
                    out += "\\u00";
                    out += kHex[(c >> 4) & 0xf];
                    out += kHex[c & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace toml_edit_detail

using toml_edit_detail::Editor;
using toml_edit_detail::Node;
using toml_edit_detail::Value;

bool TomlItem::is_empty() const { return node_->kind == Node::Kind::Empty; }
bool TomlItem::is_table() const { return node_->kind == Node::Kind::Table; }
bool TomlItem::is_inline_table() const { return node_->kind == Node::Kind::InlineTable; }
bool TomlItem::is_string() const {
    return node_->kind == Node::Kind::Value && node_->kv->value.kind == Value::Kind::String;
}
bool TomlItem::is_array() const {
    return node_->kind == Node::Kind::Value && node_->kv->value.kind == Value::Kind::Array;
}
bool TomlItem::is_array_of_tables() const { return node_->kind == Node::Kind::ArrayOfTables; }

std::optional<std::string> TomlItem::as_string() const {
    if (!is_string()) return std::nullopt;
    // Decodes the raw text of any of the four string forms.
    return toml_edit_detail::decode_string(node_->kv->value.raw);
}

std::optional<TomlItem> TomlItem::get(std::string_view key) const {
    if (!is_table_like()) return std::nullopt;
    Node* c = node_->child(key);
    // An Empty child, inserted by index_mut but never set, reads as missing.
    if (c == nullptr || c->kind == Node::Kind::Empty) return std::nullopt;
    return TomlItem(state_, c);
}

std::optional<TomlItem> TomlItem::index_mut(std::string_view key) {
    // Writing below an empty item first makes it real: `key = {}` is written into its parent, and
    // the node becomes that inline table.
    if (node_->kind == Node::Kind::Empty) {
        Value v;
        v.kind = Value::Kind::InlineTable;
        v.table = state_->parts.make<toml_edit_detail::InlineTable>();
        auto [kv, where] = Editor(*state_).insert(node_->parent, node_->key, v);
        node_->kind = Node::Kind::InlineTable;
        node_->kv = kv;
        node_->where = where;
    }
    if (!is_table_like()) return std::nullopt;
    Node* c = node_->child(key);
    if (c == nullptr) {
        // The key is copied into the document's storage, so the node's view outlives the caller's
        // string. The Empty child adds nothing to the text until it is set or indexed into.
        c = node_->add_child(state_->parts, state_->bytes.store(key), Node::Kind::Empty);
    }
    return TomlItem(state_, c);
}

void TomlItem::set_string(std::string_view text) {
    Node* n = node_;
    if (n->parent == nullptr) invariant_violated("TOML document: the root cannot be replaced");
    // Replaced in place: key, position, indentation and comment stay, and the document is not
    // marked reshaped.
    if (n->kind == Node::Kind::Value || n->kind == Node::Kind::InlineTable) {
        toml_edit_detail::section_of(n->where)->edited = true;
        n->kv->value = toml_edit_detail::string_value(*state_, text);
    } else {
        Editor editor(*state_);
        // Tables and arrays of tables are taken out of the layout before the new key-value goes
        // into the parent. An Empty item has nothing to take out, so it is only inserted.
        if (n->kind != Node::Kind::Empty) editor.remove(n);
        auto [kv, where] =
            editor.insert(n->parent, n->key, toml_edit_detail::string_value(*state_, text));
        n->kv = kv;
        n->where = where;
    }
    // The node is now a plain string value. Its children, elements and section belonged to the
    // replaced item and are cleared.
    n->kind = Node::Kind::Value;
    n->section = nullptr;
    n->rel_path.clear();
    n->clear_children();
    n->elements.clear();
}

}  // namespace kiv
