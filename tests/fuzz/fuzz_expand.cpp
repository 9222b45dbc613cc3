// Expansion of environment-variable references, against a reference model written from the
// rules: "$NAME", "${NAME}", "${NAME:-fallback}" (the first ":-", not at the very start),
// "${" without "}" kept, "$$" for "$", any other "$" kept. Both read the same environment, set
// up here with set, empty, non-UTF-8 and non-ASCII-named variables.
#include <cstdlib>
#include <cwctype>

#include "support.hpp"
#include "util/expand.hpp"
#include "util/text.hpp"

namespace {

using kiv::fuzz::check;

struct Outcome {
    bool ok = true;
    std::string text;  // the expansion, or the failing name
};

// Names with "=" or NUL can never be set.
std::optional<std::string> lookup(const std::string& name) {
    if (name.empty() || name.find_first_of(std::string("=\0", 2)) != std::string::npos) {
        return std::nullopt;
    }
    const char* v = std::getenv(name.c_str());
    if (!v || !kiv::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// The length of the UTF-8 sequence that starts at s[i] (the text is valid UTF-8).
std::size_t seq_len(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k)
        cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

Outcome model(std::string_view s) {
    Outcome out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '$') {
            out.text += s[i++];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '$') {
            out.text += '$';
            i += 2;
        } else if (i + 1 < s.size() && s[i + 1] == '{') {
            const std::size_t close = s.find('}', i + 2);
            if (close == std::string_view::npos) {
                out.text += "${";
                i += 2;
                continue;
            }
            const std::string inner(s.substr(i + 2, close - i - 2));
            i = close + 1;
            const std::size_t sep = inner.find(":-");
            if (sep != std::string::npos && sep != 0) {
                const auto v = lookup(inner.substr(0, sep));
                out.text += v ? *v : inner.substr(sep + 2);
            } else if (const auto v = lookup(inner)) {
                out.text += *v;
            } else {
                return {false, inner};
            }
        } else {
            std::size_t end = i + 1;
            while (end < s.size()) {
                const std::size_t n = seq_len(s, end);
                if (end + n > s.size() || !kiv::is_env_name_char(decode(s, end, n))) break;
                end += n;
            }
            if (end == i + 1) {
                out.text += '$';
                ++i;
                continue;
            }
            const std::string name(s.substr(i + 1, end - i - 1));
            const auto v = lookup(name);
            if (!v) return {false, name};
            out.text += *v;
            i = end;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("A", "alpha", 1);
    setenv("B_1", "${A}$A$$", 1);  // values are not expanded again
    setenv("EMPTY", "", 1);
    setenv("BAD", "\xff\xfe", 1);
    setenv("\xc3\x89t\xc3\xa9", "summer", 1);  // "Été"
    setenv("x", "}", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kiv::fuzz::as_text(data, size);
    if (!kiv::is_valid_utf8(text)) return 0;
    auto got = kiv::expand_env_refs(text);
    const Outcome want = model(text);
    check(got.has_value() == want.ok, "expansion verdict differs from the model",
          got ? *got : got.error().name);
    if (got) {
        check(*got == want.text, "expansion differs from the model", *got + " vs " + want.text);
    } else {
        check(got.error().name == want.text, "expansion fails for another name than the model",
              got.error().name + " vs " + want.text);
        check(!got.error().value.is_set(), "a failed reference reports a set variable");
    }
    return 0;
}
