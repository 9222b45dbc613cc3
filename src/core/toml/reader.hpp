// The typed TOML reader: locates a file, reads it into toml++'s tree (through the lossless
// parser's strict reading; toml++ parses only text outside that subset, after the guard scan),
// and extracts records with errors that name the failure, the dotted key path and the file.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/dyn_error.hpp"
#include "util/result.hpp"
#include "util/wipe.hpp"

namespace kiv::toml_reader {

// The reader's error: "<failure> for key `<path>` in <file>" (the key part left out at the root).
class ReadError final : public DynError {
  public:
    ReadError(std::string failure, std::string key_path, std::string file)
        : failure_(std::move(failure)), key_path_(std::move(key_path)), file_(std::move(file)) {}

    const std::string& failure() const { return failure_; }
    const std::string& key_path() const { return key_path_; }
    const std::string& file() const { return file_; }
    std::string message() const override;

  private:
    std::string failure_;
    std::string key_path_;
    std::string file_;
};

using ReadErrorPtr = std::shared_ptr<const ReadError>;

// The regular file a path names: an absolute path as it stands; a relative one in the working
// directory or the nearest ancestor that has it. None when there is no such regular file.
std::optional<std::filesystem::path> locate(const std::filesystem::path& path);

// What the extraction code sees while it walks a document. Failures unwind to read_text.
class Cursor {
  public:
    // `echo_strings` false keeps the values out of messages (the secrets file): a value is named
    // by its kind, and where it is by the key path.
    Cursor(std::string file, bool echo_strings) : file_(std::move(file)), echo_(echo_strings) {}

    [[noreturn]] void fail(std::string failure) const;
    [[noreturn]] void invalid_type(const toml::node& found, std::string_view expected) const;
    [[noreturn]] void invalid_value(const toml::node& found, std::string_view expected) const;
    [[noreturn]] void invalid_length(std::size_t n, std::string_view expected) const;
    [[noreturn]] void missing_field(std::string_view field) const;
    // `found_is_value`: what was found is a value of the file (not one of its keys); in the
    // secrets file it is then named only as a string.
    [[noreturn]] void unknown_variant(std::string_view found,
                                      const std::vector<std::string_view>& expected,
                                      bool found_is_value = false) const;

    // How a value is named in messages: "integer `5`", "string \"x\"", "map", ...
    std::string describe(const toml::node& value) const;

    void push(std::string segment) { path_.push_back(std::move(segment)); }
    void pop() { path_.pop_back(); }
    std::string key_path() const;

  private:
    std::string file_;
    bool echo_;
    std::vector<std::string> path_;
};

// A key-path segment for one scope.
class Key {
  public:
    Key(Cursor& c, std::string segment) : c_(c) { c_.push(std::move(segment)); }
    Key(Cursor& c, std::size_t index) : c_(c) { c_.push(std::to_string(index)); }
    ~Key() { c_.pop(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

  private:
    Cursor& c_;
};

// Field readers; each fails through the cursor with the expectation text given.
std::string read_string(Cursor& c, const toml::node& n);
// read_string for a secret: the text is moved out of the tree rather than copied. Only for the
// tree read_text hands to its extraction, which is its own and is dropped right after.
std::string take_string(Cursor& c, const toml::node& n);
std::uint64_t read_unsigned(Cursor& c, const toml::node& n, std::uint64_t max,
                            std::string_view expected);
std::vector<std::string> read_string_array(Cursor& c, const toml::node& n);

// A toml++ parse error's description without what it quotes of the text (the parser's "saw
// '...'"), which in the secrets file may be a piece of a token.
std::string without_quoted_text(std::string_view description);

// Overwrites every string value of a parsed document (they may be secrets) before it is freed.
void wipe_strings(toml::node& node) noexcept;

// Where and why toml++ (or the guard before it) refuses a text: the first error of the text.
struct ParseFailure {
    std::size_t line;
    std::size_t column;
    std::string description;
    bool from_parser;  // toml++'s description of the text itself, which may quote it
};

// The guard, then toml++. A guard refusal gives way to an error toml++ finds earlier in the text.
Result<toml::table, ParseFailure> parse_guarded(std::string_view text);

namespace detail {
struct Failure {
    ReadErrorPtr error;
};
// `echo_strings` false: the parser's description is cut before what it quotes.
Result<toml::table, ReadErrorPtr> parse(const std::string& text, const std::string& file,
                                        bool echo_strings = true);
ReadErrorPtr slurp(const std::filesystem::path& file, std::string& out);
}  // namespace detail

// Parses a document and runs `extract(cursor, root_table)`; `file` names it in errors.
template <class T, class F>
Result<T, ReadErrorPtr> read_text(const std::string& text, const std::string& file,
                                  bool echo_strings, F&& extract) {
    auto root = detail::parse(text, file, echo_strings);
    if (!root) return err(std::move(root).error());
    Cursor cursor(file, echo_strings);
    try {
        Result<T, ReadErrorPtr> out = extract(cursor, *root);
        wipe_strings(*root);
        return out;
    } catch (detail::Failure& f) {
        wipe_strings(*root);
        return err(std::move(f.error));
    }
}

// Reads the file located by `path` (see locate); no regular file reads as an empty document.
template <class T, class F>
Result<T, ReadErrorPtr> read_file(const std::filesystem::path& path, bool echo_strings,
                                  F&& extract) {
    std::string text;
    const WipeOnExit wipe_text(text);
    std::string label = path.string();
    if (auto found = locate(path)) {
        label = found->string();
        if (ReadErrorPtr e = detail::slurp(*found, text)) return err(std::move(e));
    }
    return read_text<T>(text, label, echo_strings, std::forward<F>(extract));
}

}  // namespace kiv::toml_reader
