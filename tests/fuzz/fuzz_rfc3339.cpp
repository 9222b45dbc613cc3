// RFC 3339 date-times. Oracles: a parsed text names the instant that timegm gives for its
// fields and offset; formatting a parsed instant and parsing it again gives the same instant in
// UTC; the first 12 bytes read as seconds and nanoseconds format to a text that parses back.
#include <cstring>
#include <ctime>

#include "support.hpp"
#include "util/rfc3339.hpp"

namespace {

using kiv::fuzz::check;

void check_reference(std::string_view s, const kiv::OffsetDateTime& t) {
    auto num = [&](std::size_t pos, std::size_t n) {
        int v = 0;
        for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    std::tm tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = std::min(num(17, 2), 59);  // a leap second reads as :59
    const std::int64_t local = timegm(&tm);
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (s[pos] == '.') {
        std::string frac;
        for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) frac += s[pos];
        frac.resize(9, '0');
        nanos = static_cast<std::uint32_t>(std::stoul(frac.substr(0, 9)));
    }
    std::int32_t offset = 0;
    if (s[pos] == '+' || s[pos] == '-') {
        offset = (num(pos + 1, 2) * 3600 + num(pos + 4, 2) * 60) * (s[pos] == '-' ? -1 : 1);
    }
    check(t.unix_seconds == local - offset, "the instant differs from timegm's");
    check(t.nanos == nanos, "the nanoseconds differ from the text's");
    check(t.offset_seconds == offset, "the offset differs from the text's");
}

void check_round_trip(std::int64_t seconds, std::uint32_t nanos) {
    auto text = kiv::format_rfc3339_utc(seconds, nanos);
    if (!text) return;
    auto back = kiv::parse_rfc3339(*text);
    check(back.has_value(), "a formatted time does not parse", *text);
    check(back->unix_seconds == seconds && back->nanos == nanos && back->offset_seconds == 0,
          "a formatted time parses to another instant", *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kiv::fuzz::as_text(data, size);
    if (auto t = kiv::parse_rfc3339(text)) {
        check_reference(text, *t);
        check_round_trip(t->unix_seconds, t->nanos);
    }
    if (size >= 12) {
        std::int64_t seconds;
        std::uint32_t nanos;
        std::memcpy(&seconds, data, 8);
        std::memcpy(&nanos, data + 8, 4);
        check_round_trip(seconds, nanos);
        check_round_trip(seconds % 400'000'000'000, nanos % 1'000'000'000);
    }
    return 0;
}
