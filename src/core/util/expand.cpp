/*
 * Expands environment references in one left-to-right pass over UTF-8 text. Literal runs between
 * '$' signs are copied as they are, and each reference is replaced by the value read_env gives. A
 * reference to a variable that is unset or not UTF-8 ends the expansion with an ExpandError,
 * except in the ${NAME:-fallback} form, which uses the fallback text instead.
 */
#include "util/expand.hpp"

#include <locale.h>
#include <wctype.h>

#include "util/text.hpp"

namespace kiv {
namespace {

// Created once on first use. If newlocale fails it stays null, and is_env_name_char then accepts
// only ASCII names.
locale_t unicode_ctype() {
    // glibc's built-in C.UTF-8 classifies all of Unicode; without it only ASCII counts.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

Result<std::string, ExpandError> lookup(const std::string& name) {
    EnvValue v = read_env(name);
    if (v.is_set()) return std::move(v.value);
    return err(ExpandError{name, std::move(v)});
}

}  // namespace

bool is_env_name_char(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
               cp == '_';
    }
    const locale_t loc = unicode_ctype();
    return loc != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), loc);
}

Result<std::string, ExpandError> expand_env_refs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t dollar = text.find('$', i);
        if (dollar == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, dollar - i));
        i = dollar + 1;
        // A '$' at the very end is kept literally: "cost$" gives "cost$".
        if (i >= text.size()) {
            out += '$';
            break;
        }
        if (text[i] == '$') {
            out += '$';
            ++i;
            continue;
        }
        if (text[i] == '{') {
            const std::size_t close = text.find('}', i + 1);
            if (close == std::string_view::npos) {
                out += "${";
                ++i;
                continue;
            }
            // The name runs up to the first '}', so "${A}}" yields A's value followed by a literal
            // "}".
            const std::string_view inner = text.substr(i + 1, close - i - 1);
            i = close + 1;
            const std::size_t sep = inner.find(":-");
            // A ":-" at position 0 is no fallback: "${:-x}" looks up a variable named ":-x", which
            // reads as unset and fails.
            if (sep != std::string_view::npos && sep > 0) {
                EnvValue v = read_env(std::string(inner.substr(0, sep)));
                if (v.is_set()) {
                    out += v.value;
                } else {
                    out.append(inner.substr(sep + 2));
                }
                continue;
            }
            auto value = lookup(std::string(inner));
            if (!value) return err(std::move(value).error());
            out += *value;
            continue;
        }
        // "$" and a name, or a lone "$".
        std::size_t end = i;
        while (end < text.size()) {
            std::size_t next = end;
            // The name grows one code point at a time, with `next` moved past each one. It stops
            // at the first character that is not a letter, digit or '_', so "$HOME/x" reads HOME.
            if (!is_env_name_char(next_code_point(text, next))) break;
            end = next;
        }
        if (end == i) {
            out += '$';
            continue;
        }
        auto value = lookup(std::string(text.substr(i, end - i)));
        if (!value) return err(std::move(value).error());
        out += *value;
        i = end;
    }
    return out;
}

}  // namespace kiv
