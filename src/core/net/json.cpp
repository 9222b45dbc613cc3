#include "net/json.hpp"

#include <set>

namespace kiv {
namespace {

constexpr std::size_t kMaxDepth = 256;

// Builds the document like nlohmann's own DOM parser, but stops at the first duplicate key.
class StrictBuilder {
  public:
    using string_t = Json::string_t;

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const string_t&) { return put(v); }
    bool string(string_t& v) { return put(std::move(v)); }
    bool binary(Json::binary_t& v) { return put(std::move(v)); }

    bool start_object(std::size_t) { return open(Json::object(), true); }
    bool key(string_t& k) {
        if (!keys_.back().insert(k).second) {
            error_ = "duplicate key `" + k + "`";
            return false;
        }
        slot_ = &(*stack_.back())[k];
        return true;
    }
    bool end_object() { return close(true); }
    bool start_array(std::size_t) { return open(Json::array(), false); }
    bool end_array() { return close(false); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        std::string_view what = e.what();
        if (!what.empty() && what.front() == '[') {
            auto end = what.find("] ");
            if (end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        // Drop the "; last read: '...'" part: it repeats the input, which may be a token.
        if (auto last = what.find("; last read: '"); last != std::string_view::npos) {
            auto expected = what.rfind("'; expected ");
            auto rest = expected != std::string_view::npos && expected > last
                            ? what.substr(expected + 1)
                            : std::string_view{};
            error_ = std::string(what.substr(0, last)) + std::string(rest);
        } else {
            error_ = std::string(what);
        }
        return false;
    }

    Json& root() { return root_; }
    const std::string& error() const { return error_; }

  private:
    template <class V>
    Json* place(V&& v) {
        if (stack_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.emplace_back(std::forward<V>(v));
            return &top.back();
        }
        *slot_ = Json(std::forward<V>(v));
        return slot_;
    }
    template <class V>
    bool put(V&& v) {
        place(std::forward<V>(v));
        return true;
    }
    bool open(Json container, bool object) {
        if (stack_.size() >= kMaxDepth) {
            error_ = "recursion limit exceeded";
            return false;
        }
        stack_.push_back(place(std::move(container)));
        if (object) keys_.emplace_back();
        return true;
    }
    bool close(bool object) {
        stack_.pop_back();
        if (object) keys_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Json*> stack_;
    std::vector<std::set<std::string>> keys_;
    Json* slot_ = nullptr;
    std::string error_;
};

JsonError invalid_type(const Json& value, std::string_view expected) {
    return JsonError{std::string("invalid type: ") + json_type_name(value) + ", expected " +
                     std::string(expected)};
}

}  // namespace

Result<Json, JsonError> parse_json_strict(std::string_view text) {
    StrictBuilder builder;
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return err(JsonError{builder.error().empty() ? "invalid JSON" : builder.error()});
    return std::move(builder.root());
}

const char* json_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        case Json::value_t::number_float:
            return "number";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "object";
        case Json::value_t::binary:
            return "binary";
        case Json::value_t::discarded:
            return "discarded";
    }
    return "unknown";
}

Status<JsonError> json_expect_object(const Json& value, std::string_view expected) {
    if (!value.is_object()) return err(invalid_type(value, expected));
    return Unit{};
}

Result<std::string, JsonError> json_required_string(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return err(JsonError{"missing field `" + std::string(key) + "`"});
    if (!it->is_string()) return err(invalid_type(*it, "a string for `" + std::string(key) + "`"));
    return it->get<std::string>();
}

Result<std::optional<std::string>, JsonError> json_optional_string(const Json& object,
                                                                   std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return err(invalid_type(*it, "a string for `" + std::string(key) + "`"));
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<std::vector<std::string>>, JsonError> json_optional_string_array(
    const Json& object, std::string_view key) {
    using Out = std::optional<std::vector<std::string>>;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return Out{};
    const std::string what = "an array of strings for `" + std::string(key) + "`";
    if (!it->is_array()) return err(invalid_type(*it, what));
    std::vector<std::string> out;
    out.reserve(it->size());
    for (const auto& member : *it) {
        if (!member.is_string()) return err(invalid_type(member, what));
        out.push_back(member.get<std::string>());
    }
    return Out(std::move(out));
}

}  // namespace kiv
