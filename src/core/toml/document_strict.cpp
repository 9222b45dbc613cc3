// The strict reading's own parts: its arrays and scalars, and its values handed over as toml++
// holds them (read_toml_strict).
#include <toml++/toml.h>

#include "toml/document_parser.hpp"
#include "toml/strict_reader.hpp"
#include "util/invariant.hpp"

namespace kiv {
namespace toml_edit_detail {

// Values separated by commas (one may trail), with blanks, line breaks and comments around them.
void Parser::strict_array(Value& v) {
    expect('[');
    for (;;) {
        space();
        if (at_end()) fail("unterminated array");
        if (peek() == ']') break;
        Value element;
        value(element);
        if (element.kind == Value::Kind::InlineTable) fail("inline table in an array");
        v.elements.push_back(st_->parts, element);
        space();
        if (!at_end() && peek() == ',') {
            ++pos_;
            continue;
        }
        if (at_end() || peek() != ']') fail("expected ',' or ']'");
        break;
    }
    ++pos_;
}

// true, false, or a decimal integer without sign, underscores or leading zeros (a minus before a
// non-zero one is allowed).
void Parser::strict_scalar(Value& v, std::string_view tok) {
    if (tok == "true" || tok == "false") {
        v.scalar = Value::Scalar::Boolean;
        v.integer = tok == "true";
        return;
    }
    const bool negative = !tok.empty() && tok[0] == '-';
    const std::string_view digits = negative ? tok.substr(1) : tok;
    if (digits.empty() || digits.size() > 18 ||
        (digits[0] == '0' && (digits.size() > 1 || negative))) {
        fail("scalar outside the strict subset");
    }
    std::int64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') fail("scalar outside the strict subset");
        n = n * 10 + (c - '0');
    }
    v.scalar = Value::Scalar::Integer;
    v.integer = negative ? -n : n;
}

namespace {

::toml::array to_toml_array(const Value& v);

// A value of a strict reading as toml++ holds it (strict readings have no other kinds). A string
// is decoded straight into the string toml++ keeps.
template <class Insert>
void insert_value(const Value& v, Insert&& insert) {
    switch (v.kind) {
        case Value::Kind::String:
            insert(decode_string(v.raw));
            return;
        case Value::Kind::Array:
            insert(to_toml_array(v));
            return;
        case Value::Kind::Other:
            if (v.scalar == Value::Scalar::Boolean) {
                insert(v.integer != 0);
            } else {
                insert(v.integer);
            }
            return;
        case Value::Kind::InlineTable:
            break;
    }
    invariant_violated("an inline table inside an array of a strict reading");
}

::toml::array to_toml_array(const Value& v) {
    ::toml::array out;
    out.reserve(v.elements.size());
    for (const Value& e : v.elements) {
        insert_value(e, [&](auto&& x) { out.push_back(std::forward<decltype(x)>(x)); });
    }
    return out;
}

void fill_table(::toml::table& out, const Node& n) {
    for (const Node* child : n.children) {
        const std::string_view key = child->key;
        switch (child->kind) {
            case Node::Kind::Value:
                insert_value(child->kv->value,
                             [&](auto&& x) { out.insert(key, std::forward<decltype(x)>(x)); });
                break;
            case Node::Kind::InlineTable:
            case Node::Kind::Table: {
                ::toml::table t;
                fill_table(t, *child);
                out.insert(key, std::move(t));
                break;
            }
            case Node::Kind::ArrayOfTables: {
                ::toml::array a;
                for (const Node* e : child->elements) {
                    ::toml::table t;
                    fill_table(t, *e);
                    a.push_back(std::move(t));
                }
                out.insert(key, std::move(a));
                break;
            }
            case Node::Kind::Empty:
                break;
        }
    }
}

}  // namespace
}  // namespace toml_edit_detail

std::optional<::toml::table> read_toml_strict(std::string_view text) {
    std::unique_ptr<toml_edit_detail::State> state;
    try {
        state = toml_edit_detail::read_document(
            text, {.strict = true, .rendered = false, .own_copy = false});
    } catch (const toml_edit_detail::ParseFailure&) {
        return std::nullopt;
    }
    ::toml::table out;
    toml_edit_detail::fill_table(out, *state->root);
    return out;
}

}  // namespace kiv
