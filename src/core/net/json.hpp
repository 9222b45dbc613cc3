// Strict JSON reading over nlohmann-json: a key that occurs twice in one object, or anything but
// white space after the value, makes the text unreadable. Plus typed field readers for objects.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kiv {

using Json = nlohmann::json;

// What made a text unreadable as the expected JSON; the detail of a decoding error.
struct JsonError {
    std::string text;
    const std::string& message() const { return text; }
};

// Parses one JSON value. Refuses duplicate keys, trailing non-white-space content, comments,
// invalid UTF-8 and nesting deeper than 256 levels.
Result<Json, JsonError> parse_json_strict(std::string_view text);

// "null", "boolean", "integer", "number", "string", "array" or "object".
const char* json_type_name(const Json& value);

// Fails with "invalid type: <type>, expected <expected>" unless the value is an object.
Status<JsonError> json_expect_object(const Json& value, std::string_view expected);

// Field readers on an object (check it with json_expect_object first).
// Required: "missing field `key`" when absent, "invalid type: ..., expected a string" when not.
Result<std::string, JsonError> json_required_string(const Json& object, std::string_view key);
// Optional: absent or null gives none.
Result<std::optional<std::string>, JsonError> json_optional_string(const Json& object,
                                                                   std::string_view key);
// Optional array of strings: absent or null gives none; every member must be a string.
Result<std::optional<std::vector<std::string>>, JsonError> json_optional_string_array(
    const Json& object, std::string_view key);

}  // namespace kiv
