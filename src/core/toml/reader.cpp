/*
 * Turns TOML text into a toml++ table and reports extraction failures as ReadError values that
 * name the failure, the dotted key path and the file. detail::parse tries the strict reader first,
 * then parse_guarded, which runs the guard scan before toml++. slurp loads a located file into one
 * wiped buffer. Cursor keeps the key path that Key scopes push and pop, and each failure helper
 * throws detail::Failure for read_text to catch. With echo off, describe, unknown_variant and
 * parse errors keep the document's values out of messages.
 */
#include "toml/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "toml/guard.hpp"
#include "toml/strict_reader.hpp"
#include "util/text.hpp"
#include "util/wipe.hpp"

namespace kiv::toml_reader {
namespace {

// True only for a non-empty run of ASCII letters, digits, '_' and '-'. key_path writes such
// segments bare and quotes any other, so a single segment "a.b" cannot be mistaken for two.
bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char ch : key) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                        (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        if (!ok) return false;
    }
    return true;
}

// NaN and the infinities get TOML's spellings. A finite value gets the fewest significant digits
// that read back equal.
std::string format_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::ostringstream ss;
    // This 17-digit text is a fallback, kept only if no shorter precision reads back equal; 17
    // significant digits are enough for any double.
    ss.precision(17);
    ss << v;
    std::string s = ss.str();
    // Shortest form that reads back the same value.
    for (int p = 1; p <= 17; ++p) {
        std::ostringstream t;
        t.precision(p);
        t << v;
        // For 0.1, p = 1 already gives "0.1", which reads back equal, so the loop stops there.
        if (std::stod(t.str()) == v) {
            s = t.str();
            break;
        }
    }
    // An integral value such as 3.0 prints as "3", and the added ".0" keeps it reading as a float.
    // "1e+20" already has an exponent and is left alone.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// For example "missing field `port` for key `server` in cfg.toml". The file name goes through
// utf8_lossy before it is joined.
std::string ReadError::message() const {
    std::string out = failure_;
    if (!key_path_.empty()) out += " for key `" + key_path_ + "`";
    out += " in " + utf8_lossy(file_);
    return out;
}

std::optional<std::filesystem::path> locate(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // An empty path never names a file. An absolute path is checked in place; a relative one is
    // tried in the working directory and then in each ancestor, so cfg.toml run from /a/b is
    // looked for at /a/b/cfg.toml, then /a/cfg.toml, then /cfg.toml.
    if (path.empty()) return std::nullopt;
    if (path.is_absolute()) {
        if (fs::is_regular_file(path, ec)) return path;
        return std::nullopt;
    }
    // Without a working directory there is nowhere to start, so the lookup gives up instead of
    // throwing. ec also absorbs errors from is_regular_file, which then count as not found.
    fs::path dir = fs::current_path(ec);
    if (ec) return std::nullopt;
    while (true) {
        fs::path candidate = dir / path;
        if (fs::is_regular_file(candidate, ec)) return candidate;
        fs::path parent = dir.parent_path();
        // The root is its own parent, which ends the climb; an empty parent covers a path that has
        // no root.
        if (parent == dir || parent.empty()) return std::nullopt;
        dir = parent;
    }
}

// Array indices pushed by Key are digits and so stay bare, giving paths like servers.2.host.
std::string Cursor::key_path() const {
    std::string out;
    for (const auto& seg : path_) {
        if (!out.empty()) out += '.';
        out += is_bare_key(seg) ? seg : debug_quote(seg);
    }
    return out;
}

void Cursor::fail(std::string failure) const {
    // The error is built here and carried by the exception; read_text catches it and returns the
    // error.
    throw detail::Failure{std::make_shared<ReadError>(std::move(failure), key_path(), file_)};
}

std::string Cursor::describe(const toml::node& n) const {
    // The secrets file's values are named by their kind alone: a token or a secret pasted in the
    // wrong place, or written as a number, must not reach a message.
    switch (n.type()) {
        case toml::node_type::string:
            return echo_ ? "string " + debug_quote(n.as_string()->get()) : "string";
        case toml::node_type::integer:
            return echo_ ? "integer `" + std::to_string(n.as_integer()->get()) + "`" : "integer";
        case toml::node_type::floating_point:
            return echo_ ? "floating point `" + format_float(n.as_floating_point()->get()) + "`"
                         : "floating point";
        case toml::node_type::boolean:
            if (!echo_) return "boolean";
            return std::string("boolean `") + (n.as_boolean()->get() ? "true" : "false") + "`";
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: {
            if (!echo_) return "datetime";
            std::ostringstream ss;
            // Only the accessor that matches the node's kind returns non-null, so exactly one of
            // these three writes.
            if (const auto* d = n.as_date()) ss << *d;
            if (const auto* t = n.as_time()) ss << *t;
            if (const auto* dt = n.as_date_time()) ss << *dt;
            return "datetime `" + ss.str() + "`";
        }
        // A node of no kind falls out of the switch and is named "unit".
        case toml::node_type::none:
            break;
    }
    return "unit";
}

void Cursor::invalid_type(const toml::node& found, std::string_view expected) const {
    fail("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

void Cursor::invalid_value(const toml::node& found, std::string_view expected) const {
    fail("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

void Cursor::invalid_length(std::size_t n, std::string_view expected) const {
    fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

void Cursor::missing_field(std::string_view field) const {
    fail("missing field `" + std::string(field) + "`");
}

void Cursor::unknown_variant(std::string_view found, const std::vector<std::string_view>& expected,
                             bool found_is_value) const {
    // With echo off, a string value from the file is not repeated, but a key that was found still
    // is. The expected names are always listed: {"a","b"} gives "expected one of `a`, `b`", and a
    // single name gives "expected `a`".
    std::string msg = found_is_value && !echo_ ? std::string("unknown variant: a string")
                                               : "unknown variant `" + std::string(found) + "`";
    msg += ", expected ";
    if (expected.size() == 1) {
        msg += "`" + std::string(expected[0]) + "`";
    } else {
        msg += "one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i) msg += ", ";
            msg += "`" + std::string(expected[i]) + "`";
        }
    }
    fail(std::move(msg));
}

std::string read_string(Cursor& c, const toml::node& n) {
    // invalid_type never returns, so control never runs past it.
    if (const auto* s = n.as_string()) return s->get();
    c.invalid_type(n, "a string");
}

std::string take_string(Cursor& c, const toml::node& n) {
    // The tree is not const itself: read_text made it and only lends it as const.
    if (auto* s = const_cast<toml::node&>(n).as_string()) return std::move(s->get());
    c.invalid_type(n, "a string");
}

std::uint64_t read_unsigned(Cursor& c, const toml::node& n, std::uint64_t max,
                            std::string_view expected) {
    // A non-integer is a type failure, and an integer out of range is a value failure. With max
    // 65535, both -1 and 70000 fail as invalid values.
    const auto* i = n.as_integer();
    if (!i) c.invalid_type(n, expected);
    const std::int64_t v = i->get();
    // The sign test comes before the cast, because -1 cast to unsigned would become a huge value
    // that a large max could accept.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) c.invalid_value(n, expected);
    return static_cast<std::uint64_t>(v);
}

std::vector<std::string> read_string_array(Cursor& c, const toml::node& n) {
    const auto* arr = n.as_array();
    if (!arr) c.invalid_type(n, "a sequence");
    std::vector<std::string> out;
    out.reserve(arr->size());
    for (std::size_t i = 0; i < arr->size(); ++i) {
        // The index stays on the key path while its element is read, so a bad element reports as,
        // for example, hosts.2. It is popped when k leaves scope, also when the read throws.
        Key k(c, i);
        out.push_back(read_string(c, *arr->get(i)));
    }
    return out;
}

std::string without_quoted_text(std::string_view description) {
    // toml++ quotes what it saw at the end of a description ("..., saw 'tru'", "unknown escape
    // sequence '\\q'"): in the secrets file that is a piece of a value, perhaps of a token.
    // The line and column say where.
    std::size_t cut = std::string_view::npos;
    // When both markers occur, the earlier cut wins. "unknown escape sequence '\q'" is cut just
    // before the quote and becomes "unknown escape sequence"; "..., saw 'tru'" keeps "..., saw",
    // from which the word and the comma are then dropped.
    for (std::string_view marker : {"saw '", "sequence '"}) {
        if (auto at = description.find(marker); at != std::string_view::npos) {
            cut = std::min(cut, at + marker.size() - 1);
        }
    }
    std::string_view kept = description.substr(0, cut);
    while (!kept.empty() && kept.back() == ' ') kept.remove_suffix(1);
    // The order matters: trailing spaces go first, then the word " saw", then any comma and spaces
    // left before it.
    if (kept.size() >= 4 && kept.substr(kept.size() - 4) == " saw") kept.remove_suffix(4);
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == ',')) kept.remove_suffix(1);
    return std::string(kept);
}

// Recurses through tables and arrays. Numbers, booleans and dates are left as they are.
void wipe_strings(toml::node& node) noexcept {
    if (auto* text = node.as_string()) {
        wipe(text->get());
    } else if (auto* table = node.as_table()) {
        for (auto&& [key, value] : *table) wipe_strings(value);
    } else if (auto* array = node.as_array()) {
        for (auto& element : *array) wipe_strings(element);
    }
}

Result<toml::table, ParseFailure> parse_guarded(std::string_view text) {
    // The position is the start of toml++'s source region. from_parser true marks a description
    // that may quote the text.
    auto parser_failure = [](const toml::parse_error& e) {
        const auto& pos = e.source().begin;
        return ParseFailure{pos.line, pos.column, std::string(e.description()), true};
    };
    // A refused text is never given to toml::parse. Instead the probe text is parsed, so that an
    // error toml++ finds earlier in the text is reported rather than the refusal.
    if (auto refusal = toml_guard::scan(text)) {
        // The probe holds a prefix of the file, so it lives in a WipedString. Any table parsed
        // from it has its strings wiped before it is dropped.
        WipedString probe(toml_guard::probe_text(text, *refusal));
        try {
            toml::table parsed = toml::parse(probe);
            wipe_strings(parsed);
        } catch (const toml::parse_error& e) {
            const auto& pos = e.source().begin;
            // Lines are compared first, then columns within the same line. from_parser is false
            // because the quoted part is already cut.
            if (pos.line < refusal->line ||
                (pos.line == refusal->line && pos.column < refusal->column)) {
                // What it quotes may be the stand-in, not the text: never quoted.
                return err(ParseFailure{pos.line, pos.column, without_quoted_text(e.description()),
                                        false});
            }
        }
        // Reached when the probe parses, or when its error lies at or after the refusal.
        return err(ParseFailure{refusal->line, refusal->column, refusal->description, false});
    }
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return err(parser_failure(e));
    }
}

namespace detail {

Result<toml::table, ReadErrorPtr> parse(const std::string& text, const std::string& file,
                                        bool echo_strings) {
    // Text inside the strict reader's subset never reaches the guard or toml++.
    if (auto table = read_toml_strict(text)) return std::move(*table);
    auto table = parse_guarded(text);
    if (table) return std::move(*table);
    const ParseFailure& f = table.error();
    std::string failure =
        "TOML parse error at line " + std::to_string(f.line) + ", column " +
        std::to_string(f.column) + ": " +
        (echo_strings || !f.from_parser ? f.description : without_quoted_text(f.description));
    return err(std::make_shared<const ReadError>(std::move(failure), "", file));
}

ReadErrorPtr slurp(const std::filesystem::path& file, std::string& out) {
    // One buffer of the file's size (a stream's growing buffers would leave copies of the
    // secrets behind); a file that grows meanwhile is read to its end all the same, up to the
    // limit. What stands at the path may have changed since it was located: only a regular file
    // is read, so that a FIFO or device cannot block the load or feed it without end.
    auto text = read_regular_file_wiped(file, kConfigFileSizeLimit);
    // Each failure kind becomes a single reason after "could not read the file: ".
    if (!text) {
        std::string why;
        switch (text.error().kind) {
            case FileReadFailure::Kind::NotRegular:
                why = "the path is not a regular file";
                break;
            case FileReadFailure::Kind::TooLarge:
                why = "the file is larger than " + std::to_string(kConfigFileSizeLimit) + " bytes";
                break;
            case FileReadFailure::Kind::Os: {
                const int e = text.error().error;
                // An error code of 0 is reported as EIO, so the message never reads as success.
                why = std::error_code(e ? e : EIO, std::generic_category()).message();
                break;
            }
        }
        return std::make_shared<const ReadError>("could not read the file: " + why, "",
                                                 file.string());
    }
    // The old content of out is wiped before the swap moves it into text.
    wipe(out);
    out.swap(*text);
    return nullptr;
}

}  // namespace detail
}  // namespace kiv::toml_reader
