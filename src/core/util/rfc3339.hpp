// RFC 3339 date-times: parsing with any offset, formatting in UTC.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kiv {

// An instant with the UTC offset it was written with.
struct OffsetDateTime {
    std::int64_t unix_seconds = 0;  // the instant, seconds since 1970-01-01T00:00:00Z
    std::uint32_t nanos = 0;        // 0 to 999'999'999
    std::int32_t offset_seconds = 0;

    // Instants compare by the moment they name, not by their offset.
    friend std::strong_ordering operator<=>(const OffsetDateTime& a, const OffsetDateTime& b) {
        if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
        return a.nanos <=> b.nanos;
    }
    friend bool operator==(const OffsetDateTime& a, const OffsetDateTime& b) {
        return (a <=> b) == 0;
    }
};

// Whole text must be "YYYY-MM-DD" ("T"|"t"|" ") "hh:mm:ss" ["." digits] ("Z"|"z"|±hh:mm).
std::optional<OffsetDateTime> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDThh:mm:ss[.fraction]Z", the fraction being the nanoseconds with trailing zeros
// removed and left out when zero. Fails for a year outside 0 to 9999.
Result<std::string, std::string> format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanos);

}  // namespace kiv
