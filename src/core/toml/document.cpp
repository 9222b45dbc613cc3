// The document keeps two views of the text. The layout (sections, body lines, key-values, inline
// tables) holds every byte and is what render() writes out. The tree (Node) is TOML's logical
// structure, built the way a TOML reader builds it, and points into the layout; edits go through
// the tree and change the layout in place. Both live in the document's arenas (see
// toml/document_layout.hpp); reading, rendering and editing are in the files named after them.
#include "toml/document.hpp"

#include <toml++/toml.h>

#include "toml/document_layout.hpp"
#include "toml/reader.hpp"

namespace kiv {

TomlDocument::TomlDocument(std::unique_ptr<toml_edit_detail::State> state)
    : state_(std::move(state)) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

Result<TomlDocument, TomlParseError> TomlDocument::parse(std::string_view text) {
    return read(text, true, false);
}

Result<TomlDocument, TomlParseError> TomlDocument::parse_in_place(std::string_view text,
                                                                  bool utf8_checked) {
    return read(text, false, utf8_checked);
}

Result<TomlDocument, TomlParseError> TomlDocument::read(std::string_view text, bool own_copy,
                                                        bool utf8_checked) {
    std::unique_ptr<toml_edit_detail::State> state;
    // One reading decides; toml++ gives the verdict (and its message) only for text outside the
    // strict subset.
    try {
        state = toml_edit_detail::read_document(
            text, {.strict = true, .own_copy = own_copy, .utf8_checked = utf8_checked});
    } catch (const toml_edit_detail::ParseFailure&) {
    }
    if (!state) {
        if (auto checked = toml_reader::parse_guarded(text)) {
            toml_reader::wipe_strings(*checked);
        } else {
            // Not what the parser saw: it may be a piece of a token.
            const auto& f = checked.error();
            return err(TomlParseError{
                (f.from_parser ? toml_reader::without_quoted_text(f.description) : f.description) +
                " (line " + std::to_string(f.line) + ", column " + std::to_string(f.column) + ")"});
        }
        try {
            state = toml_edit_detail::read_document(text, {.strict = false, .own_copy = own_copy});
        } catch (const toml_edit_detail::ParseFailure& f) {
            return err(TomlParseError{"unsupported TOML layout: " + f.message});
        }
    }
    // Never hand out a document that would not give its text back.
    const bool same = state->kept;
    TomlDocument doc(std::move(state));
    if (!same) {
        return err(TomlParseError{"unsupported TOML layout: the text cannot be kept as written"});
    }
    return doc;
}

bool TomlDocument::reshaped() const { return state_->reshaped; }

TomlItem TomlDocument::root() { return TomlItem(state_.get(), state_->root); }

std::string TomlDocument::render() const { return toml_edit_detail::render(*state_); }

}  // namespace kiv
