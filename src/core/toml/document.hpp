// A format-preserving TOML document. Every byte of the text it was read from (comments, blank
// lines, whitespace, line breaks, key quoting, string forms, the order of keys and headers) is
// kept, so an unedited document renders back to exactly that text and an edit changes only the
// value it touches. Used to write tokens back into a file that belongs to the user.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kiv {

struct TomlParseError {
    std::string text;
    const std::string& message() const { return text; }
};

namespace toml_edit_detail {
struct Node;
struct State;
}  // namespace toml_edit_detail

// A handle to one item of a document (a table, an inline table, a value, an array of tables, or
// the empty item that indexing for writing inserts). It stays valid as long as its document lives
// and the item is not replaced.
class TomlItem {
  public:
    bool is_empty() const;
    // A table with a header, a table implied by the headers of its sub-tables, or a table made
    // by dotted keys.
    bool is_table() const;
    bool is_inline_table() const;
    bool is_table_like() const { return is_table() || is_inline_table(); }
    bool is_string() const;
    bool is_array() const;
    bool is_array_of_tables() const;

    // The text of a string value (any of the four forms, escapes decoded); none for other items.
    std::optional<std::string> as_string() const;

    // Lookup for reading: none when the key is missing, its item is empty, or this item is not a
    // table or inline table.
    std::optional<TomlItem> get(std::string_view key) const;

    // Index for writing. On a table or inline table: the key's item, an empty item being inserted
    // when the key is missing. An empty item first becomes an inline table (written into its
    // parent as `key = {}`). None on any other kind of item.
    std::optional<TomlItem> index_mut(std::string_view key);

    // Replaces the item by a string value. An existing value keeps its key, place, indentation
    // and comment; a new key goes after the last key of its table.
    void set_string(std::string_view text);

  private:
    friend class TomlDocument;
    TomlItem(toml_edit_detail::State* state, toml_edit_detail::Node* node)
        : state_(state), node_(node) {}
    toml_edit_detail::State* state_;
    toml_edit_detail::Node* node_;
};

class TomlDocument {
  public:
    // Refuses text that is not valid TOML, with the same verdict as the TOML reader.
    static Result<TomlDocument, TomlParseError> parse(std::string_view text);
    // As parse, without a copy of the text: the document points into `text`, which must outlive
    // it. `utf8_checked`: the caller has found the text valid UTF-8 (is_valid_utf8).
    static Result<TomlDocument, TomlParseError> parse_in_place(std::string_view text,
                                                               bool utf8_checked);

    TomlDocument(TomlDocument&&) noexcept;
    TomlDocument& operator=(TomlDocument&&) noexcept;
    ~TomlDocument();

    TomlItem root();
    // Non-inserting lookup in the root table; an empty item counts as absent.
    std::optional<TomlItem> get(std::string_view key) { return root().get(key); }

    std::string render() const;

    // Whether an edit has added or removed keys or tables. Until one does, every edit has only
    // written a string in place of a value, which keeps a text that TOML readers accept
    // acceptable to them.
    bool reshaped() const;

  private:
    explicit TomlDocument(std::unique_ptr<toml_edit_detail::State> state);
    static Result<TomlDocument, TomlParseError> read(std::string_view text, bool own_copy,
                                                     bool utf8_checked);
    std::unique_ptr<toml_edit_detail::State> state_;
};

}  // namespace kiv
