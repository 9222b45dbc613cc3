// The lossless TOML document's key-values as the layout holds them (see toml/document.cpp); apart
// so that tests can reach them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/wipe.hpp"

namespace kiv::toml_edit_detail {

struct InlineTable;
struct Value;

// What a value holds, moved member by member, so that no member is ever left out of a move.
struct ValueFields {
    enum class Kind { String, Array, InlineTable, Other };
    // What a strict reading found for an Other value (non-strict readings leave it Unknown).
    enum class Scalar { Unknown, Integer, Boolean };
    Kind kind = Kind::Other;
    Scalar scalar = Scalar::Unknown;
    std::string raw;   // the text as written (not used for inline tables)
    std::string text;  // a string's decoded text
    std::unique_ptr<InlineTable> table;
    std::int64_t integer = 0;     // Scalar::Integer; Boolean: 0 or 1
    std::vector<Value> elements;  // an array's values, from a strict reading only
};

// A value may be a secret: wiped when it is replaced and when it goes.
struct Value : ValueFields {
    Value() = default;
    Value(Value&&) noexcept = default;
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            wipe(raw);
            wipe(text);
            ValueFields::operator=(std::move(other));
        }
        return *this;
    }
    ~Value() {
        wipe(raw);
        wipe(text);
    }
};

struct KeyValue {
    std::string prefix;   // indentation; in an inline table the blanks after "{" or ","
    std::string key_raw;  // the (dotted) key as written
    std::vector<std::string> path;
    std::string eq;  // blanks, "=", blanks
    Value value;
    std::string
        suffix;  // blanks, comment, line break; in an inline table the blanks before "," or "}"
};

struct InlineTable {
    std::vector<std::unique_ptr<KeyValue>> entries;
    std::string empty_blanks;  // between "{" and "}" when there are no entries
};

}  // namespace kiv::toml_edit_detail
